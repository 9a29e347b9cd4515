"""velkiron.AsyncVelkiron against the simulated drone: every method of the blocking face as a
coroutine with the same result, awaits that take no thread of their own, cancelling a command and
a motion, telemetry streams (latest wins, bounded), and the callables of the program called on the
event loop."""
import asyncio
import gc
import inspect
import os
import threading
import time

import pytest

import velkiron
from tarvik.core.types import CommandResult, Direction

from facade_support import cancel_entry_while_connecting, fresh, workdir  # noqa: F401
from media_support import media_server  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401
from video_support import free_rtp_port, needs_h264, send_rtp, wait_until

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
QUIET = dict(enable_file_logging=False, enable_command_logging=False)


def threads():
    return set(os.listdir("/proc/self/task"))


def still(sim):
    frames = sim.received("MANUAL_CONTROL")
    return bool(frames) and (frames[-1].x, frames[-1].y, frames[-1].z, frames[-1].r) == (0, 0, 0, 0)


def moving(sim):
    frames = sim.received("MANUAL_CONTROL")
    return bool(frames) and (frames[-1].x, frames[-1].y, frames[-1].z, frames[-1].r) != (0, 0, 0, 0)


@pytest.fixture
def sim(make_sim_drone, fresh):
    return make_sim_drone(**FAST)


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def public_methods(cls):
    return {n for n, v in vars(cls).items() if not n.startswith("_") and callable(v)}


def test_every_public_method_has_a_coroutine_of_the_same_signature():
    blocking = public_methods(velkiron.Velkiron)
    awaitable = public_methods(velkiron.AsyncVelkiron)
    streams = {"flight_data", "position", "battery", "state", "status_texts", "run_motion", "video_frames"}
    assert blocking <= awaitable and awaitable - blocking == streams
    for name in blocking:
        b = inspect.signature(getattr(velkiron.Velkiron, name))
        a = inspect.signature(getattr(velkiron.AsyncVelkiron, name))
        assert a == b, name
    assert inspect.signature(velkiron.AsyncVelkiron) == inspect.signature(velkiron.Velkiron)
    for prop in ("is_connected", "config", "default_ip"):
        assert isinstance(vars(velkiron.AsyncVelkiron)[prop], property)


# (method, arguments): each awaited and called blocking on the same connected drone; both give
# the same result.
SAME_RESULT = [
    ("get_battery", ()), ("get_position", ()), ("get_state", ()), ("get_flight_data", ()),
    ("get_drone_id", ()), ("get_altitude", ()), ("get_orientation", ()), ("get_obstacles", ()),
    ("is_laser_hit", ()), ("get_app_mode", ()), ("send_app_heartbeat", ()),
    ("takeoff", (100,)), ("move", (Direction.UP, 20)), ("rotate", (90,)), ("hover", (0.2,)),
    ("set_led", (10, 20, 30)), ("set_velocity_level", (1,)), ("send_manual_control", ()),
    ("stop_manual_control", ()), ("land", ()),
]


def test_awaited_results_equal_the_blocking_ones(sim):
    async def main():
        results = []
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            assert drone.is_connected and drone.blocking.is_connected
            store = drone.blocking._server._datacenter
            for name, args in SAME_RESULT:
                awaited = await getattr(drone, name)(*args)
                if name == "takeoff":
                    # Only a landed drone takes off: down again, and a report after it says ready.
                    drone.blocking.land()
                    landed = time.monotonic()
                    assert wait_until(lambda: store.get_received_time("Plane", "heartbeat") > landed
                                      and store.get_data("Plane", "heartbeat").drone_status == 2)
                direct = getattr(drone.blocking, name)(*args)
                results.append((name, awaited, direct))
        assert not drone.is_connected
        return results
    for name, awaited, direct in run(main()):
        if name in ("get_position", "get_state", "get_flight_data", "get_altitude", "get_orientation"):
            assert type(awaited) is type(direct), name     # telemetry moves between the two reads
        else:
            assert awaited == direct, name


def test_an_unnamed_block_and_a_dropped_facade_still_complete_their_calls(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET):
            gc.collect()
        pending = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET).connect()
        gc.collect()                      # the facade is gone; its call still runs
        await pending
    run(main())


def test_a_refusal_raises_the_same_error(sim):
    async def main():
        drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
        with pytest.raises(velkiron.NotReady) as awaited:
            await drone.takeoff(100)
        with pytest.raises(velkiron.NotReady) as direct:
            drone.blocking.takeoff(100)
        assert str(awaited.value) == str(direct.value)
        async with drone:
            with pytest.raises(velkiron.InvalidParameter) as bad:
                await drone.move(Direction.UP, 10_000)
            assert "distance_cm" in str(bad.value)
            with pytest.raises(TypeError):
                await drone.move()
    run(main())


def test_a_thousand_pending_awaits_take_no_thread(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.set_led(1, 2, 3)
            await drone.hover(0.01)             # both queues' threads are there
            before = threads()
            sim.set_ack(None, result=255, delay=0.5)
            takeoff = asyncio.ensure_future(drone.takeoff(100))    # waits half a second for its answer
            tasks = [asyncio.ensure_future(drone.set_led(i % 255, 0, 0)) for i in range(1000)]
            for _ in range(3):
                await asyncio.sleep(0)          # every coroutine has begun
            assert drone._calls.pending == 0    # sent from the loop: no queue holds them
            assert not takeoff.done()
            during = threads()
            results = await asyncio.gather(*tasks)
            assert await takeoff == CommandResult.SUCCESS
            sim.set_ack(None, result=255)
            return before, during, results
    before, during, results = run(main(), timeout=50)
    assert during - before == set()     # no thread came for the pending awaits
    assert len(results) == 1000 and all(r == CommandResult.SUCCESS for r in results)


def test_cancelling_an_awaited_command_ends_the_wait_at_once(sim):
    sim.set_ack(None, result=None)       # no answer: the command waits its whole time-out

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            sim.set_ack(None, result=None)
            task = asyncio.ensure_future(drone.takeoff(100))
            await asyncio.sleep(0.2)
            assert not task.done()
            t0 = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            took = time.monotonic() - t0
            sim.set_ack(None, result=255)
            return took
    assert run(main()) < 0.05


def test_a_call_cancelled_before_it_began_is_never_sent(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            sim.set_ack(None, result=None)
            first = asyncio.ensure_future(drone.takeoff(100))
            second = asyncio.ensure_future(drone.rotate(90))     # queued behind the first
            await asyncio.sleep(0.1)
            second.cancel()
            first.cancel()
            await asyncio.gather(first, second, return_exceptions=True)
            sim.set_ack(None, result=255)
            await drone.land()
    run(main())
    from tarvik.orvo.cmd_params import FormationCmd as Cmd
    cmds = [r.cmd for r in sim.received("FORMATION_CMD")]
    assert Cmd.ONE_KEY_TAKEOFF in cmds and Cmd.LAND in cmds
    assert not any(c not in (Cmd.ONE_KEY_TAKEOFF, Cmd.LAND) for c in cmds), cmds


def test_cancelling_a_hover_ends_the_wait_and_moves_nothing(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.takeoff(100)
            sim.clear()
            sim.set_ack(None, result=None)       # the drone hovers and has not said it is done
            task = asyncio.ensure_future(drone.hover(20.0))
            await asyncio.sleep(0.3)
            before = sim.state()
            t0 = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            took = time.monotonic() - t0
            await asyncio.sleep(0.3)
            after = sim.state()
            assert not moving(sim) and (after["x"], after["y"]) == (before["x"], before["y"])
            t0 = time.monotonic()
        left = time.monotonic() - t0             # the block's end does not wait for the hover's answer
        sim.set_ack(None, result=255)
        return took, left
    took, left = run(main())
    assert took < 0.05 and left < 1.0, (took, left)


# How each motion starts: the drone is moving once it returns.
async def start_manual_fly(drone, sim, seconds=20.0):
    task = asyncio.ensure_future(drone.manual_fly(seconds, forward=0.5))
    while not moving(sim):
        await asyncio.sleep(0.01)
    return task


async def start_controller_run(drone, sim):
    controller = await drone.create_flight_controller()
    task = asyncio.ensure_future(drone.run_motion(controller.fly_to, (500, 500, 150)))
    while not moving(sim):
        await asyncio.sleep(0.01)
    return task


@pytest.mark.parametrize("start", [start_manual_fly, start_controller_run])
def test_cancelling_a_motion_leaves_the_drone_still(sim, start):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.takeoff(100)
            sim.clear()
            task = await start(drone, sim)
            t0 = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            while not still(sim):
                await asyncio.sleep(0.005)
                assert time.monotonic() - t0 < 0.5
            await asyncio.sleep(0.3)
            assert still(sim)                # nothing moving came after the neutral frame
            assert await drone.land() == CommandResult.SUCCESS
    run(main())


def test_run_motion_takes_only_a_flight_controller_method(sim):
    async def main():
        drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
        with pytest.raises(TypeError, match="ManualFlightController"):
            await drone.run_motion(print, ("not library code",))
    run(main())


def test_manual_fly_calls_on_frame_on_the_event_loop(sim):
    seen = []

    async def main():
        loop_thread = threading.get_ident()
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.takeoff(100)
            ok = await drone.manual_fly(0.3, up=0.2, rate_hz=20,
                                        on_frame=lambda *a: seen.append(threading.get_ident()))
            await asyncio.sleep(0.05)
            return ok, loop_thread
    ok, loop_thread = run(main())
    assert ok is True and seen and set(seen) == {loop_thread}


def test_a_slow_consumer_gets_fresh_samples_and_a_skipped_count(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.flight_data()
            ages = []
            n = 0
            async for data in stream:
                ages.append(time.monotonic() - stream.received_time)
                assert isinstance(data, velkiron.FlightData)
                n += 1
                if n == 4:
                    break
                await asyncio.sleep(0.3)             # a slow consumer: reports pile up meanwhile
            skipped = stream.skipped
            await stream.aclose()
            return ages, skipped
    ages, skipped = run(main())
    assert max(ages) < 0.1, ages
    assert skipped >= 3 * 10, skipped                # 50 Hz for 0.9 s, one taken per 0.3 s


def test_streams_end_with_the_connection(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            got = []

            async def read():
                async for battery in drone.battery():
                    got.append(battery)
            reader = asyncio.ensure_future(read())
            await asyncio.sleep(0.3)
            await drone.disconnect()
            await asyncio.wait_for(reader, 1)
            return got
    got = run(main())
    assert got and all(isinstance(b, int) for b in got)


def test_a_stream_raises_when_the_link_is_lost(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.position()
            await stream.__anext__()
            sim.close_connections()
            sim.misbehave(silent=True)
            with pytest.raises(velkiron.DroneConnectionError, match="link to the drone was lost"):
                async for _ in stream:
                    pass
    run(main(), timeout=40)


def test_streams_hold_one_sample_and_are_collected(sim):
    import weakref

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.state()
            await stream.__anext__()
            ref = weakref.ref(stream)
            del stream
            gc.collect()
            assert ref() is None             # the loop's timer holds the stream only weakly
    run(main())


def test_media_downloads_are_awaited_with_progress_called_on_the_event_loop(media_server, tmp_path, monkeypatch):
    from tarvik.config import DroneConfig, MediaConfig, NetworkConfig
    monkeypatch.chdir(tmp_path)
    media_server.add("photo", "a.jpg", b"x" * 300_000)
    media_server.add("photo", "b.jpg", b"y" * 1000)
    config = DroneConfig(network=NetworkConfig(**media_server.network_overrides()),
                         media=MediaConfig(base_dir=str(tmp_path / "media")))
    reports = []

    async def main():
        drone = velkiron.AsyncVelkiron(config, **QUIET)
        photos = await drone.list_photos()
        assert [p.name for p in photos] == [p.name for p in drone.blocking.list_photos()]
        one = await drone.download_photo(photos[0], progress=lambda done, total: reports.append(
            (threading.get_ident(), done, total)))
        every = await drone.download_all_photos(tmp_path / "all", progress=False)
        await asyncio.sleep(0.05)            # the last report, posted to the loop
        return one, every, threading.get_ident()
    one, every, loop_thread = run(main())
    assert one.read_bytes() in (b"x" * 300_000, b"y" * 1000)
    assert sorted(p.name for p in every) == ["a.jpg", "b.jpg"]
    assert reports and {r[0] for r in reports} == {loop_thread}
    assert reports[-1][1] == one.stat().st_size


@needs_h264
def test_video_frames_give_the_newest_frame_and_end_with_the_receiver(sim):
    from tarvik.config import DroneConfig
    from tarvik.video import Frame
    port = free_rtp_port()
    config = DroneConfig(network=sim.network_config(rtp_base_port=port - 2))

    async def main():
        async with velkiron.AsyncVelkiron(config, **QUIET) as drone:
            with send_rtp(port, seconds=20):
                receiver = await drone.start_video_stream(display=False)
                try:
                    frames = drone.video_frames(receiver)
                    got = []
                    async for frame in frames:
                        got.append((frame, receiver.frame_count))
                        if len(got) == 3:
                            break
                        await asyncio.sleep(0.3)          # frames come meanwhile: only the newest is given
                    skipped = frames.skipped
                    receiver.stop()
                    # Ends with the receiver: a frame stored since the last take (before the stop)
                    # comes first, nothing stored after it.
                    rest = [f async for f in frames]
                finally:
                    receiver.stop()
            return got, skipped, rest
    got, skipped, rest = run(main())
    assert all(isinstance(f, Frame) for f, _ in got) and skipped > 0
    assert len(rest) <= 1 and all(isinstance(f, Frame) for f in rest)


ENDING_CHILD = """
import asyncio, json, sys
sys.path.insert(0, {here!r})
from child_python import say
import velkiron
from tarvik.config import DroneConfig, NetworkConfig

async def main():
    async with velkiron.AsyncVelkiron(DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1]))),
                                      enable_file_logging=False, enable_command_logging=False) as drone:
        await drone.set_led(1, 2, 3)
        say("ready")
        await drone.takeoff(100)         # never answered

try:
    asyncio.run(main())
except KeyboardInterrupt:
    say("interrupted")
"""


def test_ctrl_c_while_a_call_waits_on_its_queue_ends_the_program(sim, workdir):
    import json
    import subprocess
    import child_python
    sim.set_ack(None, result=None)
    p = subprocess.Popen(child_python.python_c(ENDING_CHILD.format(here=child_python.HERE),
                                               json.dumps(sim.network_overrides())),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=workdir)
    signalled = []

    def pause():
        time.sleep(0.3)
        signalled.append(time.monotonic())
    out, err = child_python.interrupted_after_ready(p, pause, after_lines=True)
    took = time.monotonic() - signalled[0]
    assert "interrupted" in out.splitlines(), out + err
    assert p.returncode == 0 and took < 5, (p.returncode, took, err)


# (line, flagged): a user program's use of the asyncio face under mypy --strict.
TYPED_USE = [
    ("r: CommandResult = await drone.takeoff(100)", False),
    ("n: str = await drone.takeoff(100)", True),
    ("await drone.move('up', 20)", True),
    ("p: Vector3 = await drone.get_position()", False),
    ("ok: bool = await drone.manual_fly(1.0, forward=0.5, on_frame=None)", False),
    ("ok2: bool = await drone.manual_fly('long')", True),
    ("got: Path | None = await drone.download_photo('a.jpg', progress=lambda done, total: None)", False),
    ("async for fd in drone.flight_data():\n        z: float = fd.position.z", False),
    ("async for b in drone.battery():\n        t: str = b", True),
    ("async for v in drone.position():\n        w: float = v.x + drone.flight_data().skipped", False),
    ("ctl = await drone.create_flight_controller()\n    await drone.run_motion(ctl.fly_to, (1, 2, 3))", False),
    ("texts = drone.status_texts(max_queued=10)\n    async for st in texts:\n        m: str = st.text\n"
     "        k: int = st.severity + st.number + texts.dropped", False),
    ("async for st2 in drone.status_texts():\n        bad: int = st2.text", True),
    ("drone.status_texts(max_queued='many')", True),
    ("async for fr in VideoStream():\n        img: object = fr.image", False),
    ("async for fr2 in VideoStreamSimple():\n        ts: str = fr2", True),
    ("fs = drone.video_frames(VideoStream())\n    async for fr3 in fs:\n        n3: int = fs.skipped", False),
    ("results: list[object] = await fleet.gather(task)", False),
    ("await fleet.gather(lambda i, d: 1)", True),
]


@pytest.mark.timeout(600)
def test_a_user_program_passes_strict_type_checks(tmp_path):
    """One mypy --strict run over every case, each in a function of its own: the wrong ones, and
    only they, are flagged on their lines."""
    import re
    from typing_support import TYPING, mypy_available, run_tool
    mypy_available()
    lines = [
        "from pathlib import Path",
        "from velkiron import AsyncFleet, AsyncVelkiron, CommandResult, Vector3",
        "from tarvik.video import VideoStream, VideoStreamSimple",
        "async def task(index: int, d: AsyncVelkiron) -> int:",
        "    return index",
    ]
    spans = []
    for k, (case, _) in enumerate(TYPED_USE):
        lines.append(f"async def case_{k}(drone: AsyncVelkiron, fleet: AsyncFleet) -> None:")
        first = len(lines) + 1
        lines += ["    " + part for part in case.split("\n    ")]
        spans.append(range(first, len(lines) + 1))
    program = tmp_path / "user.py"
    program.write_text("\n".join(lines) + "\n")
    r = run_tool(["-m", "mypy", "--strict", "--config-file", str(TYPING / "mypy.ini"),
                  "--cache-dir", str(tmp_path / "cache"), str(program)])
    flagged_lines = {int(m) for m in re.findall(r"user\.py:(\d+): error", r.stdout)}
    got = [any(n in span for n in flagged_lines) for span in spans]
    assert got == [flagged for _, flagged in TYPED_USE], r.stdout


def test_a_stream_whose_look_fails_ends_with_that_error(sim, monkeypatch):
    class Broken:
        def __getattr__(self, name):
            raise OSError("the store went away")

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.flight_data()
            await stream.__anext__()
            waiting = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0)
            while waiting.done():                # a sample was there already: wait for the next
                await waiting
                waiting = asyncio.ensure_future(stream.__anext__())
                await asyncio.sleep(0)
            monkeypatch.setattr(drone.blocking._server, "_datacenter", Broken())   # the timer's look fails
            with pytest.raises(OSError, match="the store went away"):
                await asyncio.wait_for(waiting, 2)
            monkeypatch.undo()
    run(main())


def typed_params(method):
    """(name, type text, required) of a table method, from its typed docstring line."""
    line = next(l for l in method.__doc__.splitlines() if l.startswith(method.__name__ + "(self") and "->" in l)
    inner = line[line.index("(") + 1:line.rindex(") ->")]
    out, depth, cur = [], 0, ""
    for ch in inner + ",":
        if ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        if ch == "," and depth == 0:
            part = cur.strip()
            cur = ""
            if part and part not in ("self", "*"):
                name, rest = part.split(":", 1)
                out.append((name.strip(), rest.split("=")[0].strip(), "=" not in rest))
            continue
        cur += ch
    return out


def sample(type_text):
    first = type_text.split("|")[0].strip()
    simple = {"int": 1, "float": 1.0, "bool": True, "str": "a.jpg", "MediaFile": "a.jpg", "LEDConfig": 1}
    if first in simple:
        return simple[first]
    enum = getattr(velkiron, first)
    return next(iter(enum))


def outcome(call):
    try:
        r = call()
    except Exception as e:                      # noqa: BLE001 - the outcome is what is compared
        return ("raises", type(e).__name__, str(e))
    return ("gives", r if isinstance(r, (int, float, str, bool, tuple, list, type(None))) else type(r).__name__)


@pytest.mark.parametrize("name", sorted(public_methods(velkiron.Velkiron)))
def test_every_method_is_reachable_and_ends_as_the_blocking_one(name, fresh):
    """Every method, on a facade that is not connected: the awaited call and the blocking call end
    alike (the same result, or the same error and text)."""
    import socket
    from simdrone.ports import free_port
    from tarvik.config import DroneConfig, NetworkConfig
    args = [sample(t) for n, t, required in typed_params(getattr(velkiron.Velkiron, name)) if required]
    # Loopback ports where nothing answers: the HTTP and TCP connects are refused at once.
    tcp = free_port(socket.SOCK_STREAM, host="127.0.0.1")
    udp = free_port(socket.SOCK_DGRAM)
    config = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", tcp_port=tcp, http_port=tcp,
                                               udp_command_port=udp, udp_status_port=udp))
    drone = velkiron.AsyncVelkiron(config, **QUIET)
    drone.blocking._media_timeout = 0.5
    if name in ("connect", "robust_connect"):
        args += [None, 0.2]                     # ip, timeout: nothing answers there

    async def main():
        try:
            r = await getattr(drone, name)(*args)
        except Exception as e:                  # noqa: BLE001
            return ("raises", type(e).__name__, str(e))
        return ("gives", r if isinstance(r, (int, float, str, bool, tuple, list, type(None))) else type(r).__name__)
    assert run(main(), timeout=20) == outcome(lambda: getattr(drone.blocking, name)(*args))


def test_the_facade_logs_on_the_event_loop(sim):
    import logging
    threads = []

    class Handler(logging.Handler):
        def emit(self, record):
            threads.append((record.getMessage(), threading.get_ident()))
    handler = Handler()
    logger = logging.getLogger("velkiron")
    logger.addHandler(handler)
    old_level = logger.level
    logger.setLevel(logging.INFO)
    try:
        async def main():
            async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
                await drone.takeoff(100)
                await drone.land()
                await asyncio.sleep(0.05)
            await asyncio.sleep(0.05)
            return threading.get_ident()
        loop_thread = run(main())
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old_level)
    assert any("Connected" in m for m, _ in threads), threads
    assert {t for _, t in threads} == {loop_thread}


# --- cancels, lanes and the program's callables -----------------------------------------------

async def cancel(task):
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass


def test_a_cancelled_motion_leaves_the_drone_flyable(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.takeoff(100)
            await cancel(await start_manual_fly(drone, sim, 3.0))
            return await drone.move(Direction.UP, 20), await drone.manual_fly(0.5, up=0.2)
    assert run(main()) == (CommandResult.SUCCESS, True)


def test_cancelling_a_queued_motion_leaves_the_running_one_alone(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.takeoff(100)
            running = await start_manual_fly(drone, sim, 2.0)
            queued = asyncio.ensure_future(drone.manual_fly(2.0, right=0.5))
            await asyncio.sleep(0.2)
            await cancel(queued)
            t0 = time.monotonic()
            assert moving(sim)
            return await running, time.monotonic() - t0
    flew, rest = run(main())
    assert flew is True and rest > 1.0, (flew, rest)
    assert not any(f.y for f in sim.received("MANUAL_CONTROL"))      # the queued one sent nothing


def test_an_on_frame_error_stops_the_flight_and_is_raised(sim):
    def stop_at_third(*frame):
        if frame[4] == 3:
            raise KeyError("the program's stop")

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.takeoff(100)
            t0 = time.monotonic()
            with pytest.raises(KeyError, match="the program's stop"):
                await drone.manual_fly(2.0, forward=0.5, on_frame=stop_at_third)
            assert time.monotonic() - t0 < 1.0
            while not still(sim):   # the neutral frame is a datagram: it lands a moment later
                await asyncio.sleep(0.005)
                assert time.monotonic() - t0 < 1.5
            assert await drone.manual_fly(0.2, up=0.2) is True       # nothing latched
    run(main())


def test_a_progress_error_aborts_the_download_and_is_raised(make_sim_drone, fresh, tmp_path, monkeypatch):
    from tarvik.config import MediaConfig
    monkeypatch.chdir(tmp_path)
    sim = make_sim_drone(media=True, **FAST)
    sim.media.add("photo", "a.jpg", b"x" * 2_000_000)

    def enough(done, total):
        if done > 0:
            raise KeyError("enough")

    async def main():
        drone = velkiron.AsyncVelkiron(sim.drone_config(media=MediaConfig(base_dir=str(tmp_path / "m"))), **QUIET)
        photos = await drone.list_photos()
        with pytest.raises(KeyError, match="enough"):
            await drone.download_photo(photos[0], str(tmp_path / "x"), progress=enough)
        # a progress that raises on the last report only: still raised
        with pytest.raises(KeyError, match="last"):
            await drone.download_photo(photos[0], str(tmp_path / "y"),
                                       progress=lambda d, t: (_ for _ in ()).throw(KeyError("last")) if d == t else None)
        assert await drone.download_photo(photos[0], str(tmp_path / "z"), progress=lambda d, t: None)
    run(main())
    assert not [p for p in (tmp_path / "x").rglob("*") if p.is_file() and p.stat().st_size < 2_000_000]


def land_sent(sim):
    from tarvik.orvo.cmd_params import FormationCmd as Cmd
    return Cmd.LAND in [r.cmd for r in sim.received("FORMATION_CMD")]


@pytest.mark.parametrize("cancelled", [False, True])
def test_land_is_not_held_behind_a_download(make_sim_drone, fresh, tmp_path, monkeypatch, cancelled):
    from tarvik.config import MediaConfig
    monkeypatch.chdir(tmp_path)
    sim = make_sim_drone(media=True, **FAST)
    sim.media.add("video", "big.mp4", b"v" * 600_000)
    sim.media.fault(lambda r: "big.mp4" in r.path, rate=200_000)       # 3 s on a slow link

    async def main():
        config = sim.drone_config(media=MediaConfig(base_dir=str(tmp_path)))
        async with velkiron.AsyncVelkiron(config, **QUIET) as drone:
            await drone.takeoff(100)
            download = asyncio.ensure_future(drone.download_video((await drone.list_videos())[0]))
            await asyncio.sleep(0.3)
            if cancelled:
                await cancel(download)
            t0 = time.monotonic()
            landing = asyncio.ensure_future(drone.land())
            while not land_sent(sim):
                await asyncio.sleep(0.01)
            took = time.monotonic() - t0
            assert await landing == CommandResult.SUCCESS
            if not cancelled:
                await download
            return took
    assert run(main()) < 0.5


@pytest.mark.parametrize("progress,bulk", [(None, False), ("callable", False), (None, True)])
def test_a_cancelled_download_is_aborted_and_the_next_command_goes_at_once(make_sim_drone, fresh, tmp_path,
                                                                           monkeypatch, progress, bulk):
    """Cancel means undone: a download cancelled half-way stops as Ctrl-C (or a raising progress
    callable) stops it, its partial file removed and nothing written later; the drone's next command
    (a rotate in the air) is sent within a few tenths of a second of the cancel."""
    from tarvik.config import MediaConfig
    monkeypatch.chdir(tmp_path)
    sim = make_sim_drone(media=True, **FAST)
    sim.media.add("video", "big.mp4", b"v" * 1_000_000)
    sim.media.add("video", "next.mp4", b"n" * 1_000)
    sim.media.fault(lambda r: "mp4" in r.path, rate=200_000)           # 5 s on a slow link
    seen = []

    async def main():
        config = sim.drone_config(media=MediaConfig(base_dir=str(tmp_path)))
        async with velkiron.AsyncVelkiron(config, **QUIET) as drone:
            await drone.takeoff(100)
            video = [v for v in await drone.list_videos() if "big" in str(v)][0]
            kw = {} if progress is None else {"progress": lambda done, total: seen.append(done)}
            if bulk:                                                    # the rest is never begun
                download = asyncio.ensure_future(drone.download_all_videos())
            else:
                download = asyncio.ensure_future(drone.download_video(video, **kw))
            await asyncio.sleep(0.4)
            t0 = time.monotonic()
            await cancel(download)
            assert await asyncio.wait_for(drone.rotate(10), 5) == CommandResult.SUCCESS
            took = time.monotonic() - t0
            await asyncio.sleep(0.5)                                    # nothing of it is written later
            return took
    took = run(main())
    assert took < 0.5, took
    assert [p for p in tmp_path.rglob("*") if p.is_file() and p.suffix != ".log"] == []
    assert progress is None or 0 < max(seen) < 1_000_000


def test_the_next_command_does_not_wait_out_a_cancelled_ones_time_out(sim):
    from tarvik.orvo.cmd_params import FormationCmd as Cmd

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.takeoff(100)
            sim.set_ack(None, result=None)           # no answer: move_to would wait 4 s
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(drone.move_to(100, 0, 100), 0.5)
            sim.set_ack(None, result=255)
            t0 = time.monotonic()
            await drone.rotate(90)
            return time.monotonic() - t0
    assert run(main()) < 2.5                      # not behind the rest of the 4 s
    cmds = [r.cmd for r in sim.received("FORMATION_CMD")]
    assert len(cmds) == 3 and cmds[0] == Cmd.ONE_KEY_TAKEOFF, cmds       # each sent once


def test_land_is_not_held_behind_a_cancelled_command(sim):
    from tarvik.orvo.cmd_params import FormationCmd as Cmd

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.takeoff(100)
            sim.set_ack(None, result=None)
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(drone.move_to(100, 0, 100), 0.5)
            sim.set_ack(None, result=255)
            t0 = time.monotonic()
            landing = asyncio.ensure_future(drone.land())
            while not land_sent(sim):
                await asyncio.sleep(0.01)
            took = time.monotonic() - t0
            await landing
            return took
    assert run(main()) < 0.5
    cmds = [r.cmd for r in sim.received("FORMATION_CMD")]
    assert cmds.count(Cmd.LAND) == 1 and len([c for c in cmds if c not in (Cmd.ONE_KEY_TAKEOFF, Cmd.LAND)]) == 1, cmds


def test_a_coroutine_made_outside_a_running_loop(sim):
    drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
    try:
        asyncio.run(drone.connect())
        assert drone.is_connected
        loop = asyncio.new_event_loop()
        try:
            assert loop.run_until_complete(drone.get_battery()) == drone.blocking.get_battery()
            entry = drone.__aenter__()
            assert loop.run_until_complete(entry) is drone
            frames = []
            flight = drone.manual_fly(0.3, up=0.2, on_frame=lambda *f: frames.append(threading.get_ident()))
            assert loop.run_until_complete(drone.takeoff(100)) == CommandResult.SUCCESS
            assert loop.run_until_complete(flight) is True
            assert frames and set(frames) == {threading.get_ident()}      # called on that loop
        finally:
            loop.close()
    finally:
        drone.blocking.disconnect()


def test_a_timed_out_connect_does_not_connect_later(sim):
    async def main():
        drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
        sim.misbehave(delay=1.5)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(drone.connect(), 0.5)
        sim.misbehave()
        await asyncio.sleep(2.0)
        connected = drone.is_connected
        if connected:
            await drone.disconnect()
        assert await drone.connect() is not False                 # a later connect still connects
        assert drone.is_connected
        await drone.disconnect()
        return connected
    assert run(main()) is False


def test_cancelling_the_entry_is_quick_frees_the_loop_and_connects_nothing(sim):
    async def main():
        drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
        took = await cancel_entry_while_connecting(drone, [sim])
        await asyncio.sleep(1.5)
        return took, drone.is_connected
    took, connected = run(main())
    assert took < 0.05 and connected is False, (took, connected)


def test_skipped_counts_the_reports_of_a_consumer_that_computes_without_awaiting(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.flight_data()
            given = 0
            t0 = time.monotonic()
            async for _ in stream:
                given += 1
                if given == 4:
                    break
                time.sleep(0.3)                  # work on the loop's thread: 15 reports come meanwhile
            return stream.skipped, given, time.monotonic() - t0
    skipped, given, took = run(main())
    assert 30 <= skipped <= took * 50 + 5, (skipped, took)


# Where the cancel meets start_video_stream: before its first step, while its receiver is made (before
# the send: nothing is sent), or once the call ended but before its awaiter took the receiver. Undone:
# the drone's video switched off again, the receiver stopped, so the next start works.
@pytest.mark.parametrize("at", ["before_send", "receiver_made", "landed"])
def test_a_cancelled_video_start_is_undone_and_the_next_start_works(sim, at):
    from tarvik.config import DroneConfig
    from tarvik.video import StreamState
    port = free_rtp_port()
    config = DroneConfig(network=sim.network_config(rtp_base_port=port - 2))
    asks, began, go = [], threading.Event(), threading.Event()

    async def main():
        async with velkiron.AsyncVelkiron(config, **QUIET) as drone:
            blocking = drone.blocking
            ask = blocking.get_drone_id

            def held_id():                          # asked before the send and again after it
                asks.append(threading.get_ident())
                if (at, len(asks)) in (("before_send", 1), ("receiver_made", 2)):
                    began.set()
                    go.wait(10)
                return ask()
            blocking.get_drone_id = held_id
            sim.clear()
            task = asyncio.ensure_future(drone.start_video_stream(display=False))
            if at == "landed":
                await asyncio.sleep(0)              # its first step: the call is queued
                deadline = time.monotonic() + 10
                while (not asks or drone._calls.pending) and time.monotonic() < deadline:
                    time.sleep(0.01)                # the loop held: the call ends unseen by its awaiter
                assert asks and not task.done()
            else:
                while not began.is_set():
                    await asyncio.sleep(0.01)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task                          # its call's cancel flag is set by now
            go.set()
            deadline = time.monotonic() + 10
            while drone._calls.pending and time.monotonic() < deadline:
                await asyncio.sleep(0.02)
            left = blocking._video_stream if hasattr(blocking, "_video_stream") else None
            del blocking.get_drone_id
            receiver = await drone.start_video_stream(display=False)
            receiver.stop()
            # The commands go unacknowledged: what the drone got is read once the next start's has
            # come (after the undone one's, in order on the one socket).
            undone = [] if at in ("before_send", "receiver_made") else [(9, 0), (9, 1)]
            assert wait_until(lambda: len(sim.received("PLANE_COMMAND")) > len(undone))
            sent = [(r.cmd, r.type) for r in sim.received("PLANE_COMMAND")][:len(undone) + 1]
            return sent, undone + [(9, 0)], left
    sent, expected, left = run(main())
    assert sent == expected
    assert left is None or left.state == StreamState.STOPPED


@pytest.mark.parametrize("progress", [None, "callable"])
def test_a_download_that_landed_for_a_cancelled_awaiter_leaves_no_file(make_sim_drone, fresh, tmp_path, progress):
    """Cancel means undone: the download ended on its thread while its awaiter was cancelled
    before it took the path (the loop held meanwhile); the file it put in place is removed, and the
    next download of it works."""
    from tarvik.config import MediaConfig
    sim = make_sim_drone(media=True, **FAST)
    sim.media.add("video", "clip.mp4", b"v" * 50_000)

    async def main():
        config = sim.drone_config(media=MediaConfig(base_dir=str(tmp_path)))
        async with velkiron.AsyncVelkiron(config, **QUIET) as drone:
            [video] = await drone.list_videos()
            kw = {} if progress is None else {"progress": lambda done, total: None}
            download = asyncio.ensure_future(drone.download_video(video, **kw))
            await asyncio.sleep(0)                                      # queued
            deadline = time.monotonic() + 10
            while not list(tmp_path.rglob("clip.mp4")) and time.monotonic() < deadline:
                time.sleep(0.005)                                       # the loop held: it lands unseen
            while drone._calls.pending and time.monotonic() < deadline:
                time.sleep(0.005)
            download.cancel()
            with pytest.raises(asyncio.CancelledError):
                await download
            while drone._calls.pending and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            left = [p for p in tmp_path.rglob("*") if p.is_file() and p.suffix != ".log"]
            again = await drone.download_video(video, **kw)
            return left, again
    left, again = run(main())
    assert left == [] and again.read_bytes() == b"v" * 50_000


def test_a_robust_connect_that_landed_for_a_cancelled_awaiter_is_disconnected(sim):
    async def main():
        drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
        task = asyncio.ensure_future(drone.robust_connect(verbose=False))
        await asyncio.sleep(0)                                          # queued
        deadline = time.monotonic() + 10
        while not (drone.is_connected and not drone._calls.pending) and time.monotonic() < deadline:
            time.sleep(0.005)                                           # the loop held: it connects unseen
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        while drone._calls.pending and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return drone.is_connected
    assert run(main()) is False
