"""A stopped Fleet run against simulated drones: once Ctrl-C, a member's failure or fleet.stop()
comes during parallel/sequential, the members' functions send nothing more (every later library
call raises at once), parallel ends within about a second, and nothing stays refused after it."""
import _thread
import contextlib
import json
import signal
import threading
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


def moves_after(sims, when):
    """Per drone, the moves it received later than `when` (time.monotonic())."""
    return [[r.time - when for r in d.received("FORMATION_CMD") if r.cmd == Cmd.FORWARD_BACK and r.time > when]
            for d in sims]


def mover(started, stubborn=None):
    """A member's function: a loop of moves. A stubborn one swallows the library's refusals and
    tries again until `stubborn` is set (a program that does not look at what it is told)."""
    def fn(index, drone):
        assert drone.takeoff(100) is CommandResult.SUCCESS
        started.append(index)
        step = 0
        while stubborn is None or not stubborn.is_set():
            try:
                drone.move(Direction.FORWARD if step % 2 else Direction.BACK, 20)
            except velkiron.NotReady:
                if stubborn is None:
                    raise
                time.sleep(0.01)
            step += 1
        return step
    return fn


@contextlib.contextmanager
def stopping(event):
    try:
        yield
    finally:
        event.set()


@pytest.mark.parametrize("n", [2, 3])
@pytest.mark.parametrize("how", ["ctrl-c", "ctrl-c twice", "failure", "stop"])
def test_nothing_moves_a_drone_once_a_run_is_stopped(make_sim_fleet, fresh, python_sigint, n, how):
    sims = make_sim_fleet(n, **FAST)
    started = []
    stopped_at = []
    fleet = None
    # Under Ctrl-C the functions swallow the refusals and go on trying (parallel does not wait
    # for them past a moment); after a failure or a stop parallel waits for them to end.
    give_up = threading.Event()
    loop = mover(started, stubborn=give_up if how.startswith("ctrl-c") else None)

    def stop_when_all_move():
        for d in sims:
            d.wait_for(lambda: sum(r.cmd == Cmd.FORWARD_BACK for r in d.received("FORMATION_CMD")) >= 5, timeout=20)
        stopped_at.append(time.monotonic())
        if how == "stop":
            fleet.stop()
        else:
            _thread.interrupt_main()
            if how == "ctrl-c twice":   # while parallel gives the functions their moment
                time.sleep(0.1)
                _thread.interrupt_main()

    def fn(index, drone):
        if how == "failure" and index == n - 1:
            assert drone.takeoff(100) is CommandResult.SUCCESS
            for d in sims:
                d.wait_for(lambda: sum(r.cmd == Cmd.FORWARD_BACK for r in d.received("FORMATION_CMD")) >= 5
                           or d is sims[n - 1], timeout=20)
            stopped_at.append(time.monotonic())
            raise ValueError("no room to fly")
        return loop(index, drone)

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet, stopping(give_up):
        trigger = None
        if how != "failure":
            trigger = threading.Thread(target=stop_when_all_move, daemon=True)
            trigger.start()
        expected = KeyboardInterrupt if how.startswith("ctrl-c") else ExceptionGroup
        with pytest.raises(expected) as caught:
            fleet.parallel(fn)
        ended = time.monotonic()
        if trigger is not None:
            trigger.join(5)
        assert ended - stopped_at[0] < 1.5, ended - stopped_at[0]
        if how == "failure":
            assert f"1 of {n} drones failed: drone {n - 1}" in str(caught.value)
            stopped = caught.value.exceptions[1:]
            assert len(stopped) == n - 1 and all(isinstance(e, velkiron.NotReady) for e in stopped)
            assert all("nothing sent" in str(e) and f"drone {n - 1}" in str(e) for e in stopped)
        elif how == "stop":
            assert "the run was stopped" in str(caught.value)
            assert all(isinstance(e, velkiron.NotReady) and "fleet.stop() was called" in str(e)
                       for e in caught.value.exceptions)
        time.sleep(0.7)   # a member thread still sending would show by now
        late = [[t for t in d if t > 0.5] for d in moves_after(sims, stopped_at[0])]
        assert late == [[]] * n, late
        # Nothing latched: the program's next commands fly, and so does the next run.
        for v in fleet:
            assert v.move(Direction.FORWARD, 20) is CommandResult.SUCCESS
        assert fleet.parallel(lambda i, d: d.move(Direction.BACK, 20)) == [CommandResult.SUCCESS] * n


def test_no_move_reaches_a_drone_after_its_land_when_ctrl_c_leaves_the_block(make_sim_fleet, fresh, python_sigint):
    sims = make_sim_fleet(2, **FAST)
    started = []
    give_up = threading.Event()

    def interrupt():
        for d in sims:
            d.wait_for(lambda: sum(r.cmd == Cmd.FORWARD_BACK for r in d.received("FORMATION_CMD")) >= 5, timeout=20)
        _thread.interrupt_main()

    threading.Thread(target=interrupt, daemon=True).start()
    try:
        with pytest.raises(KeyboardInterrupt):
            with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
                fleet.parallel(mover(started, stubborn=give_up))
        time.sleep(0.7)   # the stubborn functions go on trying meanwhile
        for d in sims:
            recs = d.received("FORMATION_CMD")
            landed = min(r.time for r in recs if r.cmd == Cmd.LAND)
            assert [r.time - landed for r in recs if r.cmd == Cmd.FORWARD_BACK and r.time > landed] == []
    finally:
        give_up.set()


def test_fleet_stop_during_sequential_refuses_the_functions_later_calls(make_sim_fleet, fresh):
    sims = make_sim_fleet(2, **FAST)
    seen = []

    def fn(index, drone):
        assert drone.takeoff(100) is CommandResult.SUCCESS
        threading.Timer(0.1, fleet.stop).start()
        for _ in range(2000):
            try:
                drone.move(Direction.FORWARD, 20)
            except velkiron.NotReady as e:
                seen.append(str(e))
                raise
        return "unstopped"

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        with pytest.raises(velkiron.NotReady, match="fleet.stop"):
            fleet.sequential(fn)
        assert len(seen) == 1
        assert [r.cmd for r in sims[1].received("FORMATION_CMD")] == []   # the next drone's function never ran
        assert fleet.sequential(lambda i, d: d.takeoff(100) if i else d.move(Direction.UP, 20)) == [CommandResult.SUCCESS] * 2


# A Fleet.parallel run on a worker thread of an asyncio program (asyncio.to_thread), the fleet's
# block inside the main coroutine; the child says MOVING once every drone has moved a few times.
TO_THREAD_CHILD = r"""
import asyncio, json, sys, threading
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.core.types import Direction
from child_python import say

configs = [DroneConfig(network=NetworkConfig(**n)) for n in json.loads(sys.argv[1])]
moved = [0] * len(configs)
told = threading.Lock()

def fn(index, drone):
    drone.takeoff(100)
    step = 0
    while True:
        try:
            drone.move(Direction.FORWARD if step % 2 else Direction.BACK, 20)
        except velkiron.NotReady as e:
            say(f"REFUSED {index} {e}")
            raise
        step += 1
        moved[index] = step
        with told:
            if step == 5 and min(moved) >= 5:
                say("MOVING")

async def main():
    with velkiron.Fleet(configs, enable_file_logging=False, enable_command_logging=False) as fleet:
        await asyncio.to_thread(fleet.parallel, fn)

asyncio.run(main())
"""


def fleet_program(code, sims):
    """The program `code` run on the simulated drones `sims` (stdout and stderr read by the test);
    killed by its pid if it outlives the block."""
    networks = [d.network_overrides() for d in sims.drones]
    return started_with_stderr(python_c(code, json.dumps(networks)), False, env=BUFFERED_WITH_HELPERS)


def test_ctrl_c_of_asyncio_run_reaches_a_parallel_run_on_a_worker_thread(make_sim_fleet):
    sims = make_sim_fleet(2, **FAST)
    with fleet_program(TO_THREAD_CHILD, sims) as p:
        lines = []
        for line in p.stdout:
            lines.append(line)
            if line.startswith("MOVING"):
                break
        assert lines and lines[-1].startswith("MOVING"), lines
        interrupted = time.monotonic()
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=20)
        ended = time.monotonic() - interrupted
    assert "KeyboardInterrupt" in err and ended < 5, (ended, err[-3000:])
    refused = [line for line in out.splitlines() if line.startswith("REFUSED")]
    assert {line.split()[1] for line in refused} == {"0", "1"}, out[-3000:]
    late = [[t for t in d if t > 0.5] for d in moves_after(sims, interrupted)]
    assert late == [[], []], late
    for d in sims:   # the block's end landed each drone after its last move
        recs = d.received("FORMATION_CMD")
        landed = max(r.time for r in recs if r.cmd == Cmd.LAND)
        assert not [r for r in recs if r.cmd == Cmd.FORWARD_BACK and r.time > landed]


# The main task of an asyncio program cancelled by its own time-outs (a clean-up awaited in each)
# while a Fleet.parallel run goes on on a worker thread: the program's own cancels, not Ctrl-C.
TIME_OUTS_CHILD = r"""
import asyncio, json, sys, time
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
from tarvik.core.types import Direction
from child_python import say

configs = [DroneConfig(network=NetworkConfig(**n)) for n in json.loads(sys.argv[1])]

def fn(index, drone):
    drone.takeoff(100)
    moves = 0
    until = time.monotonic() + 1.5
    while time.monotonic() < until:
        drone.move(Direction.FORWARD if moves % 2 else Direction.BACK, 20)
        moves += 1
    return moves

async def main():
    with velkiron.Fleet(configs, enable_file_logging=False, enable_command_logging=False) as fleet:
        run = asyncio.create_task(asyncio.to_thread(fleet.parallel, fn))
        for _ in range(5):
            try:
                async with asyncio.timeout(0.01):
                    try:
                        await asyncio.sleep(1)
                    except asyncio.CancelledError:
                        await asyncio.sleep(0.12)
                        raise
            except TimeoutError:
                pass
        say(f"RESULT {all(m > 0 for m in await run)}")

asyncio.run(main())
"""


def test_the_programs_own_cancels_of_its_main_task_leave_a_worker_threads_run_alone(make_sim_fleet):
    sims = make_sim_fleet(2, **FAST)
    with fleet_program(TIME_OUTS_CHILD, sims) as p:
        out, err = p.communicate(timeout=60)
    assert p.returncode == 0 and "RESULT True" in out, (p.returncode, out[-2000:], err[-3000:])


# The program handles the Ctrl-C that stopped its worker thread's run, then lands through a new
# run on the same worker thread (queued behind the stopped one): it is not the stopped run, and
# flies.
HANDLED_CTRL_C_CHILD = TO_THREAD_CHILD.replace('''        await asyncio.to_thread(fleet.parallel, fn)
''', '''        import concurrent.futures
        worker = concurrent.futures.ThreadPoolExecutor(1)
        loop = asyncio.get_running_loop()
        try:
            await loop.run_in_executor(worker, fleet.parallel, fn)
        except asyncio.CancelledError:
            asyncio.current_task().uncancel()
        landed = await loop.run_in_executor(worker, fleet.parallel, lambda i, d: d.land())
        say(f"LANDED {[r.name for r in landed]}")
''')


def test_a_run_on_a_worker_thread_after_a_handled_ctrl_c_flies(make_sim_fleet):
    sims = make_sim_fleet(2, **FAST)
    with fleet_program(HANDLED_CTRL_C_CHILD, sims) as p:
        for line in p.stdout:
            if line.startswith("MOVING"):
                break
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=30)
    assert "LANDED ['SUCCESS', 'SUCCESS']" in out, (out[-2000:], err[-3000:])


@pytest.mark.parametrize("how", ["land_all", "stop", "disconnect_all"])
def test_every_live_run_of_a_fleet_is_stopped_after_another_has_ended(make_sim_fleet, fresh, how):
    """A sequential mission on this thread and a short parallel on another, on one fleet: once
    the parallel has ended, land_all()/stop()/disconnect_all() still stop the mission."""
    sims = make_sim_fleet(2, **FAST)
    stopped_at = []

    def mission(index, drone):
        assert drone.takeoff(100) is CommandResult.SUCCESS
        for step in range(100000):
            drone.move(Direction.FORWARD if step % 2 else Direction.BACK, 20)
        return "unstopped"

    def other_thread():
        for d in sims:   # the mission's first drone moves
            d.wait_for(lambda: sum(r.cmd == Cmd.FORWARD_BACK for r in d.received("FORMATION_CMD")) >= 3
                       or d is sims[1], timeout=20)
        assert fleet.parallel(lambda i, d: i) == [0, 1]   # a short run beside the mission, ended
        stopped_at.append(time.monotonic())
        getattr(fleet, how)()

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        side = threading.Thread(target=other_thread, daemon=True)
        side.start()
        with pytest.raises(velkiron.NotReady, match=f"fleet.{how}"):
            fleet.sequential(mission)
        side.join(10)
        assert not side.is_alive()
        time.sleep(0.3)   # a mission still sending would show by now
        recs = sims[0].received("FORMATION_CMD")
        late = [r.time - stopped_at[0] for r in recs if r.cmd == Cmd.FORWARD_BACK and r.time > stopped_at[0] + 0.3]
        assert late == [], late
        if how == "land_all":
            landed = min(r.time for r in recs if r.cmd == Cmd.LAND)
            assert [r for r in recs if r.cmd == Cmd.FORWARD_BACK and r.time > landed] == []
        if how != "disconnect_all":   # nothing latched once the runs have returned (drone 0 flies after a stop)
            flying = how == "stop"
            assert fleet.sequential(lambda i, d: d.move(Direction.UP, 20) if flying and i == 0 else d.takeoff(100)) \
                == [CommandResult.SUCCESS] * 2


def test_a_run_begun_inside_another_hears_its_stop(make_sim_fleet, fresh):
    """A sequential run inside a parallel member's function: the parallel's stop by another
    member's failure reaches the inner run's calls."""
    sims = make_sim_fleet(2, **FAST)
    inner_refused = []

    def fn(index, drone):
        assert drone.takeoff(100) is CommandResult.SUCCESS
        if index == 1:
            time.sleep(0.3)
            raise ValueError("no room to fly")

        def inner(i, d):
            if i:
                return None
            for step in range(100000):
                try:
                    d.move(Direction.FORWARD if step % 2 else Direction.BACK, 20)
                except velkiron.NotReady as e:
                    inner_refused.append(str(e))
                    raise
        return fleet.sequential(inner)

    with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
        with pytest.raises(ExceptionGroup, match="1 of 2 drones failed: drone 1"):
            fleet.parallel(fn)
        assert len(inner_refused) == 1 and "drone 1" in inner_refused[0], inner_refused


def test_a_members_store_wait_ends_with_the_runs_stop(make_sim_fleet, fresh, tmp_path):
    """Member 1 waits for a store's lock held by another connection; member 0 fails: the wait
    ends with the run's stop within a second (the store's own limit is 5 s)."""
    import sqlite3
    from tarvik.logging import SQLiteLogger
    sims = make_sim_fleet(2, **FAST)
    path = tmp_path / "f.db"
    store = SQLiteLogger(path)
    holder = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
    holder.execute("BEGIN IMMEDIATE")
    waiting = threading.Event()
    ended = []

    def fn(index, drone):
        if index == 0:
            waiting.wait(10)
            time.sleep(0.3)   # member 1 is in the store's wait by now
            ended.append(time.monotonic())
            raise ValueError("no room to fly")
        waiting.set()
        try:
            store.start_session(1)
        finally:
            ended.append(time.monotonic())
        return "stored"

    try:
        with velkiron.Fleet(sims.drone_configs(), **QUIET) as fleet:
            with pytest.raises(ExceptionGroup) as caught:
                fleet.parallel(fn)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    stopped = caught.value.exceptions[1]
    assert isinstance(stopped, velkiron.NotReady) and stopped._fleet_stopped_by == 0, repr(stopped)
    assert ended[1] - ended[0] < 1.0, ended
    assert store.list_sessions() == []   # what the stop ended wrote nothing
