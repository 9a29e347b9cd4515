"""The frame reader on the receive buffer: cutting, decoding, stray bytes, false starts, stop."""
import random
import time

import pytest

import tarvik.orvo.mavlink as mavlink
from tarvik.orvo.mavanalyzer import MavAnalyzer
from tarvik.system.buffer import Buffer

import telemetry_support as tf

pytestmark = pytest.mark.timeout(60)


def reader_with(data=b""):
    buf = Buffer()
    if data:
        buf.set_data(data)
    return MavAnalyzer(buf), buf


def take(reader, n):
    return [reader.get_msg() for _ in range(n)]


def frames_of(msgs):
    return [bytes(m.get_msgbuf()) for m in msgs]


def test_faces():
    reader, buf = reader_with()
    assert reader._buffer is buf
    assert isinstance(reader._mav, mavlink.MAVLink)
    assert reader._msg_flag == 1
    with pytest.raises(TypeError):
        MavAnalyzer(b"not a buffer")


def test_frames_split_at_every_offset():
    frames = [tf.flight_data(seq=1), tf.heartbeat(seq=2), tf.frame("FORMATION_CMD_ACK", seq=3, id=3, token=17, result=255)]
    stream = b"".join(frames)
    ends = [sum(len(f) for f in frames[:i + 1]) for i in range(len(frames))]
    for cut in range(1, len(stream)):
        reader, buf = reader_with(stream[:cut])
        complete = sum(1 for e in ends if e <= cut)
        got = take(reader, complete)
        assert frames_of(got) == frames[:complete]
        # The frame cut short stays in the buffer, whole, until its last byte comes.
        assert len(buf) == cut - (ends[complete - 1] if complete else 0)
        buf.set_data(stream[cut:])
        got += take(reader, len(frames) - complete)
        assert frames_of(got) == frames
        assert len(buf) == 0


def test_frames_joined_in_one_append_come_in_order():
    frames = tf.mixed_stream(40, seed=3)
    reader, buf = reader_with(b"".join(frames))
    msgs = take(reader, len(frames))
    assert frames_of(msgs) == frames
    assert [m.get_seq() for m in msgs] == list(range(40))
    assert len(buf) == 0


@pytest.mark.parametrize("prefix", [b"\x01\x02\x03", bytes([0xFD, 9, 0, 0, 1, 1, 2, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xAA, 0xBB]),
                                    b"\x00" * 300], ids=["three-stray", "version-2-frame", "long-run"])
def test_bytes_that_begin_no_frame_are_skipped(prefix):
    f = tf.heartbeat(seq=9)
    reader, buf = reader_with(prefix + f)
    assert frames_of(take(reader, 1)) == [f]
    assert len(buf) == 0
    assert reader.counters["skipped_bytes"] == len(prefix)


@pytest.mark.parametrize("length", [0, 255])
def test_unknown_id_frames_of_every_length(length):
    body = bytes((i * 7 + 1) % 250 for i in range(length))  # no start byte inside
    f = tf.unknown_frame(173, body)
    reader, buf = reader_with(f + tf.heartbeat())
    m = reader.get_msg()
    assert type(m) is mavlink.MAVLink_unknown
    assert m.get_msg_id() == mavlink.MAVLINK_MSG_ID_UNKNOWN
    assert m.get_type() == "UNKNOWN_173"
    assert bytes(m.data) == f and len(f) == length + 8
    assert reader.get_msg().get_type() == "REPORT_STATS"


def test_frame_with_wrong_checksum_is_delivered():
    f = tf.flight_data(bad_crc=True, battery_volumn=42)
    reader, buf = reader_with(f + tf.heartbeat())
    m = reader.get_msg()
    assert m.get_type() == "REPORT_FLIGHT_DATA" and m.battery_volumn == 42
    assert reader.get_msg().get_type() == "REPORT_STATS"


def test_genuine_frame_with_bad_checksum_and_start_bytes_inside_is_kept():
    # A frame that fails its checksum and holds start bytes (one claiming a long frame):
    # with no good frame starting inside it, it is delivered whole once its inner
    # candidates can be judged.
    f = tf.frame("CONSOLE", text=b"\xfe\x05abc\xfe\xfe", bad_crc=True)
    tail = [tf.heartbeat(seq=s) for s in range(8)]
    reader, buf = reader_with(f + b"".join(tail))
    got = take(reader, 1 + len(tail))
    assert frames_of(got) == [f] + tail


@pytest.mark.parametrize("seed", range(12))
def test_garbage_and_false_starts_between_frames_lose_no_good_frame(seed):
    rng = random.Random(seed)
    good = tf.mixed_stream(60, seed=seed)
    parts = []
    for f in good[:50]:
        parts.append(tf.garbage(rng, rng.randint(0, 40)))
        parts.append(f)
    parts += good[50:]  # clean frames last, so every false start's window is complete
    stream = b"".join(parts)
    reader, buf = reader_with()
    # Delivered in pieces of every size, as sockets do.
    at = 0
    while at < len(stream):
        n = rng.randint(1, 90)
        buf.set_data(stream[at:at + n])
        at += n
    wanted = set(good)
    got = []
    while len([g for g in got if g in wanted]) < len(good):
        got.append(bytes(reader.get_msg().get_msgbuf()))
    assert [g for g in got if g in wanted] == good
    assert len(buf) == 0
    assert reader.counters["false_starts"] > 0


def test_a_frame_begun_inside_a_false_frame_wins_once_whole():
    # A stray start byte claims 10 bytes; the good frame beginning inside that window came whole
    # behind it: the stray start is dropped, not the frame.
    good = tf.heartbeat(seq=4)
    stray = bytes([0xFE, 2, 0, 0])
    reader, buf = reader_with(stray + good[:10])
    buf.set_data(good[10:])
    assert bytes(reader.get_msg().get_msgbuf()) == good
    assert reader.counters["false_starts"] == 1


@pytest.mark.parametrize("cut", [6, 10, 20, 60, -1])
def test_false_start_waits_for_the_frame_inside_it(cut):
    # A stray start byte claims 10 bytes; the good frame beginning inside that window is still
    # arriving when the false-start bound passes. The stray's window goes out, the good frame
    # stays in the buffer and comes out whole when its rest comes, then the frame after it.
    good, after = tf.heartbeat(seq=4), tf.heartbeat(seq=5)
    stray = bytes([0xFE, 2, 0, 0])
    reader, buf = reader_with(stray + good[:cut])
    assert bytes(reader.get_msg().get_msgbuf()) == (stray + good)[:10]  # once the bound has passed
    assert len(buf) == len(good[:cut])
    buf.set_data(good[cut:] + after)
    assert bytes(reader.get_msg().get_msgbuf()) == good
    assert bytes(reader.get_msg().get_msgbuf()) == after


@pytest.mark.parametrize("last", [
    tf.unknown_frame(254, b"\x01\x02\x03"),      # its id is a start byte
    tf.unknown_frame(150, b"\x01\xfe\x09\x09"),  # a start byte in its payload
    tf.unknown_frame(150, b"\x01\x02\x03"),
    bytes([0xFE, 2, 0, 0]) + tf.heartbeat(seq=4)[:6],  # a frame begun inside it whose rest never comes
], ids=["id-254", "payload-0xfe", "plain", "begun-inside"])
def test_a_last_frame_is_delivered_within_the_false_start_bound(last):
    reader, buf = reader_with(last)
    started = time.monotonic()
    got = reader.get_msg()
    took = time.monotonic() - started
    assert bytes(got.get_msgbuf()) == last
    assert took < MavAnalyzer.FALSE_START_BOUND + 0.5


def _ack(seq=3, token=17):
    return tf.frame("FORMATION_CMD_ACK", seq=seq, id=3, token=token, cmd=23, result=255)


def _unknown_with_inner_start():
    # An id outside the table (never verifiable) holding a start byte that claims 200 bytes.
    return tf.unknown_frame(173, bytes([1, 2, 3, 0xFE, 192, 4, 5, 6]))


# Receives in turn, each with the frames it must bring out with no byte more.
FALSE_START_CASES = {
    "stray-byte-before-ack": [(b"\xfe", []), (_ack(), [_ack()])],
    "stray-byte-and-ack-in-one-read": [(b"\xfe" + _ack(), [_ack()])],
    "truncated-frame-then-whole": [(tf.flight_data(seq=1)[:10], []), (_ack(), [_ack()])],
    "unknown-id-with-inner-start": [(_unknown_with_inner_start(), []),
                                    (_ack(), [_unknown_with_inner_start(), _ack()])],
    "short-datagram-then-whole-ones": [(bytes([0xFE, 0xFF, 1, 1, 1, 0xCE]), [])]
    + [(tf.flight_data(seq=s), [tf.flight_data(seq=s)]) for s in range(12)],
}


@pytest.mark.parametrize("receives", FALSE_START_CASES.values(), ids=FALSE_START_CASES.keys())
def test_a_good_frame_is_never_held_behind_a_false_start(receives):
    # No byte comes after the piece: each frame due comes out within the false-start bound
    # (with room for a loaded machine), never held until more bytes arrive.
    reader, buf = reader_with()
    try:
        for piece, due in receives:
            start = time.monotonic()
            buf.set_data(piece)
            got = [bytes(tf.Blocked(reader).join(limit=3).get_msgbuf()) for _ in due]
            assert got == due
            assert time.monotonic() - start < MavAnalyzer.FALSE_START_BOUND + 1.0
        assert len(buf) == 0
    finally:
        reader.stop_get_msg()


def test_the_false_start_bound_is_tens_of_milliseconds():
    assert 0.01 <= MavAnalyzer.FALSE_START_BOUND <= 0.1


# A frame that a text or byte field of another frame carries whole: data, never a message.
INNER = tf.flight_data(seq=77, x=4321, y=-999, z=55)


def carriers():
    return {
        "ack-extend": tf.frame("PLANE_ACK_EXTEND", seq=5, token=3, cmd=7, extend=b"qr:" + INNER + b"!"),
        "statustext": tf.frame("STATUSTEXT", seq=6, severity=6, text=b"x" + INNER),
        "console": tf.frame("CONSOLE", seq=7, text=INNER + b"log"),
    }


def carrier_cuts(outer):
    inner_end = outer.index(INNER) + len(INNER)
    return {"after-inner": inner_end, "one-byte-short": len(outer) - 1, "middle": len(outer) // 2}


CARRIER_CASES = [(name, cut_name) for name in carriers() for cut_name in ("after-inner", "one-byte-short", "middle")]


@pytest.mark.parametrize("carrier, cut", CARRIER_CASES, ids=[f"{a}-{b}" for a, b in CARRIER_CASES])
def test_a_frame_carried_in_text_is_data_however_the_carrier_is_split(carrier, cut):
    outer = carriers()[carrier]
    at = carrier_cuts(outer)[cut]
    reader, buf = reader_with(outer[:at])
    try:
        pending = tf.Blocked(reader)
        assert not pending.done.wait(0.15)  # nothing from inside the carrier comes out
        buf.set_data(outer[at:])
        assert bytes(pending.join(limit=3).get_msgbuf()) == outer
        assert len(buf) == 0
        c = reader.counters
        assert (c["messages"], c["false_starts"], c["skipped_bytes"]) == (1, 0, 0)
    finally:
        reader.stop_get_msg()


def test_a_carried_frame_is_data_in_every_split_of_the_carrier():
    # Split at every offset, the carrier and a frame after it: exactly those two, in order.
    after = tf.heartbeat(seq=8)
    for outer in carriers().values():
        stream = outer + after
        for cut in range(1, len(stream)):
            reader, buf = reader_with(stream[:cut])
            got = []
            if cut >= len(outer):
                got.append(bytes(reader.get_msg().get_msgbuf()))
            buf.set_data(stream[cut:])
            while len(got) < 2:
                got.append(bytes(reader.get_msg().get_msgbuf()))
            assert got == [outer, after], cut
            assert reader.counters["false_starts"] == 0


def test_a_frame_behind_a_head_outside_its_text_waits_the_bound_at_most():
    # The head of a frame of numbers, cut short, and a good frame behind it: the head is taken
    # for a false start once the bound passes without its bytes.
    head = tf.flight_data(seq=1)[:10]
    reader, buf = reader_with(head + _ack())
    start = time.monotonic()
    assert bytes(reader.get_msg().get_msgbuf()) == _ack()
    assert time.monotonic() - start >= MavAnalyzer.FALSE_START_BOUND * 0.9
    assert reader.counters["false_starts"] == 1 and len(buf) == 0


def test_a_head_longer_than_its_table_gives_way_within_the_bound():
    # A known id with more payload than the table has is a frame it can be (whole, its checksum
    # decides); a good frame behind it, outside its text, waits the false-start bound.
    cls = tf.CLASSES["PLANE_ACK"]
    stray = bytes([0xFE, 250, 0, 1, 1, cls.id, 1, 2])
    reader, buf = reader_with(stray + _ack())
    start = time.monotonic()
    pending = tf.Blocked(reader)
    assert bytes(pending.join(limit=3).get_msgbuf()) == _ack()
    assert MavAnalyzer.FALSE_START_BOUND * 0.9 <= time.monotonic() - start < MavAnalyzer.CARRIED_FRAME_BOUND
    assert reader.counters["false_starts"] == 1


def test_a_frame_in_the_text_of_a_pending_carrier_is_no_frame_beyond_a_failed_one():
    # A stray start claims 10 bytes, and a carrier begins inside them; the frame the carrier's
    # text holds lies beyond the stray's end. The stray waits for the carrier, not for that
    # frame: the carrier comes out whole once its rest comes, the frame in it never.
    outer = tf.frame("CONSOLE", seq=1, text=b"ab" + INNER)
    stray = bytes([0xFE, 2, 0, 0])
    cut = 6 + 2 + len(INNER) + 3  # the carried frame whole, the carrier not
    reader, buf = reader_with(stray + outer[:cut])
    try:
        pending = tf.Blocked(reader)
        assert not pending.done.wait(0.15)
        buf.set_data(outer[cut:])
        assert bytes(pending.join(limit=3).get_msgbuf()) == outer
        assert len(buf) == 0
    finally:
        reader.stop_get_msg()


def test_a_carrier_whose_rest_comes_within_the_carried_frame_bound_arrives_whole():
    # A frame in a head's text waits for the head's rest up to the carried-frame bound, far
    # longer than the false-start bound.
    outer = carriers()["ack-extend"]
    at = carrier_cuts(outer)["after-inner"]
    reader, buf = reader_with(outer[:at])
    try:
        pending = tf.Blocked(reader)
        assert not pending.done.wait(MavAnalyzer.FALSE_START_BOUND * 4)
        buf.set_data(outer[at:] + _ack())
        assert bytes(pending.join(limit=3).get_msgbuf()) == outer
        assert bytes(reader.get_msg().get_msgbuf()) == _ack()
    finally:
        reader.stop_get_msg()


def test_the_carried_frame_bound_outlasts_a_split_and_ends_before_any_ack_wait():
    # Twice a 0.15 s segment delay; below the shortest acknowledgement wait of a command (1 s;
    # at the simulated drone's time scale 0.2 a 2 s setting's, 0.4 s), so a held ack is never
    # sent for again.
    from tarvik.orvo.msganalyzer import MsgAnalyzer
    assert 0.3 <= MavAnalyzer.CARRIED_FRAME_BOUND < 0.4
    assert MsgAnalyzer.CARRIED_FRAME_BOUND == MavAnalyzer.CARRIED_FRAME_BOUND
    assert MavAnalyzer.CARRIED_FRAME_BOUND > 5 * MavAnalyzer.FALSE_START_BOUND


def _longer_console(text):
    # A CONSOLE longer than the table's (a firmware whose dialect grew the message).
    cls = tf.CLASSES["CONSOLE"]
    body = text.ljust(60, b"b")
    assert len(body) > len(tf.payload("CONSOLE"))
    return tf.raw_frame(cls.id, body, cls.crc_extra, seq=9)


def _stray_then_head(head):
    # A stray start claiming 10 bytes, whole with a bad checksum, and a carrier head begun inside it.
    return bytes([0xFE, 2, 0, 0]) + head


# Heads cut short (a sender restarted mid-frame, or noise like one), then one whole ack that
# begins inside the head's text; nothing comes after.
CUT_HEADS = {
    "console-6": carriers()["console"][:6],
    "console-10": carriers()["console"][:10],
    "statustext-12": carriers()["statustext"][:12],
    "ack-extend-20": carriers()["ack-extend"][:20],
    "inside-a-failed-stray": _stray_then_head(carriers()["console"][:6]),
}


def _text_head(text):
    # A STATUSTEXT head up to the end of `text` at the start of its text field.
    whole = tf.frame("STATUSTEXT", seq=6, severity=6, text=text + b"z")
    return whole[:whole.index(text + b"z") + len(text)]


def _optitrack_head(length, sender):
    # A cut head of a message whose byte field (189 bytes) would hold the ack.
    return bytes([0xFE, length, 0, *sender, tf.CLASSES["OPTITRACK"].id])


def _good_frame(sender):
    # A small whole frame (an empty SYSTEM_TIME) of `sender`.
    st = tf.CLASSES["SYSTEM_TIME"]
    return tf.raw_frame(st.id, tf.payload("SYSTEM_TIME"), st.crc_extra, sys_id=sender[0], comp=sender[1])


def _heartbeat_of(sender, seq=2):
    return tf.frame_from(*sender, "REPORT_STATS", seq=seq, drone_id=7, battery_volumn=88, block_status=1,
                         drone_status=2)


# Heads cut short that each fail one check of a real carrier, the ack in their data behind them:
# the ack is held the false-start bound only. The drone's heartbeat (system 1) came first.
FALSE_CARRIER_HEADS = {
    "shorter-than-its-table": _optitrack_head(100, (1, 1)),
    "longer-than-its-table-of-another-system": _optitrack_head(0xFF, (7, 1)),
    "another-system": tf.frame_from(7, 9, "CONSOLE", seq=7, text=b"log")[:6],
    # A good frame of its own sender first: the sender is no drone's for that.
    "own-sender-brought": _good_frame((9, 9)) + _optitrack_head(189, (9, 9)),
    # A heartbeat of another system later: the drone's first one named the drone.
    "heartbeat-of-another-system-brought": _heartbeat_of((9, 9)) + _optitrack_head(189, (9, 9)),
    "frame-past-the-text": _text_head(b"x" * 36),
    "nul-before-the-frame": _text_head(b"ab\0"),
    "unknown-id": bytes([0xFE, 50, 0, 1, 1, 150]),
}


def _until_ack(reader):
    got = []
    while not got or got[-1] != _ack():
        got.append(bytes(tf.Blocked(reader).join(limit=3).get_msgbuf()))
    return got


def _ack_behind(head):
    """The frames up to the ack given behind `head` after the drone's heartbeat, the time they
    took and the reader's false starts; the buffer is left empty."""
    before = tf.heartbeat(seq=1)
    reader, buf = reader_with(before)
    try:
        assert bytes(reader.get_msg().get_msgbuf()) == before
        start = time.monotonic()
        buf.set_data(head + _ack())
        got = _until_ack(reader)
        elapsed = time.monotonic() - start
        assert len(buf) == 0
        return got, elapsed, reader.counters["false_starts"]
    finally:
        reader.stop_get_msg()


@pytest.mark.parametrize("head", FALSE_CARRIER_HEADS.values(), ids=FALSE_CARRIER_HEADS.keys())
def test_a_frame_behind_a_head_that_fails_a_carrier_check_waits_the_false_start_bound(head):
    _, elapsed, false_starts = _ack_behind(head)
    assert MavAnalyzer.FALSE_START_BOUND * 0.9 <= elapsed < MavAnalyzer.CARRIED_FRAME_BOUND / 2
    assert false_starts >= 1


# Cut heads that pass every check of a real carrier, the ack in their data: the ack waits the
# carried-frame bound. A real carrier of any component of the drone, at the table's length or
# longer (a grown message, its first frame), and the one crafted head nothing on the stream tells
# from it: one that copies the drone's system at a length its carriers may have.
CARRIER_HEADS = {
    "drones-console": carriers()["console"][:6],
    "second-component-console": tf.frame_from(1, 100, "CONSOLE", seq=7, text=b"log")[:6],
    "fifth-component-console": b"".join(_good_frame((1, c)) for c in (2, 3, 4, 5)) + tf.frame_from(
        1, 6, "CONSOLE", seq=7, text=b"log")[:6],
    "grown-console-first-of-its-kind": _longer_console(b"a" + INNER)[:10],
    "drones-system-copied": _optitrack_head(189, (1, 1)),
    "drones-system-copied-longer-than-its-table": _optitrack_head(0xFF, (1, 1)),
    "shorter-than-its-table-once-seen": tf.raw_frame(tf.CLASSES["OPTITRACK"].id, bytes(100), tf.CLASSES[
        "OPTITRACK"].crc_extra) + _optitrack_head(100, (1, 1)),
}


@pytest.mark.parametrize("head", CARRIER_HEADS.values(), ids=CARRIER_HEADS.keys())
def test_a_frame_behind_a_head_that_passes_every_carrier_check_waits_the_carried_frame_bound(head):
    got, elapsed, _ = _ack_behind(head)
    assert MavAnalyzer.CARRIED_FRAME_BOUND * 0.9 <= elapsed < MavAnalyzer.CARRIED_FRAME_BOUND + 0.25
    assert INNER not in got


# Before a log line: nothing told yet, the drone's heartbeat, heartbeats of four more
# components, a log line of the same component first, the drone's heartbeat after another
# system's heartbeat on a new connection (the buffer emptied in between).
LOG_LINE_SENDERS = {
    "drone-first-line": ([], (1, 1)),
    "drone-after-its-heartbeat": ([tf.heartbeat(seq=1)], (1, 1)),
    "second-component": ([tf.heartbeat(seq=1)], (1, 100)),
    "fifth-component": ([tf.heartbeat(seq=1)] + [_heartbeat_of((1, c)) for c in (2, 3, 4, 5)], (1, 6)),
    "component-after-a-line-of-its-own": ([tf.heartbeat(seq=1), tf.frame_from(1, 5, "CONSOLE", text=b"first")],
                                          (1, 5)),
}


def _whole_once_its_rest_comes(reader, buf, frame, at, wait):
    """`frame` cut at `at` waits `wait` s unfinished, then its rest comes: it comes out whole; the
    reader's false starts (the buffer left empty)."""
    pending = tf.Blocked(reader)
    assert not pending.done.wait(wait)
    buf.set_data(frame[at:])
    assert bytes(pending.join(limit=3).get_msgbuf()) == frame
    assert len(buf) == 0
    return reader.counters["false_starts"]


# What the log line's text holds ahead of its words: one flight frame, or an ack (zero bytes in
# it) and a second frame behind those zero bytes.
LOG_LINE_FRAMES = {
    "one-frame": INNER,
    "ack-then-a-frame": tf.frame_from(1, 1, "FORMATION_CMD_ACK", seq=5, id=0, token=4242, cmd=23, result=255)
    + tf.frame_from(1, 1, "APP_HEARTBEAT", seq=6, user_mode=1),
}


@pytest.mark.parametrize("held", LOG_LINE_FRAMES.values(), ids=LOG_LINE_FRAMES.keys())
@pytest.mark.parametrize("before, sender", LOG_LINE_SENDERS.values(), ids=LOG_LINE_SENDERS.keys())
def test_a_log_line_of_the_drone_split_longer_than_the_false_start_bound_gives_no_frame_from_its_text(
        before, sender, held):
    # The network splits the drone's log line 0.1 s apart right after the frames its text holds:
    # the line comes out whole, no frame of its text ever as a frame of its own.
    line = tf.frame_from(*sender, "CONSOLE", seq=7, text=held + b"log")
    at = line.index(held) + len(held)
    reader, buf = reader_with(b"".join(before) + line[:at])
    try:
        assert frames_of(take(reader, len(before))) == before
        assert _whole_once_its_rest_comes(reader, buf, line, at, 0.1) == 0
    finally:
        reader.stop_get_msg()


@pytest.mark.parametrize("head", CUT_HEADS.values(), ids=CUT_HEADS.keys())
def test_a_frame_behind_a_cut_carrier_head_comes_after_the_carried_frame_bound(head):
    reader, buf = reader_with(head + _ack())
    try:
        start = time.monotonic()
        got = []
        while not got or got[-1] != _ack():
            got.append(bytes(tf.Blocked(reader).join(limit=3).get_msgbuf()))
        elapsed = time.monotonic() - start
        assert MavAnalyzer.CARRIED_FRAME_BOUND * 0.9 <= elapsed < MavAnalyzer.CARRIED_FRAME_BOUND + 1.0
        assert got[-1] == _ack() and INNER not in got
        assert len(buf) == 0
    finally:
        reader.stop_get_msg()


def test_a_carrier_whose_rest_comes_after_the_carried_frame_bound_was_cut_short():
    # Past the bound the head is a false start as any other: the frame its text held comes out.
    outer = carriers()["console"]
    at = carrier_cuts(outer)["after-inner"]
    reader, buf = reader_with(outer[:at])
    try:
        start = time.monotonic()
        assert bytes(tf.Blocked(reader).join(limit=3).get_msgbuf()) == INNER
        assert time.monotonic() - start >= MavAnalyzer.CARRIED_FRAME_BOUND * 0.9
        assert reader.counters["false_starts"] == 1
    finally:
        reader.stop_get_msg()


def test_a_frame_found_outside_the_heads_text_shortens_the_carried_frame_bound():
    # A STATUSTEXT head; a flight frame begins in its numeric id field and carries a whole ack
    # where the head's text lies. The ack is found first (the long bound), then the flight
    # frame whole (outside the text): the head gives way within the short bound.
    cls = tf.CLASSES["REPORT_FLIGHT_DATA"]
    flight = tf.raw_frame(cls.id, _ack().ljust(len(tf.payload("REPORT_FLIGHT_DATA")), b"\0"), cls.crc_extra, seq=4)
    head = carriers()["statustext"][:6]
    cut = len(head) + 6 + len(_ack()) + 1
    stream = head + flight
    reader, buf = reader_with(stream[:cut])
    try:
        pending = tf.Blocked(reader)
        assert not pending.done.wait(0.02)
        rest_at = time.monotonic()
        buf.set_data(stream[cut:])
        assert bytes(pending.join(limit=3).get_msgbuf()) == flight
        assert time.monotonic() - rest_at < MavAnalyzer.CARRIED_FRAME_BOUND * 0.7
        assert reader.counters["false_starts"] == 1 and len(buf) == 0
    finally:
        reader.stop_get_msg()


def test_heads_in_a_row_hold_a_frame_one_carried_frame_bound_in_all():
    # Two cut carrier heads, the second in the first's text, the ack in both: the second head's
    # bound counts from when the first began holding the ack.
    cls = tf.CLASSES["CONSOLE"]
    heads = bytes([0xFE, 64, 0, 1, 1, cls.id, 0xFE, 50, 0, 1, 1, cls.id])
    reader, buf = reader_with(heads + _ack())
    try:
        start = time.monotonic()
        assert bytes(tf.Blocked(reader).join(limit=3).get_msgbuf()) == _ack()
        assert time.monotonic() - start < MavAnalyzer.CARRIED_FRAME_BOUND * 1.6
        assert reader.counters["false_starts"] == 2
    finally:
        reader.stop_get_msg()


def test_a_carrier_inside_a_stray_head_still_waits_its_own_bound():
    # A stray flight head (number fields only) and a carrier begun inside it, split after the
    # frame its text holds: the stray gives way after the short bound, the carrier waits for
    # its rest (0.15 s later) and comes out whole.
    outer = carriers()["console"]
    at = carrier_cuts(outer)["after-inner"]
    stray = tf.flight_data(seq=2)[:6]
    reader, buf = reader_with(stray + outer[:at])
    try:
        assert _whole_once_its_rest_comes(reader, buf, outer, at, 0.15) == 1
    finally:
        reader.stop_get_msg()


# What came before a grown frame: nothing, the drone's heartbeat, a frame of the message at the
# table's length (each length a frame had is kept, not only the last).
BEFORE_A_GROWN_CARRIER = {
    "nothing": [],
    "the-heartbeat": [tf.heartbeat(seq=1)],
    "a-table-length-one": [tf.heartbeat(seq=1), _longer_console(b"earlier"), tf.frame("CONSOLE", text=b"hello")],
}


@pytest.mark.parametrize("before", BEFORE_A_GROWN_CARRIER.values(), ids=BEFORE_A_GROWN_CARRIER.keys())
@pytest.mark.parametrize("cut", ["whole", "after-inner", "one-byte-short"])
def test_a_carrier_longer_than_the_table_is_the_carrier_however_it_comes(cut, before):
    # A firmware whose dialect grew the message, its first such frame split in transit: a
    # carrier as any (a head longer than its table is waited for as a grown message).
    outer = _longer_console(b"a" + INNER)
    at = {"whole": len(outer), **carrier_cuts(outer)}[cut]
    reader, buf = reader_with(b"".join(before) + outer[:at])
    try:
        ahead = len(before)
        assert frames_of(take(reader, ahead)) == before
        pending = tf.Blocked(reader)
        assert (cut == "whole") == pending.done.wait(0.15)
        buf.set_data(outer[at:])
        m = pending.join(limit=3)
        assert m.get_type() == "CONSOLE" and bytes(m.get_msgbuf()) == outer
        c = reader.counters
        assert (c["messages"], c["false_starts"], c["skipped_bytes"]) == (ahead + 1, 0, 0)
    finally:
        reader.stop_get_msg()


# --- an emptied buffer ----------------------------------------------------------------------------


def test_an_emptied_buffer_forgets_a_held_frame_and_its_bound():
    # A cut carrier head holds an ack in its text; the buffer is emptied (a disconnect): the
    # next ack comes at once, neither the old head nor its bound in the way.
    reader, buf = reader_with(carriers()["console"][:6] + _ack(seq=1))
    try:
        pending = tf.Blocked(reader)
        assert not pending.done.wait(0.05)
        buf.clean_buf()
        start = time.monotonic()
        buf.set_data(_ack(seq=2))
        assert bytes(pending.join(limit=2).get_msgbuf()) == _ack(seq=2)
        assert time.monotonic() - start < MavAnalyzer.CARRIED_FRAME_BOUND / 2
        assert len(buf) == 0
    finally:
        reader.stop_get_msg()


@pytest.mark.parametrize("partial", [30, 60])
def test_an_emptied_buffer_forgets_the_partial_frame(partial):
    long_frame = tf.frame("STATUSTEXT", seq=2, severity=1, text=b"y" * 50)
    assert len(long_frame) > partial
    reader, buf = reader_with(long_frame[:partial])
    try:
        pending = tf.Blocked(reader)
        assert not pending.done.wait(0.05)  # the reader waits for the rest
        buf.clean_buf()
        buf.set_data(_ack())
        assert bytes(pending.join(limit=2).get_msgbuf()) == _ack()
        assert len(buf) == 0
    finally:
        reader.stop_get_msg()


def test_rejected_frame_drops_one_byte_and_rescans(capfd):
    # A signing key makes the codec reject unsigned frames: each start byte is dropped alone
    # and the error printed, and reading goes on.
    f = tf.heartbeat(seq=5)
    reader, buf = reader_with(f)
    reader._mav.signing.secret_key = b"k" * 32
    blocked = tf.Blocked(reader)
    assert not blocked.done.wait(0.3)
    assert len(buf) == 0  # the whole frame went, byte by byte
    errors = reader.counters["decode_errors"]
    assert errors >= 1
    assert capfd.readouterr().out.count("Invalid signature") == errors
    reader._mav.signing.secret_key = None
    buf.set_data(f)
    assert bytes(blocked.join().get_msgbuf()) == f


def test_get_msg_blocks_until_five_bytes():
    reader, buf = reader_with(bytes([0xFE, 0, 0, 1]))
    pending = tf.Blocked(reader)
    assert not pending.done.wait(0.2)
    buf.set_data(tf.unknown_frame(184, b"")[4:])
    assert pending.join().get_type() == "UNKNOWN_184"


def test_stop_ends_a_blocked_reader():
    reader, buf = reader_with(b"\xfe\x10\x00")
    pending = tf.Blocked(reader)
    assert not pending.done.wait(0.1)
    reader.stop_get_msg()
    assert pending.join(2) is None
    assert reader._msg_flag == 0
    assert buf._timeout == 0
    assert len(buf) == 3  # bytes in the buffer stay
    buf.set_data(tf.heartbeat())
    start = time.monotonic()
    assert reader.get_msg() is None
    assert time.monotonic() - start < 1


def test_one_reading_thread_at_a_time():
    tf.only_one_reading_thread(reader_with()[0])


def test_blocked_get_msg_can_be_interrupted():
    reader, _ = reader_with()
    tf.interrupted_by_alarm(reader.get_msg)
    tf.interrupted_by_alarm(reader.run)


def test_a_wait_for_a_carriers_rest_can_be_interrupted_and_goes_on():
    outer = carriers()["console"]
    at = carrier_cuts(outer)["after-inner"]
    reader, buf = reader_with(outer[:at])
    tf.interrupted_by_alarm(reader.get_msg, after=0.1)
    buf.set_data(outer[at:])
    assert bytes(reader.get_msg().get_msgbuf()) == outer
