"""VideoRecorder and SegmentedRecorder: real H.264 files checked with ffprobe, a recording of a
live loopback RTP stream, settings reaching the encoder, the race of a frame with close, and
segment rotation with an injected clock."""
import json
import os
import subprocess
import threading
import time

import numpy as np
import pytest

from tarvik.video import BoundingBox, Detection, Frame, RecordingConfig, SegmentedRecorder, VideoRecorder, VideoStream
from video_support import Clock, config_for_port, free_rtp_port, needs_h264, send_rtp, wait_until

pytestmark = pytest.mark.timeout(60)


def probe(path):
    out = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,r_frame_rate,nb_read_frames:format=format_name,duration", "-of", "json",
         str(path)], capture_output=True, text=True, check=True).stdout
    info = json.loads(out)
    return {**info["streams"][0], **info["format"]}


def frame_times(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
                          "csv=p=0", str(path)], capture_output=True, text=True, check=True).stdout
    return [float(x.strip(",")) for x in out.split()]


def decoded(path, size=(320, 240)):
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", str(path), "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                         capture_output=True, check=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(-1, size[1], size[0], 3)


def frame(value=0, size=(320, 240), number=0, detections=()):
    img = np.full((size[1], size[0], 3), value, np.uint8)
    return Frame(image=img, frame_number=number, detections=list(detections))


def ramp(n, size=(320, 240)):
    return [frame(value=(8 * i) % 256, size=size, number=i) for i in range(n)]


# --- RecordingConfig -----------------------------------------------------------------------


def test_recording_config_record():
    c = RecordingConfig("out.mp4")
    assert (c.output_path, c.codec, c.fps, c.bitrate, c.pix_fmt, c.preset, c.crf, c.container_format) == (
        "out.mp4", "libx264", 30.0, None, "yuv420p", "fast", 23, None)
    assert c == RecordingConfig(output_path="out.mp4") and c != RecordingConfig("b.mp4")
    assert repr(c).startswith("RecordingConfig(output_path='out.mp4', codec='libx264'")
    with pytest.raises(TypeError):
        RecordingConfig()


# --- VideoRecorder -------------------------------------------------------------------------


def test_recorder_before_the_first_frame(tmp_path):
    path = tmp_path / "never.mp4"
    r = VideoRecorder(path)
    assert r.config.output_path == str(path) and r.config.codec == "libx264" and r.config.pix_fmt == "yuv420p"
    assert (r.is_recording, r.frame_count, r.duration, r._start_time) == (False, 0, 0.0, None)
    r.close()
    assert not path.exists() and (r.is_recording, r.frame_count, r.duration) == (False, 0, 0.0)
    f = frame()
    assert r(f) is f and r.frame_count == 0 and not path.exists()


def test_frames_are_encoded_into_an_mp4_file(tmp_path):
    path = tmp_path / "ramp.mp4"
    r = VideoRecorder(str(path), fps=25.0)
    frames = ramp(20)
    for f in frames:
        before = f.image.copy()
        assert r(f) is f and np.array_equal(f.image, before)
    assert r.is_recording and r.frame_count == 20 and r._start_time > time.time() - 60
    d = r.duration
    time.sleep(0.05)
    r.close()
    assert not r.is_recording and r.duration > d  # still counting from the opening
    r.close()
    assert r(frames[0]) is frames[0] and r.frame_count == 20
    info = probe(path)
    assert (info["codec_name"], info["width"], info["height"], info["nb_read_frames"], info["r_frame_rate"]) == (
        "h264", 320, 240, "20", "25/1")
    assert "mp4" in info["format_name"] and float(info["duration"]) == pytest.approx(20 / 25, abs=0.05)
    assert frame_times(path) == pytest.approx([i / 25 for i in range(20)])
    # the pictures are the frames, in order
    pics = decoded(path)
    means = [p.mean() for p in pics]
    assert means == pytest.approx([(8 * i) % 256 for i in range(20)], abs=8) and means == sorted(means)


@pytest.mark.parametrize("fps, rate", [(30.0, "30/1"), (29.97, "2997/100"), (12.5, "25/2"), (23.976, "2997/125")])
def test_frame_rate_as_a_fraction(tmp_path, fps, rate):
    path = tmp_path / "rate.mp4"
    with VideoRecorder(path, fps=fps) as r:
        for f in ramp(5):
            r.write_frame(f)
        num, den = map(int, rate.split("/"))
        assert r._encoder["frame_rate"] == (num, den)
    assert probe(path)["r_frame_rate"] == rate


@pytest.mark.parametrize(
    "bitrate, options, sei",
    [(None, {"crf": "23", "preset": "fast"}, "crf=23.0"), (0, {"crf": "23", "preset": "fast"}, "crf=23.0"),
     (4_000_000, {}, "bitrate=4000")],
)
def test_bit_rate_or_crf_and_preset_reach_the_encoder(tmp_path, bitrate, options, sei):
    path = tmp_path / "settings.mp4"
    r = VideoRecorder(path, bitrate=bitrate)
    for f in ramp(3):
        r(f)
    enc = r._encoder
    assert enc["encoder"] == "libx264" and enc["options"] == options
    assert enc["bit_rate"] == (bitrate or 0)
    r.close()
    # libx264 writes its settings into the stream itself
    assert sei.encode() in path.read_bytes()


def test_detections_are_drawn_into_the_recording_only(tmp_path):
    box = Detection(label="cat", confidence=0.9, color=(255, 255, 255), bbox=BoundingBox(x=40, y=60, width=100, height=80))
    plain, drawn = tmp_path / "plain.mp4", tmp_path / "drawn.mp4"
    for path, draw in ((plain, False), (drawn, True)):
        with VideoRecorder(path, draw_detections=draw, crf=10) as r:
            for i in range(3):
                f = frame(number=i, detections=[box])
                r(f)
                assert f.image.max() == 0
    assert decoded(plain).max() < 30
    edge = decoded(drawn)[0][100, 38:43]  # the box's left edge, x = 40
    assert edge.max() > 200
    # no detections: the plain image, whatever the setting
    nodet = tmp_path / "nodet.mp4"
    with VideoRecorder(nodet, draw_detections=True) as r:
        r(frame())
    assert decoded(nodet).max() < 30


def test_container_format_is_not_used(tmp_path):
    path = tmp_path / "x.mkv"
    r = VideoRecorder(path)
    r.config.container_format = "mp4"
    r(frame())
    r.close()
    assert "matroska" in probe(path)["format_name"]


def test_frames_of_another_size_are_scaled_to_the_first(tmp_path):
    path = tmp_path / "sizes.mp4"
    with VideoRecorder(path) as r:
        r(frame(size=(320, 240)))
        r(frame(size=(640, 480)))
        r(frame(size=(160, 90)))
        assert r.frame_count == 3
    info = probe(path)
    assert (info["width"], info["height"], info["nb_read_frames"]) == (320, 240, "3")


def test_opening_failures_are_retried_at_the_next_frame(tmp_path):
    path = tmp_path / "later" / "out.mp4"
    r = VideoRecorder(path)
    with pytest.raises(FileNotFoundError) as failed:
        r(frame())
    assert failed.value.filename == str(path) and str(path) in str(failed.value)  # the error names the file
    assert not r._initialized and r.frame_count == 0  # the recorder does not create the folder
    path.parent.mkdir()
    r(frame())
    assert r.is_recording and r.frame_count == 1
    r.close()
    assert probe(path)["nb_read_frames"] == "1"

    bad = VideoRecorder(tmp_path / "codec.mp4", codec="no-such-encoder")
    for _ in range(2):
        with pytest.raises(ValueError, match="no-such-encoder"):
            bad(frame())
    (tmp_path / "folder.mp4").mkdir()
    with pytest.raises(IsADirectoryError) as failed:
        VideoRecorder(tmp_path / "folder.mp4")(frame())
    assert failed.value.filename == str(tmp_path / "folder.mp4")
    assert not (tmp_path / "codec.mp4").exists()
    with pytest.raises(ValueError):
        VideoRecorder(tmp_path / "f.mp4", fps=0.0)(frame())
    with pytest.raises(ValueError):
        VideoRecorder(tmp_path / "name.unknownext")(frame())


def test_a_picture_that_is_not_bgr_is_refused_and_not_counted(tmp_path):
    path = tmp_path / "gray.mp4"
    with VideoRecorder(path) as r:
        r(frame())
        with pytest.raises(ValueError):
            r(Frame(image=np.zeros((240, 320), np.uint8)))
        assert r.frame_count == 1 and r.is_recording
        r(frame())
    assert probe(path)["nb_read_frames"] == "2"


def test_scope_closes_on_error(tmp_path):
    path = tmp_path / "scope.mp4"
    with pytest.raises(KeyError):
        with VideoRecorder(path) as r:
            r(frame())
            raise KeyError("boom")
    assert not r.is_recording and probe(path)["nb_read_frames"] == "1"


def test_dropping_an_open_recorder_finishes_its_file(tmp_path):
    path = tmp_path / "dropped.mp4"
    r = VideoRecorder(path)
    for f in ramp(4):
        r(f)
    del r
    assert probe(path)["nb_read_frames"] == "4"


def test_a_frame_racing_with_close_never_reaches_the_finished_file(tmp_path):
    path = tmp_path / "race.mp4"
    r = VideoRecorder(path, preset="ultrafast")
    r(frame())
    stop = threading.Event()
    errors = []

    def feed():
        f = frame(value=128)
        while not stop.is_set():
            try:
                r(f)
            except Exception as e:  # noqa: BLE001
                errors.append(e)

    threads = [threading.Thread(target=feed) for _ in range(3)]
    for t in threads:
        t.start()
    time.sleep(0.3)
    r.close()
    count = r.frame_count
    time.sleep(0.1)
    stop.set()
    for t in threads:
        t.join()
    assert errors == [] and r.frame_count == count
    assert probe(path)["nb_read_frames"] == str(count)


@needs_h264
def test_recording_a_live_loopback_stream(tmp_path):
    port = free_rtp_port()
    path = tmp_path / "live.mp4"
    stream = VideoStream(drone_ip="127.0.0.1", config=config_for_port(port))
    rec = VideoRecorder(path, fps=25.0)
    stream.add_callback(rec)
    stream.start()
    try:
        with send_rtp(port, seconds=3.0, rate=25):
            assert wait_until(lambda: rec.frame_count >= 30, timeout=20)
    finally:
        stream.stop()
    rec.close()
    info = probe(path)
    assert (info["codec_name"], info["width"], info["height"]) == ("h264", 320, 240)
    assert int(info["nb_read_frames"]) == rec.frame_count >= 30
    assert float(info["duration"]) == pytest.approx(rec.frame_count / 25, abs=0.1)
    pic = decoded(path)[5]
    # red on the left, blue on the right
    assert pic[120, 40, 2] > 150 and pic[120, 40, 0] < 100 and pic[120, 280, 0] > 150


# --- SegmentedRecorder ---------------------------------------------------------------------


def segments(folder):
    return sorted(p.name for p in folder.iterdir())


def test_segments_roll_over_with_the_clock(tmp_path):
    out = tmp_path / "a" / "b"
    seg = SegmentedRecorder(out, segment_duration=10.0, fps=15.0)
    assert out.is_dir() and segments(out) == []
    clock = seg._clock = Clock()
    ts = seg._session_timestamp
    assert len(ts) == 15 and ts[8] == "_" and ts.replace("_", "").isdigit()
    for t in (0.0, 5.0, 9.999, 10.0, 19.0, 25.0, 35.0):
        clock.t = t
        f = frame(value=int(t))
        assert seg(f) is f
    assert seg._current_recorder.config.fps == 15.0
    seg.close()
    seg.close()
    names = segments(out)
    assert names == [f"segment_{ts}_{i:04d}.mp4" for i in range(4)]
    assert [probe(out / n)["nb_read_frames"] for n in names] == ["3", "2", "1", "1"]
    # after close, the next frame opens the next index under the same time stamp
    seg(frame())
    seg.close()
    assert segments(out)[-1] == f"segment_{ts}_0004.mp4"


def test_zero_duration_gives_one_frame_per_file(tmp_path):
    with SegmentedRecorder(tmp_path, segment_duration=0) as seg:
        for f in ramp(3):
            seg(f)
    assert len(segments(tmp_path)) == 3
    assert all(probe(tmp_path / n)["nb_read_frames"] == "1" for n in segments(tmp_path))


def test_existing_files_are_never_overwritten(tmp_path):
    seg = SegmentedRecorder(tmp_path, segment_duration=0)
    ts = seg._session_timestamp
    taken = tmp_path / f"segment_{ts}_0000.mp4"
    taken.write_bytes(b"keep me")
    seg(frame())
    seg(frame())
    seg.close()
    assert taken.read_bytes() == b"keep me"
    assert segments(tmp_path) == [f"segment_{ts}_{i:04d}.mp4" for i in range(3)]


def test_segment_recorders_take_the_keywords(tmp_path):
    box = Detection(label="x", confidence=0.5, color=(255, 255, 255), bbox=BoundingBox(x=40, y=60, width=100, height=80))
    with SegmentedRecorder(tmp_path, fps=15.0, draw_detections=True, crf=10) as seg:
        seg(frame(detections=[box]))
        rec = seg._current_recorder
        assert rec.config.fps == 15.0 and rec.config.crf == 10 and rec._draw_detections is True
    name = segments(tmp_path)[0]
    assert probe(tmp_path / name)["r_frame_rate"] == "15/1"
    assert decoded(tmp_path / name)[0][100, 38:43].max() > 200


def test_an_unknown_keyword_fails_at_every_frame_and_starts_nothing(tmp_path):
    seg = SegmentedRecorder(tmp_path, colour="red")
    for _ in range(2):
        with pytest.raises(TypeError):
            seg(frame())
        assert seg._segment_index == 0 and seg._current_recorder is None
    assert segments(tmp_path) == []


@pytest.mark.parametrize(
    "pattern, index, name",
    [
        ("segment_{timestamp}_{segment:04d}.mp4", 10000, "segment_{ts}_10000.mp4"),
        ("{{x}}_{segment}_{timestamp}.mkv", 3, "{{x}}_3_{ts}.mkv"),
        ("seg{segment:>3}.mp4", 7, "seg  7.mp4"),
        ("{timestamp!r}_{segment}.mp4", 0, "'{ts}'_0.mp4"),
    ],
)
def test_file_name_pattern(tmp_path, pattern, index, name):
    seg = SegmentedRecorder(tmp_path, filename_pattern=pattern)
    ts = seg._session_timestamp
    seg._start_new_segment()
    for _ in range(index):
        seg._start_new_segment()
    assert seg._current_recorder.config.output_path == str(tmp_path / name.format(ts=ts))
    seg.close()


@pytest.mark.parametrize("pattern", ["video.mp4", "{timestamp}.mp4", "seg{segment!s:.0}.mp4"])
def test_a_pattern_that_names_every_segment_alike_is_refused_at_construction(tmp_path, pattern):
    with pytest.raises(ValueError, match="filename_pattern must give each segment its own name"):
        SegmentedRecorder(tmp_path / "segs", filename_pattern=pattern)
    assert not (tmp_path / "segs").exists()


@pytest.mark.parametrize(
    "pattern, error",
    [("{segment.real}.mp4", KeyError), ("{other}.mp4", KeyError), ("{timestamp:04d}.mp4", ValueError),
     ("{segment", ValueError), ("a}b", ValueError)],
)
def test_bad_patterns_fail_at_the_first_frame(tmp_path, pattern, error):
    seg = SegmentedRecorder(tmp_path, filename_pattern=pattern)
    with pytest.raises(error):
        seg(frame())
    assert seg._segment_index == 0 and segments(tmp_path) == []


def test_close_from_another_thread_then_frames_go_on(tmp_path):
    seg = SegmentedRecorder(tmp_path, segment_duration=10.0)
    clock = seg._clock = Clock()
    seg(frame())
    first = seg._current_recorder
    done = []
    t = threading.Thread(target=lambda: (seg.close(), done.append(True)))
    t.start()
    t.join()
    assert done and first._closed and seg._current_recorder is None
    clock.t = 1.0
    seg(frame())
    assert seg._segment_index == 2
    seg.close()
