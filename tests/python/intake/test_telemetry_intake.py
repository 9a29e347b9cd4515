"""The telemetry intake end to end: bytes in a receive buffer, the reader running the state
processors on its own thread without the GIL, entries in the data center and replies on the
signal hub."""
import sys
import threading
import time

import pytest

import tarvik.orvo.config as config
import tarvik.orvo.mavlink as mavlink
import tarvik.orvo.stateprocessor as sp
from tarvik.config import get_config
from tarvik.orvo.mavanalyzer import MavAnalyzer
from tarvik.system.buffer import Buffer
from tarvik.system.event import Event
from tarvik.system.state import State, SysState

import telemetry_support as tf
from telemetry_support import dc, runtime  # noqa: F401  (fixtures)

pytestmark = pytest.mark.timeout(60)


def until(pred, limit=10):
    end = time.monotonic() + limit
    while not pred():
        assert time.monotonic() < end, "condition never came true"
        time.sleep(0.002)


class Intake:
    """A buffer and its reader running the intake on a thread."""

    def __init__(self, hub=None):
        self.buffer = Buffer()
        self.reader = MavAnalyzer(self.buffer)
        self.hub = hub
        self.error = None
        self.thread = threading.Thread(target=self._body, daemon=True)
        self.thread.start()

    def _body(self):
        try:
            self.reader.run(self.hub)
        except BaseException as e:  # pragma: no cover - reported by stop()
            self.error = e

    def feed(self, *frames):
        self.buffer.set_data(b"".join(frames))

    def drained(self, messages):
        until(lambda: self.reader.counters["messages"] >= messages and len(self.buffer) == 0)

    def stop(self):
        self.reader.stop_get_msg()
        self.thread.join(5)
        assert not self.thread.is_alive()
        assert self.error is None


@pytest.fixture
def intake(dc, runtime):
    running = Intake(Event())
    yield running
    running.stop()


def test_stream_leaves_the_latest_telemetry_in_the_data_center(intake, dc):
    frames = tf.mixed_stream(300, seed=5)
    frames += [tf.flight_data(seq=1, x=-321, battery_volumn=66), tf.heartbeat(seq=2, drone_status=2)]
    before = time.monotonic()
    intake.feed(*frames)
    intake.drained(len(frames))
    fd = dc.get_data("Plane", "flight_data")
    assert type(fd) is mavlink.MAVLink_report_flight_data_message
    assert bytes(fd.get_msgbuf()) == frames[-2] and (fd.x, fd.battery_volumn) == (-321, 66)
    assert dc.get_data("Plane", "flight_data") is fd  # one Python object per stored message
    assert dc.get_drone_status() == 2 and dc.is_drone_ready()
    assert dc.get_flight_data().position.x == -321.0
    assert before <= dc.get_received_time("Plane", "heartbeat") <= time.monotonic()
    assert set(dc.get_datatype_list("Plane", 0)) == {"flight_data", "heartbeat", "local_position", "console"}
    assert intake.reader.counters["processing_errors"] == 0


def test_acknowledgement_reaches_the_waiting_call(intake):
    wait = intake.hub.arm(SysState.P_Ack_GetFormation, 5)
    intake.feed(tf.frame("FORMATION_CMD_ACK", id=3, token=17, cmd=23, result=255, type=1))
    st = wait.wait()
    assert isinstance(st, State) and st.get_state() is SysState.P_Ack_GetFormation
    assert st.get_data() == {"plane_id": 3, "token": 17, "result": 255, "type": 1, "cmd": 23}


def test_vision_reply_reaches_the_waiting_call(intake):
    wait = intake.hub.arm(SysState.P_State_ColorRecog, 5)
    intake.feed(tf.frame("COLORRECOG", mode=1, state=1, r=9, g=8, b=7))
    assert wait.wait().get_data() == {"r": 9, "g": 8, "b": 7, "state": True}


def test_identity_is_learned_from_the_stream(intake, capfd):
    intake.feed(tf.frame("PLANE_STATUS", plane_id=6), tf.frame("PLANE_STATUS", plane_id=8),
                tf.frame("BROADCAST_PLANE_STATUS", bind_client=31), tf.frame("BROADCAST_PLANE_STATUS", bind_client=32))
    intake.drained(4)
    assert (config.drone_id, config.bind_client) == (6, 31)
    out = capfd.readouterr().err.splitlines()
    assert len(out) == 2 and out[0].startswith("PLANE_STATUS {") and out[1].startswith("BROADCAST_PLANE_STATUS {")


def test_battery_lines_and_critical_reply(intake, capfd):
    wait = intake.hub.arm(SysState.P_State_Plight_Data, 5)
    intake.feed(tf.flight_data(battery_volumn=12), tf.flight_data(battery_volumn=13), tf.flight_data(battery_volumn=4))
    st = wait.wait()
    assert st.get_data() == {"battery_critical": True, "battery_percent": 4}
    intake.drained(3)
    assert capfd.readouterr().err.splitlines() == ["[WARNING] Battery at 12%",
                                                   "[CRITICAL] Battery at 4% - landing recommended!"]


def test_status_text_is_printed_escaped(intake, capfd):
    intake.feed(tf.frame("STATUSTEXT", severity=3, text=b"gyro\x1b[2J\nfault"))
    intake.drained(1)
    out = []   # the line is printed after the message is counted: gather until it is whole

    def gathered():
        out.append(capfd.readouterr().err)
        return "".join(out).endswith("\n")
    until(gathered)
    assert "".join(out) == "[STATUSTEXT] Severity 3: gyro\\x1b[2J\\nfault\n"


def test_an_error_in_one_processor_does_not_stop_the_intake(intake, dc, capfd):
    sp.Plane_REPORT_FLIGHT_DATA.BATTERY_CRITICAL_THRESHOLD = "not a number"
    intake.feed(tf.flight_data(battery_volumn=50), tf.heartbeat(drone_status=2))
    intake.drained(2)
    assert intake.reader.counters["processing_errors"] == 1
    err = capfd.readouterr().err.splitlines()
    assert len(err) == 1 and "REPORT_FLIGHT_DATA" in err[0] and "not supported" in err[0]
    assert dc.has_heartbeat()
    sp.refresh_runtime_config(get_config())
    intake.feed(tf.flight_data(battery_volumn=51))
    intake.drained(3)
    assert dc.get_battery_percent() == 51


def test_stop_ends_the_intake_promptly(dc):
    running = Intake()
    running.feed(tf.heartbeat())
    running.drained(1)
    start = time.monotonic()
    running.stop()
    assert time.monotonic() - start < 2
    assert dc.has_heartbeat()
