"""A receiver opened on a port the library is still letting go of (an await cancelled, a stop that
did not wait) opens at once, whichever receiver held it and whichever opens it; a port held
otherwise (another program, a socket of the program's, a running receiver) is refused at once.
A camera captured once from the ffmpeg program and replayed on loopback without end."""
import asyncio
import contextlib
import socket
import subprocess
import sys
import threading
import time

import pytest

from tarvik.video import StreamState, VideoStream, VideoStreamSimple
from test_video_pauses import captured, continued
from video_support import config_for_port, free_rtp_port, needs_h264, source_args, udp_port_bound, wait_until

pytestmark = [needs_h264, pytest.mark.timeout(300)]

RATE = 30
CYCLES = 50
# Half the longest wait for a port being let go (2 s): a refusal this fast did not wait it out.
AT_ONCE = 1.0


@pytest.fixture(scope="module")
def small_camera():
    """One second of a 160x120 camera at 30 pictures a second, a keyframe every 10."""
    pictures = captured(source_args(160, 120, RATE, "red_blue"), 1.0, gop=10)
    assert len(pictures) == RATE
    return pictures


@contextlib.contextmanager
def replayed(pictures, port):
    """The pictures sent to `port` at the camera's pace, over and over, numbered on as one camera."""
    stop = threading.Event()

    def run():
        segment = pictures
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as tx:
            next_at = time.monotonic()
            while not stop.is_set():
                for packets in segment:
                    for packet in packets:
                        tx.sendto(packet, ("127.0.0.1", port))
                    next_at += 1 / RATE
                    if stop.wait(max(0.0, next_at - time.monotonic())):
                        return
                segment = continued(pictures, segment[-1][-1])

    t = threading.Thread(target=run, daemon=True)
    t.start()
    try:
        yield
    finally:
        stop.set()
        t.join(5)


def simple(port):
    return VideoStreamSimple(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(port))


def threaded(port):
    return VideoStream(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(port))


# Each way a receiver is let go without waiting for its ports.
async def await_cancelled(port, reader):
    """An await of an async iteration cancelled while it waits (its iteration never closed)."""
    it = reader.__aiter__()
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(anext(it), 0.005)


async def stopped_without_wait(port, _reader):
    """A running VideoStream stopped without waiting for its run."""
    s = threaded(port)
    s.start()
    assert await asyncio.to_thread(wait_until, lambda: s.latest_frame is not None, 10)
    s.stop(timeout=0)


# Each way to open the port again: the first frame (or the failure that came instead).
async def async_for(port, reader):
    it = (reader or simple(port)).__aiter__()
    try:
        return await asyncio.wait_for(anext(it), 10)
    finally:
        await it.aclose()


async def blocking_for(port, _reader):
    def first():
        for frame in simple(port):
            return frame
    return await asyncio.to_thread(first)


async def threaded_start(port, _reader):
    s = threaded(port)
    s.start()
    try:
        await asyncio.to_thread(wait_until, lambda: s.latest_frame is not None or s.state == StreamState.ERROR, 10)
        if s.state == StreamState.ERROR:
            raise RuntimeError(s.last_error)
        return s.latest_frame
    finally:
        await asyncio.to_thread(s.stop)


REOPENS = {
    "cancelled await, same reader, async for": (await_cancelled, async_for, True),
    "cancelled await, another reader, async for": (await_cancelled, async_for, False),
    "cancelled await, another reader, for": (await_cancelled, blocking_for, False),
    "cancelled await, a VideoStream": (await_cancelled, threaded_start, False),
    "stop without wait, a VideoStream": (stopped_without_wait, threaded_start, False),
    "stop without wait, async for": (stopped_without_wait, async_for, False),
}


# A receiver opened right after another was let go without waiting for its ports opens and gets a
# frame, cycle after cycle.
@pytest.mark.parametrize("case", REOPENS)
def test_a_port_being_let_go_opens_for_the_next_receiver(small_camera, case):
    let_go, reopen, same_reader = REOPENS[case]
    port = free_rtp_port()

    async def main():
        failures = []
        with replayed(small_camera, port):
            for n in range(CYCLES):
                reader = simple(port)
                try:
                    await let_go(port, reader)
                    frame = await reopen(port, reader if same_reader else None)
                    assert frame is not None and frame.image.shape == (120, 160, 3)
                except Exception as e:  # noqa: BLE001
                    failures.append((n, repr(e)))
        return failures

    failures = asyncio.run(main())
    assert failures == [], f"{len(failures)} of {CYCLES} failed: {failures[:3]}"
    assert wait_until(lambda: not udp_port_bound(port) and not udp_port_bound(port + 1), 5)


# Each holder of a port that is not being let go.
@contextlib.contextmanager
def another_program(port, _camera):
    code = ("import socket, sys; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); "
            f"s.bind(('0.0.0.0', {port})); print('bound', flush=True); sys.stdin.read()")
    p = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert p.stdout.readline() == "bound\n"
        yield
    finally:
        p.stdin.close()
        p.wait(10)


@contextlib.contextmanager
def a_socket_of_the_program(port, _camera):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("0.0.0.0", port))
        yield


@contextlib.contextmanager
def an_iteration_between_frames(port, camera):
    with replayed(camera, port):
        it = iter(simple(port))
        try:
            assert next(it) is not None
            yield
        finally:
            it.close()


@contextlib.contextmanager
def a_running_video_stream(port, camera):
    with replayed(camera, port):
        s = threaded(port)
        s.start()
        try:
            assert wait_until(lambda: s.latest_frame is not None, 10)
            yield
        finally:
            s.stop()


HOLDERS = {"another program": another_program, "a socket of the program's": a_socket_of_the_program,
           "an iteration between its frames": an_iteration_between_frames,
           "a running VideoStream": a_running_video_stream}


def refused_iterating(port):
    with pytest.raises(RuntimeError) as error:
        next(iter(simple(port)))
    return str(error.value)


def refused_threaded(port):
    s = threaded(port)
    s.start()
    try:
        assert wait_until(lambda: s.state == StreamState.ERROR, 5)
        return s.last_error
    finally:
        s.stop()


# A port held otherwise than by a receiver being let go (another program, a socket of the
# program's, a receiver that runs) is refused at once, whichever receiver opens it.
@pytest.mark.parametrize("opener", [refused_iterating, refused_threaded], ids=["iterating", "threaded"])
@pytest.mark.parametrize("holder", HOLDERS)
def test_a_port_held_otherwise_is_refused_at_once(small_camera, holder, opener):
    port = free_rtp_port()
    with HOLDERS[holder](port, small_camera):
        began = time.monotonic()
        error = opener(port)
        took = time.monotonic() - began
    assert error == f"Could not open the input: UDP port {port} is in use"
    assert took < AT_ONCE, took
