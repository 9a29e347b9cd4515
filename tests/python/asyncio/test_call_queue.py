"""tarvik._call_queue: calls run in order on one thread of the queue, awaited through the library's
coroutine type; a call cancelled before it began never runs; a closed queue ends what it still
held; the driven coroutine hands each awaitable's result (or its exception) to its step."""
import asyncio
import ctypes
import gc
import os
import re
import threading
import time

import pytest

from tarvik._call_queue import CallQueue, call_now, drive
from video_support import wait_until

pytestmark = pytest.mark.timeout(30)


def test_calls_run_in_order_on_one_thread_of_the_queue():
    q = CallQueue("probe-queue")
    seen = []

    def call(i, *, tag):
        seen.append((i, tag, threading.get_ident()))
        return i * 2

    async def main():
        return await asyncio.gather(*(q.call(call, (i,), {"tag": "t"}, None, "probe") for i in range(50)))
    assert asyncio.run(main()) == [i * 2 for i in range(50)]
    assert [s[0] for s in seen] == list(range(50))
    assert len({s[2] for s in seen}) == 1 and seen[0][2] != threading.get_ident()
    q.close()
    assert q.closed


def test_an_error_of_the_call_reaches_the_awaiting_task():
    q = CallQueue("probe-queue")

    def fail():
        raise KeyError("nope")

    async def main():
        with pytest.raises(KeyError, match="nope"):
            await q.call(fail, (), {}, None, "probe")
    asyncio.run(main())


def test_a_call_cancelled_before_it_began_never_runs_and_undoes_nothing():
    q = CallQueue("probe-queue")
    gate = threading.Event()
    ran, undone = [], []

    async def main():
        first = asyncio.ensure_future(q.call(gate.wait, (5,), {}, None, "probe"))
        second = asyncio.ensure_future(q.call(ran.append, ("second",), {}, lambda: undone.append(threading.get_ident()),
                                              "probe"))
        await asyncio.sleep(0.05)
        assert q.pending == 2
        second.cancel()
        with pytest.raises(asyncio.CancelledError):
            await second
        assert q.pending == 1
        gate.set()
        assert await first is True
    asyncio.run(main())
    assert ran == [] and undone == []          # it began nothing: its undo is not called
    q.close()


def test_a_cancelled_call_that_began_ends_its_await_at_once_and_holds_the_queue_until_it_ends():
    """The awaiter is let go of at once (its undo runs on the loop); the call runs on to its end on
    the queue's thread, and the next call waits for that: the queue's calls never overlap."""
    q = CallQueue("probe-queue")
    gate = threading.Event()
    ran, undone = [], []

    def slow():
        ran.append(("slow", threading.get_ident()))
        gate.wait(5)
        ran.append(("slow ended", threading.get_ident()))

    async def main():
        loop = asyncio.get_running_loop()
        first = asyncio.ensure_future(q.call(slow, (), {}, lambda: undone.append(threading.get_ident()), "probe"))
        second = asyncio.ensure_future(q.call(ran.append, (("next", None),), {}, None, "probe"))
        while not ran:
            await asyncio.sleep(0.005)
        began = loop.time()
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        assert loop.time() - began < 0.05
        done, _ = await asyncio.wait([second], timeout=0.2)
        assert not done and [r[0] for r in ran] == ["slow"]    # held behind the cancelled call
        gate.set()
        await asyncio.wait_for(second, 2.0)
        return await q.call(threading.get_ident, (), {}, None, "probe")
    after = asyncio.run(main())
    assert undone == [threading.get_ident()]
    assert [r[0] for r in ran] == ["slow", "slow ended", "next"] and after == ran[0][1]
    q.close()
    start = len(os.listdir("/proc/self/task"))
    for _ in range(20):                        # no thread is left behind: the count does not grow
        gate.clear()

        async def again():
            t = asyncio.ensure_future(q2.call(gate.wait, (5,), {}, None, "probe"))
            await asyncio.sleep(0.01)
            t.cancel()
            await asyncio.gather(t, return_exceptions=True)
            gate.set()
            await q2.call(int, (), {}, None, "probe")
        q2 = CallQueue("probe-queue")
        asyncio.run(again())
        q2.close()
    import time
    deadline = time.monotonic() + 5
    while len(os.listdir("/proc/self/task")) > start and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(os.listdir("/proc/self/task")) <= start


def test_closing_ends_the_calls_not_begun():
    q = CallQueue("probe-queue")
    gate = threading.Event()

    async def main():
        first = asyncio.ensure_future(q.call(gate.wait, (5,), {}, None, "probe"))
        second = asyncio.ensure_future(q.call(print, ("never",), {}, None, "probe"))
        await asyncio.sleep(0.05)
        q.close()
        gate.set()
        assert await first is True
        with pytest.raises(RuntimeError, match="queue was closed"):
            await second
        with pytest.raises(ValueError, match="closed"):
            await q.call(print, (), {}, None, "probe")
    asyncio.run(main())


def names(tids):
    out = []
    for t in sorted(tids):
        try:
            with open(f"/proc/self/task/{t}/comm") as f:
                out.append(f.read().strip())
        except OSError:
            pass
    return out


def test_a_queue_makes_one_thread_and_ends_it():
    async def once(queue):
        await queue.call(int, (), {}, None, "probe")
    warm = CallQueue("probe-queue")
    asyncio.run(once(warm))               # the process's hand-back lanes are there
    warm.close()
    before = set(os.listdir("/proc/self/task"))
    q = CallQueue("probe-queue")
    asyncio.run(once(q))
    assert names(set(os.listdir("/proc/self/task")) - before) == ["probe-queue"]
    q.close()
    # Joined; the kernel lists a joined thread a moment longer (its id is cleared before it is gone).
    assert wait_until(lambda: "probe-queue" not in names(set(os.listdir("/proc/self/task")) - before), 5)


def test_call_now_runs_on_the_awaiting_thread():
    async def main():
        return await call_now(threading.get_ident, (), {}, "probe")
    assert asyncio.run(main()) == threading.get_ident()


def test_a_driven_coroutine_gets_each_result_and_each_error():
    steps = []

    def step(sent, error):
        steps.append((sent, None if error is None else type(error).__name__))
        if len(steps) == 1:
            return False, asyncio.sleep(0, "slept")
        if len(steps) == 2:
            return False, asyncio.wait_for(asyncio.sleep(5), 0.01)
        return True, "done"

    assert asyncio.run(drive(step, "probe")) == "done"
    assert steps == [(None, None), ("slept", None), (None, "TimeoutError")]


def test_a_forked_child_gets_a_queue_of_its_own():
    q = CallQueue("probe-queue")

    async def once():
        return await q.call(os.getpid, (), {}, None, "probe")
    assert asyncio.run(once()) == os.getpid()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            code = 0 if asyncio.run(asyncio.wait_for(once(), 5)) == os.getpid() else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert asyncio.run(once()) == os.getpid()


@pytest.mark.parametrize("fork", [os.fork, lambda: ctypes.CDLL(None).fork()], ids=["os.fork", "C library's fork"])
def test_a_child_forked_inside_a_step_on_a_loop_waits_on_a_loop_of_its_own(fork):
    """A call run at once on the loop's thread forks (through os.fork, or the C library's fork as a
    foreign library would, which runs none of os.register_at_fork's hooks); the child, still inside
    that step of the parent's loop, runs a loop of its own, and a wait of the library's there is on
    the child's loop, not the one the parent's step was stepped by."""
    q = CallQueue("probe-queue")

    def fork_here():
        pid = fork()
        if pid == 0:
            code = 1
            try:
                async def once():
                    return await q.call(os.getpid, (), {}, None, "probe")
                code = 0 if asyncio.run(asyncio.wait_for(once(), 5)) == os.getpid() else 2
            finally:
                os._exit(code)
        return pid

    async def main():
        return await call_now(fork_here, (), {}, "probe")
    pid = asyncio.run(main())
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_a_send_order_keeps_turns_in_order_and_a_forked_child_starts_afresh():
    """A turn is held while an earlier one is live and not yet stuck (0.4 s after it began to run,
    2.4 s after its ask while it has not run); let go of, withdrawn or stuck, it holds nothing. A
    forked child's order holds none of the parent's turns."""
    from tarvik._call_queue import SendOrder

    order = SendOrder()
    first = order.ask()
    second = order.ask()
    assert second.held and not first.held
    first.let_go()
    assert not second.held
    second.let_go()
    for run, bound in ((True, 0.4), (False, 2.4)):
        stuck = order.ask()
        if run:
            stuck.runs()
        later = order.ask()
        asked = time.monotonic()
        while later.held:
            time.sleep(0.01)
        assert bound - 0.02 < time.monotonic() - asked < bound + 0.6, run
        later.let_go()
        stuck.let_go()
    live = order.ask()  # the parent's, live at the fork
    assert order.ask().held
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            fresh = SendOrder()
            code = 0 if not order.ask().held and not fresh.ask().held else 2
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    del stuck, live
    assert not order.ask().held  # a turn dropped lets go


def threads_named(name):
    return names(os.listdir("/proc/self/task")).count(name)  # (a thread that ended meanwhile: not counted)


def test_a_queue_of_several_threads_runs_each_call_at_once_and_its_idle_threads_end():
    """Three slow calls on a queue of two threads: two run at once, the third waits for a thread;
    once idle, the threads end, and a call after that is run on a new one."""
    import tarvik._call_queue as cq

    q = cq.CallQueue("test-pool", 2)
    began = []
    gate = threading.Event()

    def slow(i):
        began.append((i, time.monotonic()))
        gate.wait(5)
        return i

    def own_threads():
        return threads_named("test-pool")

    async def main():
        calls = [asyncio.ensure_future(q.call(slow, (i,), {}, None, "slow")) for i in range(3)]
        while len(began) < 2:
            await asyncio.sleep(0.005)
        await asyncio.sleep(0.1)
        running = len(began), own_threads(), q.pending
        gate.set()
        results = await asyncio.wait_for(asyncio.gather(*calls), 5)
        t0 = time.monotonic()
        while own_threads() and time.monotonic() - t0 < 5:
            await asyncio.sleep(0.05)
        idle_end = time.monotonic() - t0
        again = await asyncio.wait_for(q.call(lambda: 7, (), {}, None, "again"), 5)
        return running, results, idle_end, own_threads(), again
    running, results, idle_end, after, again = asyncio.run(main())
    q.close()
    assert running == (2, 2, 3) and results == [0, 1, 2]
    assert 1.0 < idle_end < 3.0 and again == 7, idle_end


def _two_thread_queue(name):
    """A queue of two threads, its send order, and slow(i): notes i in `began`, then waits for `gate`."""
    import tarvik._call_queue as cq

    began, gate = [], threading.Event()

    def slow(i):
        began.append(i)
        gate.wait(5)
        return i
    return cq.CallQueue(name, 2), cq.SendOrder(), began, gate, slow


def test_a_call_with_a_turn_gets_a_thread_beyond_a_busy_pool_and_a_plain_one_waits():
    """Both threads of a two-thread queue run calls that wait: a call with a send turn begins at once
    on a thread beyond them, a plain call waits for a thread; once idle, every thread ends and the
    queue runs calls again."""
    q, order, began, gate, slow = _two_thread_queue("test-beyond")

    def own_threads():
        return threads_named("test-beyond")

    async def main():
        calls = [asyncio.ensure_future(q.call(slow, (i,), {}, None, "slow")) for i in range(2)]
        while len(began) < 2:
            await asyncio.sleep(0.005)
        turn = order.ask()
        calls.append(asyncio.ensure_future(q.call(slow, ("turn",), {}, None, "safety", None, turn)))
        calls.append(asyncio.ensure_future(q.call(slow, ("plain",), {}, None, "plain")))
        await asyncio.sleep(0.2)
        running = sorted(map(str, began)), own_threads()
        gate.set()
        results = await asyncio.wait_for(asyncio.gather(*calls), 5)
        t0 = time.monotonic()
        while own_threads() and time.monotonic() - t0 < 5:
            await asyncio.sleep(0.05)
        after = own_threads()
        again = await asyncio.wait_for(q.call(lambda: 7, (), {}, None, "again", None, order.ask()), 5)
        return running, results, after, again
    running, results, after, again = asyncio.run(main())
    q.close()
    assert running == (["0", "1", "turn"], 3) and results == [0, 1, "turn", "plain"], running
    assert after == 0 and again == 7


# A thread start the OS refuses (simulated: the next `refusals` starts of the queue's threads raise
# EAGAIN; "all": every start until the test ends the refusals). The awaiting loop retries the start:
#   alone: no thread of the queue runs; refused once, the call runs on the retried thread;
#   busy: one of the queue's two threads is held by a call that never ends by itself (a stuck
#     program's processor): refused its own, the call runs on a retried thread, never waiting for it;
#   beyond: both are held, and a call with a turn is refused its thread beyond them: the same;
#   "all": the retries give up after 2 s: the await raises, the call never runs and nothing is kept.
# A turn asked while the refused call waits stays held (never deemed stuck) until it ran or gave up;
# giving up fails that turn (it never sends), and a turn asked after the failure goes as usual.
REFUSAL_CASES = [(1, "alone", 1), (2, "alone", 1), (2, "alone_turn", 1), (2, "busy", 1), (2, "beyond", 1),
                 (1, "alone", "all"), (2, "alone_turn", "all"), (2, "busy", "all"), (2, "beyond", "all")]


@pytest.mark.parametrize("threads,case,refusals", REFUSAL_CASES)
def test_a_thread_start_refused_is_retried_and_gives_up_after_a_bound(threads, case, refusals):
    import tarvik._call_queue as cq
    import tarvik._testing as testing

    name = f"test-refused{threads}"
    q = cq.CallQueue(name, threads)
    order = cq.SendOrder()
    ran, gate, began = [], threading.Event(), threading.Event()

    def slow():
        began.set()
        gate.wait(10)
        return "slow"

    def call(tag):
        ran.append((tag, gate.is_set()))
        return tag

    async def main():
        busy = []
        if case in ("busy", "beyond"):
            busy = [asyncio.ensure_future(q.call(slow, (), {}, None, "slow")) for _ in range(busy_left)]
            while threads_named(name) < busy_left or not began.is_set():
                await asyncio.sleep(0.005)
            await asyncio.sleep(0.05)
        turn = order.ask() if case in ("alone_turn", "beyond") else None
        testing.refuse_queue_thread_starts(name, 10**6 if refusals == "all" else refusals)
        t0 = time.monotonic()
        try:
            refused = asyncio.ensure_future(q.call(call, (case,), {}, None, "refused", None, turn))
            await asyncio.sleep(0)
            behind = order.ask()
            await asyncio.sleep(0.6)  # past the 0.4 s after which a turn that holds a thread is deemed stuck
            held_then = behind.held
            try:
                outcome = await asyncio.wait_for(refused, 5)
            except RuntimeError as e:
                outcome = e
            took = time.monotonic() - t0
        finally:
            testing.refuse_queue_thread_starts(name, 0)
        failed_behind = behind.behind_failed
        behind.let_go()
        after = order.ask()
        after_held = after.held
        after.let_go()
        pending = q.pending
        gate.set()
        await asyncio.wait_for(asyncio.gather(*busy), 5)
        again = await asyncio.wait_for(asyncio.gather(*(q.call(call, (i,), {}, None, "again") for i in range(3))), 5)
        return outcome, took, held_then, failed_behind, after_held, pending, again
    busy_left = {"busy": 1, "beyond": threads}.get(case, 0)
    outcome, took, held_then, failed_behind, after_held, pending, again = asyncio.run(main())
    q.close()
    assert again == [0, 1, 2] and not after_held
    has_turn = case in ("alone_turn", "beyond")
    if refusals == "all":
        assert isinstance(outcome, RuntimeError), outcome
        assert re.search(f"'{name}' could not start a thread .* within 2 s: the call was not run", str(outcome))
        assert 2.0 <= took < 2.5, took  # the last retry at 2 s
        assert ran[:1] != [(case, False)] and case not in [t for t, _ in ran], ran  # never ran
        assert pending == busy_left
        assert failed_behind == has_turn and held_then == has_turn
    else:
        assert outcome == case and ran[0] == (case, False), (outcome, ran)  # ran while the busy ones still held
        assert took < 0.9 and not failed_behind
        assert not held_then  # it ran and let go (sent nothing here), the later turn free


# A call refused its thread start, then a later call whose own start the OS grants: the thread
# started for the later call never takes the earlier one (which waits for its own retry), so the
# later call runs at once, never behind the earlier's long run ("once": the earlier was refused one
# start; "sustained": every start until the later call was asked, both retrying meanwhile).
@pytest.mark.parametrize("case", ["once", "sustained"])
def test_a_thread_started_for_a_call_is_never_taken_by_an_earlier_refused_one(case):
    import tarvik._call_queue as cq
    import tarvik._testing as testing

    name = f"test-taken-{case}"
    q = cq.CallQueue(name, 32)
    order = cq.SendOrder()
    gate = threading.Event()

    async def main():
        testing.refuse_queue_thread_starts(name, 1 if case == "once" else 10**6)
        try:
            first = asyncio.ensure_future(q.call(gate.wait, (10,), {}, None, "first", None, order.ask()))
            await asyncio.sleep(0 if case == "once" else 0.5)
            t0 = time.monotonic()
            second = asyncio.ensure_future(q.call(time.monotonic, (), {}, None, "second", None, order.ask()))
            if case == "sustained":
                await asyncio.sleep(0.015)  # its first retry came and went
                testing.refuse_queue_thread_starts(name, 0)
            await asyncio.wait_for(asyncio.shield(second), 2)
            took = time.monotonic() - t0
        finally:
            testing.refuse_queue_thread_starts(name, 0)
            gate.set()
        await asyncio.wait_for(first, 5)
        return took
    took = asyncio.run(main())
    q.close()
    assert took < 0.5, took


def test_a_turn_waiting_for_a_thread_whose_loop_was_held_past_its_bound_gives_up_unrun():
    """A land's call refused its thread waits for its loop to retry; the program's code holds the loop
    2.7 s while threads come back at 2.2 s; the turn asked behind it goes once the land is deemed
    stuck (2.4 s): the land then gives up unrun, never sent after the call that went in its place."""
    import tarvik._call_queue as cq
    import tarvik._testing as testing

    name = "test-held-loop"
    q = cq.CallQueue(name, 1)
    order = cq.SendOrder()
    ran = []

    def behind_goes(behind, t0):
        time.sleep(2.45 - (time.monotonic() - t0))
        if not behind.held and not behind.behind_failed:
            ran.append("disarm")
            behind.let_go()

    async def main():
        turn = order.ask(True)
        testing.refuse_queue_thread_starts(name, 10**6)
        t0 = time.monotonic()
        try:
            land = asyncio.ensure_future(q.call(ran.append, ("land",), {}, None, "land", None, turn))
            await asyncio.sleep(0.05)               # the first refusal
            behind = order.ask()
            other = threading.Thread(target=behind_goes, args=(behind, t0))
            other.start()
            threading.Timer(2.2 - (time.monotonic() - t0), testing.refuse_queue_thread_starts, (name, 0)).start()
            time.sleep(2.7)                         # the program's code holds the loop
            with pytest.raises(RuntimeError, match="not run"):
                await asyncio.wait_for(land, 5)
            other.join()
        finally:
            testing.refuse_queue_thread_starts(name, 0)
    asyncio.run(main())
    q.close()
    assert ran == ["disarm"], ran


@pytest.mark.parametrize("kept", [True, False])
def test_a_queued_call_of_a_task_the_program_did_not_keep_runs_after_a_collection(kept):
    """A call queued behind a slow one, its task made and not kept (fire and forget): a collection
    while its loop goes on (any allocation may run one) never withdraws it: it runs, as a kept
    task's would."""
    ran = []

    def slow():
        time.sleep(0.3)
        ran.append("slow")

    async def main():
        q = CallQueue("test-unkept")
        first = asyncio.ensure_future(q.call(slow, (), {}, None, "slow"))
        await asyncio.sleep(0.05)
        second = asyncio.ensure_future(q.call(ran.append, ("second",), {}, None, "second"))
        if not kept:
            del second
        await asyncio.sleep(0.05)                      # it waits on the queue
        gc.collect()
        await first
        await asyncio.to_thread(wait_until, lambda: len(ran) == 2, 5)
        q.close()
    asyncio.run(asyncio.wait_for(main(), 20))
    assert ran == ["slow", "second"]


@pytest.mark.parametrize("threads", [1, 32])
def test_a_call_whose_loop_was_closed_before_it_began_never_runs(threads):
    """A call refused its thread (retried from its loop) whose loop the program closes by hand, its
    task destroyed uncancelled: the call is withdrawn unsent, as a cancel withdraws it; the turn
    asked behind it fails (a disarm never goes in place of the land before it), a land's does not;
    the queue runs a later call, from another loop, as usual."""
    import tarvik._call_queue as cq
    import tarvik._testing as testing

    name = f"test-orphan{threads}"
    q = cq.CallQueue(name, threads)
    order = cq.SendOrder()
    ran = []
    testing.refuse_queue_thread_starts(name, 10**6)
    try:
        loop = asyncio.new_event_loop()
        task = loop.create_task(q.call(ran.append, ("orphan",), {}, None, "orphan", None, order.ask()))
        behind, land = order.ask(), order.ask(land=True)
        loop.run_until_complete(asyncio.sleep(0.05))
        loop.close()
        del task, loop
        gc.collect()
    finally:
        testing.refuse_queue_thread_starts(name, 0)
    pending = q.pending
    seen = behind.behind_failed, land.behind_failed, land.held
    behind.let_go()
    land.let_go()

    async def later():
        return await asyncio.wait_for(q.call(ran.append, ("later",), {}, None, "later", None, order.ask()), 5)
    asyncio.run(later())
    time.sleep(0.1)
    q.close()
    assert pending == 0 and seen == (True, False, False) and ran == ["later"], (pending, seen, ran)


def test_a_turn_that_waited_for_a_thread_is_deemed_stuck_only_from_when_it_got_one():
    """A call with a turn is refused threads for 0.5 s, then gets one and holds it (a processor that
    never sends): the turn asked behind it is held while it waits for the thread (past 0.4 s from its
    ask) and then up to 0.4 s from when it got its thread, no longer."""
    import tarvik._call_queue as cq
    import tarvik._testing as testing

    q = cq.CallQueue("test-refused-stuck")
    order = cq.SendOrder()
    began, gate, started = threading.Event(), threading.Event(), []

    def held():
        started.append(time.monotonic())  # (its turn's stuck clock started just before)
        began.set()
        gate.wait(10)

    async def main():
        testing.refuse_queue_thread_starts("test-refused-stuck", 10**6)
        try:
            call = asyncio.ensure_future(q.call(held, (), {}, None, "held", None, order.ask()))
            await asyncio.sleep(0)
            behind = order.ask()
            await asyncio.sleep(0.5)
            waiting = behind.held
        finally:
            testing.refuse_queue_thread_starts("test-refused-stuck", 0)
        assert await asyncio.to_thread(began.wait, 5)
        got_at = started[0]
        held_after_start = behind.held or time.monotonic() - got_at >= 0.4
        while behind.held and time.monotonic() - got_at < 2:
            await asyncio.sleep(0.01)
        freed_after = time.monotonic() - got_at
        behind.let_go()
        gate.set()
        await asyncio.wait_for(call, 5)
        return waiting, held_after_start, freed_after
    waiting, held_after_start, freed_after = asyncio.run(main())
    q.close()
    assert waiting and held_after_start and 0.38 < freed_after < 0.8, (waiting, held_after_start, freed_after)


def test_a_call_cancelled_or_interrupted_while_its_thread_is_retried_never_runs():
    """A call refused every thread start: a cancel of its await, or Ctrl-C under asyncio.run (which
    cancels every task), ends the retries at once; the call never runs and the queue runs calls
    again. Ended unsent, its turn fails the turn asked behind it (a disarm never goes in place of the
    land before it), not a land's."""
    import signal

    import tarvik._call_queue as cq
    import tarvik._testing as testing

    q = cq.CallQueue("test-refused-cancel")
    order = cq.SendOrder()
    ran, seen = [], {}

    async def main(how):
        turn = order.ask()
        testing.refuse_queue_thread_starts("test-refused-cancel", 10**6)
        task = asyncio.ensure_future(q.call(ran.append, (how,), {}, None, "refused", None, turn))
        behind = order.ask()
        land = order.ask(land=True)
        await asyncio.sleep(0.3)
        seen["held"] = behind.held and land.held
        seen["t0"] = time.monotonic()
        try:
            if how == "cancel":
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
            else:
                signal.raise_signal(signal.SIGINT)
                await asyncio.sleep(5)
            seen["behind"] = behind.held, behind.behind_failed
            seen["land"] = land.held, land.behind_failed
        finally:
            behind.let_go()  # (asked by the test: let go by it)
            land.let_go()

    for how in ("cancel", "ctrl-c"):
        old = signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            if how == "cancel":
                asyncio.run(main(how))
            else:
                with pytest.raises(KeyboardInterrupt):
                    asyncio.run(main(how))
        finally:
            signal.signal(signal.SIGINT, old)
            testing.refuse_queue_thread_starts("test-refused-cancel", 0)
        assert time.monotonic() - seen["t0"] < 1 and seen["held"], seen
        if how == "cancel":
            assert seen["behind"] == (False, True) and seen["land"] == (False, False), seen
        assert q.pending == 0 and ran == []
    later = order.ask()
    assert not later.held
    later.let_go()
    done = threading.Event()
    q.post(done.set)
    assert done.wait(5) and ran == []
    q.close()


def test_a_refused_thread_for_a_posted_call_raises_and_the_call_never_runs():
    import tarvik._testing as testing

    q = CallQueue("test-refused-post")
    ran = []
    testing.refuse_queue_thread_starts("test-refused-post", 1)
    try:
        with pytest.raises(RuntimeError, match="test-refused-post.*could not start a thread"):
            q.post(lambda: ran.append(1))
    finally:
        testing.refuse_queue_thread_starts("test-refused-post", 0)
    time.sleep(0.1)
    assert ran == [] and q.pending == 0
    done = threading.Event()
    q.post(done.set)
    assert done.wait(5) and ran == []
    q.close()


# post(fn, aside=True) where the queue cannot take fn: "refused" (its thread refused), "closed"; fn
# then runs on a thread of its own the queue owns (never the caller's), joined at close() and at the
# queue's end; "both_refused": that thread is refused too, so post raises and fn never runs.
@pytest.mark.parametrize("case", ["refused", "closed", "both_refused"])
def test_a_call_the_queue_cannot_take_runs_aside_on_a_thread_of_its_own(case):
    import tarvik._testing as testing

    q = CallQueue("test-aside")
    ran, gate = [], threading.Event()

    def fn():
        ran.append(threading.current_thread().ident)
        gate.wait(5)

    if case == "closed":
        q.close()
    testing.refuse_queue_thread_starts("test-aside", {"refused": 1, "closed": 0, "both_refused": 2}[case])
    try:
        if case == "both_refused":
            with pytest.raises(RuntimeError, match="test-aside.*could not start a thread"):
                q.post(fn, aside=True)
        else:
            q.post(fn, aside=True)
    finally:
        testing.refuse_queue_thread_starts("test-aside", 0)
    if case == "both_refused":
        time.sleep(0.1)
        assert ran == [] and threads_named("test-aside-aside"[:15]) == 0
        q.close()
        return
    assert wait_until(lambda: ran, 5) and ran[0] != threading.current_thread().ident
    running = threads_named("test-aside-aside"[:15])
    closer = threading.Thread(target=q.close)  # joins the thread run aside: returns once fn ended
    closer.start()
    closer.join(0.2)
    waited = closer.is_alive()
    gate.set()
    closer.join(5)
    assert running == 1 and waited and not closer.is_alive() and threads_named("test-aside-aside"[:15]) == 0
    del q
    gc.collect()


# Calls with a turn past a busy pool of two: up to two more threads (the cap, twice the pool); one
# more waits for a thread ("waits": runs once one is free) or is cancelled meanwhile (never runs).
@pytest.mark.parametrize("then", ["waits", "cancelled"])
def test_calls_with_a_turn_get_threads_beyond_the_pool_only_up_to_the_cap(then):
    q, order, began, gate, slow = _two_thread_queue("test-cap")

    async def main():
        calls = [asyncio.ensure_future(q.call(slow, (i,), {}, None, "slow")) for i in range(2)]
        calls += [asyncio.ensure_future(q.call(slow, (f"turn{i}",), {}, None, "safety", None, order.ask()))
                  for i in range(2)]
        while len(began) < 4:
            await asyncio.sleep(0.005)
        last = asyncio.ensure_future(q.call(slow, ("past",), {}, None, "safety", None, order.ask()))
        await asyncio.sleep(0.2)
        running = sorted(map(str, began)), threads_named("test-cap"), q.pending
        if then == "cancelled":
            last.cancel()
            with pytest.raises(asyncio.CancelledError):
                await last
        gate.set()
        results = await asyncio.wait_for(asyncio.gather(*calls), 5)
        if then == "waits":
            results.append(await asyncio.wait_for(last, 5))
        await asyncio.sleep(0.1)
        return running, results, list(began)
    running, results, began_after = asyncio.run(main())
    q.close()
    assert running == (["0", "1", "turn0", "turn1"], 4, 5), running
    if then == "waits":
        assert results == [0, 1, "turn0", "turn1", "past"]
    else:
        assert results == [0, 1, "turn0", "turn1"] and "past" not in began_after


# When a call's undo(result) runs: only for a result its cancelled awaiter never takes, on the
# queue's thread before the next call (on the awaiting thread once the queue has closed).
#   finished: not cancelled; withdrawn: cancelled before it began; raised: cancelled while it ran and
#   it failed; returned: cancelled while it ran and it returned; landed: it returned, its awaiter was
#   cancelled before it took the result; landed_closed: the same, the queue closed meanwhile.
@pytest.mark.parametrize("case,undone_on", [("finished", None), ("withdrawn", None), ("raised", None),
                                            ("returned", "queue"), ("landed", "queue"),
                                            ("landed_closed", "loop")])
def test_a_result_nobody_takes_is_undone_once_on_the_queue(case, undone_on):
    import time
    q = CallQueue("probe-queue")
    began, gate = threading.Event(), threading.Event()
    order = []

    def call():
        order.append("call")
        began.set()
        if case in ("returned", "raised"):
            gate.wait(5)
        if case == "raised":
            raise KeyError("failed")
        return "made"

    def undo(result):
        order.append(("undo", result, threading.get_ident()))

    async def main():
        blocker = None
        if case == "withdrawn":
            blocker = asyncio.ensure_future(q.call(gate.wait, (5,), {}, None, "probe"))
        task = asyncio.ensure_future(q.call(call, (), {}, None, "probe", undo))
        await asyncio.sleep(0)
        if case in ("landed", "landed_closed"):
            deadline = time.monotonic() + 5
            while (not began.is_set() or q.pending) and time.monotonic() < deadline:
                time.sleep(0.005)                 # the loop held: the call ends unseen by its awaiter
            if case == "landed_closed":
                q.close()
        elif case != "finished":
            while not (began.is_set() or (blocker and q.pending == 2)):
                await asyncio.sleep(0.005)
        if case != "finished":
            task.cancel()
        outcome = (await asyncio.gather(task, return_exceptions=True))[0]   # its cancel flag set by now
        gate.set()
        if blocker:
            await blocker
        if q.closed:
            return outcome, None
        return outcome, await q.call(lambda: (order.append("next"), threading.get_ident())[1], (), {}, None, "probe")
    outcome, queue_thread = asyncio.run(main())
    q.close()
    assert (outcome == "made") == (case == "finished")
    undone = [o for o in order if o[0] == "undo"]
    if undone_on is None:
        assert undone == []
    else:
        who = queue_thread if undone_on == "queue" else threading.get_ident()
        assert undone == [("undo", "made", who)]
        if undone_on == "queue":
            assert order[-2:] == [undone[0], "next"]      # before the queue's next call
