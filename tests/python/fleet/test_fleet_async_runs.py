"""fleet.parallel_async / sequential_async: blocking member functions awaited from asyncio, stopped
when the awaiting task is cancelled (task.cancel(), Ctrl-C under asyncio.run with a SIGINT handler
of the program's own, Ctrl-C under run_until_complete) within half a second; so is
asyncio.to_thread(fleet.parallel) by Ctrl-C under any runner (the program's stop reaches every thread)."""
import asyncio
import json
import signal
import time

import pytest

import velkiron
from tarvik.core.types import CommandResult, Direction
from tarvik.orvo.cmd_params import FormationCmd as Cmd

from facade_support import fresh, workdir  # noqa: F401
from child_python import BUFFERED_WITH_HELPERS, python_c, started_with_stderr
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
QUIET = dict(enable_file_logging=False, enable_command_logging=False)


def moves(d):
    return [r.time for r in d.received("FORMATION_CMD") if r.cmd == Cmd.FORWARD_BACK]


def mover(index, drone):
    """A member's blocking function: a loop of moves that swallows nothing."""
    assert drone.takeoff(100) is CommandResult.SUCCESS
    step = 0
    while True:
        drone.move(Direction.FORWARD if step % 2 else Direction.BACK, 20)
        step += 1


@pytest.mark.parametrize("how", ["parallel_async", "sequential_async"])
def test_a_cancelled_awaiting_task_stops_the_run(make_sim_fleet, fresh, how):
    sims = make_sim_fleet(2, **FAST)

    async def main(fleet):
        task = asyncio.create_task(getattr(fleet, how)(mover))
        while len(moves(sims[0])) < 5:
            assert not task.done()
            await asyncio.sleep(0.02)
        cancelled_at = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return cancelled_at, time.monotonic()

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        cancelled_at, ended = asyncio.run(main(fleet))
        assert ended - cancelled_at < 0.6, ended - cancelled_at
        time.sleep(0.5)
        late = [[t - cancelled_at for t in moves(d) if t > cancelled_at + 0.5] for d in sims]
        assert late == [[], []], late
        # nothing latched: the next run flies
        assert asyncio.run(getattr(fleet, how)(lambda i, d: d.move(Direction.UP, 20))) == [CommandResult.SUCCESS] * 2


def test_the_awaited_run_gives_what_the_blocking_run_gives(make_sim_fleet, fresh):
    sims = make_sim_fleet(2, **FAST)

    async def main(fleet):
        ticks = 0

        async def ticking():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)
        ticker = asyncio.create_task(ticking())
        got = await fleet.parallel_async(lambda i, d: (time.sleep(0.3), i)[1])
        seq = await fleet.sequential_async(lambda i, d: i * 10)
        ticker.cancel()
        with pytest.raises(ExceptionGroup, match="1 of 2 drones failed"):
            await fleet.parallel_async(lambda i, d: 1 / i)
        return got, seq, ticks

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        got, seq, ticks = asyncio.run(main(fleet))
    assert got == [0, 1] and seq == [0, 10]
    assert ticks >= 10   # the loop went on while the members' functions ran


# A child flies parallel_async (or fleet.parallel through asyncio.to_thread) under `runner`; it says
# MOVING once both drones move, the test sends SIGINT, the child says STOPPED <how> and stays 1 s
# (a run not stopped would go on).
ASYNC_CHILD = r"""
import asyncio, json, signal, sys, time
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.core.types import Direction
from child_python import say

configs = [DroneConfig(network=NetworkConfig(**n)) for n in json.loads(sys.argv[1])]
runner, how = sys.argv[2], sys.argv[3]
moved = [0] * len(configs)

def fn(index, drone):
    drone.takeoff(100)
    step = 0
    while True:
        drone.move(Direction.FORWARD if step % 2 else Direction.BACK, 20)
        step += 1
        moved[index] = step
        if step == 5 and min(moved) >= 5:
            say("MOVING")

async def main(fleet):
    if how == "to_thread":
        await asyncio.to_thread(fleet.parallel, fn)
    else:
        await fleet.parallel_async(fn)

fleet = velkiron.Fleet(configs, enable_file_logging=False, enable_command_logging=False)
try:
    if runner == "own handler":
        def handler(signum, frame):
            raise KeyboardInterrupt
        signal.signal(signal.SIGINT, handler)
        asyncio.run(main(fleet))
    elif runner == "asyncio.run":
        asyncio.run(main(fleet))
    else:
        asyncio.new_event_loop().run_until_complete(main(fleet))
except BaseException as e:
    say(f"STOPPED {type(e).__name__}")
time.sleep(1.0)
say("DONE")
fleet.disconnect_all()
"""


# A handler of the program's own is the program's word: a run in asyncio.to_thread under it is
# not the library's to stop (only a run the library awaits is).
@pytest.mark.parametrize("runner, how", [(r, h) for r in ("asyncio.run", "own handler", "run_until_complete")
                                         for h in ("parallel_async", "to_thread")
                                         if (r, h) != ("own handler", "to_thread")])
def test_ctrl_c_stops_an_awaited_run_under_any_runner(make_sim_fleet, runner, how):
    sims = make_sim_fleet(2, **FAST)
    networks = [d.network_overrides() for d in sims.drones]
    with started_with_stderr(python_c(ASYNC_CHILD, json.dumps(networks), runner, how), False,
                             env=BUFFERED_WITH_HELPERS) as p:
        for line in p.stdout:
            if line.startswith("MOVING"):
                break
        interrupted = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    assert "STOPPED KeyboardInterrupt" in out and "DONE" in out, (out[-2000:], err[-3000:])
    late = [[t - interrupted for t in moves(d) if t > interrupted + 0.5] for d in sims]
    assert late == [[], []], late


# 20 cycles of a run whose awaiting task is cancelled with task.cancel(): an AsyncFleet block's
# gather (the members' queues and threads go with each block), or a blocking Fleet's
# parallel_async (its run's threads go with each run).
CANCEL_CYCLES_CHILD = r"""
import asyncio, gc, json, os, sys
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.core.types import Direction
from child_python import say

configs = [DroneConfig(network=NetworkConfig(**n)) for n in json.loads(sys.argv[1])]
how = sys.argv[2]
QUIET = dict(enable_file_logging=False, enable_command_logging=False)

def rss_mb():
    with open("/proc/self/status") as f:
        return next(int(l.split()[1]) // 1024 for l in f if l.startswith("VmRSS"))

async def fn(index, drone):
    await drone.takeoff(100)
    while True:
        await drone.move(Direction.FORWARD, 20)

def blocking_fn(index, drone):
    while True:
        drone.move(Direction.FORWARD, 20)

async def cancelled(task):
    await asyncio.sleep(0.2)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass

async def cycle(fleet):
    if how == "gather":
        async with velkiron.AsyncFleet(configs, **QUIET) as fleet:
            await cancelled(asyncio.create_task(fleet.gather(fn)))
    else:
        await cancelled(asyncio.create_task(fleet.parallel_async(blocking_fn)))

async def main(fleet):
    for cycle_no in range(20):
        await cycle(fleet)
        gc.collect()
        say(f"CYCLE {cycle_no} {len(os.listdir('/proc/self/task'))} {rss_mb()}")

if how == "gather":
    asyncio.run(main(None))
else:
    with velkiron.Fleet(configs, **QUIET) as fleet:
        fleet.parallel(lambda i, d: d.takeoff(100))
        asyncio.run(main(fleet))
"""


@pytest.mark.parametrize("how", ["gather", "parallel_async"])
def test_a_cancelled_run_task_leaves_no_member_or_thread_behind(make_sim_fleet, how):
    sims = make_sim_fleet(4, **FAST)
    networks = [d.network_overrides() for d in sims.drones]
    with started_with_stderr(python_c(CANCEL_CYCLES_CHILD, json.dumps(networks), how), False,
                             env=BUFFERED_WITH_HELPERS) as p:
        out, err = p.communicate(timeout=120)
    cycles = [tuple(map(int, line.split()[2:])) for line in out.splitlines() if line.startswith("CYCLE")]
    assert len(cycles) == 20 and p.returncode == 0, (out[-2000:], err[-3000:])
    assert "never retrieved" not in err, err[-3000:]   # the cancelled run's outcome is taken
    threads = [c[0] for c in cycles]
    assert max(threads[1:]) <= threads[0] + 1, threads   # (was 2 more per drone and cycle)
    assert cycles[-1][1] - cycles[1][1] < 10, [c[1] for c in cycles]


# An AsyncFleet block under asyncio.run whose members move; the test sends two Ctrl-C.
ASYNC_FLEET_CHILD = r"""
import asyncio, json, sys
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.core.types import Direction
from child_python import say

configs = [DroneConfig(network=NetworkConfig(**n)) for n in json.loads(sys.argv[1])]
moved = [0] * len(configs)

async def fn(index, drone):
    await drone.takeoff(100)
    while True:
        await drone.move(Direction.FORWARD, 20)
        moved[index] += 1
        if moved[index] == 3 and min(moved) >= 3:
            say("MOVING")

async def main():
    async with velkiron.AsyncFleet(configs, enable_file_logging=False, enable_command_logging=False) as fleet:
        await fleet.gather(fn)

asyncio.run(main())
"""


@pytest.mark.parametrize("gap_ms", [2, 10, 20, 30, 40, 50, 60])
def test_a_second_ctrl_c_leaves_an_async_fleets_landing_whole(make_sim_fleet, gap_ms):
    sims = make_sim_fleet(8, speedup=1, **FAST)
    networks = [d.network_overrides() for d in sims.drones]
    with started_with_stderr(python_c(ASYNC_FLEET_CHILD, json.dumps(networks)), False, env=BUFFERED_WITH_HELPERS) as p:
        for line in p.stdout:
            if line.startswith("MOVING"):
                break
        p.send_signal(signal.SIGINT)
        time.sleep(gap_ms / 1000)
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    assert "KeyboardInterrupt" in err and "Traceback" in err, err[-3000:]
    landed = [any(r.cmd == Cmd.LAND for r in d.received("FORMATION_CMD")) for d in sims]
    assert landed == [True] * len(sims), (landed, err[-3000:])
    for d in sims:   # no move after its LAND
        recs = d.received("FORMATION_CMD")
        at = min(r.time for r in recs if r.cmd == Cmd.LAND)
        assert not [r for r in recs if r.cmd == Cmd.FORWARD_BACK and r.time > at]


EXIT_CHILD = r"""
import json, sys, time
import velkiron
from tarvik.config import DroneConfig, NetworkConfig

configs = [DroneConfig(network=NetworkConfig(**n)) for n in json.loads(sys.argv[1])]

def fn(index, drone):
    if index == 1:
        sys.exit(3)
    time.sleep(0.2)

with velkiron.Fleet(configs, enable_file_logging=False, enable_command_logging=False) as fleet:
    fleet.parallel(fn)
"""


def test_a_members_sys_exit_ends_the_program_with_its_status(make_sim_fleet):
    sims = make_sim_fleet(2, **FAST)
    networks = [d.network_overrides() for d in sims.drones]
    with started_with_stderr(python_c(EXIT_CHILD, json.dumps(networks)), False, env=BUFFERED_WITH_HELPERS) as p:
        out, err = p.communicate(timeout=30)
    assert p.returncode == 3, (p.returncode, err[-3000:])
    assert "Traceback" not in err, err[-3000:]
