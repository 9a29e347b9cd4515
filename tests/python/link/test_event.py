import math
import threading
import time
import weakref

import pytest

from tarvik._testing import signal_state_on_thread
from tarvik.system.event import Event, SignalWait, Slots
from tarvik.system.state import State, SysState

K = SysState.P_Ack_GetFormation


class Waiter:
    """A thread inside wait_for_signal, with what it got and how long it took."""

    def __init__(self, hub, key, *timeout):
        self.value = "unset"
        self.took = None
        self.done = threading.Event()

        def body():
            start = time.monotonic()
            self.value = hub.wait_for_signal(key, *timeout)
            self.took = time.monotonic() - start
            self.done.set()

        self.thread = threading.Thread(target=body, daemon=True)
        self.thread.start()

    def join(self, limit=10):
        assert self.done.wait(limit), "waiter did not return"
        self.thread.join()
        return self.value


def waiters_on(hub, key):
    slot = hub._slot_map.get(key)
    return slot._num if slot else 0


def until(pred, limit=5):
    end = time.monotonic() + limit
    while not pred():
        assert time.monotonic() < end, "condition never came true"
        time.sleep(0.001)


def settle(hub, key, n):
    until(lambda: waiters_on(hub, key) == n)


def test_two_waiters_receive_one_signal_by_reference():
    hub = Event()
    data = State(K, {"result": 255, "token": 7})
    waiters = [Waiter(hub, K, 2), Waiter(hub, K, 2)]
    settle(hub, K, 2)
    assert list(hub._slot_map) == [K]
    hub.create_signal(K, data)
    assert all(w.join() is data for w in waiters)
    assert K not in hub._slot_map


def test_signal_without_waiter_is_dropped():
    hub = Event()
    hub.create_signal(K, "lost")
    assert hub._slot_map == {}
    start = time.monotonic()
    assert hub.wait_for_signal(K, 0.2) is None
    assert time.monotonic() - start >= 0.19
    assert hub._slot_map == {}


@pytest.mark.parametrize("timeout", [-1, -0.001, math.nan, -math.inf, "1", b"1", [1], -(10 ** 400)])
def test_refused_timeout_prints_and_files_nothing(timeout, capsys):
    hub = Event()
    start = time.monotonic()
    assert hub.wait_for_signal(K, timeout) is None
    w = hub.arm(K, timeout)
    assert not w.armed
    assert w.wait() is None
    assert time.monotonic() - start < 0.5
    assert hub._slot_map == {}
    assert capsys.readouterr().out == "set timeout error\n" * 2


def test_zero_timeout_returns_at_once():
    hub = Event()
    start = time.monotonic()
    assert hub.wait_for_signal(K, 0) is None
    assert time.monotonic() - start < 0.5
    assert hub._slot_map == {}


@pytest.mark.parametrize("timeout", [(), (None,), (math.inf,), (1e300,), (10 ** 400,)])
def test_unlimited_wait_ends_with_the_signal(timeout):
    hub = Event()
    w = Waiter(hub, K, *timeout)
    settle(hub, K, 1)
    assert not w.done.wait(0.2)
    hub.create_signal(K, 1)
    assert w.join() == 1


def test_late_waiters_short_timeout_is_honoured():
    hub = Event()
    first = Waiter(hub, K, 5)
    settle(hub, K, 1)
    start = time.monotonic()
    assert hub.wait_for_signal(K, 0.1) is None
    assert 0.09 <= time.monotonic() - start < 2
    hub.create_signal(K, "ack")
    assert first.join() == "ack"
    # A new slot on the same id starts afresh.
    start = time.monotonic()
    assert hub.wait_for_signal(K, 0.1) is None
    assert time.monotonic() - start < 2


def test_reset_timeout():
    hub = Event()
    hub.reset_timeout(K, 3)  # no slot: nothing happens
    assert hub._slot_map == {}
    first = Waiter(hub, K, 0.6)
    settle(hub, K, 1)
    assert hub._slot_map[K]._timeout == 0.6
    hub.reset_timeout(K, "3")  # refused, silently
    hub.reset_timeout(K, -1)
    assert hub._slot_map[K]._timeout == 0.6
    hub.reset_timeout(K, 0.15)
    assert hub._slot_map[K]._timeout == 0.15
    start = time.monotonic()
    assert hub.wait_for_signal(K) is None  # begins after the reset: waits 0.15
    assert 0.14 <= time.monotonic() - start < 0.59  # the old 0.6 would not pass
    assert first.join() is None
    assert first.took >= 0.59  # kept the time-out it began with
    assert hub._slot_map == {}


def test_reset_timeout_prints_nothing(capsys):
    hub = Event()
    with hub.arm(K, 1):
        hub.reset_timeout(K, math.nan)
        hub.reset_timeout(SysState.U_State_Get, 1)
    assert capsys.readouterr().out == ""


def test_reply_between_arming_and_waiting_is_delivered():
    hub = Event()
    reply = State(K, {"token": 3})
    w = hub.arm(K, 1)
    assert isinstance(w, SignalWait) and w.armed
    assert waiters_on(hub, K) == 1
    t = threading.Thread(target=hub.create_signal, args=(K, reply))  # the reply beats the wait
    t.start()
    t.join()
    hub.create_signal(K, "later")
    start = time.monotonic()
    assert w.wait() is reply
    assert time.monotonic() - start < 0.5
    assert not w.armed
    assert hub._slot_map == {}
    with pytest.raises(RuntimeError):
        w.wait()


def test_armed_wait_as_context_manager():
    hub = Event()
    with hub.arm(K, 1) as w:
        assert waiters_on(hub, K) == 1
        hub.create_signal(K, 5)
    assert hub._slot_map == {}  # leaving the block disarms
    with pytest.raises(RuntimeError):
        w.wait()
    with hub.arm(K, 1) as w:
        hub.create_signal(K, 6)
        assert w.wait() == 6
    w2 = hub.arm(K)
    w2.cancel()
    w2.cancel()
    assert hub._slot_map == {}
    w3 = hub.arm(K)
    del w3
    assert hub._slot_map == {}


def test_waiter_gets_the_signal_that_woke_it():
    hub = Event()
    w = Waiter(hub, K, 5)
    settle(hub, K, 1)
    hub.create_signal(K, "first")
    hub.create_signal(K, "second")
    assert w.join() == "first"


def test_later_waiter_does_not_see_an_earlier_signal():
    hub = Event()
    early = Waiter(hub, K, 5)
    settle(hub, K, 1)
    with hub.arm(K, 5):  # keeps the slot filed
        hub.create_signal(K, "old")
        assert early.join() == "old"
        assert hub._slot_map[K]._data == "old"
        start = time.monotonic()
        assert hub.wait_for_signal(K, 0.1) is None
        assert time.monotonic() - start >= 0.09


def test_signal_with_none_ends_the_wait():
    hub = Event()
    w = Waiter(hub, K, 5)
    settle(hub, K, 1)
    hub.create_signal(K, None)
    assert w.join() is None
    assert w.took < 4


def test_other_ids_do_not_wake():
    hub = Event()
    w = hub.arm(K, 0.2)
    hub.create_signal(SysState.P_Sys_Response, "x")
    hub.create_signal(K.value, "y")  # a member equals only itself
    hub.create_signal("P_Ack_GetFormation", "z")
    assert w.wait() is None


@pytest.mark.parametrize("key, same", [
    ("ack", "ack"), (1, 1.0), (1, True), ((1, "a"), (1.0, "a")), (b"k", b"k"), (None, None),
])
def test_plain_ids_match_by_equality(key, same):
    hub = Event()
    w = hub.arm(key, 1)
    assert list(hub._slot_map) == [key]
    hub.create_signal(same, "hit")
    assert w.wait() == "hit"


@pytest.mark.parametrize("key, error", [([1], TypeError), ({}, TypeError), (object(), TypeError),
                                        (frozenset([1]), TypeError)])
def test_bad_ids_raise_and_file_nothing(key, error):
    hub = Event()
    for call in (lambda: hub.wait_for_signal(key, 1), lambda: hub.arm(key, 1), lambda: hub.create_signal(key, 1),
                 lambda: hub.reset_timeout(key, 1)):
        with pytest.raises(error):
            call()
    assert hub._slot_map == {}


def test_python_signaller_runs_while_main_thread_waits():
    hub = Event()
    payload = {"token": 9}

    def signaller():
        total = 0
        for i in range(200_000):  # needs the GIL
            total += i
        until(lambda: waiters_on(hub, K) == 1)
        hub.create_signal(K, payload)

    t = threading.Thread(target=signaller, daemon=True)
    t.start()
    start = time.monotonic()
    assert hub.wait_for_signal(K, 10) is payload
    assert time.monotonic() - start < 5
    t.join()


def test_reply_from_a_native_thread_reaches_a_python_waiter():
    hub = Event()
    sent = State(K, {"result": 240, "token": 4})
    w = Waiter(hub, K, 5)
    settle(hub, K, 1)
    signal_state_on_thread(hub, K, sent)
    got = w.join()
    assert isinstance(got, State)
    assert got.get_state() is K
    assert got.get_data() == {"result": 240, "token": 4}
    assert got.get_time() == sent.get_time()


def test_python_data_released_from_a_native_thread():
    hub = Event()

    class Box:
        pass

    box = Box()
    ref = weakref.ref(box)
    a = hub.arm(K, 5)
    hub.create_signal(K, box)
    b = hub.arm(K, 5)  # armed after the signal: keeps the slot, and its data, alive
    assert a.wait() is box
    del box
    assert ref() is not None  # held by the slot only
    signal_state_on_thread(hub, K, State(K, {}))
    assert ref() is None  # dropped on the native thread, which took the GIL for it
    assert isinstance(b.wait(), State)
    assert hub._slot_map == {}


def test_slots_record():
    s = Slots(K)
    assert (s._id, s._num, s._timeout, s._data) == (K, 0, None, None)
    assert Slots("x", 2)._timeout == 2
    with pytest.raises(ValueError):
        Slots(K, -1)


def test_many_python_waiters_and_signals():
    hub = Event()
    keys = [K, SysState.P_Sys_Response, "other"]
    errors = []

    def waiter(n):
        for i in range(50):
            key = keys[(n + i) % 3]
            with hub.arm(key, 5) as w:
                hub.create_signal(key, (n, i))
                got = w.wait()
            if got is None:
                errors.append((n, i))

    threads = [threading.Thread(target=waiter, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == []
    assert hub._slot_map == {}
