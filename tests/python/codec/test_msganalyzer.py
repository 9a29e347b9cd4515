"""The reader of mixed streams: MAVLink frames routed to a codec by their sender's ids, UWB
positioning frames by their header and mark, stray bytes, the printed heads, the stop, and the
intake on its own thread."""
import random
import threading
import time

import pytest

import tarvik.orvo.config as config
import tarvik.orvo.mavlink as mavlink
from tarvik.orvo.msganalyzer import MsgAnalyzer
from tarvik.orvo.uwb import Uwb, UwbHeartbeat, UwbLocationResponse, UwbState
from tarvik.system.buffer import Buffer
from tarvik.system.event import Event
from tarvik.system.state import SysState

import telemetry_support as tf
from telemetry_support import dc, runtime  # noqa: F401  (fixtures)
from uwb_frames import heartbeat, location_response, state_frame

pytestmark = pytest.mark.timeout(60)

SYSTEM, COMMAND, FILE = 1, 2, 1  # the ids the fixture sets


@pytest.fixture
def ids():
    """The protocol ids as configured by default, put back afterwards."""
    names = ("mavlink_system_id", "mavlink_component_id", "mavlink_component_file_id")
    saved = [getattr(config, n) for n in names]
    for n, v in zip(names, (SYSTEM, COMMAND, FILE)):
        setattr(config, n, v)
    yield config
    for n, v in zip(names, saved):
        setattr(config, n, v)


def command_frame(name="REPORT_STATS", seq=0, **fields):
    return tf.frame_from(SYSTEM, COMMAND, name, seq=seq, **fields)


def file_frame(name="REPORT_STATS", seq=0, **fields):
    return tf.frame_from(SYSTEM, FILE, name, seq=seq, **fields)


def reader_with(data=b""):
    buf = Buffer()
    if data:
        buf.set_data(bytes(data))
    return MsgAnalyzer(buf), buf


def described(item):
    """What a returned message is, comparable with what a frame is (`expected`)."""
    if isinstance(item, mavlink.MAVLink_message):
        return ("mavlink", bytes(item.get_msgbuf()))
    if isinstance(item, UwbState):
        return ("UwbState", bytes(item.buf))
    return (type(item).__name__,)


def expected(frame):
    frame = bytes(frame)
    if frame[0] == 0xFE:
        return ("mavlink", frame)
    if frame[:2] == b"\x54\x00":
        return ("UwbState", frame)
    return ({b"\x55\x00": "UwbHeartbeat", b"\x55\x03": "UwbLocationResponse"}[frame[:2]],)


def out_lines(capfd):
    return capfd.readouterr().out.splitlines()


def test_faces(ids):
    reader, buf = reader_with()
    assert reader._buffer is buf
    assert isinstance(reader._uwb, Uwb)
    assert isinstance(reader._mav, mavlink.MAVLink) and isinstance(reader._mav_file, mavlink.MAVLink)
    assert (reader._mav.srcSystem, reader._mav.srcComponent) == (SYSTEM, COMMAND)
    assert (reader._mav_file.srcSystem, reader._mav_file.srcComponent) == (SYSTEM, FILE)
    assert reader._msg_flag == 1
    with pytest.raises(TypeError):
        MsgAnalyzer(b"not a buffer")


@pytest.mark.parametrize("comp, codec, other", [(COMMAND, "_mav", "_mav_file"), (FILE, "_mav_file", "_mav")])
def test_each_component_has_its_codec(ids, capfd, comp, codec, other):
    # A signing key makes a codec refuse unsigned frames: the frame passes while only the other
    # codec holds one, and is refused once its own codec does.
    f = tf.frame_from(SYSTEM, comp, "REPORT_STATS", drone_status=2)
    reader, buf = reader_with(f)
    getattr(reader, other).signing.secret_key = b"k" * 32
    m = reader.get_msg()
    assert m.get_type() == "REPORT_STATS" and bytes(m.get_msgbuf()) == f
    getattr(reader, codec).signing.secret_key = b"k" * 32
    buf.set_data(f + bytes(location_response()))
    assert type(reader.get_msg()) is UwbLocationResponse
    assert reader.counters["decode_errors"] == 1
    assert len(buf) == 0
    assert "Invalid signature" in capfd.readouterr().out


def test_equal_component_ids_send_every_frame_to_the_command_codec(ids):
    config.mavlink_component_file_id = COMMAND
    reader, buf = reader_with(command_frame(drone_status=3) + file_frame(seq=1) + command_frame(seq=2))
    reader._mav_file.signing.secret_key = b"k" * 32  # never asked
    assert [m.get_seq() for m in (reader.get_msg(), reader.get_msg())] == [0, 2]
    assert reader.counters["decode_errors"] == 0
    assert reader.counters["foreign_starts"] == 1  # the frame of component 1 is now another sender's


@pytest.mark.parametrize("sender", [(2, COMMAND), (SYSTEM, 3), (0, 0), (255, FILE)])
def test_frames_of_other_senders_are_passed_over(ids, sender):
    foreign = tf.frame_from(*sender, "REPORT_FLIGHT_DATA", x=5)
    good = command_frame(seq=4)
    reader, buf = reader_with(foreign + good)
    assert bytes(reader.get_msg().get_msgbuf()) == good
    assert reader.counters["foreign_starts"] == 1
    assert reader.counters["skipped_bytes"] == len(foreign)
    assert len(buf) == 0


def test_routing_follows_the_configuration_from_the_next_frame(ids):
    reader, buf = reader_with(tf.frame_from(7, COMMAND, "REPORT_STATS") + command_frame(seq=1))
    assert reader.get_msg().get_seq() == 1
    config.mavlink_system_id = 7
    f = tf.frame_from(7, COMMAND, "REPORT_STATS", seq=2)
    buf.set_data(command_frame(seq=3) + f)
    assert bytes(reader.get_msg().get_msgbuf()) == f
    assert reader._mav.srcSystem == SYSTEM  # the codecs keep the ids they were built with


@pytest.mark.parametrize("frame, cls", [(heartbeat(), UwbHeartbeat), (location_response(), UwbLocationResponse),
                                        (state_frame(), UwbState)], ids=["heartbeat", "location", "state"])
def test_uwb_frame_comes_once_its_last_byte_is_there(ids, frame, cls):
    reader, buf = reader_with(frame[:-1])
    pending = tf.Blocked(reader)
    assert not pending.done.wait(0.2)
    assert len(buf) == len(frame) - 1
    buf.set_data(bytes(frame[-1:]) + command_frame())
    got = pending.join()
    assert type(got) is cls and got.get_msg_id() == cls.msg_id
    assert len(buf) == len(command_frame())


def test_state_frame_as_the_codec_decodes_it(ids):
    frame = state_frame(coords_mm=[1500, -2250, 3000, 0, 1, -1, 7, 8, 9, 10, 11, -12])
    reader, _ = reader_with(frame)
    got = reader.get_msg()
    assert got.buf == frame and type(got.buf) is list
    assert got.translate_mode == "Normal"
    assert (got.a0_x, got.a0_y, got.a0_z, got.a3_z) == (1.5, -2.25, 3.0, -0.012)


def test_three_stray_bytes_print_four_heads(ids, capfd):
    f = command_frame(seq=9)
    reader, buf = reader_with(b"\x01\x02\x03" + f)
    assert bytes(reader.get_msg().get_msgbuf()) == f
    heads = [list((b"\x01\x02\x03" + f)[i:i + 5]) for i in range(4)]
    assert out_lines(capfd) == [str(h) for h in heads]
    assert reader.counters["skipped_bytes"] == 3


def test_head_of_0x55_without_a_mark_loses_one_byte(ids, capfd):
    frame = location_response()
    reader, buf = reader_with([0x55, 0x01] + frame)
    assert type(reader.get_msg()) is UwbLocationResponse
    assert out_lines(capfd) == ["[85, 1, 85, 3, 0]", "[1, 85, 3, 0, 0]", "[85, 3, 0, 0, 0]",
                                "Uwb decode HeadError: UwbHeartbeat Decode Head error"]
    assert reader.counters["skipped_bytes"] == 2 and len(buf) == 0


def test_uwb_frame_failing_its_check_is_printed_and_passed_over(ids, capfd):
    bad = state_frame()
    bad[-1] ^= 0x40
    reader, buf = reader_with(bad + location_response())
    assert type(reader.get_msg()) is UwbLocationResponse
    out = out_lines(capfd)
    assert "Uwb decode UwbError: UwbState Decode sumcheck error" in out
    assert "UwbState Decode sumcheck error" in out
    assert reader.counters["decode_errors"] == 1
    assert reader.counters["skipped_bytes"] == len(bad)


def test_waits_ended_by_the_buffer_time_out_print_none(ids, capfd):
    reader, buf = reader_with()
    buf.set_timeout(0.02)
    pending = tf.Blocked(reader)
    time.sleep(0.3)
    f = command_frame()
    buf.set_data(f)
    assert bytes(pending.join().get_msgbuf()) == f
    out = out_lines(capfd)
    assert out[-1] == str(list(f[:5]))
    assert len(out) > 3 and set(out[:-1]) == {"None"}


def test_frames_split_at_every_offset(ids):
    frames = [command_frame(seq=1), bytes(state_frame(coords_mm=[10, 20, 30])),
              file_frame("REPORT_FLIGHT_DATA", seq=2, x=-4), bytes(location_response()),
              command_frame("FORMATION_CMD_ACK", seq=3, token=17, result=255), bytes(heartbeat()),
              file_frame("CONSOLE", seq=4, text=b"ok")]
    stream = b"".join(frames)
    ends = [sum(len(f) for f in frames[:i + 1]) for i in range(len(frames))]
    want = [expected(f) for f in frames]
    for cut in range(1, len(stream)):
        reader, buf = reader_with(stream[:cut])
        complete = sum(1 for e in ends if e <= cut)
        got = [described(reader.get_msg()) for _ in range(complete)]
        assert got == want[:complete], f"cut {cut}"
        # The frame cut short stays in the buffer, whole, until its last byte comes.
        assert len(buf) == cut - (ends[complete - 1] if complete else 0)
        buf.set_data(stream[cut:])
        got += [described(reader.get_msg()) for _ in range(len(frames) - complete)]
        assert got == want, f"cut {cut}"
        assert len(buf) == 0


def uwb_check_holds(window):
    kind_len = {(0x55, 0x00): 896, (0x55, 0x03): 28, (0x54, 0x00): 128}.get(tuple(window[:2]))
    if kind_len is None or len(window) < kind_len:
        return False
    if kind_len == 896:
        return window[895] == 0xEE
    return sum(window[:kind_len - 1]) & 0xFF == window[kind_len - 1]


def stream_with_garbage(good, rng, dirty):
    """The frames with stray bytes before each of the first `dirty`: many MAVLink start bytes
    (some with this host's ids) and UWB heads among them. A UWB head in the stray bytes whose
    window happens to pass the 8-bit check would be a genuine frame to any reader; such heads
    are broken up."""
    stream, stray = bytearray(), []
    for i, f in enumerate(good):
        if i < dirty:
            start = len(stream)
            for _ in range(rng.randint(0, 40)):
                r = rng.random()
                if r < 0.05:
                    stream += bytes([0xFE, rng.randrange(256), rng.randrange(256), SYSTEM, rng.choice([COMMAND, FILE])])
                elif r < 0.2:
                    stream.append(0xFE)
                elif r < 0.35:
                    stream += bytes([rng.choice([0x54, 0x55]), rng.choice([0x00, 0x03])])
                else:
                    stream.append(rng.randrange(256))
            stray += range(start, len(stream))
        stream += f
    while True:
        passing = [i for i in stray if uwb_check_holds(stream[i:i + 896])]
        if not passing:
            return bytes(stream)
        for i in passing:
            stream[i] = 0x00


@pytest.mark.parametrize("seed", range(8))
def test_garbage_between_frames_loses_no_good_frame(ids, seed):
    rng = random.Random(seed)
    makers = [lambda s: command_frame(seq=s, drone_status=rng.randint(1, 3)),
              lambda s: file_frame("REPORT_FLIGHT_DATA", seq=s, x=rng.randint(-99, 99)),
              lambda s: bytes(state_frame(coords_mm=[rng.randint(-9999, 9999) for _ in range(12)])),
              lambda s: bytes(location_response()),
              lambda s: bytes(heartbeat(fill=rng.choice([0x00, 0x11, 0x7F])))]
    good = [rng.choice(makers)(i % 256) for i in range(40)]
    good += [command_frame(seq=s) for s in range(100, 180)]  # clean, and longer than any window
    stream = stream_with_garbage(good, rng, dirty=40)
    reader, buf = reader_with()
    reader.print_heads = bool(seed % 2)
    at = 0
    while at < len(stream):
        n = rng.randint(1, 300)
        buf.set_data(stream[at:at + n])
        at += n
    want = [expected(f) for f in good]
    wanted = set(want)
    got = []
    while len(got) < len(want):
        d = described(reader.get_msg())
        if d in wanted:  # a stray start byte may make a frame of its own
            got.append(d)
    assert got == want
    assert len(buf) == 0
    assert reader.counters["false_starts"] > 0 and reader.counters["foreign_starts"] > 0


def test_stop_ends_a_reader_waiting_for_the_rest_of_a_frame(ids, capfd):
    reader, buf = reader_with(heartbeat()[:100])
    pending = tf.Blocked(reader)
    assert not pending.done.wait(0.1)
    reader.stop_get_msg()
    assert pending.join(2) is None
    assert reader._msg_flag == 0 and buf._timeout == 0
    assert len(buf) == 100  # bytes in the buffer stay
    capfd.readouterr()
    buf.set_data(bytes(heartbeat()[100:]))
    start = time.monotonic()
    assert reader.get_msg() is None
    assert time.monotonic() - start < 1
    assert capfd.readouterr().out == ""


def test_stop_of_a_reader_waiting_for_a_head(ids, capfd):
    reader, buf = reader_with(b"\x07")
    pending = tf.Blocked(reader)
    time.sleep(0.15)
    reader.stop_get_msg()
    assert pending.join(2) is None
    # The wait that the stop ended prints its None (unless the stop came while get_msg looked
    # for Ctrl-C between two waits).
    assert out_lines(capfd) in (["None"], [])
    assert len(buf) == 1


def test_one_reading_thread_at_a_time(ids):
    tf.only_one_reading_thread(reader_with()[0])


def test_blocked_reader_can_be_interrupted(ids):
    reader, buf = reader_with(heartbeat()[:10])
    tf.interrupted_by_alarm(reader.get_msg)
    tf.interrupted_by_alarm(reader.run)
    buf.set_data(bytes(heartbeat()[10:]))
    assert type(reader.get_msg()) is UwbHeartbeat  # nothing was lost to the interrupts


def test_intake_replies_to_mavlink_frames_and_passes_uwb_frames_over(ids, dc, runtime):
    hub = Event()
    buf = Buffer()
    reader = MsgAnalyzer(buf)
    reader.print_heads = False
    errors = []

    def body():
        try:
            reader.run(hub)
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    thread = threading.Thread(target=body, daemon=True)
    ack_wait = hub.arm(SysState.P_Ack_GetFormation, 5)
    uwb_wait = hub.arm(SysState.U_State_Get, 0.5)
    thread.start()
    try:
        buf.set_data(bytes(state_frame()) + command_frame("FORMATION_CMD_ACK", id=3, token=17, cmd=23, result=255)
                     + file_frame("REPORT_FLIGHT_DATA", x=-7, battery_volumn=80))
        st = ack_wait.wait()
        assert st.get_state() is SysState.P_Ack_GetFormation and st.get_data()["token"] == 17
        assert uwb_wait.wait() is None
        end = time.monotonic() + 5
        while reader.counters["messages"] < 3:
            assert time.monotonic() < end
            time.sleep(0.005)
        assert dc.get_data("Plane", "flight_data").x == -7
        assert reader.counters["processing_errors"] == 0
    finally:
        reader.stop_get_msg()
        thread.join(5)
    assert not thread.is_alive() and not errors


# Receives in turn, each with the frames it must bring out with no byte more.
UWB_FALSE_STARTS = {
    # A start byte and a header of our sender claiming 200 bytes, and nothing more of it.
    "stray-header": lambda: [(bytes([0xFE, 200, 0, SYSTEM, COMMAND]), []),
                             (command_frame(seq=3), [("mavlink", command_frame(seq=3))])],
    "uwb-heartbeat-head-cut-short": lambda: [(bytes(heartbeat())[:40], []),
                                             (command_frame(seq=4), [("mavlink", command_frame(seq=4))])],
    "mavlink-cut-short-then-uwb": lambda: [(command_frame("REPORT_FLIGHT_DATA")[:9], []),
                                           (bytes(location_response()), [("UwbLocationResponse",)])],
}


@pytest.mark.parametrize("case", UWB_FALSE_STARTS.values(), ids=UWB_FALSE_STARTS.keys())
def test_a_good_frame_is_never_held_behind_a_false_start(ids, case):
    reader, buf = reader_with()
    reader.print_heads = False
    try:
        for piece, due in case():
            start = time.monotonic()
            buf.set_data(piece)
            assert [described(tf.Blocked(reader).join(limit=3)) for _ in due] == due
            assert time.monotonic() - start < MsgAnalyzer.FALSE_START_BOUND + 1.0
        assert len(buf) == 0
    finally:
        reader.stop_get_msg()


def _carried():
    """Frames a status text may carry whole: a MAVLink frame of this host's sender, a UWB frame."""
    return {"mavlink": command_frame("REPORT_FLIGHT_DATA", seq=9, x=4321), "uwb": bytes(location_response())}


@pytest.mark.parametrize("inner", ["mavlink", "uwb"])
@pytest.mark.parametrize("cut", ["after-inner", "one-byte-short", "middle"])
def test_a_frame_carried_in_text_is_data(ids, inner, cut):
    carried = _carried()[inner]
    outer = command_frame("STATUSTEXT", seq=4, severity=6, text=b"q" + carried)
    at = {"after-inner": 7 + len(carried), "one-byte-short": len(outer) - 1, "middle": len(outer) // 2}[cut]
    reader, buf = reader_with(outer[:at])
    reader.print_heads = False
    try:
        pending = tf.Blocked(reader)
        assert not pending.done.wait(0.15)
        buf.set_data(outer[at:])
        assert described(pending.join(limit=3)) == ("mavlink", outer)
        assert len(buf) == 0 and reader.counters["false_starts"] == 0
    finally:
        reader.stop_get_msg()


def test_an_emptied_buffer_forgets_the_partial_frame(ids):
    big = command_frame("STATUSTEXT", seq=2, severity=1, text=b"y" * 50)
    ack = command_frame("FORMATION_CMD_ACK", seq=3, id=3, token=17)
    for partial in (30, 60):
        reader, buf = reader_with(big[:partial])
        reader.print_heads = False
        try:
            pending = tf.Blocked(reader)
            assert not pending.done.wait(0.05)
            buf.clean_buf()
            buf.set_data(ack)
            assert described(pending.join(limit=2)) == ("mavlink", ack)
        finally:
            reader.stop_get_msg()
