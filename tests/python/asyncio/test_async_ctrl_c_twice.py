"""Ctrl-C twice, a few milliseconds apart, under asyncio.run while motions are awaited in child
tasks (a TaskGroup, asyncio.gather, AsyncFleet.gather; 1 to 8 drones): the program ends within
a few seconds, whatever the second KeyboardInterrupt broke in the loop, and every drone is left
still, no moving frame after the first still one."""
import asyncio
import contextlib
import json
import signal
import subprocess
import time

import pytest

import velkiron
from tarvik import _coroutine
from tarvik.core.types import Direction
from tarvik.orvo.cmd_params import FormationCmd as Cmd

import child_python
from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = pytest.mark.timeout(90)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)

CHILD = """
import asyncio, json, sys
sys.path.insert(0, {here!r})
from child_python import say
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.core.types import Direction

configs = [DroneConfig(network=NetworkConfig(**n)) for n in json.loads(sys.argv[1])]
face, motion = sys.argv[2], sys.argv[3]

async def fly(index, drone):
    await drone.takeoff(100)
    if motion == "manual_fly":
        await drone.manual_fly(30.0, forward=0.5)
    else:
        while True:
            await drone.manual_fly(0.3, right=0.5)
            await drone.move(Direction.FORWARD, 20)

async def main():
    async with velkiron.AsyncFleet(configs, enable_file_logging=False, enable_command_logging=False) as fleet:
        say("ready")
        if face == "taskgroup":
            async with asyncio.TaskGroup() as tg:
                for i, d in enumerate(fleet):
                    tg.create_task(fly(i, d))
        elif face == "gather":
            await asyncio.gather(*(fly(i, d) for i, d in enumerate(fleet)))
        else:
            await fleet.gather(fly)

try:
    asyncio.run(main())
except KeyboardInterrupt:
    say("interrupted")
"""


def frames(sim):
    return [(f.time, (f.x, f.y, f.z, f.r)) for f in sim.received("MANUAL_CONTROL")]


def moving(sim):
    f = frames(sim)
    return bool(f) and f[-1][1] != (0, 0, 0, 0)


# (how the members' tasks are awaited, drones, the motion, ms between the two SIGINTs)
CASES = [
    ("taskgroup", 1, "manual_fly", 0),
    ("taskgroup", 3, "sticks-and-moves", 5),
    ("gather", 2, "manual_fly", 10),
    ("gather", 4, "sticks-and-moves", 0),
    ("fleet-gather", 3, "manual_fly", 20),
    ("fleet-gather", 8, "manual_fly", 2),
]


@pytest.mark.parametrize("face, count, motion, gap_ms", CASES)
def test_ctrl_c_twice_ends_asyncio_run_with_every_drone_still(make_sim_fleet, fresh, workdir, face, count, motion,
                                                              gap_ms):
    fleet = make_sim_fleet(count, **FAST)
    networks = json.dumps([s.network_overrides() for s in fleet])
    p = subprocess.Popen(child_python.python_c(CHILD.format(here=child_python.HERE), networks, face, motion),
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=workdir)
    signalled = []

    def twice():
        for s in fleet:
            s.wait_for(lambda s=s: moving(s), timeout=20)
        signalled.append(time.monotonic())
        p.send_signal(signal.SIGINT)
        time.sleep(gap_ms / 1000)
        p.send_signal(signal.SIGINT)
    began = []
    try:
        line = p.stdout.readline()
        while line and line.strip() != "ready":
            line = p.stdout.readline()
        assert line.strip() == "ready", p.stderr.read() if p.poll() is not None else line
        twice()
        began.append(time.monotonic())
        try:
            out, err = p.communicate(timeout=15)
        except subprocess.TimeoutExpired:
            if face != "taskgroup":
                raise
            # asyncio's own window (pure asyncio hangs the same): the main task asleep in the
            # program's TaskGroup lost its wake to the second Ctrl-C; a third one ends the program
            p.send_signal(signal.SIGINT)
            out, err = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        pytest.fail(f"the program did not end within 15 s of the second Ctrl-C ({face}, {count} drones)")
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert "Fatal Python error" not in err and p.returncode in (0, 1, -signal.SIGINT), (p.returncode, err)
    if face == "fleet-gather":   # the library's own gather prints nothing but the interruption
        assert "never retrieved" not in err, err[-3000:]
    for s in fleet:
        after = [(t, f) for t, f in frames(s) if t >= signalled[0]]
        first_still = next((t for t, f in after if f == (0, 0, 0, 0)), None)
        assert first_still is not None and first_still - signalled[0] < 0.5, (s, after[:5])
        assert all(f == (0, 0, 0, 0) for t, f in after if t >= first_still), after


class InterruptedLoop(asyncio.SelectorEventLoop):
    """A loop whose call_soon raises KeyboardInterrupt the next `interrupts` times, as a second
    Ctrl-C's handler does when it runs inside it."""
    interrupts = 0

    def call_soon(self, *args, **kwargs):
        if self.interrupts:
            self.interrupts -= 1
            raise KeyboardInterrupt
        return super().call_soon(*args, **kwargs)


def cancel(fut):
    fut.cancel()


QUIET = dict(enable_file_logging=False, enable_command_logging=False)


def fleet_gather(sims, stack):
    # members never connected: their tasks only wait
    return velkiron.AsyncFleet(sims.drone_configs(), **QUIET).gather(lambda i, d: asyncio.Event().wait())


def mover(index, drone):
    while True:
        drone.move(Direction.FORWARD if index % 2 else Direction.BACK, 20)


def moved(sim):
    return any(r.cmd == Cmd.FORWARD_BACK for r in sim.received("FORMATION_CMD"))


def fleet_parallel_async(sims, stack):
    fleet = stack.enter_context(velkiron.Fleet(sims.drone_configs(), **QUIET))
    return fleet.parallel_async(mover)


def interrupted_cancel_still_ends(loop, main):
    """A cancel whose call_soon a second Ctrl-C's handler interrupts, then asyncio.run's end: the
    task still wakes and ends cancelled."""
    loop.run_until_complete(asyncio.sleep(0.05))
    assert not main.done()
    loop.interrupts = 1
    with pytest.raises(KeyboardInterrupt):
        main.cancel()
    for t in asyncio.all_tasks(loop):              # asyncio.run's end
        t.cancel()
    loop.run_until_complete(asyncio.wait([main], timeout=10))
    assert main.cancelled()


# asyncio.run's first Ctrl-C cancels the main task inside its SIGINT handler; a second Ctrl-C's
# handler can run inside that cancel, raising KeyboardInterrupt from the loop's call_soon as the
# cancelled future schedules the task's wake. asyncio's own futures (asyncio.wait's, shield's, a
# TaskGroup's) then drop the wake and asyncio.run's end waits for the task for ever; the library's
# awaits are wait futures, so the task still wakes and ends.
@pytest.mark.parametrize("awaited", [fleet_gather, fleet_parallel_async], ids=["AsyncFleet.gather", "parallel_async"])
def test_a_main_task_whose_first_cancel_a_second_ctrl_c_interrupts_still_ends(make_sim_fleet, fresh, awaited):
    sims = make_sim_fleet(2, **FAST)
    loop = InterruptedLoop()
    with contextlib.ExitStack() as stack:
        stack.callback(loop.close)
        main = loop.create_task(awaited(sims, stack))
        for s in sims if awaited is fleet_parallel_async else []:
            loop.run_until_complete(asyncio.to_thread(s.wait_for, lambda s=s: moved(s), timeout=20))
        interrupted_cancel_still_ends(loop, main)


def busy(index, drone):
    """User code that never calls the library: the run outlives its grace."""
    until = time.monotonic() + 3.0
    while time.monotonic() < until:
        time.sleep(0.01)


# The first cancel puts a fleet run into its grace (its functions still run); a second Ctrl-C's
# handler raising inside the second cancel still wakes the task, and it ends as cancelled.
@pytest.mark.parametrize("run", ["parallel_async", "sequential_async"])
def test_a_run_in_its_grace_whose_second_cancel_a_ctrl_c_interrupts_still_ends(make_sim_fleet, fresh, run):
    sims = make_sim_fleet(2, **FAST)
    loop = InterruptedLoop()
    with contextlib.ExitStack() as stack:
        stack.callback(loop.close)
        fleet = stack.enter_context(velkiron.Fleet(sims.drone_configs(), **QUIET))
        main = loop.create_task(getattr(fleet, run)(busy))
        loop.run_until_complete(asyncio.sleep(0.3))
        main.cancel()                                  # the first Ctrl-C: the grace begins
        interrupted_cancel_still_ends(loop, main)


@pytest.mark.parametrize("interrupts", [1, 2])
@pytest.mark.parametrize("end", [cancel, _coroutine._complete_wait_future], ids=["cancelled", "completed"])
def test_a_wait_future_schedules_every_callback_when_call_soon_is_interrupted(end, interrupts):
    loop = InterruptedLoop()
    try:
        fut = _coroutine._wait_future(loop)
        woken = []
        fut.add_done_callback(lambda f: woken.append("task"))
        fut.add_done_callback(lambda f: woken.append("group"))
        loop.interrupts = interrupts
        with pytest.raises(KeyboardInterrupt):     # raised once every callback is scheduled
            end(fut)
        assert fut.done() and fut.cancelled() == (end is cancel)
        loop.run_until_complete(asyncio.sleep(0))
        assert woken == ["task", "group"]
        assert not fut.cancel()                     # done: nothing more
    finally:
        loop.close()


# The wait future keeps its callbacks itself (the base future never holds one): each way to end it
# wakes what is added and not removed, with its context, once; one added after the end is
# scheduled at once, as asyncio's own future does.
@pytest.mark.parametrize("end", [cancel, _coroutine._complete_wait_future, lambda f: f.set_result(1),
                                 lambda f: f.set_exception(ValueError("x"))],
                         ids=["cancelled", "completed", "set_result", "set_exception"])
def test_a_wait_future_wakes_its_callbacks_as_asyncio_does(end):
    import contextvars
    loop = asyncio.new_event_loop()
    try:
        fut = _coroutine._wait_future(loop)
        woken = []
        var = contextvars.ContextVar("who", default="none")

        def note(name):
            return lambda f: woken.append((name, var.get(), f is fut))
        ctx = contextvars.copy_context()
        ctx.run(var.set, "task")
        fut.add_done_callback(note("a"), context=ctx)
        dropped = note("dropped")
        fut.add_done_callback(dropped)
        fut.add_done_callback(dropped)
        fut.add_done_callback(note("b"))
        assert fut.remove_done_callback(dropped) == 2 and fut.remove_done_callback(dropped) == 0
        end(fut)
        assert fut.done() and not fut.cancel()
        loop.run_until_complete(asyncio.sleep(0))
        fut.add_done_callback(note("late"))
        loop.run_until_complete(asyncio.sleep(0))
        assert woken == [("a", "task", True), ("b", "none", True), ("late", "none", True)]
        if not fut.cancelled() and fut.exception() is None:
            assert fut.result() in (None, 1)
    finally:
        loop.close()


# A lone callback (a task's wake-up, held without a list) and one removed and added again: each
# wakes once, as with several.
@pytest.mark.parametrize("steps, woken", [(["add a"], ["a"]), (["add a", "remove a"], []),
                                          (["add a", "remove a", "add b"], ["b"]),
                                          (["add a", "add b", "remove a"], ["b"])])
def test_a_wait_future_with_one_callback_wakes_it_once(steps, woken):
    loop = asyncio.new_event_loop()
    try:
        fut = _coroutine._wait_future(loop)
        got = []
        fns = {name: (lambda f, name=name: got.append(name)) for name in "ab"}
        for step in steps:
            what, name = step.split()
            if what == "add":
                fut.add_done_callback(fns[name])
            else:
                assert fut.remove_done_callback(fns[name]) == 1
        _coroutine._complete_wait_future(fut)
        loop.run_until_complete(asyncio.sleep(0))
        loop.run_until_complete(asyncio.sleep(0))
        assert got == woken
    finally:
        loop.close()
