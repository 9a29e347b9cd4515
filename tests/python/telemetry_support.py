"""Frames, messages and fixtures of the telemetry tests.

Frames are laid out here byte by byte (header, payload, X.25 checksum with the row's
crc_extra), independently of the codec's packer, so the reader is tested against bytes the
codec did not make. The fixtures give a test the process-wide data center emptied, and the
learned device values unset, and put things back afterwards; a test module imports the ones it
uses.
"""
import random
import signal
import struct
import threading
import time

import pytest

import tarvik.orvo.config as config
import tarvik.orvo.mavlink as mavlink
import tarvik.orvo.stateprocessor as sp
from tarvik.config import get_config
from tarvik.system.datacenter import DataCenter
from tarvik.system.mavcrc import x25crc

CLASSES = {c.name: c for c in mavlink.mavlink_map.values()}

LETTERS = {"uint8_t": "B", "int8_t": "b", "uint16_t": "H", "int16_t": "h", "uint32_t": "I", "int32_t": "i",
           "uint64_t": "Q", "int64_t": "q", "float": "f", "double": "d"}


def default(cls, i):
    base = cls.fieldtypes[i]
    n = cls.array_lengths[cls.orders[i]]
    if base == "char":
        return b""
    zero = 0.0 if base in ("float", "double") else 0
    return [zero] * n if n else zero


def message(name, **fields):
    """A message object of the dialect; fields not given are zero."""
    cls = CLASSES[name]
    values = []
    for i, fname in enumerate(cls.fieldnames):
        v = fields.pop(fname, None)
        values.append(default(cls, i) if v is None else v)
    assert not fields, f"{name} has no fields {sorted(fields)}"
    return cls(*values)


def payload(name, **fields):
    """The payload bytes of a message, in wire order."""
    cls = CLASSES[name]
    m = message(name, **fields)
    out = b""
    for w in range(len(cls.fieldnames)):
        i = cls.orders.index(w)
        fname, base = cls.fieldnames[i], cls.fieldtypes[i]
        n = cls.array_lengths[w]
        v = getattr(m, fname)
        if base == "char":
            out += struct.pack(f"{n}s", v)
        elif n:
            out += struct.pack(f"<{n}{LETTERS[base]}", *v)
        else:
            out += struct.pack(f"<{LETTERS[base]}", v)
    return out


def raw_frame(msg_id, body, crc_extra, seq=0, sys_id=1, comp=1, bad_crc=False):
    head = bytes([0xFE, len(body), seq & 0xFF, sys_id, comp, msg_id]) + body
    crc = x25crc(head[1:] + bytes([crc_extra])).crc
    if bad_crc:
        crc ^= 0x5A5A
    return head + struct.pack("<H", crc)


def frame(name, seq=0, bad_crc=False, **fields):
    """One version 1 frame of a message of the dialect."""
    cls = CLASSES[name]
    return raw_frame(cls.id, payload(name, **fields), cls.crc_extra, seq=seq, bad_crc=bad_crc)


def frame_from(sys_id, comp, name, seq=0, bad_crc=False, **fields):
    """A frame of a message of the dialect sent by system `sys_id`, component `comp`."""
    cls = CLASSES[name]
    return raw_frame(cls.id, payload(name, **fields), cls.crc_extra, seq=seq, sys_id=sys_id, comp=comp,
                     bad_crc=bad_crc)


def unknown_frame(msg_id, body, seq=0):
    """A frame of an id the dialect lacks (its checksum seed is arbitrary)."""
    assert msg_id not in mavlink.mavlink_map
    return raw_frame(msg_id, body, 0, seq=seq)


def cut_carriers(units):
    """Crafted bytes: `units` heads of a message with a long byte array (OPTITRACK) cut short, each
    followed by a small whole frame (an empty SYSTEM_TIME); every unit, and what follows them, lies
    inside the data of every head before it."""
    optitrack, system_time = CLASSES["OPTITRACK"], CLASSES["SYSTEM_TIME"]
    return b"".join(bytes([0xFE, 189, k, 1, 1, optitrack.id]) + raw_frame(system_time.id, b"", system_time.crc_extra, seq=100 + k)
                    for k in range(units))


def lone_starts(units):
    """Crafted bytes: `units` times a lone start byte, then a small whole frame (an empty
    SYSTEM_TIME, no start byte past its first): each start byte claims the frames behind it."""
    system_time = CLASSES["SYSTEM_TIME"]
    out, seq = b"", 0
    while len(out) < 9 * units:
        small = raw_frame(system_time.id, b"", system_time.crc_extra, seq=seq % 256)
        seq += 1
        if 0xFE not in small[1:]:
            out += b"\xfe" + small
    return out


def flight_data(seq=0, **fields):
    values = dict(roll=150, pitch=-250, yaw=9000, accx=1, accy=2, accz=-980, vel_x=10, vel_y=-20, vel_z=3, x=120,
                  y=-45, z=80, distance=79, barrier=5, battery_volumn=87, baro_alt=1.5)
    values.update(fields)
    return frame("REPORT_FLIGHT_DATA", seq=seq, **values)


def heartbeat(seq=0, **fields):
    values = dict(drone_id=7, battery_volumn=88, block_status=1, drone_status=2)
    values.update(fields)
    return frame("REPORT_STATS", seq=seq, **values)


def mixed_stream(count, seed=1):
    """A list of frames of mixed telemetry and replies."""
    rng = random.Random(seed)
    makers = [
        lambda s: flight_data(seq=s, x=rng.randint(-500, 500), battery_volumn=rng.randint(20, 100)),
        lambda s: heartbeat(seq=s, drone_status=rng.choice([1, 2, 3])),
        lambda s: frame("FORMATION_CMD_ACK", seq=s, id=3, token=rng.randint(1, 255), cmd=23, result=255),
        lambda s: frame("LOCAL_POSITION", seq=s, x=rng.randint(-99, 99)),
        lambda s: frame("PLANE_ACK", seq=s, token=rng.randint(0, 255), result=1, cmd=2),
        lambda s: frame("CAMERA", seq=s, mode=1, x=0.5, angle=12.25, time_duration=3),
        lambda s: frame("CONSOLE", seq=s),
    ]
    return [rng.choice(makers)(i % 256) for i in range(count)]


def garbage(rng, n):
    """Stray bytes with many false start bytes among them."""
    return bytes(0xFE if rng.random() < 0.25 else rng.randrange(256) for _ in range(n))


class Blocked:
    """reader.get_msg() on a thread of its own."""

    def __init__(self, reader):
        self.result = "unset"
        self.error = None
        self.done = threading.Event()

        def body():
            try:
                self.result = reader.get_msg()
            except RuntimeError as e:
                self.error = e
            self.done.set()

        self.thread = threading.Thread(target=body, daemon=True)
        self.thread.start()

    def join(self, limit=10):
        assert self.done.wait(limit), "get_msg did not return"
        self.thread.join()
        return self.result


def only_one_reading_thread(reader):
    """While one thread waits in reader.get_msg(), a second is turned away; a stop frees the first."""
    # Two threads ask at once; whichever comes second is turned away (no guess at who is first).
    a, b = Blocked(reader), Blocked(reader)
    deadline = time.monotonic() + 10
    while not (a.done.is_set() or b.done.is_set()) and time.monotonic() < deadline:
        time.sleep(0.01)
    turned, pending = (a, b) if a.done.is_set() else (b, a)
    assert turned.done.is_set() and "in use" in str(turned.error)
    time.sleep(0.05)
    assert not pending.done.is_set()
    reader.stop_get_msg()
    assert pending.join() is None and pending.error is None


class Interrupted(Exception):
    """Raised by the alarm's signal handler, as Ctrl-C raises KeyboardInterrupt."""


def interrupted_by_alarm(call, after=0.2):
    """call() must end with the exception of a signal handler that runs `after` seconds in."""
    def handler(signum, frame):
        raise Interrupted()

    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, after)
        with pytest.raises(Interrupted):
            call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)


@pytest.fixture
def dc():
    """The data center, empty, and emptied again afterwards."""
    store = DataCenter()
    store.empty_datacenter()
    yield store
    store.empty_datacenter()


@pytest.fixture
def runtime():
    """drone_id and bind_client unknown; the battery watch as configured by default."""
    saved = (config.drone_id, config.bind_client)
    config.drone_id, config.bind_client = None, 255
    sp.refresh_runtime_config(get_config())
    yield config
    config.drone_id, config.bind_client = saved
    sp.refresh_runtime_config(get_config())
