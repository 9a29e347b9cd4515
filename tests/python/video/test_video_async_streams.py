"""`async for` over video receivers sharing one event loop, and async iterations that end and
begin again on one reader. Real H.264 from the ffmpeg program on loopback."""
import asyncio
import time

import pytest

from tarvik.video import VideoStream, VideoStreamSimple
from video_support import (config_for_port, free_rtp_port, needs_h264, rtp_receiver_bound as listening, send_rtp,
                           udp_port_bound, wait_until)

pytestmark = [needs_h264, pytest.mark.timeout(120)]

BLOCK = 0.1  # seconds a consumer holds the loop on each frame (work called without to_thread)


# Two receivers' frame streams on one loop, one consumer holding the loop 0.1 s on each of its
# frames: the other consumer, which awaits between frames, gets a frame at every turn of the loop
# (each turn holds the loop for one of the blocking consumer's frames; a machine that starves the
# decoder may leave a turn without a new frame: at least half the blocking consumer's count).
@pytest.mark.parametrize("kind", ["threaded", "iterating"])
def test_a_consumer_blocking_the_loop_starves_no_other_stream(kind):
    ports = [free_rtp_port(), free_rtp_port()]

    async def main():
        if kind == "threaded":
            receivers = [VideoStream(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(p)) for p in ports]
            for r in receivers:
                r.start()
        else:
            receivers = [VideoStreamSimple(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(p))
                         for p in ports]
        counts = [0, 0]
        window = {}

        async def consume(i, block):
            async for _ in receivers[i]:
                counts[i] += 1
                if block:
                    time.sleep(BLOCK)
                if counts[0] >= 5 and counts[1] >= 1 and "from" not in window:
                    window["from"] = list(counts)
        tasks = [asyncio.create_task(consume(0, True)), asyncio.create_task(consume(1, False))]
        if kind == "threaded":
            await asyncio.sleep(0)
        assert await asyncio.to_thread(wait_until, lambda: all(listening(p) for p in ports), 10)
        senders = [send_rtp(p, seconds=4, size=(320, 240), rate=30, gop=30) for p in ports]
        try:
            began = time.monotonic()
            while time.monotonic() - began < 3.5:
                await asyncio.sleep(0.05)
            upto = list(counts)
        finally:
            for s in senders:
                s.stop()
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            if kind == "threaded":
                for r in receivers:
                    r.stop()
        return window.get("from"), upto

    start, end = asyncio.run(main())
    assert start, end
    blocking, other = end[0] - start[0], end[1] - start[1]
    assert blocking >= 5, (start, end)
    assert other >= blocking // 2, (blocking, other)


# An async iteration of a VideoStreamSimple ended by aclose(), or by a cancelled await: its ports
# are let go by the time aclose() returns, and a new iteration over the same reader opens at once
# and gets frames, every time.
def test_a_new_async_iteration_opens_at_once_after_the_last_ended():
    port = free_rtp_port()

    async def main():
        reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(port))
        freed = []
        with send_rtp(port, seconds=15, size=(320, 240), rate=30, gop=15):
            for _ in range(3):
                it = reader.__aiter__()
                await asyncio.wait_for(it.__anext__(), 10)
                await it.aclose()
                freed.append(not udp_port_bound(port) and not udp_port_bound(port + 1))
            for n in range(3):
                it = reader.__aiter__()
                with pytest.raises(asyncio.TimeoutError):
                    # The first await opens and is cancelled while it waits for a frame.
                    await asyncio.wait_for(it.__anext__(), 0.001 if n else 0.05)
            it = reader.__aiter__()
            frame = await asyncio.wait_for(it.__anext__(), 10)
            await it.aclose()
        return freed, frame

    freed, frame = asyncio.run(main())
    assert freed == [True] * 3
    assert frame.image.shape == (240, 320, 3)


# A new async iteration right after a cancelled wait whose iteration was never closed (the program
# let it go): it opens at once and gets a frame, cycle after cycle.
def test_a_new_iteration_after_a_cancelled_wait_opens_every_time():
    port = free_rtp_port()

    async def main():
        reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=3.0, config=config_for_port(port))
        failures = []
        with send_rtp(port, seconds=90, size=(160, 120), rate=30, gop=10):
            for n in range(50):
                it = reader.__aiter__()
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(anext(it), 0.005)
                fresh = reader.__aiter__()
                try:
                    await asyncio.wait_for(anext(fresh), 10)
                except Exception as e:  # noqa: BLE001
                    failures.append((n, repr(e)))
                await fresh.aclose()
        return failures

    assert asyncio.run(main()) == []
