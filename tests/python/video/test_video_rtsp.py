"""RTSPStream against a loopback RTSP server that relays real H.264 from ffmpeg, and against
files (any address FFmpeg opens): frames, end of stream, refusals, time-outs, credentials."""
import socket
import time

import numpy as np

import pytest

from tarvik.video import RTSPStream, StreamState
from video_support import RtspServer, needs_h264, wait_until, write_h264

pytestmark = pytest.mark.timeout(60)


def test_new_receiver_opens_nothing():
    s = RTSPStream("not an address at all")
    assert s.url == "not an address at all" and s.state is StreamState.DISCONNECTED
    assert s.get_buffered_frames() == [] and s.latest_frame is None
    with pytest.raises(ValueError):
        RTSPStream("rtsp://127.0.0.1/x", buffer_size=-1)


@needs_h264
def test_frames_over_rtsp_until_the_server_ends_the_stream(capsys):
    with RtspServer(seconds=2, gop=5) as srv:
        s = RTSPStream(srv.url, timeout=10, buffer_size=4)
        got = []
        s.add_callback(got.append)
        s.start()
        assert wait_until(lambda: len(got) >= 10, 20), (s.state, s.last_error)
        assert s.is_streaming
        s.wait()  # the server closes the connection at the end of its source
    assert s.state is StreamState.STOPPED and s.last_error is None
    assert [f.frame_number for f in got] == list(range(len(got))) and s.frame_count == len(got)
    assert got[-1].shape == (240, 320, 3)
    assert s.get_buffered_frames() == got[-4:] and s.latest_frame is got[-1]
    methods = [r[0].split(" ")[0] for r in srv.requests]
    assert methods[:4] == ["OPTIONS", "DESCRIBE", "SETUP", "PLAY"]
    setup = next(r for r in srv.requests if r[0].startswith("SETUP"))
    assert any("interleaved" in line for line in setup)  # "tcp" transport by default
    assert capsys.readouterr().out == ""


@pytest.mark.timeout(30)
def test_udp_transport_is_asked_for_when_tcp_is_off(capsys):
    with RtspServer(mode="ok", seconds=1) as srv:
        s = RTSPStream(srv.url, timeout=5, tcp_transport=0)
        s.start(blocking=True)
    setup = next(r for r in srv.requests if r[0].startswith("SETUP"))
    assert not any("interleaved" in line for line in setup)
    assert s.state is StreamState.ERROR  # this server refuses UDP transport
    assert capsys.readouterr().out == f"Stream error: {s.last_error}\n"


@pytest.mark.timeout(30)
def test_audio_only_source_has_no_video_stream(capsys):
    with RtspServer(mode="audio") as srv:
        s = RTSPStream(srv.url, timeout=3)
        s.start(blocking=True)
    assert s.state is StreamState.ERROR and s.last_error == "No video stream found"
    assert capsys.readouterr().out == "Stream error: No video stream found\n"


@pytest.mark.timeout(30)
def test_a_server_that_never_answers_ends_at_the_time_out(capsys):
    with RtspServer(mode="silent") as srv:
        s = RTSPStream(srv.url, timeout=0.5)
        t = time.monotonic()
        s.start(blocking=True)
        assert time.monotonic() - t < 5
    assert s.state is StreamState.STOPPED and s.last_error is None
    assert capsys.readouterr().out == ""


@pytest.mark.timeout(30)
def test_stop_while_waiting_for_a_silent_server_is_prompt():
    with RtspServer(mode="silent") as srv:
        s = RTSPStream(srv.url, timeout=30)
        s.start()
        assert wait_until(lambda: srv.requests, 5)
        t = time.monotonic()
        s.stop()
        assert time.monotonic() - t < 1.0
    assert s.state is StreamState.STOPPED


@pytest.mark.timeout(30)
def test_refused_connection_is_a_stream_error(capsys):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    s = RTSPStream(f"rtsp://127.0.0.1:{port}/live", timeout=5)
    s.start(blocking=True)
    assert s.state is StreamState.ERROR and "Connection refused" in s.last_error
    assert capsys.readouterr().out == f"Stream error: {s.last_error}\n"


@pytest.mark.timeout(30)
def test_credentials_never_reach_errors_or_output(capfd):
    with RtspServer(mode="auth") as srv:
        url = srv.url.replace("rtsp://", "rtsp://pilot:s3cr3t-pw@")
        s = RTSPStream(url, timeout=5)
        s.start(blocking=True)
    assert s.url == url  # the address itself is kept as given
    assert s.state is StreamState.ERROR and s.last_error
    out, err = capfd.readouterr()
    for text in (s.last_error, out, err, repr(s)):
        assert "s3cr3t" not in text and "pilot" not in text


def _last_picture(path, size=(320, 240)):
    """The file's last picture as the ffmpeg program decodes it, in B, G, R order."""
    import subprocess

    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                         capture_output=True, check=True, timeout=60).stdout
    w, h = size
    return np.frombuffer(raw, np.uint8).reshape(-1, h, w, 3)[-1]


@needs_h264
def test_a_file_is_decoded_to_its_end_and_drained(tmp_path):
    path = write_h264(tmp_path / "clip.mp4", frames=60, gop=10, container="mp4")
    s = RTSPStream(path, buffer_size=0)
    got = []
    s.add_callback(got.append)
    s.start(blocking=True)
    assert s.state is StreamState.STOPPED and s.last_error is None
    # Without input buffering the packets read while probing the stream are not decoded, so the
    # frames start later in the file; the last one comes out of the drained decoder.
    assert got and [f.frame_number for f in got] == list(range(len(got))) and s.frame_count == len(got)
    diff = np.abs(got[-1].image.astype(int) - _last_picture(path).astype(int))
    assert diff.mean() < 3
    assert s.get_buffered_frames() == [] and s.latest_frame is got[-1]  # buffer size 0


@needs_h264
def test_a_missing_file_is_a_stream_error(tmp_path, capsys):
    s = RTSPStream(str(tmp_path / "none.h264"))
    s.start(blocking=True)
    assert s.state is StreamState.ERROR and "No such file or directory" in s.last_error
    capsys.readouterr()
