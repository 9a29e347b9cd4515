"""A coroutine of the asyncio face that is never awaited warns as Python's own do
(`RuntimeWarning: coroutine 'AsyncVelkiron.land' was never awaited`) and sends nothing; one
awaited, closed or handed to a task does not warn. The warning never escapes the object's end:
made an error, it is reported as unraisable; at the interpreter's end nothing is said."""
import asyncio
import gc
import json
import subprocess
import sys
import threading
import warnings

import pytest

import velkiron
from tarvik.orvo.cmd_params import FormationCmd as Cmd

import child_python
from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
QUIET = dict(enable_file_logging=False, enable_command_logging=False)


@pytest.fixture
def sim(make_sim_drone, fresh):
    return make_sim_drone(**FAST)


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


async def noop(index, drone):
    return index


def in_a_cycle(coro):
    """Drops coro inside a reference cycle only the collector frees."""
    cycle = [coro]
    cycle.append(cycle)
    del cycle, coro
    gc.collect()


def on_a_thread(coro):
    """Drops coro's last reference on another thread (holding the GIL there)."""
    box = [coro]
    del coro
    t = threading.Thread(target=box.clear)
    t.start()
    t.join(10)


def with_an_error_set(coro):
    """Drops coro with an exception set: sort lets go of the keys made so far when the key function
    raises, the error pending. The error goes on unchanged."""
    box = [coro]
    del coro

    def key(_):
        if box:
            return box.pop()
        raise LookupError("kept")
    with pytest.raises(LookupError, match="^kept$"):
        sorted([1, 2], key=key)


# (what makes the coroutine, how it goes, the qualified name the warning gives)
DROPPED = [
    ("land", lambda c: None, "AsyncVelkiron.land"),
    ("takeoff", in_a_cycle, "AsyncVelkiron.takeoff"),
    ("land", on_a_thread, "AsyncVelkiron.land"),
    ("land", with_an_error_set, "AsyncVelkiron.land"),
    ("gather", lambda c: None, "AsyncFleet.gather"),
]


def make(drone, fleet, what):
    if what == "gather":
        return fleet.gather(noop)
    return getattr(drone, what)(100) if what == "takeoff" else getattr(drone, what)()


@pytest.mark.parametrize("what, drop, qualname", DROPPED)
def test_a_coroutine_never_awaited_warns_and_sends_nothing(what, drop, qualname, sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            fleet = velkiron.AsyncFleet([sim.drone_config()], **QUIET)  # made only: nothing connects
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                coro = make(drone, fleet, what)
                assert coro.__qualname__ == qualname
                drop(coro)
                del coro
                gc.collect()
            await asyncio.sleep(0.2)                          # what a start would have sent, it would have by now
            return [(w.category, str(w.message)) for w in seen]
    sent_before = [r.cmd for r in sim.received("FORMATION_CMD")]
    seen = run(main())
    assert seen == [(RuntimeWarning, f"coroutine '{qualname}' was never awaited")]
    cmds = [r.cmd for r in sim.received("FORMATION_CMD")]
    assert Cmd.ONE_KEY_TAKEOFF not in cmds and cmds.count(Cmd.LAND) == sent_before.count(Cmd.LAND)


async def awaited(coro):
    await coro


async def by_create_task(coro):
    await asyncio.create_task(coro)


async def by_ensure_future(coro):
    await asyncio.ensure_future(coro)


async def closed(coro):
    coro.close()


async def thrown_into(coro):
    with pytest.raises(LookupError):
        coro.throw(LookupError("in"))


@pytest.mark.parametrize("way", [awaited, by_create_task, by_ensure_future, closed, thrown_into])
def test_a_coroutine_awaited_closed_or_run_by_a_task_does_not_warn(way, sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            with warnings.catch_warnings(record=True) as seen:
                warnings.simplefilter("always")
                await way(drone.get_drone_id())
                gc.collect()
            return [str(w.message) for w in seen]
    assert run(main()) == []


def test_the_warning_made_an_error_is_reported_never_raised(sim, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append((type(u.exc_value), str(u.exc_value))))

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                coro = drone.land()
                del coro                      # no exception here, nor at the next line
                gc.collect()
            return await drone.get_drone_id()
    assert run(main()) == 1
    assert reported == [(RuntimeWarning, "coroutine 'AsyncVelkiron.land' was never awaited")]


def test_one_kept_to_the_interpreters_end_says_nothing(tmp_path):
    """Made and kept in a global under -X dev (every warning shown): the program ends cleanly,
    without the warning (the interpreter's end is no place for it) or any crash."""
    code = ("import velkiron\n"
            "drone = velkiron.AsyncVelkiron(enable_file_logging=False, enable_command_logging=False)\n"
            "kept = drone.land()\n"
            "print('made', kept.__qualname__, flush=True)\n")
    done = subprocess.run([sys.executable, "-X", "dev", "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=30, env=child_python.BUFFERED)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "made AsyncVelkiron.land"
    assert "never awaited" not in done.stderr and "Fatal" not in done.stderr


HEALTHY_FACE = """
import asyncio, json, sys, warnings
warnings.simplefilter("error")
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
configs = [DroneConfig(network=NetworkConfig(**n)) for n in json.loads(sys.argv[1])]
QUIET = dict(enable_file_logging=False, enable_command_logging=False)

async def member(index, drone):
    await drone.get_drone_id()
    if index == 1:
        raise LookupError("a member fails")

async def main():
    async with velkiron.AsyncFleet(configs, **QUIET) as fleet:
        try:
            await fleet.gather(member)
        except* LookupError:
            pass
        drone = fleet[0]
        await asyncio.gather(drone.get_drone_id(), asyncio.wait_for(drone.get_battery(), 5))
        task = asyncio.create_task(drone.manual_fly(5.0, forward=0.2))
        await asyncio.sleep(0.2)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass
        entry = asyncio.create_task(velkiron.AsyncVelkiron(configs[0], **QUIET).__aenter__())
        entry.cancel()                       # cancelled before its first step
        try:
            await entry
        except asyncio.CancelledError:
            pass
    fleet2 = velkiron.AsyncFleet(configs, **QUIET)
    entered = asyncio.create_task(fleet2.__aenter__())
    await asyncio.sleep(0)
    entered.cancel()
    try:
        await entered
    except asyncio.CancelledError:
        pass
    async with velkiron.AsyncVelkiron(configs[0], **QUIET) as one:
        await one.land()

asyncio.run(main())
import gc; gc.collect()
print("done", flush=True)
"""


def test_healthy_uses_of_the_face_warn_nothing_as_errors(make_sim_fleet, fresh, workdir):
    """Under warnings made errors, whatever the library makes and runs or drops itself (the fleet's
    members' calls, entries cancelled before they began, a failing member) warns nothing: a warning
    in a finalizer would be reported as an ignored exception on standard error."""
    fleet = make_sim_fleet(2, **FAST)
    networks = json.dumps([s.network_overrides() for s in fleet])
    done = subprocess.run(child_python.python_c(HEALTHY_FACE, networks), capture_output=True, text=True,
                          timeout=60, env=child_python.BUFFERED, cwd=workdir)
    assert done.returncode == 0 and "done" in done.stdout, done.stderr
    assert "never awaited" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr


HEALTHY_STORE = """
import asyncio, sys, warnings
warnings.simplefilter("error")
from tarvik.logging import PostgresLogger
store = PostgresLogger(sys.argv[1])

async def main():
    async with store:
        sid = await store.start_session_async(1)
        store.log_command(sid, "c", {}, 0, 1.0)          # a blocking twin on a running loop: handed over
        await asyncio.wait_for(store.get_session_async(sid), 5)
    entry = asyncio.create_task(store.__aenter__())
    entry.cancel()                                        # the scoped use cancelled before its first step
    try:
        await entry
    except asyncio.CancelledError:
        pass
    await store.connect()
    store.close()                                         # closed from a running loop: scheduled
    await asyncio.sleep(0.2)

asyncio.run(main())
import gc; gc.collect()
print("done", flush=True)
"""


def test_healthy_uses_of_the_store_warn_nothing_as_errors(pg_dsn, tmp_path):
    done = subprocess.run(child_python.python_c(HEALTHY_STORE, pg_dsn), capture_output=True, text=True,
                          timeout=60, env=child_python.BUFFERED, cwd=tmp_path)
    assert done.returncode == 0 and "done" in done.stdout, done.stderr
    assert "never awaited" not in done.stderr and "Exception ignored" not in done.stderr, done.stderr
