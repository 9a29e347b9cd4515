"""The asyncio face's direct road for commands of one task: sent from the awaiting loop, completed by
the link's reply callback (no queue's thread), against the simulated drone: results and resends as
the blocking face's, a cancel that sends nothing again, a lost link, a closed loop, a forked child
and eight drones at once."""
import asyncio
import contextlib
import gc
import os
import sys
import threading
import time

import pytest

import tarvik._testing as testing
import velkiron
from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import os_thread_names, protocol_values, wait_until  # noqa: F401
from tarvik.core.types import CommandResult
from tarvik.orvo.cmd_params import FormationCmd as Cmd

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
QUIET = dict(enable_file_logging=False, enable_command_logging=False)


@pytest.fixture
def sim(make_sim_drone, fresh):
    return make_sim_drone(ack="at_once", **FAST)


@pytest.fixture
def short_waits(monkeypatch):
    """The control server's waits scaled by 0.05 (an acknowledgement's 4 s wait lasts 0.2 s), but
    for connects: those take their full wait (0.15 s is too short for a busy machine)."""
    class FullConnect(velkiron.AsyncVelkiron):
        async def __aenter__(self):
            return await full_scale(super().__aenter__())

        async def connect(self, *args, **kwargs):
            return await full_scale(super().connect(*args, **kwargs))

    async def full_scale(awaitable):
        testing.set_task_time_scale(1.0)
        try:
            return await awaitable
        finally:
            testing.set_task_time_scale(0.05)

    monkeypatch.setattr(velkiron, "AsyncVelkiron", FullConnect)
    testing.set_task_time_scale(0.05)
    yield
    testing.set_task_time_scale(1.0)


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def threads():
    return set(os.listdir("/proc/self/task"))


def ack_waits(drone):
    """Waits filed on the link's hub for command acknowledgements (0 once every await let go)."""
    slots = drone.blocking._server._taskcontroller._event._slot_map
    return sum(s._num for k, s in slots.items() if "Ack_GetFormation" in str(k))


def turns(sim):
    return [r.cmd for r in sim.received("FORMATION_CMD") if r.cmd == Cmd.YAW_ANGLE]


def test_a_command_takes_no_queue_and_no_thread(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            before = threads()
            results = [await drone.rotate(10) for _ in range(20)]
            return results, threads() - before, drone._calls.pending, ack_waits(drone)
    results, new, pending, waits = run(main())
    assert results == [CommandResult.SUCCESS] * 20
    assert new == set() and pending == 0 and waits == 0


@pytest.mark.parametrize("answer", [255, None, 240])
def test_results_and_resends_equal_the_blocking_face(sim, answer, request):
    """Done, no answer (sent twice, then timed out) and busy (sent again at once) alike."""
    if answer is None:  # waits cut short only where nothing answers: a late answer on a busy machine is no resend
        request.getfixturevalue("short_waits")
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            sim.set_ack(None, result=answer)
            sim.clear()
            awaited = await drone.rotate(10)
            sent_awaited = len(turns(sim))
            sim.clear()
            blocking = drone.blocking.rotate(10)
            sent_blocking = len(turns(sim))
            sim.set_ack(None, result=255)
            return awaited, blocking, sent_awaited, sent_blocking
    awaited, blocking, sent_awaited, sent_blocking = run(main())
    assert awaited == blocking and sent_awaited == sent_blocking
    assert sent_awaited == (1 if answer == 255 else 2)


def test_a_cancelled_command_ends_at_once_and_is_never_sent_again(sim, short_waits):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            sim.set_ack(None, result=None)       # no answer: it would be sent again after 0.2 s
            sim.clear()
            task = asyncio.ensure_future(drone.rotate(10))
            while not turns(sim):
                await asyncio.sleep(0.005)
            t0 = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            took = time.monotonic() - t0
            await asyncio.sleep(0.6)             # past every wait it would have had
            sent = len(turns(sim))
            sim.set_ack(None, result=255)
            after = await drone.rotate(10)       # the drone's turn was let go of
            return took, sent, after, ack_waits(drone)
    took, sent, after, waits = run(main())
    assert took < 0.05 and sent == 1
    assert after == CommandResult.SUCCESS and waits == 0


def test_a_lost_link_ends_a_hundred_pending_awaits(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            sim.set_ack(None, result=None)
            tasks = [asyncio.ensure_future(drone.rotate(10)) for _ in range(100)]
            while not turns(sim):
                await asyncio.sleep(0.005)
            t0 = time.monotonic()
            sim.close_connections()
            sim.misbehave(silent=True)
            done, pending = await asyncio.wait(tasks, timeout=5)
            took = time.monotonic() - t0
            outcomes = [t.exception() or t.result() for t in done]
            return took, pending, outcomes, ack_waits(drone)
    took, pending, outcomes, waits = run(main(), timeout=40)
    assert not pending and took < 1.0 and waits == 0
    # The command under way ends as the blocking one ends (a result that is no success); every
    # other one is refused with the lost link's error, nothing sent.
    errors = [o for o in outcomes if isinstance(o, BaseException)]
    assert all(isinstance(e, velkiron.NotReady) and "lost" in str(e) for e in errors), errors
    assert len(errors) >= 99
    assert all(o != CommandResult.SUCCESS for o in outcomes if not isinstance(o, BaseException))


def test_a_loop_closed_with_awaits_pending_lets_them_go(sim, recwarn):
    drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(drone.connect())
        sim.set_ack(None, result=None)
        tasks = [loop.create_task(drone.rotate(10)) for _ in range(5)]
        loop.run_until_complete(asyncio.sleep(0.1))
        assert ack_waits(drone) == 1 and drone._turns.waiting == 4
    finally:
        loop.close()                              # the tasks never end there
    del tasks
    for _ in range(3):
        gc.collect()
    assert ack_waits(drone) == 0 and not drone._turns.busy
    sim.set_ack(None, result=255)

    async def again():
        try:
            return await drone.rotate(10)         # a new loop: the turn was let go of
        finally:
            await drone.disconnect()
    assert run(again()) == CommandResult.SUCCESS


def test_a_forked_child_awaits_its_own_commands(make_sim_drone, fresh):
    first, second = make_sim_drone(ack="at_once", **FAST), make_sim_drone(ack="at_once", **FAST)

    async def parent():
        async with velkiron.AsyncVelkiron(first.drone_config(), **QUIET) as drone:
            assert await drone.rotate(10) == CommandResult.SUCCESS   # the parent's loop woken so
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    async def child():
                        async with velkiron.AsyncVelkiron(second.drone_config(), **QUIET) as other:
                            return await other.rotate(10)
                    code = 0 if asyncio.run(asyncio.wait_for(child(), 20)) == CommandResult.SUCCESS else 2
                finally:
                    os._exit(code)
            while True:                           # the parent's commands go on meanwhile
                assert await drone.rotate(10) == CommandResult.SUCCESS
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    return os.waitstatus_to_exitcode(status)
                await asyncio.sleep(0.01)
    assert run(parent(), timeout=40) == 0


def test_eight_drones_commanded_at_once_from_one_loop(make_sim_fleet, fresh):
    sims = make_sim_fleet(8, ack="at_once", **FAST)

    async def main():
        configs = sims.drone_configs()
        async with velkiron.AsyncFleet(configs, **QUIET) as fleet:
            before = threads()
            rounds = [await asyncio.gather(*(d.rotate(10) for d in fleet)) for _ in range(10)]
            return rounds, threads() - before
    rounds, new = run(main(), timeout=50)
    assert rounds == [[CommandResult.SUCCESS] * 8] * 10 and new == set()
    assert all(len(turns(s)) == 10 for s in sims)


def test_land_is_sent_at_once_while_a_command_waits_for_its_answer(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            sim.set_ack(None, result=None)       # the turn waits 4 s for its answer
            turning = asyncio.ensure_future(drone.rotate(10))
            while not turns(sim):
                await asyncio.sleep(0.005)
            sim.set_ack(None, result=255)
            t0 = time.monotonic()
            landed = await drone.land()
            took = time.monotonic() - t0
            turning.cancel()
            await asyncio.gather(turning, return_exceptions=True)
            return landed, took
    landed, took = run(main())
    assert landed == CommandResult.SUCCESS and took < 0.5


# While an awaited command waits, the loop's thread reads the drone's stream itself: a blocking
# command of the same drone, made on the loop's own thread (which reads through the loop's hold)
# or on another thread (whose answer the loop reads and hands on), still gets its answer at once.
@pytest.mark.parametrize("where", ["loop", "thread"])
def test_a_blocking_command_gets_its_answer_while_an_awaited_one_of_its_drone_waits(sim, where):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            sim.set_ack(Cmd.YAW_ANGLE, result=None)     # the awaited turn waits 4 s for its answer
            turning = asyncio.ensure_future(drone.rotate(10))
            while not turns(sim):
                await asyncio.sleep(0.005)
            await asyncio.sleep(0.05)                   # the awaited wait under way
            t0 = time.monotonic()
            if where == "loop":
                landed = drone.blocking.land()
            else:
                landed = await asyncio.to_thread(drone.blocking.land)
            took = time.monotonic() - t0
            still = not turning.done()
            sim.set_ack(Cmd.YAW_ANGLE, result=255)
            turning.cancel()
            await asyncio.gather(turning, return_exceptions=True)
            after = await drone.rotate(10)              # the stream is the receive thread's again
            return landed, took, still, after, ack_waits(drone)
    landed, took, still, after, waits = run(main())
    assert landed == CommandResult.SUCCESS and took < 1.0 and still, (landed, took, still)
    assert after == CommandResult.SUCCESS and waits == 0


# The drone's answers to commands awaited one after another on the loop come whatever thread read
# them last: a blocking command from another thread between them leaves the stream to be read again.
def test_awaited_and_blocking_commands_taking_turns_on_the_stream_all_end(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            got = []
            for i in range(30):
                got.append(await drone.rotate(10))
                got.append(drone.blocking.rotate(10) if i % 2 else await asyncio.to_thread(drone.blocking.rotate, 10))
            return got, ack_waits(drone)
    got, waits = run(main())
    assert got == [CommandResult.SUCCESS] * 60 and waits == 0


def test_commands_awaited_from_four_threads_on_one_drone_all_end(sim):
    """Each thread runs its own loop and awaits two commands at once: the turn reaches the other
    loops through their own wake-up, and goes on however the threads interleave."""
    drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
    asyncio.run(drone.connect())
    done = [0] * 4
    results = set()

    def worker(i):
        async def main():
            for _ in range(25):
                results.update(await asyncio.gather(drone.rotate(10), drone.rotate(11)))
                done[i] += 1
        asyncio.run(main())
    ts = [threading.Thread(target=worker, args=(i,), daemon=True) for i in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(20)
    hung = [t.is_alive() for t in ts]
    try:
        assert done == [25] * 4 and not any(hung)
        assert results == {CommandResult.SUCCESS}
        assert drone._turns.busy is False and drone._turns.waiting == 0
        assert len(turns(sim)) == 200
    finally:
        if not any(hung):
            asyncio.run(drone.disconnect())


@pytest.mark.parametrize("how", ["close", "throw"])
def test_a_coroutine_ended_while_waiting_its_turn_is_not_given_the_turn(sim, short_waits, how):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            sim.set_ack(None, result=None)
            first = asyncio.ensure_future(drone.rotate(10))
            await asyncio.sleep(0.01)
            second = drone.rotate(11)
            second.send(None)                  # waits for its turn
            if how == "close":
                second.close()
            else:
                with pytest.raises(KeyboardInterrupt):
                    second.throw(KeyboardInterrupt())
            assert drone._turns.waiting == 0
            first.cancel()
            await asyncio.gather(first, return_exceptions=True)
            sim.set_ack(None, result=255)
            return await asyncio.wait_for(drone.rotate(12), 3)
    assert run(main()) == CommandResult.SUCCESS


def test_a_coroutine_closed_holding_the_turn_lets_it_go(sim, short_waits):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            sim.set_ack(None, result=None)
            holder = drone.rotate(10)
            holder.send(None)                  # sent, waits for the answer
            assert drone._turns.busy
            holder.close()
            assert not drone._turns.busy
            sim.set_ack(None, result=255)
            return await asyncio.wait_for(drone.rotate(12), 3), len(turns(sim))
    assert run(main()) == (CommandResult.SUCCESS, 2)


def test_commands_waiting_their_turn_at_disconnect_are_refused_not_reported_as_the_drones(sim, short_waits):
    """Never sent: NotReady, as the blocking face gives, never the drone's no-answer failure."""
    async def main():
        drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
        await drone.connect()
        sim.set_ack(None, result=None)
        sim.clear()
        tasks = [asyncio.ensure_future(drone.rotate(10)) for _ in range(5)]
        while not turns(sim):
            await asyncio.sleep(0.005)
        await drone.disconnect()
        results = await asyncio.gather(*tasks, return_exceptions=True)
        return results, len(turns(sim))
    results, sent = run(main())
    assert sent == 1
    assert all(isinstance(r, velkiron.NotReady) for r in results[1:]), results


def test_a_wait_keeps_its_deadline_when_another_loop_of_the_thread_awaits_a_command(make_sim_drone, fresh, short_waits):
    """Two loops taking turns on one thread: the no-answer wait of loop A ends as the blocking one
    (two sends), though loop B awaited a command meanwhile."""
    a, b = make_sim_drone(ack="at_once", **FAST), make_sim_drone(ack="at_once", **FAST)
    la, lb = asyncio.new_event_loop(), asyncio.new_event_loop()
    try:
        da = velkiron.AsyncVelkiron(a.drone_config(), **QUIET)
        db = velkiron.AsyncVelkiron(b.drone_config(), **QUIET)
        la.run_until_complete(da.connect())
        lb.run_until_complete(db.connect())
        a.set_ack(None, result=None)
        task = la.create_task(da.rotate(10))
        la.run_until_complete(asyncio.sleep(0.05))
        assert lb.run_until_complete(db.rotate(10)) == CommandResult.SUCCESS
        done, _ = la.run_until_complete(asyncio.wait([task], timeout=3))
        assert done and len(turns(a)) == 2
    finally:
        for t in asyncio.all_tasks(la):
            t.cancel()
        la.run_until_complete(asyncio.sleep(0))
        la.run_until_complete(da.disconnect())
        lb.run_until_complete(db.disconnect())
        la.close()
        lb.close()


def test_a_queued_call_and_a_command_go_one_at_a_time_in_the_order_awaited(sim, short_waits):
    """A vision call (on the call queue) awaited before a command: the command is sent once the
    vision call ended (its answer comes 0.3 s late), as the queue ran them."""
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            sim.set_vision_reply("QRRECOGNITE_DEAL", delay=0.3)
            sim.clear()
            results = await asyncio.gather(drone.detect_qr(1), drone.rotate(10), return_exceptions=True)
            sent = {r.kind: r.time for r in sim.received() if r.kind in ("QRRECOGNITE_DEAL", "FORMATION_CMD")}
            return results, sent
    results, sent = run(main())
    assert not any(isinstance(r, BaseException) for r in results), results
    assert results[1] == CommandResult.SUCCESS
    assert sent["FORMATION_CMD"] - sent["QRRECOGNITE_DEAL"] >= 0.25, sent


async def cancelled_once_sent(task, sent):
    """Cancels `task` once `sent()` holds; the seconds the cancel took to end its await."""
    while not sent():
        await asyncio.sleep(0.005)
    loop = asyncio.get_running_loop()
    began = loop.time()
    task.cancel()
    await asyncio.gather(task, return_exceptions=True)
    return loop.time() - began


@pytest.mark.parametrize("late", [0.6, None])
def test_a_queued_call_cancelled_after_it_began_ends_its_wait_and_passes_the_turn_on(sim, late):
    """A vision call (on the call queue) cancelled once sent, its answer 0.6 s late or never: its await
    ends at once, its thread's wait for the answer ends as Ctrl-C ends it, and a command awaited next
    is sent within a few tenths of a second of the cancel, after the vision call's end (never
    beside it, never behind the rest of its wait)."""
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            loop = asyncio.get_running_loop()
            if late is None:
                sim.set_vision_reply("QRRECOGNITE_DEAL", enabled=False)
            else:
                sim.set_vision_reply("QRRECOGNITE_DEAL", delay=late)
            sim.clear()
            vision = asyncio.ensure_future(drone.detect_qr(1))
            began = loop.time()
            let_go = await cancelled_once_sent(vision, lambda: sim.received("QRRECOGNITE_DEAL"))
            result = await asyncio.wait_for(drone.rotate(10), 5)
            took = loop.time() - began
            sent = {r.kind: r.time for r in sim.received() if r.kind in ("QRRECOGNITE_DEAL", "FORMATION_CMD")}
            busy = drone._turns.busy
            # The vision thread leaves the queue just after passing the turn on: well before the
            # rest of its wait for the answer (0.6 s) would have ended.
            while drone._calls.pending and loop.time() - began < 0.5:
                await asyncio.sleep(0.002)
            return let_go, took, result, sent, busy, drone._calls.pending
    let_go, took, result, sent, busy, pending = run(main())
    assert let_go < 0.05 and result == CommandResult.SUCCESS and not busy and pending == 0
    assert took < 0.5, took
    assert sent["FORMATION_CMD"] > sent["QRRECOGNITE_DEAL"], sent


def dropped_hold_with_a_failing_record(network):
    """In a child (the journal's opener is patched before its first use): a journalled command's
    coroutine dropped unfinished, never closed; its record's end fails as the hold goes."""
    import tempfile

    import tarvik.logging.command_logger as journal
    from tarvik.config import DroneConfig, NetworkConfig

    class Record:
        def end(self, result, error):
            raise RuntimeError("the record's end failed")
    journal._open_awaited = lambda wrapper, args, kwargs: (wrapper.__wrapped__, Record())
    seen = []
    sys.unraisablehook = lambda u: seen.append(u.exc_value)
    os.chdir(tempfile.mkdtemp())

    async def main():
        drone = velkiron.AsyncVelkiron(DroneConfig(network=NetworkConfig(**network)), enable_file_logging=False)
        await drone.connect("127.0.0.1")
        try:
            coro = drone.rotate(10)
            coro.send(None)                    # sent, in its turn, its record open
            del coro
            gc.collect()
            dropped_busy = drone._turns.busy
            closing = drone.rotate(11)
            closing.send(None)
            try:
                closing.close()                # the record's end raises from close() ...
            except RuntimeError as e:
                seen.append(e)
            return dropped_busy or drone._turns.busy   # ... and the turn went on all the same
        finally:
            await drone.disconnect()
    busy = asyncio.run(main())
    assert not busy                            # the turn went on
    assert [str(e) for e in seen] == ["the record's end failed"] * 2, seen   # reported, never swallowed


def test_an_error_of_a_dropped_commands_clean_up_is_reported_and_its_turn_goes_on(sim):
    from child_python import in_fresh_interpreter
    sim.set_ack(None, result=None)             # unanswered: each command is still waiting as it goes
    in_fresh_interpreter(dropped_hold_with_a_failing_record, sim.network_overrides(), timeout=60)


@pytest.mark.parametrize("closed", ["before the turn is let go", "after the turn was handed"])
def test_a_turn_for_a_loop_that_closed_goes_on_to_the_next_command(sim, short_waits, closed):
    """A command of loop B waits for its turn behind one of loop A (one thread, loops taking turns);
    B closes unrun: the turn never stays with it."""
    la, lb = asyncio.new_event_loop(), asyncio.new_event_loop()
    drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
    try:
        la.run_until_complete(drone.connect())
        sim.set_ack(None, result=None)
        first = la.create_task(drone.rotate(10))
        la.run_until_complete(asyncio.sleep(0.02))
        waiting = lb.create_task(drone.rotate(11))
        lb.run_until_complete(asyncio.sleep(0))
        assert drone._turns.waiting == 1
        if closed == "before the turn is let go":
            lb.close()
        sim.set_ack(None, result=255)
        la.run_until_complete(asyncio.wait([first], timeout=3))
        assert first.done()
        if closed == "after the turn was handed":
            lb.close()
        del waiting
        gc.collect()
        assert la.run_until_complete(asyncio.wait_for(drone.rotate(12), 3)) == CommandResult.SUCCESS
        assert not drone._turns.busy and drone._turns.waiting == 0
    finally:
        la.run_until_complete(drone.disconnect())
        la.close()
        lb.close()



# ---- with the call journal on (the default) -------------------------------------------------

JOURNAL_ON = dict(enable_file_logging=False)


def records():
    from facade_support import journal
    return [{k: v for k, v in r.items() if k not in ("timestamp", "elapsed_sec")} for r in journal()]


def interrupted_blocking(sim):
    """A blocking call ended by Ctrl-C (KeyboardInterrupt) while it waits for the drone's answer."""
    import _thread
    from facade_support import connected_to
    drone = connected_to(sim)

    def interrupt_once_sent():
        deadline = time.monotonic() + 10
        while not turns(sim) and time.monotonic() < deadline:
            time.sleep(0.002)
        _thread.interrupt_main()
    try:
        sim.clear()
        ctrl_c = threading.Thread(target=interrupt_once_sent)
        ctrl_c.start()
        with pytest.raises(KeyboardInterrupt):
            drone.rotate(10)
        ctrl_c.join()
    finally:
        drone.disconnect()


@pytest.mark.parametrize("case", ["success", "failure result", "error raised", "cancel"])
def test_an_awaited_command_goes_direct_and_is_journalled_as_the_blocking_call(sim, fresh, short_waits, python_sigint,
                                                                              case):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **JOURNAL_ON) as drone:
            before = threads()
            sim.clear()
            if case != "success":
                sim.set_ack(None, result=None)    # no answer: timed out
            if case == "error raised":
                with pytest.raises(velkiron.InvalidParameter) as awaited:
                    await drone.rotate(10 ** 9)
                with pytest.raises(velkiron.InvalidParameter) as blocking:
                    drone.blocking.rotate(10 ** 9)
                assert str(awaited.value) == str(blocking.value)
                return threads() - before, 0
            task = asyncio.ensure_future(drone.rotate(10))
            while not turns(sim):
                await asyncio.sleep(0.005)
            queued = drone._calls.pending        # 0: sent from here, on no queue
            if case == "cancel":
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            else:
                assert await task == drone.blocking.rotate(10)
            return threads() - before, queued
    new, pending = run(main())
    assert new == set() and pending == 0         # no queue's thread, nothing on the queue
    if case == "cancel":
        interrupted_blocking(sim)
    awaited, blocking = [r for r in records() if r["method"] == "rotate"][-2:]
    assert awaited == blocking
    assert awaited["method"] == "rotate" and awaited["drone_id"] == 1
    expected = {"success": True, "failure result": True, "error raised": False, "cancel": None}[case]
    assert awaited.get("success") == expected
    assert ("exception" in awaited) == (case == "error raised")
    if case == "error raised":
        assert awaited["exception"]["type"] == "InvalidParameter"
    if case == "failure result":
        assert awaited["result"] != "SUCCESS"


def test_eight_drones_awaited_at_once_keep_the_journal_valid_json_lines(make_sim_fleet, fresh):
    from facade_support import journal
    sims = make_sim_fleet(8, ack="at_once", **FAST)

    async def main():
        async with velkiron.AsyncFleet(sims.drone_configs(), **JOURNAL_ON) as fleet:
            for _ in range(10):
                await asyncio.gather(*(d.rotate(10) for d in fleet))
                assert all(d._calls.pending == 0 for d in fleet)
    run(main(), timeout=50)
    rotations = [r for r in journal() if r["method"] == "rotate"]   # every line parses
    assert len(rotations) == 80
    assert all(r["success"] and r["args"] == {"angle_degrees": 10} and r["result"] == rotations[0]["result"]
               for r in rotations)


@pytest.mark.parametrize("how", ["close", "throw"])
def test_a_command_ended_unanswered_is_journalled_interrupted_and_one_never_sent_not_at_all(sim, fresh, short_waits, how):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **JOURNAL_ON) as drone:
            sim.set_ack(None, result=None)
            holder = drone.rotate(10)
            holder.send(None)                  # sent, waits for the answer
            waiting = drone.rotate(11)
            waiting.send(None)                 # waits for its turn: never sent
            for coro in (waiting, holder):
                if how == "close":
                    coro.close()
                else:
                    with pytest.raises(KeyboardInterrupt):
                        coro.throw(KeyboardInterrupt())
            assert not drone._turns.busy
            sim.set_ack(None, result=255)
            return await asyncio.wait_for(drone.rotate(12), 3)
    assert run(main()) == CommandResult.SUCCESS
    rotations = [{k: r.get(k) for k in ("args", "success", "exception")} for r in records() if r["method"] == "rotate"]
    assert rotations == [{"args": {"angle_degrees": 10}, "success": None, "exception": None},
                         {"args": {"angle_degrees": 12}, "success": True, "exception": None}]


# --- a processor of the program's: the same processor as the blocking face, run off the loop ---------------

class UnhashableInt(int):
    __hash__ = None


def _work_replaced(tp, mp):
    mp.setattr(tp.SF_Enable_LED, "work", lambda self: True)  # nothing sent


def _work_giving_an_unhashable_255(tp, mp):
    mp.setattr(tp.SF_Enable_LED, "work", lambda self: UnhashableInt(255))


def _work_giving_an_unhashable_7(tp, mp):
    mp.setattr(tp.SF_Enable_LED, "work", lambda self: UnhashableInt(7))


HOOKED = []


def _a_hook_on_the_base(tp, mp):
    def getattribute(self, name):
        if name == "_data":
            HOOKED.append(threading.current_thread() is threading.main_thread())
        return object.__getattribute__(self, name)
    HOOKED.clear()
    mp.setattr(tp.TaskProcessor, "__getattribute__", getattribute)


def _a_subclass_in_front(tp, mp):
    class Mine(tp.SF_Enable_LED):
        pass
    mp.setattr(tp, "task_processor_list", [Mine] + list(tp.task_processor_list))


def _a_list_assigned_to_the_module(tp, mp):
    first = type("First", (), {"user_task": tp.UserTask.S_Fly_Enable_LED, "__init__": lambda self, link, data: None,
                               "work": lambda self: 240})
    mp.setattr(tp, "task_processor_list", [first] + list(tp.task_processor_list))


LOOKED = []


def _a_user_task_served_by_program_code(tp, mp):
    class Meta(type):
        @property
        def user_task(cls):
            LOOKED.append(threading.current_thread() is threading.main_thread())
            return tp.UserTask.S_Fly_Enable_LED
    LOOKED.clear()
    mp.setattr(tp, "task_processor_list",
               [Meta("Served", (tp.TaskProcessor,), {"work": lambda self: True})] + list(tp.task_processor_list))


FACE_CHANGES = [_work_replaced, _work_giving_an_unhashable_255, _work_giving_an_unhashable_7, _a_hook_on_the_base,
                _a_subclass_in_front, _a_list_assigned_to_the_module, _a_user_task_served_by_program_code]


@pytest.mark.parametrize("change", FACE_CHANGES, ids=[c.__name__ for c in FACE_CHANGES])
def test_a_changed_processor_gives_the_blocking_faces_result_and_frames_awaited(sim, change):
    import tarvik.orvo.taskprocessor as tp

    def leds():
        return [(r.cmd, r.msg.to_dict()["end_id"]) for r in sim.received("FORMATION_CMD") if r.cmd == Cmd.ENABLE_LED]

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            mp = pytest.MonkeyPatch()
            try:
                change(tp, mp)
                sim.clear()
                blocking = drone.blocking.enable_led()
                sent_blocking = leds()
                sim.clear()
                awaited = await drone.enable_led()
                sent_awaited = leds()
            finally:
                mp.undo()
            return blocking, awaited, sent_blocking, sent_awaited
    blocking, awaited, sent_blocking, sent_awaited = run(main())
    assert isinstance(awaited, CommandResult) and awaited == blocking and sent_awaited == sent_blocking
    expected = {_work_replaced: (CommandResult.SUCCESS, 0), _work_giving_an_unhashable_255: (CommandResult.SUCCESS, 0),
                _work_giving_an_unhashable_7: (CommandResult.UNKNOWN, 0), _a_hook_on_the_base: (CommandResult.SUCCESS, 1),
                _a_subclass_in_front: (CommandResult.SUCCESS, 1), _a_list_assigned_to_the_module: (CommandResult(240), 0),
                _a_user_task_served_by_program_code: (CommandResult.SUCCESS, 0)}
    assert (awaited, len(sent_awaited)) == expected[change]
    if change is _a_hook_on_the_base:  # on the blocking call's thread, then on a queue's
        assert HOOKED == [True, False]
    if change is _a_user_task_served_by_program_code:  # once per call on both faces (awaited: on the loop)
        assert LOOKED == [True, True]


# (method, its library class, its command code): a command of the turns, and land (no turn: the safety queue).
PROGRAMS_PROCESSOR_CASES = [("enable_led", "SF_Enable_LED", Cmd.ENABLE_LED), ("land", "SFTouchdownTP", Cmd.LAND)]


@pytest.mark.parametrize("method, base, code", PROGRAMS_PROCESSOR_CASES, ids=[c[0] for c in PROGRAMS_PROCESSOR_CASES])
def test_a_programs_processor_awaited_never_holds_the_loop_and_a_cancel_ends_the_await_at_once(sim, method, base, code):
    """A subclass of the program's in front of the list, the drone answering late: the loop goes on
    meanwhile, a cancel ends the await at once and the processor's wait for the answer (on a queue's
    thread) as Ctrl-C would, and a command awaited next is sent once that work ended; after a land
    (which takes no turn) at once."""
    import tarvik.orvo.taskprocessor as tp

    ends = []

    class Mine(getattr(tp, base)):
        def work(self):
            t = time.monotonic()
            try:
                return super().work()
            finally:
                ends.append((t, time.monotonic()))

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            loop = asyncio.get_running_loop()
            mp = pytest.MonkeyPatch()
            try:
                mp.setattr(tp, "task_processor_list", [Mine] + list(tp.task_processor_list))
                sim.set_ack(code, result=255, delay=0.6)
                sim.clear()
                began = loop.time()
                awaited = asyncio.ensure_future(getattr(drone, method)())
                await asyncio.sleep(0.02)
                slept = loop.time() - began
                let_go = await cancelled_once_sent(awaited, lambda: sim.received("FORMATION_CMD"))
                result = await asyncio.wait_for(drone.rotate(10), 5)
                while not ends:  # the processor's work still ends on its thread
                    await asyncio.sleep(0.01)
            finally:
                mp.undo()
                sim.set_ack(code, result=255)
            sent = [(r.cmd, r.time) for r in sim.received("FORMATION_CMD")]
            return slept, awaited.cancelled(), let_go, result, sent
    slept, cancelled, let_go, result, sent = run(main())
    assert slept < 0.3 and cancelled and let_go < 0.05
    assert result == CommandResult.SUCCESS
    assert [c for c, _ in sent] == [code, Cmd.YAW_ANGLE], sent
    (_, ended_work), = ends
    if code == Cmd.LAND:
        assert sent[1][1] - sent[0][1] < 0.2, sent
    else:
        assert ended_work - sent[0][1] < 0.5 and sent[1][1] >= ended_work, (ends, sent)


# --- a safety command whose processor is the program's: never held behind a call under way ------------------

def _a_light_effect(drone, sim, tp, mp):
    return drone.set_led(255, 0, 0, duration=1)  # the library's timed effect: on the call queue for 1 s


def _a_programs_command_answered_late(drone, sim, tp, mp):
    class MineLED(tp.SF_Enable_LED):
        pass
    mp.setattr(tp, "task_processor_list", [MineLED] + list(tp.task_processor_list))
    sim.set_ack(Cmd.ENABLE_LED, result=255, delay=1.0)
    return drone.enable_led()  # on the call queue: its processor's work waits 1 s for the answer


SAFETY_CASES = [("land", "SFTouchdownTP", Cmd.LAND, _a_light_effect),
                ("land", "SFTouchdownTP", Cmd.LAND, _a_programs_command_answered_late),
                ("disarm", "SF_lock", Cmd.DISARM, _a_light_effect),
                ("land", None, Cmd.LAND, _a_light_effect)]  # the library's class: the direct road


@pytest.mark.parametrize("method, shadowed, code, behind", SAFETY_CASES,
                         ids=[f"{m}-{s or 'library'}-{b.__name__}" for m, s, _, b in SAFETY_CASES])
def test_a_safety_command_with_a_programs_processor_is_sent_at_once_behind_a_call_under_way(sim, method, shadowed,
                                                                                           code, behind):
    import tarvik.orvo.taskprocessor as tp

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.arm()
            await drone.takeoff()
            blocking = getattr(drone.blocking, method)()  # the blocking face's result, for the same processor
            mp = pytest.MonkeyPatch()
            try:
                if shadowed:
                    mine = type("Mine", (getattr(tp, shadowed),), {})
                    mp.setattr(tp, "task_processor_list", [mine] + list(tp.task_processor_list))
                    blocking = getattr(drone.blocking, method)()
                slow = asyncio.ensure_future(behind(drone, sim, tp, mp))
                await asyncio.sleep(0.05)  # the slow call under way
                sim.clear()
                t0 = time.monotonic()
                result = await getattr(drone, method)()
                returned = time.monotonic() - t0
                while not (sent := [r.time - t0 for r in sim.received("FORMATION_CMD") if r.cmd == code]):
                    if time.monotonic() - t0 > 0.5:  # (disarm ends once sent: its frame may still be on its way)
                        break
                    await asyncio.sleep(0.005)
                slow_done = slow.done()
                await slow
            finally:
                mp.undo()
                sim.set_ack(Cmd.ENABLE_LED, result=255)
            return blocking, result, returned, sent, slow_done
    blocking, result, returned, sent, slow_done = run(main())
    assert result == blocking == CommandResult.SUCCESS and not slow_done
    assert len(sent) == 1 and sent[0] < 0.05 and returned < 0.1, (sent, returned)



def test_a_land_with_a_programs_processor_is_never_held_behind_an_earlier_one_still_waiting(sim):
    """The first land's processor holds its thread (a wait that looks at no cancel) after the await
    gave up: a land and a disarm of the program's class awaited next are sent at once all the same."""
    import tarvik.orvo.taskprocessor as tp

    release = threading.Event()
    calls = []

    class MineTD(tp.SFTouchdownTP):
        def work(self):
            calls.append(threading.current_thread().name)
            if len(calls) == 1:
                release.wait(5)  # the first one holds its thread
            return super().work()

    class MineLock(tp.SF_lock):
        pass

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.arm()
            await drone.takeoff()
            mp = pytest.MonkeyPatch()
            try:
                mp.setattr(tp, "task_processor_list", [MineTD, MineLock] + list(tp.task_processor_list))
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(drone.land(), 0.1)
                sim.clear()
                t0 = time.monotonic()
                landed = await asyncio.wait_for(drone.land(), 2)
                landed_in = time.monotonic() - t0
                disarmed = await asyncio.wait_for(drone.disarm(), 2)
                disarmed_in = time.monotonic() - t0
                # (disarm ends once sent: its frame may still be on its way)
                while len(sent := [r.cmd for r in sim.received("FORMATION_CMD")]) < 2 and time.monotonic() - t0 < 1:
                    await asyncio.sleep(0.005)
            finally:
                release.set()
                mp.undo()
            return landed, landed_in, disarmed, disarmed_in, sent
    landed, landed_in, disarmed, disarmed_in, sent = run(main())
    assert landed == disarmed == CommandResult.SUCCESS
    assert landed_in < 0.3 and disarmed_in < 0.5, (landed_in, disarmed_in)
    assert sent[:2] == [Cmd.LAND, Cmd.DISARM] and len(calls) == 2 and calls[0] != calls[1]


# (method, arguments, its library class): rows that end once the frame is sent.
SENT_ROWS = [("disarm", (), "SF_lock"), ("arm", (), "SF_unlock"), ("set_barrier_mode", (True,), "SFBarrier_aircraft")]


@pytest.mark.parametrize("method, args, base", SENT_ROWS, ids=[r[0] for r in SENT_ROWS])
def test_a_programs_processor_of_a_row_ended_once_sent_never_runs_on_the_loop(sim, method, args, base):
    import tarvik.orvo.taskprocessor as tp

    where = []

    class Mine(getattr(tp, base)):
        def work(self):
            where.append(threading.current_thread() is threading.main_thread())
            time.sleep(0.5)  # a slow sink of the program's
            return super().work()

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            mp = pytest.MonkeyPatch()
            try:
                mp.setattr(tp, "task_processor_list", [Mine] + list(tp.task_processor_list))
                blocking = getattr(drone.blocking, method)(*args)
                gaps, stop = [], []

                async def tick():
                    last = time.monotonic()
                    while not stop:
                        await asyncio.sleep(0.01)
                        now = time.monotonic()
                        gaps.append(now - last)
                        last = now
                ticker = asyncio.ensure_future(tick())
                await asyncio.sleep(0.03)
                awaited = await getattr(drone, method)(*args)
                stop.append(1)
                await ticker
            finally:
                mp.undo()
            return blocking, awaited, max(gaps)
    blocking, awaited, gap = run(main())
    assert awaited == blocking and where == [True, False]
    assert gap < 0.3, gap


def test_asyncio_run_cycles_with_direct_commands_leave_no_loop_or_descriptor_behind(sim):
    def eventfds():
        n = 0
        for f in os.listdir("/proc/self/fd"):
            try:
                n += "eventfd" in os.readlink(f"/proc/self/fd/{f}")
            except OSError:
                pass
        return n

    def loops():
        return sum(1 for o in gc.get_objects() if isinstance(o, asyncio.AbstractEventLoop))

    async def cycle():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.rotate(10)
            await drone.land()
    run(cycle())
    gc.collect()
    before = eventfds(), loops()
    for _ in range(30):
        run(cycle())
    gc.collect()
    after = eventfds(), loops()
    assert after[0] <= before[0] + 1 and after[1] <= before[1] + 1, (before, after)


@pytest.mark.parametrize("given, sent", [("SF_Enable_LED", Cmd.LAND), ("SFTouchdownTP", Cmd.LAND)])
def test_a_given_class_that_serves_another_task_is_not_taken(sim, given, sent):
    import tarvik._call_queue as cq
    import tarvik.orvo.taskprocessor as tp

    drone = velkiron.Velkiron(sim.drone_config(), **QUIET)
    drone.connect()
    try:
        drone.arm()
        drone.takeoff()
        sim.clear()
        result = cq._given_processor(getattr(tp, given), tp.UserTask.S_Fly_Touchdown, drone.land, (), {})
        frames = [r.cmd for r in sim.received("FORMATION_CMD")]
    finally:
        drone.disconnect()
    assert result == CommandResult.SUCCESS and frames == [sent], frames


def test_a_cancelled_safety_command_of_a_programs_processor_is_never_sent_later(sim):
    """disarm() with a processor of the program's whose work() takes 0.5 s before the library's part,
    its await given up at 0.1 s: the frame was not sent then, so it never is (not after the program,
    told "cancelled", took off again)."""
    import tarvik.orvo.taskprocessor as tp

    class SlowLock(tp.SF_lock):
        def work(self):
            time.sleep(0.5)
            return super().work()

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.arm()
            mp = pytest.MonkeyPatch()
            try:
                mp.setattr(tp, "task_processor_list", [SlowLock] + list(tp.task_processor_list))
                with pytest.raises(asyncio.TimeoutError):
                    await asyncio.wait_for(drone.disarm(), 0.1)
            finally:
                mp.undo()
            sim.clear()
            result = await drone.takeoff()
            await asyncio.sleep(0.8)  # past the processor's 0.5 s
            return result, [r.cmd for r in sim.received("FORMATION_CMD")]
    result, sent = run(main())
    assert result == CommandResult.SUCCESS and Cmd.DISARM not in sent, sent


# --- a drone's safety calls go out in the order asked, whatever classes run them ----------------------------

def _library(tp, base):
    return None


def _programs(tp, base):
    return type("Mine", (getattr(tp, base),), {})


def _programs_slow(tp, base):  # its Python part takes 0.05 s (a slow sink), well inside the bound
    def work(self):
        time.sleep(0.05)
        return getattr(tp, base).work(self)
    return type("MineSlow", (getattr(tp, base),), {"work": work})


ORDER_CASES = [(_library, _library, 8), (_programs, _library, 8), (_library, _programs, 8), (_programs, _programs, 8),
               (_programs_slow, _library, 2), (_programs_slow, _programs, 2)]


@pytest.mark.parametrize("touchdown, lock, rounds", ORDER_CASES,
                         ids=[f"{t.__name__}-land-{k.__name__}-disarm" for t, k, _ in ORDER_CASES])
def test_land_and_disarm_asked_together_send_land_first(sim, touchdown, lock, rounds):
    import tarvik.orvo.taskprocessor as tp

    names = {Cmd.LAND: "LAND", Cmd.DISARM: "DISARM"}

    async def main():
        orders = []
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            mp = pytest.MonkeyPatch()
            try:
                mine = [c for c in (touchdown(tp, "SFTouchdownTP"), lock(tp, "SF_lock")) if c]
                mp.setattr(tp, "task_processor_list", mine + list(tp.task_processor_list))
                for _ in range(rounds):
                    t0 = time.monotonic()
                    while True:  # the drone's status report after the last round's landing may be a beat late
                        try:
                            await drone.arm()
                            await drone.takeoff()
                            break
                        except velkiron.NotReady:
                            if time.monotonic() - t0 > 2:
                                raise
                            await asyncio.sleep(0.01)
                    sim.clear()
                    results = await asyncio.gather(drone.land(), drone.disarm())
                    t0 = time.monotonic()  # (disarm ends once sent: its frame may still be on its way)
                    while len(sent := [names[r.cmd] for r in sim.received("FORMATION_CMD") if r.cmd in names]) < 2:
                        if time.monotonic() - t0 > 1:
                            break
                        await asyncio.sleep(0.002)
                    orders.append((sent, results))
                    # The land is answered at once and the drone then descends: the next round's
                    # takeoff waits for it to be down (else refused while still flying).
                    await asyncio.to_thread(wait_until, lambda: not sim.state()["flying"], 5)
            finally:
                mp.undo()
        return orders
    for sent, results in run(main()):
        assert sent == ["LAND", "DISARM"] and results == [CommandResult.SUCCESS] * 2, (sent, results)


def _first_work_gated(tp, base, gate, entered=None):
    """A class of the program's whose first work() waits for `gate` (setting `entered` first) before
    the library's part: a processor that has not reached its send."""
    calls = []

    def work(self):
        calls.append(1)
        if len(calls) == 1:
            if entered is not None:
                entered.set()
            gate.wait(10)
        return getattr(tp, base).work(self)
    return type("Gated", (getattr(tp, base),), {"work": work})


@contextlib.asynccontextmanager
async def _flying_with(sim, tp, classes, gate):
    """A flying drone whose task_processor_list starts with `classes`; `gate` is opened on the way out."""
    async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
        await drone.arm()
        await drone.takeoff()
        mp = pytest.MonkeyPatch()
        try:
            mp.setattr(tp, "task_processor_list", list(classes) + list(tp.task_processor_list))
            sim.clear()
            yield drone
        finally:
            gate.set()
            mp.undo()


def test_a_land_stuck_before_its_send_holds_a_later_one_only_up_to_the_bound(sim):
    """The first land's processor never reaches the send (it waits for a gate): the land asked next
    waits for it 0.4 s from the first one's ask (deemed stuck then), no less and not much more."""
    import tarvik.orvo.taskprocessor as tp

    gate, entered = threading.Event(), threading.Event()

    async def main():
        async with _flying_with(sim, tp, [_first_work_gated(tp, "SFTouchdownTP", gate, entered)], gate) as drone:
            t0 = time.monotonic()
            first = asyncio.ensure_future(drone.land())
            assert await asyncio.to_thread(entered.wait, 5)  # its work (not the next one's) is the gated one
            asked = time.monotonic() - t0
            second = await asyncio.wait_for(drone.land(), 2)
            sent = [r.time - t0 for r in sim.received("FORMATION_CMD") if r.cmd == Cmd.LAND]
            gate.set()
            await asyncio.wait_for(first, 10)
        return second, asked, sent
    second, asked, sent = run(main())
    assert second == CommandResult.SUCCESS and sent, sent
    assert 0.38 < sent[0] < max(0.4, asked) + 0.3, (asked, sent)


def test_a_disarm_never_passes_a_land_asked_before_it_while_the_loop_is_busy(sim):
    """land() asked first, its first step after the disarm's (inside wait_for), the loop held 0.6 s
    by the program between them: LAND goes first (a call not yet run is not stuck)."""
    from tarvik.orvo.cmd_params import FormationCmd as Cmd

    async def busy():
        time.sleep(0.6)                              # a blocking call of the program's on the loop

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.arm()
            await drone.takeoff()
            sim.clear()
            results = await asyncio.gather(asyncio.wait_for(drone.land(), 10), drone.disarm(), busy())
            await asyncio.sleep(0.2)
            return results
    results = run(main())
    sent = [r.cmd for r in sim.received("FORMATION_CMD") if r.cmd in (Cmd.LAND, Cmd.DISARM)]
    assert sent == [Cmd.LAND, Cmd.DISARM] and results[:2] == [CommandResult.SUCCESS] * 2, (sent, results)


def test_disarms_holding_every_safety_thread_for_a_land_not_yet_run_end_in_a_bounded_time(sim):
    """A land of the program's class (run on the safety lane) asked first, then 64 disarms whose
    steps come first: they take every thread of the lane waiting for the land, which waits for a
    thread. The land holds them 2.4 s from its ask, no longer: everything ends, nothing hangs."""
    import tarvik.orvo.taskprocessor as tp

    class Mine(tp.SFTouchdownTP):
        pass

    async def main():
        async with _flying_with(sim, tp, [Mine], threading.Event()) as drone:
            land = drone.land()
            disarms = [asyncio.ensure_future(drone.disarm()) for _ in range(64)]
            await asyncio.sleep(0.05)
            t0 = time.monotonic()
            done, pending = await asyncio.wait([asyncio.ensure_future(land), *disarms], timeout=10)
            for t in pending:
                t.cancel()
            await asyncio.gather(*pending, return_exceptions=True)
            return len(pending), time.monotonic() - t0
    pending, took = run(main())
    assert pending == 0 and took < 5, (pending, took)


def _first_lands_stuck(tp, count, gate, all_in):
    """A touchdown class of the program's whose first `count` works wait for `gate` (an answer that
    never comes) before the library's part; `all_in` is set once all of them are waiting."""
    stuck = [count]
    lock = threading.Lock()

    class Stuck(tp.SFTouchdownTP):
        def work(self):
            with lock:
                mine = stuck[0] > 0
                stuck[0] -= mine
                if stuck[0] == 0:
                    all_in.set()
            if mine:
                gate.wait(10)
            return super().work()
    return Stuck


def test_a_ninth_stuck_programs_land_and_a_disarm_are_not_held(sim):
    """Eight lands whose processors of the program's wait (for an answer that never comes) fill more than
    the lane's first threads: a ninth land and a disarm, asked once those are deemed stuck, go at once."""
    import tarvik.orvo.taskprocessor as tp

    gate, all_in = threading.Event(), threading.Event()
    Stuck = _first_lands_stuck(tp, 8, gate, all_in)

    class MineLock(tp.SF_lock):
        pass

    async def first_frame(code, t0):
        while not (sent := [r.time - t0 for r in sim.received("FORMATION_CMD") if r.cmd == code]):
            if time.monotonic() - t0 > 3:
                return None
            await asyncio.sleep(0.002)
        return sent[0]

    async def main():
        async with _flying_with(sim, tp, [Stuck, MineLock], gate) as drone:
            held = [asyncio.ensure_future(drone.land()) for _ in range(8)]
            assert await asyncio.to_thread(all_in.wait, 5)  # (so the ninth is none of the gated ones)
            await asyncio.sleep(0.45)  # past the bound: deemed stuck
            sim.clear()
            t0 = time.monotonic()
            ninth = asyncio.ensure_future(drone.land())
            landed_at = await first_frame(Cmd.LAND, t0)
            t1 = time.monotonic()
            disarm = asyncio.ensure_future(drone.disarm())
            disarmed_at = await first_frame(Cmd.DISARM, t1)
            gate.set()
            results = await asyncio.wait_for(asyncio.gather(ninth, disarm, *held), 10)
        return landed_at, disarmed_at, results
    landed_at, disarmed_at, results = run(main())
    assert landed_at is not None and landed_at < 0.25, landed_at
    assert disarmed_at is not None and disarmed_at < 0.25, disarmed_at
    assert results[:2] == [CommandResult.SUCCESS] * 2


def test_a_cancel_between_a_programs_processor_and_the_send_leaves_nothing_sent(sim):
    """The await is cancelled while the program's work() runs, before the library's part sends: its
    caller is told "cancelled", and no frame leaves when the work goes on; the next land goes."""
    import tarvik.orvo.taskprocessor as tp

    entered, go = threading.Event(), threading.Event()

    async def main():
        async with _flying_with(sim, tp, [_first_work_gated(tp, "SFTouchdownTP", go, entered)], go) as drone:
            task = asyncio.ensure_future(drone.land())
            assert await asyncio.to_thread(entered.wait, 5)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            go.set()
            await asyncio.sleep(0.3)  # the work went on past where it would have sent
            after_cancel = [r.cmd for r in sim.received("FORMATION_CMD")]
            again = await asyncio.wait_for(drone.land(), 2)
            return after_cancel, again, [r.cmd for r in sim.received("FORMATION_CMD")]
    after_cancel, again, sent = run(main())
    assert after_cancel == [] and again == CommandResult.SUCCESS and sent == [Cmd.LAND], (after_cancel, sent)


# --- a safety call's turn and cancel are its own task's, whatever its processor commands meanwhile -----------

@pytest.fixture
def two_sims(make_sim_drone, fresh):
    return make_sim_drone(ack="at_once", **FAST), make_sim_drone(ack="at_once", **FAST)


@contextlib.asynccontextmanager
async def _two_flying(a, b):
    async with velkiron.AsyncVelkiron(a.drone_config(), **QUIET) as A, \
            velkiron.AsyncVelkiron(b.drone_config(), **QUIET) as B:
        for d in (A, B):
            await d.arm()
            await d.takeoff()
        yield A, B


@pytest.mark.parametrize("target", ["another drone", "its own drone"])
def test_a_command_made_inside_a_programs_land_processor_never_lets_the_lands_turn_go(two_sims, target):
    """The program's touchdown class first commands a drone through the blocking face (another drone
    clearing the way, or its own drone turning), then does the library's part: that rotate is not the
    land's frame, so a disarm asked with the land still goes out after LAND."""
    import tarvik.orvo.taskprocessor as tp

    a, b = two_sims
    nested = []

    async def main():
        async with _two_flying(a, b) as (A, B):
            other = B if target == "another drone" else A

            class ClearTheWay(tp.SFTouchdownTP):
                def work(self):
                    if not nested:
                        nested.append(other.blocking.rotate(10))
                        time.sleep(0.1)  # the disarm is held meanwhile
                    return super().work()
            mp = pytest.MonkeyPatch()
            try:
                mp.setattr(tp, "task_processor_list", [ClearTheWay] + list(tp.task_processor_list))
                a.clear()
                b.clear()
                results = await asyncio.wait_for(asyncio.gather(A.land(), A.disarm()), 10)
            finally:
                mp.undo()
            await asyncio.sleep(0.1)
        names = {Cmd.LAND: "LAND", Cmd.DISARM: "DISARM"}
        rotated = (b if target == "another drone" else a).received("FORMATION_CMD")
        return [names[r.cmd] for r in a.received("FORMATION_CMD") if r.cmd in names], results, rotated
    sent, results, rotated = run(main())
    assert sent == ["LAND", "DISARM"] and results == [CommandResult.SUCCESS] * 2, (sent, results)
    assert nested == [CommandResult.SUCCESS] and Cmd.YAW_ANGLE in [r.cmd for r in rotated]


def test_a_land_and_a_disarm_go_while_32_programs_lands_hold_every_thread_of_the_lane(sim):
    """32 lands whose processors of the program's wait (for an answer that never comes) hold every
    thread of the drone's safety lane: a 33rd land and a disarm of the library's class, asked 0.1 s
    later (inside the bound), still go once the bound is past, LAND first."""
    import tarvik.orvo.taskprocessor as tp

    gate, all_in = threading.Event(), threading.Event()
    Stuck = _first_lands_stuck(tp, 32, gate, all_in)

    async def main():
        async with _flying_with(sim, tp, [Stuck], gate) as drone:
            t0 = time.monotonic()
            held = [asyncio.ensure_future(drone.land()) for _ in range(32)]
            assert await asyncio.to_thread(all_in.wait, 5)
            await asyncio.sleep(0.1)
            asked = time.monotonic() - t0
            extra = asyncio.ensure_future(drone.land())
            disarm = asyncio.ensure_future(drone.disarm())
            while len(sent := [(r.cmd, r.time - t0) for r in sim.received("FORMATION_CMD")]) < 2:
                if time.monotonic() - t0 > 3:
                    break
                await asyncio.sleep(0.005)
            gate.set()
            results = await asyncio.wait_for(asyncio.gather(extra, disarm, *held), 10)
        return sent, results, asked
    sent, results, asked = run(main())
    assert [c for c, _ in sent] == [Cmd.LAND, Cmd.DISARM], sent
    assert all(0.38 < t < max(0.4, asked) + 0.3 for _, t in sent), (asked, sent)  # held up to the bound, no longer
    assert results[:2] == [CommandResult.SUCCESS] * 2


@pytest.mark.parametrize("then", ["waits", "cancelled", "asked late"])
def test_programs_lands_past_the_lanes_cap_hold_no_more_threads_and_a_disarm_waits_for_one(sim, then):
    """70 lands whose processors of the program's wait (for an answer that never comes): the drone's
    safety lane holds 64 threads (32 and 32 beyond), no more; the other lands and a disarm wait for a
    thread. The disarm is sent once the stuck lands end, or, cancelled meanwhile, never. Asked well
    after the lands that wait for a thread (past the bound of one that runs), it still never passes
    them: not yet run, they hold it 2.4 s."""
    import tarvik.orvo.taskprocessor as tp

    gate, all_in = threading.Event(), threading.Event()
    Stuck = _first_lands_stuck(tp, 64, gate, all_in)

    def lane_threads():
        return os_thread_names().count("drone-safety")

    # An earlier test's drone's lane threads end 2 s after their last call: counted here otherwise.
    assert wait_until(lambda: lane_threads() == 0, 10)

    async def main():
        async with _flying_with(sim, tp, [Stuck], gate) as drone:
            held = [asyncio.ensure_future(drone.land()) for _ in range(64)]
            assert await asyncio.to_thread(all_in.wait, 5)
            held += [asyncio.ensure_future(drone.land()) for _ in range(6)]   # no thread left for these
            if then == "asked late":
                await asyncio.sleep(0.5)
            disarm = asyncio.ensure_future(drone.disarm())
            await asyncio.sleep(0.6)  # past the stuck bound: only a thread holds it now
            waiting = lane_threads(), [r.cmd for r in sim.received("FORMATION_CMD")], disarm.done()
            if then == "cancelled":
                disarm.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await disarm
            gate.set()
            results = await asyncio.wait_for(asyncio.gather(*held), 10)
            if then != "cancelled":
                results.append(await asyncio.wait_for(disarm, 10))
            await asyncio.sleep(0.2)
            sent = [r.cmd for r in sim.received("FORMATION_CMD")]
        return waiting, results, sent
    waiting, results, sent = run(main())
    assert waiting == (64, [], False), waiting
    assert Cmd.LAND in sent and (Cmd.DISARM in sent) == (then != "cancelled"), sent
    if then != "cancelled":
        assert results[-1] == CommandResult.SUCCESS and sent.index(Cmd.DISARM) > sent.index(Cmd.LAND), sent


def test_a_cancel_of_one_drones_land_never_cancels_a_command_to_another_made_inside_it(two_sims):
    """A's land is cancelled while its program's processor waits; the processor then commands drone B
    through the blocking face: B's rotate is sent and answered, A's land is never sent."""
    import tarvik.orvo.taskprocessor as tp

    a, b = two_sims
    gate, entered, done = threading.Event(), threading.Event(), threading.Event()
    nested = []

    async def main():
        async with _two_flying(a, b) as (A, B):

            class Nested(tp.SFTouchdownTP):
                def work(self):
                    entered.set()
                    gate.wait(5)
                    try:
                        nested.append(B.blocking.rotate(10))
                    except BaseException as e:
                        nested.append(e)
                    done.set()
                    return super().work()
            mp = pytest.MonkeyPatch()
            try:
                mp.setattr(tp, "task_processor_list", [Nested] + list(tp.task_processor_list))
                a.clear()
                b.clear()
                task = asyncio.ensure_future(A.land())
                assert await asyncio.to_thread(entered.wait, 5)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                gate.set()
                assert await asyncio.to_thread(done.wait, 5)
                await asyncio.sleep(0.2)  # A's work went on past where it would have sent
            finally:
                gate.set()
                mp.undo()
        return [r.cmd for r in a.received("FORMATION_CMD")], [r.cmd for r in b.received("FORMATION_CMD")]
    at_a, at_b = run(main())
    assert nested == [CommandResult.SUCCESS] and at_b == [Cmd.YAW_ANGLE] and at_a == [], (nested, at_a, at_b)


@pytest.mark.parametrize("refusals, runs_on", [(1, "own thread"), (2, "loop")])
def test_a_cancelled_connect_that_ended_is_undone_when_the_ending_queue_gets_no_thread(sim, refusals, runs_on):
    """The connect finished on its thread before its awaiter was cancelled; the disconnect that undoes
    it finds the ending queue unable to start a thread (as the OS may refuse one): it disconnects all
    the same, never leaving the drone connected, on a thread of the library's own while the loop runs
    on; only when that thread is refused too (the last resort) on the loop's thread."""
    seen = {}

    async def main():
        drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
        blocking = drone.blocking
        original = blocking.disconnect

        def slow_disconnect():  # a disconnect that takes a while: the loop ticks on meanwhile, or not
            seen["thread"] = threading.get_ident()
            time.sleep(0.3)
            original()
        ticks = []

        async def ticker():
            while True:
                ticks.append(time.monotonic())
                await asyncio.sleep(0.01)
        ticking = asyncio.ensure_future(ticker())
        blocking.disconnect = slow_disconnect
        task = asyncio.ensure_future(drone.connect())
        await asyncio.sleep(0)
        assert wait_until(lambda: drone.is_connected, 10)  # the loop held: the awaiter not resumed yet
        testing.refuse_queue_thread_starts("drone-ending", refusals)
        try:
            t0 = time.monotonic()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        finally:
            testing.refuse_queue_thread_starts("drone-ending", 0)
        connected = await asyncio.to_thread(wait_until, lambda: not drone.is_connected, 5)
        ticking.cancel()
        del blocking.disconnect
        await drone.disconnect()
        after = [t0] + [t for t in ticks if t > t0]
        gaps = [b - a for a, b in zip(after, after[1:])]
        return connected, threading.get_ident(), max(gaps)
    connected, loop_thread, longest_gap = run(main())
    assert connected is True
    if runs_on == "loop":
        assert seen["thread"] == loop_thread and longest_gap > 0.25, longest_gap
    else:
        assert seen["thread"] != loop_thread and longest_gap < 0.2, longest_gap


# --- a thread the OS refuses the safety lane: the land retried, never a disarm in its place ----------------
# (tarvik._testing.refuse_queue_thread_starts counts by queue name: every drone's safety lane.)

def _safety_frames(sim, t0=0.0):
    return [r.cmd for r in sim.received("FORMATION_CMD") if r.cmd in (Cmd.LAND, Cmd.DISARM) and r.time >= t0]


@pytest.mark.parametrize("refusals", [1, "all"])
def test_a_land_refused_a_thread_is_retried_and_a_disarm_never_goes_in_its_place(make_sim_fleet, fresh, refusals):
    """Drone A lands through a processor class of the program's (a call of the safety lane) and is
    refused the lane's thread: refused once, it goes on a retried thread and the disarm asked with it
    follows it out; refused every start, the land gives up after 2 s and the disarm fails with it
    (nothing sent: A still flies) rather than stop A's motors in the air; a land and a disarm asked
    after that go as usual. Drone B, flying beside it, lands and disarms meanwhile in the order asked
    (its lane's thread, idle from its last call, is no start of the OS's)."""
    import tarvik.orvo.taskprocessor as tp

    a_sim, b_sim = make_sim_fleet(2, ack="at_once", **FAST)

    async def main():
        async with velkiron.AsyncVelkiron(a_sim.drone_config(), **QUIET) as a, \
                velkiron.AsyncVelkiron(b_sim.drone_config(), **QUIET) as b:
            for d in (a, b):
                await d.arm()
                await d.takeoff()
            mp = pytest.MonkeyPatch()
            try:
                mp.setattr(tp, "task_processor_list", [_programs(tp, "SFTouchdownTP")] + list(tp.task_processor_list))
                await b._safety.call(lambda: None, (), {}, None, "warm")  # B's lane: one idle thread
                a_sim.clear()
                b_sim.clear()
                testing.refuse_queue_thread_starts("drone-safety", 10**6 if refusals == "all" else refusals)
                try:
                    t0 = time.monotonic()
                    at_a = asyncio.gather(a.land(), a.disarm(), return_exceptions=True)
                    await asyncio.sleep(0)
                    at_b = await asyncio.wait_for(asyncio.gather(b.land(), b.disarm()), 1)
                    b_took = time.monotonic() - t0
                    got_a = await asyncio.wait_for(at_a, 5)
                    a_took = time.monotonic() - t0
                finally:
                    testing.refuse_queue_thread_starts("drone-safety", 0)
                await asyncio.sleep(0.3)
                a_first = _safety_frames(a_sim)
                still_flying = a_sim.state()["flying"]
                again = None
                if refusals == "all":
                    again = [await a.land(), await a.disarm()]
                    await asyncio.to_thread(wait_until, lambda: len(_safety_frames(a_sim)) == 2, 2)  # (disarm ends once sent)
                return got_a, a_took, at_b, b_took, _safety_frames(b_sim), a_first, still_flying, again, \
                    _safety_frames(a_sim)
            finally:
                mp.undo()
    got_a, a_took, at_b, b_took, b_sent, a_first, still_flying, again, a_sent = run(main())
    assert at_b == [CommandResult.SUCCESS] * 2 and b_sent == [Cmd.LAND, Cmd.DISARM] and b_took < 1, (at_b, b_sent)
    if refusals == 1:
        assert got_a == [CommandResult.SUCCESS] * 2 and a_first == [Cmd.LAND, Cmd.DISARM] and a_took < 1, got_a
    else:
        assert all(isinstance(e, RuntimeError) for e in got_a), got_a
        assert "could not start a thread" in str(got_a[0]) and 1.9 < a_took < 3.5, (got_a, a_took)
        assert a_first == [] and still_flying  # nothing sent: A still flies
        assert again == [CommandResult.SUCCESS] * 2 and a_sent == [Cmd.LAND, Cmd.DISARM]


@pytest.mark.parametrize("then", ["gave_up", "cancelled"])
def test_a_disarm_behind_a_call_that_gave_up_unsent_is_never_sent(sim, then):
    """An earlier safety call of the drone (here one of the test's own queue, sharing the drone's
    order) waits for a thread the OS keeps refusing: a disarm asked meanwhile waits for it however long
    (never deemed stuck) and, once it gave up, raises unsent ("gave_up"), or, cancelled while it
    waits, ends at once unsent ("cancelled"); a disarm asked after that is sent."""
    import tarvik._call_queue as cq

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.arm()
            await drone.takeoff()
            sim.clear()
            q = cq.CallQueue("test-earlier")
            testing.refuse_queue_thread_starts("test-earlier", 10**6)
            try:
                first = asyncio.ensure_future(q.call(lambda: None, (), {}, None, "earlier", None,
                                                     drone._safety_order.ask()))
                await asyncio.sleep(0)
                t0 = time.monotonic()
                try:
                    await asyncio.wait_for(drone.disarm(), 5 if then == "gave_up" else 0.6)
                    outcome = None
                except (RuntimeError, asyncio.TimeoutError) as e:
                    outcome = e
                took = time.monotonic() - t0
                with pytest.raises(RuntimeError, match="within 2 s"):
                    await first
            finally:
                testing.refuse_queue_thread_starts("test-earlier", 0)
            await asyncio.sleep(0.2)
            unsent, flying = _safety_frames(sim), sim.state()["flying"]
            await drone.land()
            later = await drone.disarm()
            q.close()
            return outcome, took, unsent, flying, later
    outcome, took, unsent, flying, later = run(main())
    if then == "gave_up":
        assert isinstance(outcome, RuntimeError) and "not sent" in str(outcome), outcome
        assert 1.8 < took < 3, took
    else:
        assert isinstance(outcome, asyncio.TimeoutError) and took < 0.9, (outcome, took)
    assert unsent == [] and flying, unsent
    assert later == CommandResult.SUCCESS


@pytest.mark.parametrize("how", ["timeout", "cancel"])
def test_a_disarm_asked_while_a_land_pended_is_never_sent_once_the_land_ends_unsent(sim, monkeypatch, how):
    """A flying drone's land goes through a processor class of the program's (the safety lane) and the
    system refuses the lane's threads for 0.5 s; the program bounds the land (wait_for, 0.3 s) or
    cancels it, with a disarm asked right behind it. The land ends unsent, and the disarm raises "not
    sent" rather than stop the motors of a flying drone; a land and a disarm asked after that go."""
    import tarvik.orvo.taskprocessor as tp

    monkeypatch.setattr(tp, "task_processor_list", [_programs(tp, "SFTouchdownTP")] + list(tp.task_processor_list))

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.arm()
            await drone.takeoff()
            sim.clear()
            loop = asyncio.get_running_loop()
            testing.refuse_queue_thread_starts("drone-safety", 10**6)
            try:
                loop.call_later(0.5, testing.refuse_queue_thread_starts, "drone-safety", 0)
                if how == "timeout":
                    calls = [asyncio.wait_for(drone.land(), 0.3), drone.disarm()]
                else:
                    calls = [asyncio.ensure_future(drone.land()), asyncio.ensure_future(drone.disarm())]
                    loop.call_later(0.3, calls[0].cancel)
                got = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 5)
            finally:
                testing.refuse_queue_thread_starts("drone-safety", 0)
            await asyncio.sleep(0.3)
            unsent, flying = _safety_frames(sim), sim.state()["flying"]
            after = [await drone.land(), await drone.disarm()]
            await asyncio.to_thread(wait_until, lambda: len(_safety_frames(sim)) == 2, 2)
            return got, unsent, flying, after, _safety_frames(sim)
    got, unsent, flying, after, sent = run(main())
    ended = asyncio.TimeoutError if how == "timeout" else asyncio.CancelledError
    assert isinstance(got[0], ended) and isinstance(got[1], RuntimeError) and "not sent" in str(got[1]), got
    assert unsent == [] and flying, unsent
    assert after == [CommandResult.SUCCESS] * 2 and sent == [Cmd.LAND, Cmd.DISARM], (after, sent)


def airborne(drone, loop):
    """Connects, arms and takes off `drone` in `loop` (a loop of the test's own)."""
    async def fly():
        await drone.connect()
        await drone.arm()
        await drone.takeoff()
    loop.run_until_complete(asyncio.wait_for(fly(), 20))


def test_a_disarm_whose_loop_was_closed_before_it_got_a_thread_is_never_sent(sim, monkeypatch):
    """A disarm through a processor class of the program's (the safety lane), refused a thread, whose
    loop the program closes by hand (its task destroyed, never cancelled): withdrawn unsent. A land
    asked later, in another loop, is sent, and no disarm ever leaves (the drone never stopped in the
    air)."""
    import tarvik.orvo.taskprocessor as tp

    monkeypatch.setattr(tp, "task_processor_list", [_programs(tp, "SF_lock")] + list(tp.task_processor_list))
    drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
    loop = asyncio.new_event_loop()
    try:
        airborne(drone, loop)
        sim.clear()
        testing.refuse_queue_thread_starts("drone-safety", 10**6)
        try:
            task = loop.create_task(drone.disarm())
            loop.run_until_complete(asyncio.sleep(0.05))
        finally:
            loop.close()
            testing.refuse_queue_thread_starts("drone-safety", 0)
        del task
        gc.collect()

        async def later():
            got = await asyncio.wait_for(drone.land(), 5)
            await asyncio.sleep(0.3)
            return got
        got = run(later())
        assert got == CommandResult.SUCCESS and _safety_frames(sim) == [Cmd.LAND], (got, _safety_frames(sim))
    finally:
        run(drone.disconnect())


@pytest.mark.parametrize("how", ["cancelled", "wait_for 0", "closed"])
def test_a_land_ended_before_its_first_step_never_lets_the_disarm_asked_behind_it_go(sim, how):
    """A flying drone: a land is made, then a disarm, and the land ends before its task first ran
    (cancelled, a wait_for of 0, its coroutine closed): the disarm raises "not sent" at once and
    nothing leaves; the drone stays flying."""
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.arm()
            await drone.takeoff()
            sim.clear()
            if how == "cancelled":
                land = asyncio.ensure_future(drone.land())
                disarm = asyncio.ensure_future(drone.disarm())
                land.cancel()
                got = await asyncio.gather(land, disarm, return_exceptions=True)
            elif how == "wait_for 0":
                got = await asyncio.gather(asyncio.wait_for(drone.land(), 0), drone.disarm(), return_exceptions=True)
            else:
                land = drone.land()
                disarm = drone.disarm()
                land.close()
                got = [None] + await asyncio.gather(disarm, return_exceptions=True)
            await asyncio.sleep(0.6)                    # past the 0.4 s a stuck call is given
            return got, _safety_frames(sim), sim.state()["flying"]
    got, sent, flying = run(main())
    assert isinstance(got[1], RuntimeError) and "not sent" in str(got[1]), got
    assert sent == [] and flying, sent


def test_a_disarm_that_failed_unsent_never_fails_a_later_one_when_its_task_is_collected(sim):
    """A disarm fails "not sent" (its land cancelled before it ran), its task kept in a cycle (an
    exception held in a variable); flying again later, a land and a disarm are asked, and a
    collection meets the old task before the new disarm's first step: the new pair goes."""
    async def attempt(drone, cancel_land):
        land, disarm = asyncio.ensure_future(drone.land()), asyncio.ensure_future(drone.disarm())
        if cancel_land:
            land.cancel()
        errors = []
        for t in (land, disarm):
            try:
                await t
            except BaseException as e:             # e -> its traceback -> this frame -> t: a cycle
                errors.append(e)
        return errors

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await drone.arm()
            await drone.takeoff()
            gc.disable()
            try:
                first = await attempt(drone, True)
                failed = [type(e).__name__ for e in first]
                del first
                sim.clear()
                land, disarm = asyncio.ensure_future(drone.land()), asyncio.ensure_future(drone.disarm())
                gc.collect()
                got = await asyncio.gather(land, disarm, return_exceptions=True)
            finally:
                gc.enable()
            await asyncio.to_thread(wait_until, lambda: len(_safety_frames(sim)) == 2, 2)
            return failed, got, _safety_frames(sim)
    failed, got, sent = run(main())
    assert failed == ["CancelledError", "RuntimeError"], failed
    assert got == [CommandResult.SUCCESS] * 2 and sent == [Cmd.LAND, Cmd.DISARM], (got, sent)


@pytest.mark.parametrize("loop_end", ["closed", "left unrun"])
def test_a_refused_land_kept_in_a_dead_loop_holds_later_safety_calls_only_for_a_bound(sim, monkeypatch, loop_end):
    """A land through a processor class of the program's waits for a refused thread when its loop is
    closed (or never run again) with its task kept; threads come back. A land and a disarm awaited
    in a new loop go, once the dead one is deemed stuck (past its retries' 2 s bound), in order."""
    import tarvik.orvo.taskprocessor as tp

    monkeypatch.setattr(tp, "task_processor_list", [_programs(tp, "SFTouchdownTP")] + list(tp.task_processor_list))
    drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
    first = asyncio.new_event_loop()
    try:
        airborne(drone, first)
        sim.clear()
        testing.refuse_queue_thread_starts("drone-safety", 10**6)
        try:
            kept = first.create_task(drone.land())
            first.run_until_complete(asyncio.sleep(0.05))
            if loop_end == "closed":
                first.close()
        finally:
            testing.refuse_queue_thread_starts("drone-safety", 0)

        async def later():
            t0 = time.monotonic()
            got = [await asyncio.wait_for(drone.land(), 6), await asyncio.wait_for(drone.disarm(), 6)]
            took = time.monotonic() - t0
            await asyncio.to_thread(wait_until, lambda: len(_safety_frames(sim)) == 2, 2)
            return got, took
        got, took = run(later())
        assert got == [CommandResult.SUCCESS] * 2 and took < 4, (got, took)
        assert _safety_frames(sim) == [Cmd.LAND, Cmd.DISARM]
        assert not kept.done()                          # the dead loop's land never ran
    finally:
        run(drone.disconnect())
        if not first.is_closed():
            first.close()


@pytest.mark.parametrize("then", ["sent", "cancelled"])
def test_a_land_refused_a_thread_beside_a_stuck_one_is_retried_not_left_waiting(sim, then):
    """The lane's only thread runs a land whose processor of the program's never returns (it waits for
    an answer that never comes); the next land is refused a thread once: it goes on a retried thread,
    sent once the stuck one is deemed so (0.4 s), never waiting for that thread to end; or, cancelled
    while it waits, it never leaves."""
    import tarvik.orvo.taskprocessor as tp

    gate, all_in = threading.Event(), threading.Event()
    Stuck = _first_lands_stuck(tp, 1, gate, all_in)

    async def main():
        async with _flying_with(sim, tp, [Stuck], gate) as drone:
            held = asyncio.ensure_future(drone.land())
            assert await asyncio.to_thread(all_in.wait, 5)
            testing.refuse_queue_thread_starts("drone-safety", 1 if then == "sent" else 10**6)
            try:
                t0 = time.monotonic()
                second = asyncio.ensure_future(drone.land())
                if then == "sent":
                    got = await asyncio.wait_for(second, 2)
                else:
                    await asyncio.sleep(0.6)
                    second.cancel()
                    with pytest.raises(asyncio.CancelledError):
                        await second
                    got = None
                took = time.monotonic() - t0
            finally:
                testing.refuse_queue_thread_starts("drone-safety", 0)
            await asyncio.sleep(0.2)
            sent = _safety_frames(sim)
            gate.set()
            await asyncio.wait_for(held, 10)
            return got, took, sent
    got, took, sent = run(main())
    if then == "sent":
        assert got == CommandResult.SUCCESS and sent == [Cmd.LAND] and took < 1, (got, took, sent)
    else:
        assert sent == [] and took < 1, sent
