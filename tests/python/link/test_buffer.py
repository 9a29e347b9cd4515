import math
from fractions import Fraction
import threading
import time

import numpy as np
import pytest

from tarvik.system.buffer import Buffer


def started_thread(target):
    t = threading.Thread(target=target, daemon=True)
    t.start()
    return t


class Result:
    """What a reader thread got, and when it got it."""

    def __init__(self):
        self.done = threading.Event()
        self.value = "unset"

    def run(self, call, *args):
        def body():
            self.value = call(*args)
            self.done.set()

        return started_thread(body)


def test_new_buffer():
    b = Buffer()
    assert len(b) == 0
    assert b._blocking is True
    assert b._timeout is None
    assert b._try_data == 0
    b.get_data_confirm()
    assert len(b) == 0


def test_method_order_and_arguments():
    names = [n for n in vars(Buffer) if not n.startswith("_") or n == "__len__"]
    assert names == ["set_data", "get_data", "get_data_try", "get_data_confirm", "wake_up", "clean_buf",
                     "set_blocking", "set_timeout", "__len__"]


def test_peek_peek_confirm():
    b = Buffer()
    b.set_data(b"123456789")
    assert b.get_data_try(2) == b"\x31\x32"
    assert b.get_data_try(2) == b"\x31\x32"
    assert len(b) == 9
    b.get_data_confirm()
    assert len(b) == 7
    assert b._try_data == 0
    assert b.get_data_try(2) == b"34"
    assert b.get_data(3) == b"345"
    b.get_data_confirm()  # the peek count still says 2
    assert b.get_data(2) == b"89"
    assert len(b) == 0


def test_frame_reader_cycle():
    b = Buffer()
    frame = bytes([0xFE, 3, 7, 1, 1, 0, 0xA, 0xB, 0xC, 0x12, 0x34])
    b.set_data(frame[:4])
    b.set_data(frame[4:] + b"\xfe")
    head = b.get_data_try(5)
    assert head[0] == 0xFE
    assert b.get_data_try(head[1] + 8) == frame
    b.get_data_confirm()
    assert len(b) == 1 and b.get_data(1) == b"\xfe"


def test_results_are_copies():
    b = Buffer()
    data = bytearray(b"abc")
    b.set_data(data)
    data[0] = ord("z")  # the buffer took a copy
    peek = b.get_data_try(3)
    assert isinstance(peek, bytes)
    b.clean_buf()
    assert peek == b"abc"


def test_zero_size_reads():
    b = Buffer()
    b.set_data(b"abc")
    assert b.get_data_try(2) == b"ab"
    assert b.get_data_try(0) == b""
    assert b._try_data == 0
    assert b.get_data(0) == b""
    assert len(b) == 3


@pytest.mark.parametrize("data", [b"ab", bytearray(b"ab"), memoryview(b"xaby")[1:3]])
def test_set_data_accepts_bytes_like(data):
    b = Buffer()
    b.set_data(data)
    assert b.get_data(2) == b"ab"


@pytest.mark.parametrize("data, error", [("ab", TypeError), ([1, 2], TypeError), (None, TypeError),
                                         (memoryview(b"abcdef")[::2], BufferError)])
def test_set_data_refuses_other_input_and_keeps_contents(data, error):
    b = Buffer()
    b.set_data(b"x")
    with pytest.raises(error):
        b.set_data(data)
    assert b.get_data(1) == b"x" and len(b) == 0


@pytest.mark.parametrize("size, error", [(-1, ValueError), (1.5, TypeError), ("2", TypeError), (None, TypeError)])
def test_bad_sizes_raise(size, error):
    b = Buffer()
    b.set_data(b"abc")
    for read in (b.get_data, b.get_data_try):
        with pytest.raises(error):
            read(size)
    assert len(b) == 3 and b._try_data == 0


def test_clean_forgets_the_peek():
    b = Buffer()
    b.set_data(b"12345")
    assert b.get_data_try(5) == b"12345"
    b.clean_buf()
    assert len(b) == 0 and b._try_data == 0
    b.set_data(b"abc")
    b.get_data_confirm()
    assert len(b) == 3  # bytes that arrived after the clean stay
    assert b._try_data == 0


@pytest.mark.parametrize("value, stored", [
    (0.25, 0.25), (0, 0), (2, 2), (None, None), (math.inf, math.inf), (10 ** 400, math.inf), (True, 1),
    (-1, 0.5), (-0.001, 0.5), (math.nan, 0.5), ("1", 0.5), ([1], 0.5), (-(10 ** 400), 0.5),
    (np.float32(0.25), 0.25), (np.int64(3), 3), (Fraction(1, 4), 0.25), (np.float32(-1), 0.5),
])
def test_set_timeout(value, stored):
    b = Buffer()
    b.set_timeout(0.5)
    b.set_timeout(value)
    assert b._timeout == stored


@pytest.mark.parametrize("mode, blocking", [(1, True), (0, False), (True, True), (False, False), (1.0, True),
                                            (2, True), (-1, True), ("1", True), (None, True)])
def test_set_blocking(mode, blocking):
    b = Buffer()
    b.set_blocking(mode)
    assert b._blocking is blocking


def test_zero_timeout_returns_at_once():
    b = Buffer()
    b.set_timeout(0)
    b.set_data(b"abc")
    assert b.get_data_try(2) == b"ab"
    start = time.monotonic()
    assert b.get_data_try(10) is None
    assert b.get_data(10) is None
    assert time.monotonic() - start < 0.5
    assert b._try_data == 2
    # The reader left the lock free: a producer is not held up.
    t = started_thread(lambda: b.set_data(b"d"))
    t.join(2)
    assert not t.is_alive()
    assert len(b) == 4


def test_blocking_take_completed_by_another_thread():
    b = Buffer()
    b.set_data(b"\x01\x02")
    r = Result()
    t = r.run(b.get_data, 4)
    assert not r.done.wait(0.1)
    b.set_data(b"\x03\x04\x05")
    t.join(5)
    assert r.value == b"\x01\x02\x03\x04"
    assert len(b) == 1


@pytest.mark.parametrize("read", ["get_data", "get_data_try"])
def test_timeout_returns_none(read):
    b = Buffer()
    b.set_data(b"ab")
    b.set_timeout(0.2)
    start = time.monotonic()
    assert getattr(b, read)(3) is None
    assert 0.19 <= time.monotonic() - start < 2
    assert len(b) == 2 and b._try_data == 0


def test_timeout_bounds_each_wait_not_the_call():
    b = Buffer()
    b.set_timeout(0.5)

    def trickle():
        for _ in range(8):
            time.sleep(0.1)
            b.set_data(b"x")

    t = started_thread(trickle)
    start = time.monotonic()
    got = b.get_data_try(8)
    took = time.monotonic() - start
    t.join()
    assert got == b"x" * 8
    assert took > 0.5


def test_huge_timeout_waits_without_limit():
    b = Buffer()
    b.set_timeout(1e300)
    r = Result()
    t = r.run(b.get_data, 2)
    assert not r.done.wait(0.1)
    b.set_data(b"ok")
    t.join(5)
    assert r.value == b"ok"


def test_stop_protocol_ends_a_waiting_peek():
    b = Buffer()
    r = Result()
    t = r.run(b.get_data_try, 5)
    time.sleep(0.05)
    b.wake_up()  # with no time-out the reader waits again
    assert not r.done.wait(0.1)
    b.set_timeout(0)
    b.wake_up()
    t.join(5)
    assert r.value is None
    assert b._timeout == 0  # nothing resets it


def test_non_blocking_mode():
    b = Buffer()
    b.set_blocking(0)
    start = time.monotonic()
    assert b.get_data(1) is None
    assert b.get_data_try(1) is None
    assert time.monotonic() - start < 0.5
    b.set_data(b"ab")
    assert b.get_data_try(2) == b"ab"
    assert b.get_data(1) == b"a"
    b.get_data_confirm()
    assert len(b) == 0


def test_appends_in_non_blocking_mode_wake_nobody():
    b = Buffer()
    r = Result()
    t = r.run(b.get_data, 2)
    time.sleep(0.05)
    b.set_blocking(0)
    b.set_data(b"xy")
    assert not r.done.wait(0.1)
    b.wake_up()
    t.join(5)
    assert r.value == b"xy"


def test_python_producer_runs_while_main_thread_blocks():
    b = Buffer()
    b.set_timeout(10)

    def producer():
        # Pure Python work: needs the GIL, which the blocked reader must have released.
        total = 0
        for i in range(200_000):
            total += i
        for chunk in (b"\xfe\x02", b"\x01\x02\x03", b"\x04\x05\x06\x07\x08\x09"):
            b.set_data(chunk)
            time.sleep(0.01)

    t = started_thread(producer)
    start = time.monotonic()
    head = b.get_data_try(5)
    frame = b.get_data_try(head[1] + 8)
    assert time.monotonic() - start < 5
    b.get_data_confirm()
    t.join(5)
    assert frame == b"\xfe\x02" + bytes(range(1, 9))
    assert len(b) == 1
