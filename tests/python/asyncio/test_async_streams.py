"""AsyncVelkiron's streams against the simulated drone: the drone's texts (in order, masked, queued
for a slow consumer with a count of those dropped), a stream on a drone gone silent with its link
open, cancelling each stream's wait, two drones' streams apart, and `async for` over the video
receivers."""
import asyncio
import contextlib
import gc
import io
import os
import re
import time

import pytest

import velkiron
from tarvik.orvo import mavlink as mv

from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401
from video_support import config_for_port, free_rtp_port, needs_h264, rtp_receiver_bound, send_rtp, wait_until

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
QUIET = dict(enable_file_logging=False, enable_command_logging=False)
STREAMS = ["flight_data", "position", "battery", "state", "status_texts"]


@pytest.fixture
def sim(make_sim_drone, fresh):
    return make_sim_drone(**FAST)


def run(coro, timeout=30):
    return asyncio.run(asyncio.wait_for(coro, timeout))


def text_frame(text, severity=6):
    raw = text.encode() if isinstance(text, str) else text
    return bytes(mv.MAVLink_statustext_message(4, severity, raw).pack(mv.MAVLink(None)))


def send_texts(sim, texts, via="udp"):
    for t in texts:
        sim.send(text_frame(t), via=via)


async def take(stream, n, timeout=5):
    got = []
    async with asyncio.timeout(timeout):
        async for item in stream:
            got.append(item)
            if len(got) == n:
                break
    return got


async def cancel_took(task):
    """Cancels a task whose await waits; how long the task took to end."""
    assert not task.done()
    t0 = time.monotonic()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    return time.monotonic() - t0


@pytest.mark.parametrize("via", ["udp", "tcp"])
def test_texts_come_in_order_masked_and_none_lost_in_a_burst(sim, via):
    sent = [f"text {i}" for i in range(60)] + ["wifi password: hunter2", "caf\u00e9\tline\nnext"]

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            send_texts(sim, ["before the stream"])
            await asyncio.sleep(0.2)
            stream = drone.status_texts()
            send_texts(sim, sent, via)             # faster than the stream's timer looks
            got = await take(stream, len(sent))
            return got, stream.dropped
    got, dropped = run(main())
    assert [t.text for t in got[:60]] == [f"text {i}" for i in range(60)]
    assert got[60].text == "wifi password: ***" and got[61].text == "caf\u00e9\tline\nnext"  # not escaped
    assert [t.number for t in got] == list(range(got[0].number, got[0].number + len(sent)))
    assert dropped == 0 and {t.severity for t in got} == {6}
    assert all(isinstance(t, velkiron.StatusText) and t.received_time <= time.monotonic() for t in got)


def test_a_slow_consumer_gets_the_newest_texts_and_a_count_of_those_dropped(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.status_texts(max_queued=10)
            send_texts(sim, [f"t{i}" for i in range(100)], via="tcp")
            await asyncio.sleep(0.5)               # the consumer is busy meanwhile
            got = await take(stream, 10)
            dropped = stream.dropped
            send_texts(sim, ["after"])
            later = await take(stream, 1)
            return got, dropped, later, stream.dropped
    got, dropped, later, dropped_after = run(main())
    assert [t.text for t in got] == [f"t{i}" for i in range(90, 100)]      # the oldest went
    assert dropped == 90 and dropped_after == 90
    assert later[0].text == "after" and later[0].number == got[-1].number + 1


def test_texts_beyond_what_the_link_keeps_are_counted_as_dropped(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            link = drone.blocking._server._taskcontroller
            start = link._texts_since(2**63)[0]
            stream = drone.status_texts(max_queued=1000)
            send_texts(sim, [f"t{i}" for i in range(400)], via="tcp")     # none lost on the way
            # The loop is held (no timer of the stream runs) while the link takes every text in.
            assert wait_until(lambda: link._texts_since(2**63)[0] - start >= 400, 10)
            got = await take(stream, 256)
            return got, stream.dropped
    got, dropped = run(main())
    assert [t.text for t in got] == [f"t{i}" for i in range(144, 400)] and dropped == 144


@pytest.mark.parametrize("bad", [0, -1, 10**7, 2**64, -2**70, "5", b"5", 1.5, 5.0, True, None, [5]])
def test_a_texts_queue_bound_not_an_int_in_range_is_refused(bad):
    drone = velkiron.AsyncVelkiron(**QUIET)
    with pytest.raises(ValueError, match=r"max_queued must be an int from 1 to 1000000 .*, not "):
        drone.status_texts(max_queued=bad)


def test_a_texts_queue_bound_takes_any_int_index():
    import decimal
    np = pytest.importorskip("numpy")
    drone = velkiron.AsyncVelkiron(**QUIET)
    for ok in (1, 1000000, np.int64(7)):
        assert drone.status_texts(max_queued=ok) is not None
    for bad in (decimal.Decimal(5), np.float64(5.0), np.bool_(True)):
        with pytest.raises(ValueError, match="max_queued must be an int"):
            drone.status_texts(max_queued=bad)


@pytest.mark.parametrize("how", ["cancel", "timeout"])
def test_a_text_woken_for_a_wait_cancelled_in_the_same_pass_stays_for_the_next(sim, how):
    """The timer wakes the wait; the consumer's task is cancelled before it resumes (a time-out
    ending in the same pass of the loop): the text is still there for the next wait."""
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            link = drone.blocking._server._taskcontroller
            stream = drone.status_texts()
            lost = []
            for round_ in range(3):
                task = asyncio.ensure_future(anext(stream))
                while getattr(task, "_fut_waiter", None) is None:
                    await asyncio.sleep(0)                   # the wait waits on the stream's future
                start = link._texts_since(2**63)[0]
                send_texts(sim, [f"t{round_}"], via="tcp")
                # The loop is held (no timer of the stream runs) while the link takes the text in.
                assert wait_until(lambda: link._texts_since(2**63)[0] > start, 10)
                while not task._fut_waiter.done():           # woken: its resumption is queued
                    await asyncio.sleep(0)
                if how == "cancel":
                    task.cancel()
                else:                                       # what asyncio.timeout does when it expires
                    task.cancel("timeout")
                with pytest.raises(asyncio.CancelledError):
                    await task
                lost.append((await take(stream, 1))[0])
            return lost, stream.dropped
    got, dropped = run(main())
    assert [t.text for t in got] == ["t0", "t1", "t2"] and dropped == 0
    assert [t.number for t in got] == list(range(got[0].number, got[0].number + 3))


def test_texts_awaited_with_short_time_outs_lose_none(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.status_texts(max_queued=1000)
            sent = [f"t{i}" for i in range(200)]

            def feed():
                for t in sent:
                    send_texts(sim, [t], via="tcp")
                    time.sleep(0.002)
            feeder = asyncio.ensure_future(asyncio.to_thread(feed))
            got = []
            deadline = time.monotonic() + 20
            while len(got) < len(sent) and time.monotonic() < deadline:
                try:
                    async with asyncio.timeout(0.007):
                        got.append(await anext(stream))
                except TimeoutError:
                    pass
            await feeder
            return got, stream.dropped
    got, dropped = run(main())
    assert [t.text for t in got] == [f"t{i}" for i in range(200)] and dropped == 0


def test_texts_stream_ends_with_the_connection_and_raises_when_the_link_is_lost(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.status_texts()
            send_texts(sim, ["last words"])
            got = await take(stream, 1)
            sim.close_connections()
            sim.misbehave(silent=True)
            with pytest.raises(velkiron.DroneConnectionError, match="link to the drone was lost"):
                await take(stream, 1, timeout=20)
            return got
    assert [t.text for t in run(main(), timeout=40)] == ["last words"]


# Reports stored after the one taken, then the link lost, while the stream is not awaited (each
# step awaited on its condition): the newest report stored comes, then DroneConnectionError.
@pytest.mark.parametrize("name,entry", [("flight_data", "flight_data"), ("battery", "flight_data"), ("state", "heartbeat")])
def test_the_report_stored_last_before_the_link_was_lost_comes_before_the_error(sim, name, entry):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            dc = drone.blocking._server._datacenter
            link = drone.blocking._server._taskcontroller
            # Counted from before the stream: a report may be stored between the take and the
            # next look, and the stream counts it as skipped.
            before = dc.get_received_count("Plane", entry)
            stream = getattr(drone, name)()
            await take(stream, 1)
            seen = dc.get_received_count("Plane", entry)
            assert await asyncio.to_thread(wait_until, lambda: dc.get_received_count("Plane", entry) > seen, 10)
            sim.close_connections()
            sim.misbehave(silent=True)
            assert await asyncio.to_thread(wait_until, lambda: link.link_lost, 20)
            got = []
            with pytest.raises(velkiron.DroneConnectionError, match="link to the drone was lost"):
                async for item in stream:
                    got.append(item)
            return got, stream.skipped, dc.get_received_count("Plane", entry) - before
    got, skipped, stored = run(main(), timeout=40)
    assert len(got) == 1 and got[0] is not None and 0 <= skipped < stored, (got, skipped, stored)


# What a stream gives with a count is read from the store with it as one: while the link's receive
# thread stores reports apace, every count read comes with one report only (never the report before
# it, read a moment earlier), and a later count with a later report.
def test_a_report_and_its_count_are_read_as_one(make_sim_drone, fresh):
    sim = make_sim_drone(**{**FAST, "flight_data_hz": 400.0})

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            dc = drone.blocking._server._datacenter
            seen, times = {}, {}
            end = time.monotonic() + 1.5
            while time.monotonic() < end:
                value, count, at = dc._entry_read("Plane", "flight_data")
                if count:
                    seen.setdefault(count, {})[id(value)] = value   # held: an id stays its object's
                    times[count] = at
            return seen, times
    seen, times = run(main())
    assert len(seen) > 50, len(seen)
    assert all(len(v) == 1 for v in seen.values()), {n: len(v) for n, v in seen.items() if len(v) > 1}
    counts = sorted(times)
    assert all(times[a] < times[b] for a, b in zip(counts, counts[1:]))
    assert len({id(next(iter(seen[n].values()))) for n in counts}) == len(counts)


# tarvik's own store is read in C++; a store of another type (a stand-in) through its Python methods.
def test_a_stream_reads_a_stand_in_store_through_its_methods_as_it_reads_tarviks_own(sim, monkeypatch):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            own = await take(drone.flight_data(), 3)
            dc = drone.blocking._server._datacenter
            asked = set()

            class StandIn:
                def __getattr__(self, name):
                    asked.add(name)
                    return getattr(dc, name)
            monkeypatch.setattr(drone.blocking._server, "_datacenter", StandIn())
            stream = drone.flight_data()
            got = await take(stream, 3)
            return own, got, stream.received_time, asked, dc.get_received_time("Plane", "flight_data")
    own, got, received, asked, newest = run(main())
    assert all(isinstance(s, velkiron.FlightData) for s in own + got)
    assert {"get_received_count", "_entry_read"} <= asked, asked
    assert received is not None and received <= newest


# A stream made on a link that was lost, first awaited once connect() made a new link that has no
# report of its kind yet: it waits for the new link's first one (never "data not available").
@pytest.mark.parametrize("new_link", ["reports", "stays silent"])
def test_a_stream_awaited_after_a_reconnect_watches_the_new_link_from_then(sim, new_link):
    """A stream made before a lost link and first awaited after the reconnect watches the new link
    as a stream made then: the old link's last report, older than the silence limit, neither ends
    it nor is given by it; the new link's first report is given, or its silence ends the stream
    its limit after that first await, never sooner."""
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            link = drone.blocking._server._taskcontroller
            stream = drone.flight_data()                # made, never awaited: it never looks at the loss
            dc = drone.blocking._server._datacenter
            assert await asyncio.to_thread(wait_until, lambda: dc.get_received_count("Plane", "flight_data") > 0, 10)
            sim.close_connections()
            sim.misbehave(silent=True)
            assert await asyncio.to_thread(wait_until, lambda: link.link_lost, 20)
            old_last = dc.get_received_time("Plane", "flight_data")
            sim.set_rates(flight_data=0)
            sim.misbehave()
            await drone.connect()
            dc = drone.blocking._server._datacenter
            assert dc.get_received_count("Plane", "flight_data") == 0
            # However long the connect took: the old link's last report is past the silence limit.
            await asyncio.sleep(max(0.0, old_last + 1.5 - time.monotonic()))
            awaited = time.monotonic()
            waiting = asyncio.ensure_future(take(stream, 1, timeout=20))
            await asyncio.sleep(0.3)
            assert not waiting.done(), waiting.exception() if not waiting.cancelled() else "cancelled"
            if new_link == "stays silent":
                with pytest.raises(velkiron.TelemetryUnavailable, match="went silent") as e:
                    await waiting
                return time.monotonic() - awaited, str(e.value)
            reported = time.monotonic()
            sim.set_rates(flight_data=20.0)
            await waiting
            return stream.received_time, reported
    first, second = run(main(), timeout=50)
    if new_link == "stays silent":
        said = re.search(r"for ([0-9.]+) s while the link stays open", second)
        assert said and first >= float(said.group(1)) - 0.05, (first, second)
    else:
        assert first is not None and first >= second - 0.05, (first, second)


def test_texts_queued_before_a_disconnect_are_still_given(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.status_texts()
            send_texts(sim, ["a", "b"])
            await asyncio.sleep(0.3)
            await drone.disconnect()
            return [t.text async for t in stream]
    assert run(main()) == ["a", "b"]


# The data center's entries whose reports keep each stream going.
class TimingLoop(asyncio.SelectorEventLoop):
    """Counts the loop's call_later calls (a timer asked of it)."""
    timers = 0

    def call_later(self, *args, **kwargs):
        self.timers += 1
        return super().call_later(*args, **kwargs)


def test_the_silence_limits_of_a_loops_streams_share_one_timer(sim):
    """60 streams of one drone consumed for 2.5 s, past their 1 s silence limit twice: the loop is
    asked a handful of timers for them all (one per stream would be 120 or more), and each stream
    gets the reports and goes on."""
    async def main():
        loop = asyncio.get_running_loop()
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await take(drone.flight_data(), 1)
            got = {}

            async def consume(k, stream):
                got[k] = 0
                async for _ in stream:
                    got[k] += 1
            tasks = [asyncio.ensure_future(consume(k, getattr(drone, name)()))
                     for k, name in enumerate(["flight_data", "position", "battery", "state"] * 15)]
            timers = loop.timers
            await asyncio.sleep(2.5)
            timers = loop.timers - timers
            done = [t for t in tasks if t.done()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
            return timers, got, done
    loop = TimingLoop()
    try:
        timers, got, done = loop.run_until_complete(asyncio.wait_for(main(), 30))
    finally:
        loop.close()
    assert not done, [t.exception() for t in done]
    assert len(got) == 60 and min(got.values()) >= 10, got
    assert timers <= 15, timers


ENTRIES = {"flight_data": ("flight_data",), "position": ("flight_data",), "battery": ("flight_data",),
           "state": ("heartbeat",), "status_texts": ("flight_data", "heartbeat")}


@pytest.mark.parametrize("name", STREAMS)
def test_a_stream_on_a_silent_drone_with_its_link_open_raises(sim, name):
    """The stream ends its limit (1 s, or three of the reports' intervals when longer) after the
    last report of its entries, never sooner, counted from that report as stored: a drone held
    back on a busy machine (its thread is the test's) may have sent its last report a while before
    its reports were stopped, and may have made a gap that lengthens the limit, named in the
    message."""
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            dc = drone.blocking._server._datacenter
            stream = getattr(drone, name)()
            await asyncio.sleep(0.2)                   # reports come: the stream goes on
            if name != "status_texts":
                await take(stream, 2)
            sim.set_rates(flight_data=0, stats=0, plane_status=0)
            with pytest.raises(velkiron.TelemetryUnavailable, match="went silent") as e:
                async for _ in stream:
                    pass
            ended = time.monotonic()
            last = max(dc.get_received_time("Plane", entry) for entry in ENTRIES[name])
            gaps = [dc.get_received_interval("Plane", entry) for entry in ENTRIES[name]]
            return ended - last, drone.blocking.is_connected, str(e.value), gaps
    late, connected, text, gaps = run(main())
    said = re.search(r"for ([0-9.]+) s while the link stays open", text)
    limit = float(said.group(1)) if said else -1.0
    assert connected and limit >= 1.0, (connected, text)
    assert limit - 0.05 <= late < limit + 1.0, (late, limit, gaps)   # the limit as printed: to 0.1 s


def test_the_battery_stream_follows_the_report_that_carries_the_charge(sim):
    """Flight data stops while the drone's status reports go on: the battery stream goes silent
    (its charge would be stale), the state stream goes on."""
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            battery, state = drone.battery(), drone.state()
            await take(battery, 2)
            sim.set_rates(flight_data=0)
            with pytest.raises(velkiron.TelemetryUnavailable, match="went silent"):
                await take(battery, 1000, timeout=10)
            await take(state, 3)                      # status still comes
    run(main())


def test_slow_reports_wait_three_of_their_intervals_before_the_stream_ends(make_sim_drone, fresh):
    sim = make_sim_drone(stats_hz=2.0, plane_status_hz=2.0, flight_data_hz=2.0)

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.battery()
            await take(stream, 4)                  # 2 s of 2 Hz reports: none taken for silence
            sim.set_rates(flight_data=0, stats=0, plane_status=0)
            frozen = time.monotonic()
            with pytest.raises(velkiron.TelemetryUnavailable):
                await take(stream, 100, timeout=10)
            return time.monotonic() - frozen
    took = run(main())
    assert 1.2 < took < 2.5, took                      # three 0.5 s intervals after the last report


def test_a_drone_that_speeds_up_brings_its_streams_silence_limit_forward(make_sim_drone, fresh):
    """Flight data every 2 s (a 6 s limit when the wait began), then 50 Hz, then silent: the stream
    ends about the 1 s limit after the last report, and its message names that limit."""
    sim = make_sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=0.5)

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            dc = drone.blocking._server._datacenter

            def slow_gap_stored():
                gap = dc.get_received_interval("Plane", "flight_data")
                return gap is not None and gap > 1.6
            assert await asyncio.to_thread(wait_until, slow_gap_stored, 10)
            stream = drone.flight_data()
            await take(stream, 1)                        # waits: its silence is looked at ~6 s on
            sim.set_rates(flight_data=50.0)
            await take(stream, 30)
            sim.set_rates(flight_data=0)
            with pytest.raises(velkiron.TelemetryUnavailable) as e:
                await take(stream, 1000, timeout=10)
            return time.monotonic() - dc.get_received_time("Plane", "flight_data"), str(e.value)
    late, text = run(main())
    assert 0.9 < late < 1.5 and "for 1.0 s" in text, (late, text)


def test_a_drone_reporting_slower_than_the_assumed_interval_keeps_its_streams(make_sim_drone, fresh):
    """Reports every 3.3 s, learnt before the streams began: no stream ends before the next one
    (the drone's texts neither: it says nothing, its telemetry comes)."""
    sim = make_sim_drone(**FAST)

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            dc = drone.blocking._server._datacenter
            sim.set_rates(flight_data=0.3, stats=0.3, plane_status=0.3)    # a report now, then every 3.3 s

            def slow_gap_stored():
                gaps = [dc.get_received_interval("Plane", e) for e in ("heartbeat", "flight_data")]
                return all(g is not None and g > 3.0 for g in gaps)
            assert await asyncio.to_thread(wait_until, slow_gap_stored, 10)   # just after the second
            streams = [getattr(drone, name)() for name in STREAMS]
            t0 = time.monotonic()
            got = await asyncio.gather(*(asyncio.wait_for(anext(s), 5.0) for s in streams[:4]))
            took = time.monotonic() - t0
            with pytest.raises(TimeoutError):                            # no text: it waits on
                await asyncio.wait_for(anext(streams[4]), 0.5)
            return took, got
    took, got = run(main())
    assert 2.5 < took < 5.0 and all(g is not None for g in got), took


def test_duplicated_reports_do_not_shorten_the_silence_limit(make_sim_drone, fresh):
    """Every status frame arrives twice (UDP duplicates); then one is lost: a 2 s gap in 1 s
    reports is no silence (three 0.5 s intervals were, had each copy counted). The gap is measured
    between the reports as stored, not from when the test armed the loss (how far the drone's
    1 s period had gone then is the scheduler's)."""
    sim = make_sim_drone(**FAST)
    hb = ("Plane", "heartbeat")

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            dc = drone.blocking._server._datacenter
            sim.misbehave(duplicate=1.0, kinds="REPORT_STATS")
            sim.set_rates(flight_data=10.0, stats=1.0, plane_status=1.0)
            # The 1 s gap stored (reports of the 20 Hz rate still on their way when the rate
            # changed are stored after it: counting reports would not tell).
            assert await asyncio.to_thread(
                wait_until, lambda: (dc.get_received_interval(*hb) or 0) > 0.8, 10), dc.get_received_interval(*hb)
            stream = drone.battery()
            await take(stream, 1)
            armed = time.monotonic()
            sim.misbehave(duplicate=1.0, drop_next=1, kinds="REPORT_STATS")   # the next report is lost
            seen = dc.get_received_count(*hb)
            times = [dc.get_received_time(*hb)]
            async with asyncio.timeout(6):
                async for _ in stream:                   # until the report after the lost one
                    times.append(dc.get_received_time(*hb))
                    if times[-1] - times[-2] > 1.5:
                        break
            counted = dc.get_received_count(*hb) - seen
            sent = [s for s in sim.sent("REPORT_STATS") if s.time >= armed]
            return times, stream.skipped, counted, sent, dc.get_received_interval(*hb)
    times, skipped, counted, sent, interval = run(main())
    gap = times[-1] - times[-2]
    reports = sum(s.fate == "sent" for s in sent)            # each sent twice
    assert 1.5 < gap < 3.0 and skipped == 0, (gap, skipped, times)
    assert [s.fate for s in sent].count("dropped") == 1 and all(s.copies == 2 for s in sent if s.fate == "sent")
    assert reports - 2 <= counted <= reports + 1 and 0.8 < interval < 3.0, (counted, reports, interval)


def test_a_stream_whose_wait_was_left_on_a_closed_loop_serves_another_loop(sim):
    drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
    asyncio.run(drone.connect())
    try:
        stream = drone.status_texts()
        loop = asyncio.new_event_loop()

        async def leave_a_wait():
            return asyncio.ensure_future(anext(stream))
        loop.run_until_complete(leave_a_wait())
        loop.run_until_complete(asyncio.sleep(0.05))
        loop.close()                                        # its wait never ends
        send_texts(sim, ["later"], via="tcp")
        assert [t.text for t in run(take(stream, 1))] == ["later"]
    finally:
        drone.blocking.disconnect()


@pytest.mark.parametrize("name", ["flight_data", "status_texts"])
def test_loops_closed_with_a_streams_await_pending_are_freed(sim, name):
    """A loop closed (not through asyncio.run) while a stream's await waits on it: the task, its
    await, the stream and the future are a cycle the collector frees, with the loop, its wake
    descriptor and its taps on the bells: 50 such loops leave nothing behind."""
    drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
    asyncio.run(drone.connect())
    bell = drone.blocking._server._datacenter._kind_bell("flight_data")
    tracked = []

    def cycle():
        loop = asyncio.new_event_loop()

        async def leave_a_wait():
            stream = getattr(drone, name)()
            tracked.append(gc.is_tracked(stream))
            asyncio.ensure_future(anext(stream))
            await asyncio.sleep(0.01)
        loop.run_until_complete(leave_a_wait())
        loop.close()
    try:
        with contextlib.redirect_stderr(io.StringIO()):      # asyncio's line per pending task dropped
            cycle()
            gc.collect()
            fds, taps = len(os.listdir("/proc/self/fd")), bell._taps
            for _ in range(50):
                cycle()
            gc.collect()
        grew = len(os.listdir("/proc/self/fd")) - fds, bell._taps - taps
    finally:
        drone.blocking.disconnect()
    assert all(tracked) and grew[0] <= 2 and grew[1] <= 0, grew


def test_a_wake_descriptor_the_program_closed_is_never_written_again(sim, tmp_path):
    """The program closes the loop's wake descriptor (a careless closerange) and a file of its own
    takes the number: nothing is written into that file, the streams go on and awaited calls end."""
    def link(n):
        try:
            return os.readlink(f"/proc/self/fd/{n}")
        except OSError:
            return ""

    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.flight_data()
            await take(stream, 1)
            loop = asyncio.get_running_loop()
            wakes = [k.fd for k in loop._selector.get_map().values() if link(k.fd) == "anon_inode:[eventfd]"]
            assert len(wakes) == 1
            # The number closed and taken by the program's file at once (dup2: another thread's
            # close could otherwise hand the file a lower number).
            fd = os.open(tmp_path / "log", os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(fd, wakes[0])
            os.close(fd)
            with open(wakes[0], "wb") as f:
                f.write(b"LOG\n")
                f.flush()
                got = len(await take(stream, 10, timeout=3))
                rotated = await asyncio.wait_for(drone.rotate(10), 5)
                await asyncio.wait_for(drone.detect_qr(1), 5)
        return got, rotated
    got, rotated = run(main())
    assert got == 10 and rotated is not None
    assert (tmp_path / "log").read_bytes() == b"LOG\n"


def test_a_stream_iterated_while_connect_runs_waits_for_the_connection(sim):
    async def main():
        drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
        connecting = asyncio.ensure_future(drone.connect())
        while not getattr(drone.blocking, "_connecting", 0):
            await asyncio.sleep(0.001)
        stream = drone.flight_data()
        got = await take(stream, 3)
        await connecting
        await drone.disconnect()
        return got, [x async for x in stream]
    got, rest = run(main())
    assert len(got) == 3 and rest == []


@pytest.mark.parametrize("name", STREAMS)
def test_a_stream_on_a_drone_never_connected_raises_not_ready(sim, name):
    async def main():
        drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
        with pytest.raises(velkiron.NotReady, match="before connect"):
            await asyncio.wait_for(anext(getattr(drone, name)()), 2)
    run(main())


def test_status_texts_are_hashable_and_equal_by_value(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.status_texts()
            send_texts(sim, ["a", "b"])
            return await take(stream, 2)
    a, b = run(main())
    assert len({a, b, a}) == 2 and hash(a) == hash(a) and a != b


@pytest.mark.parametrize("name", STREAMS)
def test_cancelling_a_streams_wait_ends_it_at_once(sim, name):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            marks = drone.status_texts()
            sim.set_rates(flight_data=0, stats=0, plane_status=0)
            send_texts(sim, ["quiet from here"])   # behind every report sent before, on the same socket
            await take(marks, 1)                    # so none of them is read after the stream is made
            stream = getattr(drone, name)()
            task = asyncio.ensure_future(stream.__anext__())
            await asyncio.sleep(0.2)
            took = await cancel_took(task)
            sim.set_rates(**{"flight_data": 50.0, "stats": 20.0})
            send_texts(sim, ["after the cancel"])
            again = await take(stream, 1)                # the stream still serves
            return took, again
    took, again = run(main())
    assert took < 0.05 and again


# Streams of one drone and kind share each report's reading, never its object: each consumer's
# flight data is its own (a field set on one is not seen by another).
def test_consumers_of_one_drone_get_equal_samples_of_their_own(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            streams = [drone.flight_data() for _ in range(3)]
            states = [drone.state() for _ in range(2)]
            await asyncio.sleep(0.2)
            first = await asyncio.gather(*(anext(s) for s in streams))
            status = await asyncio.gather(*(anext(s) for s in states))
            first[0].altitude_tof = -1.0
            if status[0].flight_data is not None:
                status[0].flight_data.altitude_tof = -1.0
            return first, status
    first, status = run(main())
    assert len({id(f) for f in first}) == 3 and first[1].altitude_tof != -1.0 and first[2].altitude_tof != -1.0
    assert status[0] is not status[1]
    if status[1].flight_data is not None:
        assert status[0].flight_data is not status[1].flight_data and status[1].flight_data.altitude_tof != -1.0


def test_an_await_that_returned_is_taken_again_only_when_nobody_holds_it(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.flight_data()
            kept = stream.__anext__()
            first = await kept
            second = stream.__anext__()                     # the first is still held here
            assert second is not kept
            with pytest.raises(ValueError, match="returned its item"):
                next(kept)
            await second
            got = await take(stream, 3)                     # `async for` lets each go
            return first, got
    first, got = run(main())
    assert first is not None and len(got) == 3 and len({id(g) for g in got}) == 3


def test_a_stream_taken_on_one_loop_and_awaited_on_another_threads_loop_waits_there(sim):
    import threading
    drone = velkiron.AsyncVelkiron(sim.drone_config(), **QUIET)
    asyncio.run(drone.connect())
    try:
        stream = drone.flight_data()
        loops = []

        async def one():
            loops.append(asyncio.get_running_loop())
            return await asyncio.wait_for(anext(stream), 5)
        assert asyncio.run(one()) is not None              # an item taken on the first loop
        out = []
        worker = threading.Thread(target=lambda: out.append(asyncio.run(one())))
        worker.start()
        worker.join(10)
        assert not worker.is_alive() and out and out[0] is not None
        assert loops[0] is not loops[1]
    finally:
        drone.blocking.disconnect()


def test_two_drones_streams_stay_apart(make_sim_drone, fresh):
    a, b = make_sim_drone(**FAST), make_sim_drone(**FAST)

    async def main():
        async with velkiron.AsyncVelkiron(a.drone_config(), **QUIET) as da, \
                velkiron.AsyncVelkiron(b.drone_config(), **QUIET) as db:
            ta, tb = da.status_texts(), db.status_texts()
            fb = db.flight_data()
            send_texts(a, ["to a"])
            send_texts(b, ["to b"])
            got_a, got_b = await take(ta, 1), await take(tb, 1)
            a.set_rates(flight_data=0, stats=0, plane_status=0)      # a goes silent, b flies on
            with pytest.raises(velkiron.TelemetryUnavailable):
                await take(ta, 1)
            samples = await take(fb, 20)
            with pytest.raises(TimeoutError):
                await asyncio.wait_for(anext(tb), 0.2)
            return got_a, got_b, samples
    got_a, got_b, samples = run(main())
    assert [t.text for t in got_a] == ["to a"] and [t.text for t in got_b] == ["to b"]
    assert len(samples) == 20


class CountingLoop(asyncio.SelectorEventLoop):
    """Counts the loop's turns (each wake-up of its select)."""
    turns = 0

    def _run_once(self):
        self.turns += 1
        super()._run_once()


class NoDescriptorLoop(asyncio.SelectorEventLoop):
    """A loop that cannot watch a descriptor of the program's (as some loops cannot)."""
    def add_reader(self, *args):
        raise NotImplementedError


def test_waiting_streams_sleep_until_the_drone_stores_a_report_and_share_one_descriptor(sim):
    """200 streams of one drone awaited while it is quiet: the loop is not woken (no polling), one
    descriptor and one tap on each bell of the link's store serve them all; the next report wakes every one,
    and a disconnect ends every one at once."""
    async def main():
        loop = asyncio.get_running_loop()
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            await take(drone.flight_data(), 1)              # one wait made the loop's descriptor
            store = drone.blocking._server._datacenter
            # Reports a second apart first: the streams' silence limit is three of those gaps, far
            # from the quiet spell below however slow the machine.
            sim.set_rates(flight_data=1, stats=1, plane_status=0)
            assert wait_until(lambda: all((store.get_received_interval("Plane", e) or 0) > 0.5
                                          for e in ("flight_data", "heartbeat")), 10)
            sim.set_rates(flight_data=0, stats=0, plane_status=0)
            # The last reports are in: the store holds each one sent (none leaves after set_rates).
            assert wait_until(lambda: all(store.get_received_time("Plane", entry) >= sim.sent(kind)[-1].time
                                          for entry, kind in (("flight_data", "REPORT_FLIGHT_DATA"),
                                                              ("heartbeat", "REPORT_STATS"))), 10)
            streams = [getattr(drone, name)() for name in STREAMS for _ in range(40)]
            gc.collect()                                   # earlier loops let go of their descriptors first
            fds = len(os.listdir("/proc/self/fd"))
            waits = [asyncio.ensure_future(anext(s)) for s in streams]
            await asyncio.sleep(0.05)
            turns = loop.turns
            await asyncio.sleep(0.3)
            idle_turns = loop.turns - turns
            added_fds = len(os.listdir("/proc/self/fd")) - fds
            bells = [getattr(store, "_sample_bell", None)]
            if hasattr(store, "_kind_bell"):
                bells += [store._kind_bell(kind) for kind in ("flight_data", "heartbeat")]
            taps = [bell and bell._taps for bell in bells]
            telemetry, texts = waits[:160], waits[160:]
            sim.set_rates(**{"flight_data": 50.0, "stats": 20.0, "plane_status": 20.0})
            got = await asyncio.wait_for(asyncio.gather(*telemetry), 2)
            send_texts(sim, ["awake"])
            said = await asyncio.wait_for(asyncio.gather(*texts), 2)
            async def rest(stream):
                return [item async for item in stream]
            ending = [asyncio.ensure_future(rest(s)) for s in streams]
            await asyncio.sleep(0.05)
            t0 = time.monotonic()
            await drone.disconnect()
            ended = await asyncio.wait_for(asyncio.gather(*ending, return_exceptions=True), 2)
            return idle_turns, added_fds, taps, got, said, ended, time.monotonic() - t0
    loop = CountingLoop()
    try:
        idle_turns, added_fds, taps, got, said, ended, end_took = loop.run_until_complete(main())
    finally:
        loop.close()
    assert idle_turns < 10, idle_turns          # a 10 ms poll of each stream would turn it 30 times
    assert added_fds == 0 and taps == [1, 1, 1]        # one tap per bell and loop
    assert all(g is not None for g in got) and {t.text for t in said} == {"awake"}
    assert not any(isinstance(e, BaseException) for e in ended), ended   # each ended, none raised
    assert end_took < 1.0


def test_streams_on_a_loop_that_cannot_watch_a_descriptor_still_give_each_report_and_end(sim):
    async def main():
        async with velkiron.AsyncVelkiron(sim.drone_config(), **QUIET) as drone:
            stream = drone.flight_data()
            samples = await take(stream, 10)

            async def rest():
                return [s async for s in stream]
            waiting = asyncio.ensure_future(rest())
            await asyncio.sleep(0.05)
            await drone.disconnect()
            await asyncio.wait_for(waiting, 2)             # ended, not raised
            return samples, stream.skipped
    loop = NoDescriptorLoop()
    try:
        samples, skipped = loop.run_until_complete(asyncio.wait_for(main(), 30))
    finally:
        loop.close()
    assert len(samples) == 10 and len({id(s) for s in samples}) == 10 and skipped >= 0


# --- `async for` over the video receivers ---------------------------------------------------------

@contextlib.contextmanager
def camera_and_receiver(rate=25):
    """ffmpeg sending H.264 RTP and a VideoStream on its port (not started; stopped on the way out)."""
    from tarvik.video import VideoStream
    port = free_rtp_port()
    with send_rtp(port, seconds=20, rate=rate):
        receiver = VideoStream(drone_ip="127.0.0.1", timeout=5.0, config=config_for_port(port))
        try:
            yield receiver
        finally:
            receiver.stop()


@needs_h264
def test_async_for_over_a_video_stream_gives_the_newest_frame_and_ends_with_it():
    from tarvik.video import Frame

    async def main():
        with camera_and_receiver() as receiver:
            receiver.start()
            frames = aiter(receiver)
            got = []
            async for frame in frames:
                got.append(frame)
                if len(got) == 3:
                    break
                await asyncio.sleep(0.3)             # frames come meanwhile: only the newest is given
            waiter = asyncio.ensure_future(anext(frames))
            await asyncio.sleep(0)
            while waiter.done():                     # a frame was there at once: a wait that waits
                waiter = asyncio.ensure_future(anext(frames))
                await asyncio.sleep(0)
            took = await cancel_took(waiter)
            skipped = frames.skipped
            receiver.stop()
            rest = [f async for f in frames]         # a frame stored before the stop comes first
        return got, skipped, rest, took
    got, skipped, rest, took = run(main())
    assert all(isinstance(f, Frame) for f in got) and skipped > 0 and took < 0.05
    assert len(rest) <= 1 and all(isinstance(f, Frame) for f in rest)


@needs_h264
def test_each_frame_of_a_video_stream_comes_once_none_is_none_and_skipped_counts_the_rest():
    """The loop's thread busy between items (it holds the GIL while the decode thread has a frame
    to store): each item is a new frame, in order, and those passed over are counted."""
    from tarvik.video import Frame

    def busy(s):
        end = time.perf_counter() + s
        while time.perf_counter() < end:
            pass

    async def main():
        with camera_and_receiver(rate=50) as receiver:
            receiver.start()
            frames = aiter(receiver)
            got = [await anext(frames)]
            base = frames.skipped
            async with asyncio.timeout(10):
                while len(got) < 80:
                    got.append(await anext(frames))
                    busy(0.003 + 0.01 * (len(got) % 3 == 0))
            return got, frames.skipped - base
    got, skipped = run(main())
    assert all(isinstance(f, Frame) for f in got)
    numbers = [f.frame_number for f in got]
    assert numbers == sorted(set(numbers)), numbers                 # never one twice
    assert skipped == numbers[-1] - numbers[0] + 1 - len(numbers)


@needs_h264
def test_async_for_over_a_simple_reader_reads_on_one_thread_and_a_cancel_ends_it_at_once():
    import os
    from tarvik.video import Frame, VideoStreamSimple
    port = free_rtp_port()

    async def main():
        reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=5.0, config=config_for_port(port))
        frames = aiter(reader)
        first = asyncio.ensure_future(anext(frames))
        assert await asyncio.to_thread(wait_until, lambda: rtp_receiver_bound(port), 10)
        with send_rtp(port, seconds=20):
            got = [await first]
            before = len(os.listdir("/proc/self/task"))
            for _ in range(5):
                got.append(await anext(frames))
                await asyncio.sleep(0.05)
            threads = len(os.listdir("/proc/self/task")) - before
        # The camera stopped: a read that waits (the frames still buffered given first).
        waiter = asyncio.ensure_future(anext(frames))
        await asyncio.sleep(0.3)
        while waiter.done():
            waiter = asyncio.ensure_future(anext(frames))
            await asyncio.sleep(0.3)
        took = await cancel_took(waiter)
        rest = [f async for f in frames]                 # a cancelled wait ended the iteration
        return got, threads, took, rest, frames.skipped_frames
    got, threads, took, rest, skipped = run(main())
    assert all(isinstance(f, Frame) for f in got) and threads <= 0
    assert took < 0.05 and rest == [] and skipped >= 0


# The receiver stores its last frames and is stopped once the camera has ended, while the consumer
# is busy elsewhere, or waits with the loop held up: the frame stored last comes, then the end. The
# decode thread is held at its second frame until the consumer has the first (and is waiting),
# and the run's end is awaited (the sender's end, then stop()), so the order is fixed, never
# timed (the receiver's time-out only bounds its open, however slow the sender's start).
@needs_h264
@pytest.mark.parametrize("consumer", ["busy", "waiting"])
def test_the_frame_a_video_stream_stored_last_before_it_stopped_comes_before_the_end(consumer):
    import threading
    from tarvik.video import VideoStream
    port = free_rtp_port()
    go_on = threading.Event()
    seen = []

    def hold_the_second(frame):
        seen.append(frame.frame_number)
        if len(seen) == 2:
            go_on.wait(10)

    async def main():
        receiver = VideoStream(drone_ip="127.0.0.1", timeout=30.0, config=config_for_port(port))
        receiver.add_callback(hold_the_second)
        receiver.start()
        try:
            with send_rtp(port, seconds=1.5) as sender:
                def ended():
                    sender.wait()
                    receiver.stop()
                frames = aiter(receiver)
                first = await asyncio.wait_for(anext(frames), 10)
                if consumer == "busy":
                    go_on.set()
                    await asyncio.to_thread(ended)
                    got = []
                else:
                    waiter = asyncio.ensure_future(anext(frames))
                    await asyncio.sleep(0)
                    assert not waiter.done()          # armed on the bell, the second frame held
                    go_on.set()
                    ended()                           # the loop held up: every ring waits for it
                    got = [await asyncio.wait_for(waiter, 10)]
                got += [f async for f in frames]
                return first, got, receiver.latest_frame, receiver.state
        finally:
            go_on.set()
            receiver.stop()
    first, got, last, state = run(main())
    assert state.name == "STOPPED" and last.frame_number > first.frame_number
    assert [f.frame_number for f in got] == [last.frame_number]


def test_awaiting_the_frames_of_a_video_stream_never_started_raises():
    from tarvik.video import VideoStream
    port = free_rtp_port()

    async def main():
        receiver = VideoStream(drone_ip="127.0.0.1", timeout=5.0, config=config_for_port(port))
        with pytest.raises(RuntimeError, match="not started"):
            await asyncio.wait_for(anext(aiter(receiver)), 2)
    run(main())


@needs_h264
def test_a_video_streams_frames_awaited_right_after_start():
    from tarvik.video import Frame

    async def main():
        with camera_and_receiver() as receiver:
            frames = aiter(receiver)                    # made before the start
            receiver.start()
            return await asyncio.wait_for(anext(frames), 8)
    assert isinstance(run(main()), Frame)


def test_a_cancelled_read_of_a_simple_reader_ends_the_iteration_for_an_await_queued_behind_it():
    from tarvik.video import VideoStreamSimple
    port = free_rtp_port()

    async def main():
        reader = VideoStreamSimple(drone_ip="127.0.0.1", timeout=5.0, config=config_for_port(port))
        frames = aiter(reader)
        first = asyncio.ensure_future(anext(frames))         # reads: nothing comes
        await asyncio.sleep(0.2)
        second = asyncio.ensure_future(anext(frames))        # queued behind it
        await asyncio.sleep(0.05)
        await cancel_took(first)
        t0 = time.monotonic()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(second, 4)
        return time.monotonic() - t0
    assert run(main()) < 1.0


def test_video_frames_is_the_receivers_own_async_iteration():
    from tarvik.video import VideoStream
    from tarvik.video.stream import FrameStream
    receiver = VideoStream(drone_ip="127.0.0.1", timeout=1.0)
    assert type(velkiron.AsyncVelkiron(**QUIET).video_frames(receiver)) is FrameStream


def test_a_forked_child_reads_no_texts_of_the_parents_link(sim):
    import os
    drone = velkiron.Velkiron(sim.drone_config(), **QUIET)
    drone.connect()
    try:
        link = drone._server._taskcontroller
        send_texts(sim, ["before the fork"], via="tcp")
        assert wait_until(lambda: link._texts_since(0)[0] >= 1, 10)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = 0 if link._texts_since(0) == (0, []) else 2      # the parent's lock is never taken
            finally:
                os._exit(code)
        _, status = os.waitpid(pid, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        assert [t[2] for t in link._texts_since(0)[1]] == ["before the fork"]
    finally:
        drone.disconnect()
