"""VideoStreamSimple: pulling frames of a live loopback RTP stream on the caller's thread, and
the clean-up of its stream (its ports) however an iteration ends."""
import subprocess
import sys
import threading
import time

import pytest

from tarvik.config import DroneConfig, NetworkConfig, VideoConfig, get_config
from tarvik.video import VideoStreamSimple
from video_support import config_for_port, free_rtp_port, needs_h264, rtp_receiver_bound, send_rtp, udp_port_bound
from child_python import HERE, interrupted_after_ready, python_c

pytestmark = pytest.mark.timeout(60)


def reader(port, timeout=10):
    return VideoStreamSimple(drone_ip="127.0.0.1", timeout=timeout, config=config_for_port(port))


def test_arguments_and_configuration():
    c = get_config()
    r = VideoStreamSimple()
    assert (r.config.drone_ip, r.config.drone_id, r.config.timeout) == (c.network.drone_ip, 1, c.video.timeout_sec)
    r = VideoStreamSimple(drone_ip="", drone_id=0, timeout=0)
    assert (r.config.drone_ip, r.config.drone_id, r.config.timeout) == (c.network.drone_ip, 0, 0)
    assert r.config.buffer_size == c.video.buffer_size
    override = DroneConfig(network=NetworkConfig(rtp_base_port=30000), video=VideoConfig(timeout_sec=2.0, buffer_size=1))
    r = VideoStreamSimple(drone_id=2, config=override)
    assert r.config.timeout == 2.0 and r.config.rtp_port == 30004
    assert r.config.buffer_size == c.video.buffer_size  # the reader never reads it
    assert r._container is None


def test_an_iterator_opens_nothing_until_asked():
    r = reader(free_rtp_port())
    it = iter(r)
    assert iter(r) is not it and r._container is None
    r.close()
    r.close()
    with r as same:
        assert same is r
    with pytest.raises(ZeroDivisionError):
        with r:
            1 / 0


@needs_h264
def test_frames_then_cleanup_when_the_iterator_is_dropped():
    port = free_rtp_port()
    r = reader(port)
    with send_rtp(port, seconds=3, gop=5):
        it = iter(r)
        first = next(it)
        assert first.frame_number == 0 and first.shape == (240, 320, 3)
        more = [next(it) for _ in range(4)]
        assert [f.frame_number for f in more] == [1, 2, 3, 4]
        assert r._container is not None and rtp_receiver_bound(port)
        it.close()
    assert r._container is None and not udp_port_bound(port) and not udp_port_bound(port + 1)
    with pytest.raises(StopIteration):
        next(it)


@needs_h264
def test_for_loop_abandoned_by_break_cleans_up():
    port = free_rtp_port()
    r = reader(port)
    with send_rtp(port, seconds=3, gop=5):
        for frame in r:
            break
    import gc

    gc.collect()
    assert frame.frame_number == 0
    assert r._container is None and not udp_port_bound(port)


@needs_h264
def test_end_of_data_is_a_time_out_and_a_new_iteration_starts_afresh():
    port = free_rtp_port()
    r = reader(port, timeout=2.5)
    for _ in range(2):
        frames = []
        with send_rtp(port, seconds=1.5, gop=5):
            it = iter(r)
            frames.append(next(it))
            with pytest.raises(TimeoutError):
                for f in it:
                    frames.append(f)
        assert [f.frame_number for f in frames] == list(range(len(frames)))
        assert len(frames) > 5
        assert r._container is None and not udp_port_bound(port)


@pytest.mark.timeout(20)
def test_silence_raises_after_the_time_out_and_cleans_up():
    r = reader(free_rtp_port(), timeout=0.5)
    t = time.monotonic()
    with pytest.raises(TimeoutError):
        next(iter(r))
    assert time.monotonic() - t < 5
    assert r._container is None


@needs_h264
def test_close_while_an_iteration_is_suspended():
    port = free_rtp_port()
    r = reader(port)
    with send_rtp(port, seconds=3, gop=5):
        it = iter(r)
        next(it)
        r.close()
        assert r._container is None and not udp_port_bound(port)
        with pytest.raises(StopIteration):  # resumed after close: ends, touching nothing freed
            next(it)


@pytest.mark.timeout(20)
def test_close_from_another_thread_during_the_first_wait_ends_the_iteration():
    import threading

    r = reader(free_rtp_port(), timeout=30)
    it = iter(r)
    closer = threading.Timer(0.7, r.close)
    closer.start()
    t = time.monotonic()
    try:
        with pytest.raises(StopIteration):
            next(it)
    finally:
        closer.join()
    assert time.monotonic() - t < 5
    assert r._container is None
    with pytest.raises(StopIteration):
        next(it)


@needs_h264
def test_overlapping_iterations_keep_their_own_resources():
    port = free_rtp_port()
    r = reader(port)
    with send_rtp(port, seconds=3, gop=5):
        first = iter(r)
        next(first)
        second = iter(r)
        with pytest.raises(RuntimeError, match=f"^Could not open the input: UDP port {port} is in use$"):
            next(second)  # the port is the first iteration's
        assert [next(first).frame_number for _ in range(3)] == [1, 2, 3]
        first.close()
    assert r._container is None


@needs_h264
def test_other_hosts_are_not_admitted():
    port = free_rtp_port()
    r = VideoStreamSimple(drone_ip="127.0.0.2", timeout=1.0, config=config_for_port(port))
    with send_rtp(port, seconds=2, gop=5):
        with pytest.raises(TimeoutError):
            next(iter(r))


@pytest.mark.timeout(40)
def test_ctrl_c_interrupts_a_wait_for_frames():
    code = f"""
import sys, os
sys.path.insert(0, {HERE!r})
from tarvik.video import VideoStreamSimple
from video_support import config_for_port
r = VideoStreamSimple(drone_ip="127.0.0.1", timeout=60, config=config_for_port({free_rtp_port()}))
print("ready", flush=True)
try:
    next(iter(r))
except KeyboardInterrupt:
    print("interrupted", r._container, flush=True)
"""
    p = subprocess.Popen(python_c(code), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = interrupted_after_ready(p, lambda: time.sleep(0.7))
    assert p.returncode == 0, err
    assert out.strip() == "interrupted None"


@needs_h264
@pytest.mark.timeout(60)
def test_two_threads_stepping_one_iterator():
    """Two threads ask one iterator for its first frame at once, round after round: one step
    runs, the other is refused as a generator refuses a second caller; never a crash."""
    code = f"""
import sys, threading, time
sys.path.insert(0, {HERE!r})
from tarvik.video import VideoStreamSimple
from video_support import config_for_port, send_rtp
port = {free_rtp_port()}
r = VideoStreamSimple(drone_ip="127.0.0.1", timeout=3, config=config_for_port(port))
seen = set()
with send_rtp(port, seconds=20, gop=3):
    end = time.monotonic() + 3
    while time.monotonic() < end:
        it = iter(r)
        go = threading.Barrier(2)

        def step():
            go.wait()
            try:
                seen.add(next(it).frame_number)
            except ValueError as e:
                seen.add(str(e))

        threads = [threading.Thread(target=step) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        it.close()
print(sorted(map(str, seen)))
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=50)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "['0', 'generator already executing']"


@pytest.mark.parametrize("closer", ["iterator", "reader"])
def test_a_close_before_the_first_step_ends_the_iteration(closer):
    # Closed before the iteration made its input: its first step ends at once instead of
    # opening an input nobody will close and waiting out the time-out.
    r = reader(free_rtp_port(), timeout=5)
    it = iter(r)
    (it if closer == "iterator" else r).close()
    started = time.monotonic()
    with pytest.raises(StopIteration):
        next(it)
    assert time.monotonic() - started < 1.0
    assert r._container is None
    it2 = iter(r)  # a later iteration is not affected by the earlier close
    it2.close()


@pytest.mark.parametrize("closer", ["iterator", "reader"])
def test_close_from_another_thread_ends_a_wait_at_once(closer):
    r = reader(free_rtp_port(), timeout=5)
    got = []

    def step():
        try:
            got.append(next(it))
        except StopIteration:
            got.append("ended")

    for pause in (0.0, 0.02, 0.3):  # before the step, while the stream opens, while it waits for data
        it = iter(r)
        got.clear()
        t = threading.Thread(target=step)
        t.start()
        time.sleep(pause)
        started = time.monotonic()
        (it if closer == "iterator" else r).close()
        t.join(5)
        assert time.monotonic() - started < 1.0
        assert got == ["ended"] and r._container is None and not udp_port_bound(r.config.rtp_port)
        with pytest.raises(StopIteration):
            next(it)


@needs_h264
@pytest.mark.parametrize("child", ["closes", "closes-after-a-reader-of-its-own"])
def test_a_forked_child_closing_its_copy_leaves_the_parents_reader_whole(child):
    # The child's copy of a reader belongs to the parent: closing it lets go of nothing the parent's
    # iteration still uses (its ports, its stream's thread).
    code = f"""
import os, sys
sys.path.insert(0, {HERE!r})
from tarvik.video import VideoStreamSimple
from video_support import config_for_port, rtp_receiver_bound, send_rtp, udp_port_bound
port, p2 = {free_rtp_port()}, {free_rtp_port()}
r = VideoStreamSimple(drone_ip="127.0.0.1", timeout=3, config=config_for_port(port))
with send_rtp(port, seconds=20, gop=5):
    it = iter(r)
    for _ in range(5):
        next(it)
    pid = os.fork()
    if pid == 0:
        if {child == "closes-after-a-reader-of-its-own"!r}:
            with send_rtp(p2, seconds=20, gop=5):
                r2 = VideoStreamSimple(drone_ip="127.0.0.1", timeout=3, config=config_for_port(p2))
                next(iter(r2))
                r2.close()
        r.close()
        os._exit(0)
    assert os.waitpid(pid, 0)[1] == 0
    print(rtp_receiver_bound(port), r._container is not None, len([next(it) for _ in range(5)]))
    r.close()
    print(udp_port_bound(port))
"""
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=50)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["True", "True", "5", "False"], r.stdout
