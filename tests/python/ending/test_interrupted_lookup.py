"""A drone_ip that is a host name is looked up once, on a thread of its own, while the caller
waits through the library's one wait: a resolver that does not answer (stalled by the test hook,
as a lookup whose name server is gone) never holds the call past Ctrl-C or a task's cancel; the
lookup left ends on its own and its thread is joined, and the next connect flies."""
import _thread
import asyncio
import threading
import time

import pytest

import tarvik._testing as testing
import velkiron
from tarvik.config import DroneConfig

from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = pytest.mark.timeout(60)

QUIET = dict(enable_file_logging=False, enable_command_logging=False)
FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)


def connect_one(config):
    v = velkiron.Velkiron(config=config, **QUIET)
    try:
        v.connect()
    finally:
        v.disconnect()


def make_fleet(config):
    velkiron.Fleet([config], **QUIET).disconnect_all()


def connect_awaited(config):
    async def main():
        task = asyncio.create_task(velkiron.AsyncVelkiron(config, **QUIET).connect())
        await asyncio.sleep(0.3)
        task.cancel()
        await task
    asyncio.run(main())


@pytest.fixture
def stalled_lookups():
    testing.stall_host_lookups(True)
    try:
        yield
    finally:
        testing.stall_host_lookups(False)


# (the call, what ends it, what it raises)
CASES = [
    (connect_one, "ctrl-c", KeyboardInterrupt),
    (make_fleet, "ctrl-c", KeyboardInterrupt),
    (connect_awaited, "cancel", asyncio.CancelledError),
]


@pytest.mark.parametrize("call, how, raised", CASES, ids=["connect", "Fleet", "awaited connect"])
def test_a_stalled_host_name_lookup_ends_with_the_call(make_sim_drone, fresh, python_sigint, stalled_lookups, call,
                                                       how, raised):
    config = DroneConfig(network=make_sim_drone(**FAST).network_config(drone_ip="localhost"))
    if how == "ctrl-c":
        threading.Timer(0.3, _thread.interrupt_main).start()
    began = time.monotonic()
    with pytest.raises(raised):
        call(config)
    took = time.monotonic() - began
    assert 0.25 < took < 0.8, took
    assert testing.host_lookup_threads() == 1   # the lookup left still waits for its resolver
    testing.stall_host_lookups(False)
    deadline = time.monotonic() + 10
    while testing.host_lookup_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert testing.host_lookup_threads() == 0   # it ended and was joined
    v = velkiron.Velkiron(config=config, **QUIET)
    v.connect()
    try:
        assert v.is_connected
    finally:
        v.disconnect()


MOST_LOOKUP_THREADS = 8  # the library's bound on host-name lookups asking the resolver at once


def test_abandoned_lookups_hold_a_bounded_number_of_threads_and_a_later_one_waits_for_one(make_sim_drone, fresh,
                                                                                          stalled_lookups):
    config = DroneConfig(network=make_sim_drone(**FAST).network_config(drone_ip="localhost"))
    abandoned = MOST_LOOKUP_THREADS + 12

    async def connects_cancelled():
        tasks = [asyncio.create_task(velkiron.AsyncVelkiron(config, **QUIET).connect()) for _ in range(abandoned)]
        deadline = time.monotonic() + 10
        while testing.host_lookup_threads() < MOST_LOOKUP_THREADS and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        await asyncio.sleep(0.3)                    # the others' lookups begun too
        began = time.monotonic()
        for task in tasks:
            task.cancel()
        outcomes = await asyncio.gather(*tasks, return_exceptions=True)
        return outcomes, time.monotonic() - began

    outcomes, took = asyncio.run(connects_cancelled())
    assert took < 1.0, took                         # every caller left at its cancel
    assert all(isinstance(o, asyncio.CancelledError) for o in outcomes), outcomes
    # Every caller left; only the bound's threads wait for the stalled resolver.
    assert testing.host_lookup_threads() == MOST_LOOKUP_THREADS
    # A lookup past the bound waits for a thread (its caller through the one wait) and is answered.
    out = {}

    def connect():
        v = velkiron.Velkiron(config=config, **QUIET)
        try:
            v.connect()
            out["connected"] = v.is_connected
        except BaseException as e:  # noqa: BLE001  (judged by the test)
            out["error"] = e
        finally:
            v.disconnect()

    waiting = threading.Thread(target=connect, name="connect-past-the-bound")
    waiting.start()
    try:
        waiting.join(0.3)
        assert waiting.is_alive() and not out
        assert testing.host_lookup_threads() == MOST_LOOKUP_THREADS
    finally:
        testing.stall_host_lookups(False)
        waiting.join(10)
    assert not waiting.is_alive() and out == {"connected": True}, out
    deadline = time.monotonic() + 10
    while testing.host_lookup_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert testing.host_lookup_threads() == 0   # each ended once no lookup waited, and was joined
