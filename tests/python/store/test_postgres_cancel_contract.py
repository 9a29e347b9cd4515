"""The PostgreSQL store's coroutines keep asyncio's cancel contract: a cancel that comes while a
call completes is never lost. A cancelled write leaves nothing and raises CancelledError, or,
when it landed, returns normally and the task gets the cancel at its next await; the task's count
of cancels asked is unchanged (asyncio.timeout tells its own time-out apart). So task.cancel(),
asyncio.timeout(), a failing TaskGroup sibling and Ctrl-C under asyncio.run each end a loop of
awaited store calls within a second."""

import asyncio
import signal
import subprocess
import textwrap
import time

import pytest

from child_python import python_c
from sessionstore import connect
from tarvik.logging import PostgresLogger

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def store(pg_dsn):
    s = connect(PostgresLogger(pg_dsn))
    yield s
    s.close()


async def call_loop(store, sid, kind, returned):
    """Awaits store calls one after another; `returned` counts the writes that returned."""
    while True:
        if kind == "write":
            await store.log_command_async(sid, "c", {}, len(returned), 1.0)
            returned.append(1)
        else:
            await store.get_session_async(sid)


async def by_task_cancel(store, sid, kind, returned):
    task = asyncio.create_task(call_loop(store, sid, kind, returned))
    await asyncio.sleep(0.3)
    t0 = time.monotonic()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    return time.monotonic() - t0


async def by_timeout(store, sid, kind, returned):
    t0 = time.monotonic()
    with pytest.raises(TimeoutError):        # the time-out's own cancel, told apart as asyncio does
        async with asyncio.timeout(0.3):
            await call_loop(store, sid, kind, returned)
    assert asyncio.current_task().cancelling() == 0
    return time.monotonic() - t0 - 0.3


async def by_failing_sibling(store, sid, kind, returned):
    async def fails():
        await asyncio.sleep(0.3)
        raise LookupError("sibling")
    t0 = time.monotonic()
    with pytest.raises(ExceptionGroup) as group:
        async with asyncio.TaskGroup() as tg:
            tg.create_task(call_loop(store, sid, kind, returned))
            tg.create_task(fails())
    assert [str(e) for e in group.value.exceptions] == ["sibling"]
    return time.monotonic() - t0 - 0.3


@pytest.mark.parametrize("kind", ["write", "read"])
@pytest.mark.parametrize("end", [by_task_cancel, by_timeout, by_failing_sibling])
def test_a_cancel_ends_a_loop_of_awaited_calls(store, end, kind):
    async def main():
        sid = await store.start_session_async(1)
        returned = []
        took = await asyncio.wait_for(end(store, sid, kind, returned), 10)
        return sid, took, len(returned)
    sid, took, returned = asyncio.run(main())
    assert took < 1.0, took
    if kind == "write":                      # each write returned landed; a cancelled one left nothing
        assert len(store.get_commands(sid)) == returned


def test_a_write_that_landed_as_it_was_cancelled_returns_and_the_cancel_comes_next(store):
    """Many single writes, each cancelled at a varied moment: each either raised CancelledError and
    left nothing, or returned with its row written and the cancel raised at the next await; the
    task then ends cancelled either way."""
    async def one(sid, outcome):
        try:
            await store.log_command_async(sid, "c", {}, 0, 1.0)
        except asyncio.CancelledError:
            outcome.append("raised")
            raise
        outcome.append("returned")
        try:
            await asyncio.sleep(5)
        except asyncio.CancelledError:
            outcome.append("cancel at the next await")
            raise
        outcome.append("cancel lost")

    async def main():
        sids, outcomes = [], []
        for i in range(40):
            sid = await store.start_session_async(1)
            outcome = []
            task = asyncio.create_task(one(sid, outcome))
            for _ in range(i % 8):       # the cancel comes before, during or as the write ends
                await asyncio.sleep(0)
            await asyncio.sleep(0.0005 * (i % 5))
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await asyncio.wait_for(task, 5)
            sids.append(sid)
            outcomes.append(outcome)
        return sids, outcomes
    sids, outcomes = asyncio.run(main())
    for sid, outcome in zip(sids, outcomes):
        rows = len(store.get_commands(sid))
        assert outcome in ([], ["raised"], ["returned", "cancel at the next await"]), outcome
        assert rows == (1 if outcome and outcome[0] == "returned" else 0), (outcome, rows)


def test_a_second_cancel_waits_for_the_first_ones_outcome_and_a_cancel_asked_again_keeps_its_message(store):
    """Single writes each cancelled twice, one loop turn apart (a time-out and a task group
    cancelling the same task): a write that raised CancelledError left nothing; one that landed
    returned, and the cancel asked again at the next await keeps a message asked."""
    async def one(sid, outcome):
        try:
            await store.log_command_async(sid, "c", {}, 0, 1.0)
        except asyncio.CancelledError:
            outcome.append("raised")
            raise
        outcome.append("returned")
        try:
            await asyncio.sleep(5)
        except asyncio.CancelledError as e:
            outcome.append(f"next await: {e.args}")
            raise

    async def main():
        sids, outcomes = [], []
        for i in range(60):
            sid = await store.start_session_async(1)
            outcome = []
            task = asyncio.create_task(one(sid, outcome))
            for _ in range(i % 8):
                await asyncio.sleep(0)
            await asyncio.sleep(0.0005 * (i % 5))
            task.cancel("first")
            asyncio.get_running_loop().call_soon(task.cancel, "second")
            with pytest.raises(asyncio.CancelledError):
                await asyncio.wait_for(task, 10)
            sids.append(sid)
            outcomes.append(outcome)
        return sids, outcomes
    sids, outcomes = asyncio.run(main())
    for sid, outcome in zip(sids, outcomes):
        rows = len(store.get_commands(sid))
        assert rows == (1 if outcome and outcome[0] == "returned" else 0), (outcome, rows)
        if outcome and outcome[0] == "returned":
            assert outcome[1] in ("next await: ('first',)", "next await: ('second',)"), outcome


CTRL_C = textwrap.dedent("""
    import asyncio, sys, time
    from tarvik.logging import PostgresLogger
    store = PostgresLogger(sys.argv[1])
    asyncio.run(store.connect())
    kind = sys.argv[2]

    async def main():
        sid = await store.start_session_async(1)
        print("ready", flush=True)
        while True:
            if kind == "write":
                await store.log_command_async(sid, "c", {}, 0, 1.0)
            else:
                await store.get_session_async(sid)

    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    print("ended %.3f" % time.monotonic(), flush=True)
    store.close()
""")


@pytest.mark.parametrize("kind", ["write", "read"])
def test_ctrl_c_under_asyncio_run_ends_a_loop_of_awaited_calls(pg_dsn, kind):
    connect(PostgresLogger(pg_dsn)).close()            # the tables exist before the child starts
    proc = subprocess.Popen(python_c(CTRL_C, pg_dsn, kind), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        assert proc.stdout.readline().strip() == "ready", proc.stderr.read() if proc.poll() is not None else ""
        time.sleep(0.3)
        t0 = time.monotonic()
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
        lines = out.split()
        assert "interrupted" in lines, out + err
        ended = float(out.split("ended ")[1].split()[0])
        assert ended - t0 < 1.0, ended - t0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def test_a_time_out_around_a_write_never_cancels_the_task_past_its_block(store):
    """A write awaited as the last statement of an asyncio.timeout() block, the time-out set near
    the write's own time: whether it fired (TimeoutError) or the write returned, the task is never
    cancelled after the block (the block took its cancel back), and each write that returned is
    in the store."""
    async def main():
        sid = await store.start_session_async(1)
        t0 = time.monotonic()
        await store.log_command_async(sid, "c", {}, -1, 1.0)
        took = time.monotonic() - t0
        returned, stray = 1, 0
        for i in range(200):
            try:
                async with asyncio.timeout(took * (0.2 + 1.6 * (i % 40) / 40)):
                    await store.log_command_async(sid, "c", {}, i, 1.0)
                returned += 1
            except TimeoutError:
                pass
            try:
                await asyncio.sleep(0)
                await asyncio.sleep(0.001)
            except asyncio.CancelledError:
                stray += 1
                asyncio.current_task().uncancel()
        assert stray == 0, f"{stray} of 200 blocks let a cancel past their end"
        assert asyncio.current_task().cancelling() == 0
        return sid, returned

    sid, returned = asyncio.run(main())
    assert len(store.get_commands(sid)) >= returned
