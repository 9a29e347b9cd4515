"""State processors: the dispatch table, the factory, every processor's store or reply, the
battery watch, the drone id and client binding, and refresh_runtime_config."""
import threading
import time
import types

import pytest

import tarvik.orvo.config as config
import tarvik.orvo.mavlink as mavlink
import tarvik.orvo.stateprocessor as sp
from tarvik.orvo import uwb
from tarvik.orvo.mavanalyzer import MavAnalyzer
from tarvik.orvo.uwb import Uwb
from tarvik.config import DroneConfig, get_config
from tarvik.system.buffer import Buffer
from tarvik.system.datacenter import DataCenter
from tarvik.system.state import State, SysState

import telemetry_support as tf
from telemetry_support import dc, runtime  # noqa: F401  (fixtures)
from uwb_frames import heartbeat, location_response, state_frame

MAV_LIST = ("Plane_REPORT_FLIGHT_DATA HeartbeatSP FormationAckSP PLANE_STATUS BROADCAST_PLANE_STATUS PLANE_CAMERA "
            "PLANE_QRRecognite_Deal PLANE_ColorRecog mavlink_statustext_t mavlink_WALKING mavlink_MSG_ID_PLANE_ACK "
            "PhotoresponseSP SYSTEM_TIME_SP MANUAL_CONTROL_SP MANUAL_CONTROL2_SP LOCAL_POSITION_SP OPTITRACK_SP "
            "AUTOPILOT_VERSION_SP POSITION_CONTROL_SETPOINT_SP APP_HEARTBEAT_SP FORMATION_CMD_SP FILE_RESPONSE_INFO_SP "
            "WIFI_SETS_SP COLOR_TRACK_TARGET_SP COLOR_TRACK_TARGET_RET_SP FILE_HEADS_SP PLANE_COMMAND_SP "
            "LONGITUDE_LATITUDE_SP CONSOLE_SP").split()

STORE_ONLY = [  # class, message, data-center kind
    ("SYSTEM_TIME_SP", "SYSTEM_TIME", "system_time"),
    ("MANUAL_CONTROL_SP", "MANUAL_CONTROL", "manual_control"),
    ("MANUAL_CONTROL2_SP", "MANUAL_CONTROL2", "manual_control2"),
    ("LOCAL_POSITION_SP", "LOCAL_POSITION", "local_position"),
    ("OPTITRACK_SP", "OPTITRACK", "optitrack"),
    ("AUTOPILOT_VERSION_SP", "AUTOPILOT_VERSION", "autopilot_version"),
    ("POSITION_CONTROL_SETPOINT_SP", "POSITION_CONTROL_SETPOINT", "position_setpoint"),
    ("APP_HEARTBEAT_SP", "APP_HEARTBEAT", "app_heartbeat"),
    ("FORMATION_CMD_SP", "FORMATION_CMD", "formation_cmd"),
    ("FILE_RESPONSE_INFO_SP", "FILE_RESPONSE_INFO", "file_response"),
    ("WIFI_SETS_SP", "WIFI_SETS", "wifi_sets"),
    ("COLOR_TRACK_TARGET_SP", "COLOR_TRACK_TARGET", "color_track_target"),
    ("COLOR_TRACK_TARGET_RET_SP", "COLOR_TRACK_TARGET_RET", "color_track_result"),
    ("FILE_HEADS_SP", "FILE_HEADS", "file_heads"),
    ("PLANE_COMMAND_SP", "PLANE_COMMAND", "plane_command"),
    ("CONSOLE_SP", "CONSOLE", "console"),
]

REPLIES = [  # class, message and its fields, reply kind, payload in order
    ("FormationAckSP", "FORMATION_CMD_ACK", dict(id=3, token=17, cmd=23, result=255, type=1),
     SysState.P_Ack_GetFormation, [("plane_id", 3), ("token", 17), ("result", 255), ("type", 1), ("cmd", 23)]),
    ("mavlink_MSG_ID_PLANE_ACK", "PLANE_ACK", dict(token=9, plane_id=4, cmd=6, result=1, type=2),
     SysState.P_State_MSG_ID_PLANE_ACK, [("result", 1), ("cmd", 6), ("type", 2)]),
    ("PhotoresponseSP", "PLANE_ACK_EXTEND", dict(token=70000, plane_id=4, cmd=7, result=1, type=2, extend=b"hit"),
     SysState.P_State_Photoresponse, [("extend", "hit"), ("token", 70000), ("result", 1), ("type", 2), ("cmd", 7)]),
    ("PLANE_CAMERA", "CAMERA", dict(mode=1, type=2, result=1, x=0.5, y=-1.25, z=2.0, angle=30.5, time_duration=12),
     SysState.P_State_CAMERA, [("mode", 1), ("type", 2), ("result", 1), ("x", 0.5), ("y", -1.25), ("z", 2.0),
                               ("angle", 30.5), ("time_duration", 12)]),
    ("PLANE_QRRecognite_Deal", "QRRECOGNITE_DEAL",
     dict(time_duration=1.5, search_radius=2.5, qr_size=20.0, run_rate=3, qr_id=-4, x_com=0.25, y_com=0.5,
          z_com=0.75, yaw_com=9.5, mode=1, qr_background_grayscale=-3, status=2),
     SysState.P_State_QRRecognite_Deal,
     [("time_duration", 1.5), ("yaw_com", 9.5), ("search_radius", 2.5), ("run_rate", 3), ("qr_id", -4),
      ("x_com", 0.25), ("y_com", 0.5), ("z_com", 0.75), ("mode", 1), ("qr_background_grayscale", -3), ("status", 2)]),
    ("PLANE_ColorRecog", "COLORRECOG", dict(mode=1, state=1, r=10, g=20, b=30),
     SysState.P_State_ColorRecog, [("r", 10), ("g", 20), ("b", 30), ("state", True)]),
    ("PLANE_ColorRecog", "COLORRECOG", dict(mode=1, state=2, r=1, g=2, b=3),
     SysState.P_State_ColorRecog, [("r", 1), ("g", 2), ("b", 3), ("state", False)]),
    ("mavlink_WALKING", "LINE_WALKING", dict(fun_id=1, dist=2, tv=3, way_color=4, result=5),
     SysState.P_State_WALKING, [("result", 5)]),
    ("HeartbeatSP", "REPORT_STATS", dict(drone_status=2, block_status=1, battery_volumn=77, drone_id=7),
     SysState.P_State_GetHeartbeat, [("drone_status", 2), ("block_status", 1), ("battery_volumn", 77), ("drone_id", 7)]),
]


@pytest.fixture
def battery():
    sp.refresh_runtime_config(get_config())
    yield sp.Plane_REPORT_FLIGHT_DATA
    sp.refresh_runtime_config(get_config())


def decoded(frame_bytes):
    return mavlink.MAVLink(None).decode(bytearray(frame_bytes))


def processor_for(name, **fields):
    msg = decoded(tf.frame(name, **fields))
    return sp.StateProcessorFactory.get_state_processor(msg), msg


def test_module_values():
    assert sp.mavlink is mavlink
    assert sp.config is config
    assert sp.DroneConfig is DroneConfig and sp.get_config is get_config
    assert sp._cfg is get_config()
    assert sp.DataCenter is DataCenter
    assert [m.name for m in sp.MsgType] == ["UwbMsg", "MavlinkMsg"] and sp.MsgType.MavlinkMsg.value == 2


def test_dispatch_lists():
    assert [c.__name__ for c in sp.mavlink_state_processor_list] == MAV_LIST
    assert [c.__name__ for c in sp.uwb_state_process_list] == ["UwbHeartBeatSP", "UwbStateSP", "UwbLocationResponse"]
    assert [c.uwb_msg_id for c in sp.uwb_state_process_list] == [1, 2, 3]
    ids = [c.mavlink_msg_id for c in sp.mavlink_state_processor_list]
    assert len(set(ids)) == len(ids) == 29
    for name, key in [("FormationRequestInfoSP", 173), ("FirmwareHeadsSP", 184), ("PSysResponseSP", 213)]:
        cls = getattr(sp, name)
        assert cls.mavlink_msg_id == key and cls not in sp.mavlink_state_processor_list
        assert issubclass(cls, sp.StateProcessor)
    assert sp.StateProcessor.mavlink_msg_id is None and sp.StateProcessor.uwb_msg_id is None


def test_factory_builds_the_listed_class():
    proc, msg = processor_for("REPORT_FLIGHT_DATA", battery_volumn=90)
    assert type(proc) is sp.Plane_REPORT_FLIGHT_DATA
    assert proc._msg is msg and proc.mavlink_msg_id == 206 and proc.uwb_msg_id is None
    assert type(processor_for("FILE_RESPONSE_INFO")[0]) is sp.FILE_RESPONSE_INFO_SP
    assert type(processor_for("APP_HEARTBEAT")[0]) is sp.APP_HEARTBEAT_SP


@pytest.mark.parametrize("msg_id", [237, 173, 184])
def test_unknown_ids_get_no_processor(msg_id, dc):
    msg = decoded(tf.unknown_frame(msg_id, b"\x01\x02"))
    assert msg.get_msg_id() == -2
    assert sp.StateProcessorFactory.get_state_processor(msg) is None
    assert dc.get_device_list() is None


@pytest.mark.parametrize("thing", [None, 5, types.SimpleNamespace(get_msg_id=lambda: 206)])
def test_non_messages_get_no_processor(thing):
    assert sp.StateProcessorFactory.get_state_processor(thing) is None


def test_constructor_by_message_type():
    msg = types.SimpleNamespace(get_msg_id=lambda: 2)
    p = sp.UwbStateSP(msg, sp.MsgType.UwbMsg)
    assert p.uwb_msg_id == 2 and p.mavlink_msg_id is None and p._msg is msg
    q = sp.CONSOLE_SP(msg, "neither")
    assert q._msg is msg and q.mavlink_msg_id == 252 and "mavlink_msg_id" not in vars(q)


@pytest.mark.parametrize("cls", ["FirmwareHeadsSP", "UwbHeartBeatSP", "StateProcessor"])
def test_processors_that_do_nothing(cls, dc):
    msg = tf.message("CONSOLE")
    assert getattr(sp, cls)(msg, sp.MsgType.MavlinkMsg).get_state() is None
    assert dc.get_device_list() is None


@pytest.mark.parametrize("cls, name, kind", STORE_ONLY, ids=[r[0] for r in STORE_ONLY])
def test_store_only_processors(cls, name, kind, dc):
    first, msg1 = processor_for(name)
    second, msg2 = processor_for(name)
    assert type(first).__name__ == cls
    assert first.get_state() is None and second.get_state() is None
    assert dc.get_data("Plane", kind) is msg2
    assert dc.get_datatype_list("Plane", 0) == [kind]


def test_gps_coordinates_processor_stores_when_built_by_hand(dc):
    msg = tf.message("CONSOLE")
    assert sp.LONGITUDE_LATITUDE_SP(msg, sp.MsgType.MavlinkMsg).get_state() is None
    assert dc.get_data("Plane", "gps_coords") is msg


@pytest.mark.parametrize("cls, name, fields, kind, payload", REPLIES, ids=[f"{r[0]}-{i}" for i, r in enumerate(REPLIES)])
def test_reply_processors(cls, name, fields, kind, payload, dc):
    proc, msg = processor_for(name, **fields)
    assert type(proc).__name__ == cls
    st = proc.get_state()
    assert isinstance(st, State) and st.get_state() is kind
    assert list(st.get_data().items()) == payload
    assert [type(v) for k, v in st.get_data().items()] == [type(v) for k, v in payload]
    stored = dc.get_device_list() and dc.get_datatype_list("Plane", 0)
    assert stored == (["heartbeat"] if cls == "HeartbeatSP" else None)
    if cls == "HeartbeatSP":
        assert dc.get_data("Plane", "heartbeat") is msg


def test_heartbeat_without_drone_id_attribute(dc):
    msg = types.SimpleNamespace(drone_status=2, block_status=0, battery_volumn=50, get_msg_id=lambda: 207)
    st = sp.HeartbeatSP(msg, sp.MsgType.MavlinkMsg).get_state()
    assert st.get_data() == {"drone_status": 2, "block_status": 0, "battery_volumn": 50, "drone_id": None}
    assert dc.get_data("Plane", "heartbeat") is msg


def test_unlisted_reply_processors():
    msg = types.SimpleNamespace(plane_id=4, target_info=9, dance_id=2)
    st = sp.PSysResponseSP(msg, None).get_state()
    assert (st.get_state(), st.get_data()) == (SysState.P_Sys_Response, {"plane_id": 4, "target_info": 9})
    st = sp.FormationRequestInfoSP(msg, None).get_state()
    assert (st.get_state(), st.get_data()) == (SysState.M_Dance_GetFormationRequest, {"target_info": 9, "dance_id": 2})
    assert sp.FormationRequestInfoSP(msg, None).get_pack_info() == {"state_id": SysState.M_Dance_GetFormationRequest}


def test_missing_field_of_a_reply_raises():
    with pytest.raises(AttributeError):
        sp.PLANE_CAMERA(types.SimpleNamespace(mode=1), None).get_state()


def test_battery_thresholds_at_load(battery):
    assert (battery.BATTERY_WARNING_THRESHOLD, battery.BATTERY_CRITICAL_THRESHOLD) == (15, 10)
    assert battery._battery_warning_emitted is False
    proc = processor_for("REPORT_FLIGHT_DATA")[0]
    assert proc.BATTERY_WARNING_THRESHOLD == 15  # through an instance too


CRITICAL = "[CRITICAL] Battery at {}% - landing recommended!"
WARNING = "[WARNING] Battery at {}%"


@pytest.mark.parametrize("levels, lines, critical", [
    ([50, 90], [], [False, False]),
    ([10], [WARNING.format(10)], [False]),                 # equal to critical: only the warning
    ([15], [], [False]),                                   # equal to warning: nothing
    ([12, 11, 14], [WARNING.format(12)], [False] * 3),     # one warning only
    ([9, 9, 9, 9, 9], [CRITICAL.format(9)] * 5, [True] * 5),
    ([5, 12, 13], [CRITICAL.format(5), WARNING.format(12)], [True, False, False]),
    ([12, 50, 12], [WARNING.format(12)], [False] * 3),     # rising again does not re-arm
    ([0], [CRITICAL.format(0)], [True]),
], ids=["above", "at-critical", "at-warning", "warning-once", "critical-each", "critical-then-warning",
        "no-rearm", "empty"])
def test_battery_watch(battery, dc, capsys, levels, lines, critical):
    states = []
    for level in levels:
        proc, msg = processor_for("REPORT_FLIGHT_DATA", battery_volumn=level)
        states.append(proc.get_state())
        assert dc.get_data("Plane", "flight_data") is msg  # stored first, every time
    assert capsys.readouterr().out.splitlines() == lines
    assert [s is not None for s in states] == critical
    for level, s in zip(levels, states):
        if s is not None:
            assert s.get_state() is SysState.P_State_Plight_Data
            assert list(s.get_data().items()) == [("battery_critical", True), ("battery_percent", level)]


def test_the_one_shot_warning_is_printed_once_by_two_readers_at_once(battery, dc, capfd):
    # Two intakes (as the TCP and the UDP link have) see flight data below the warning level
    # at the same moment, again and again after a re-arm: one line per re-arm.
    rounds = 150
    buffers = [Buffer(), Buffer()]
    readers = [MavAnalyzer(b) for b in buffers]
    threads = [threading.Thread(target=r.run, daemon=True) for r in readers]
    for t in threads:
        t.start()
    try:
        frame = tf.flight_data(battery_volumn=12)
        for n in range(1, rounds + 1):
            battery._battery_warning_emitted = False
            for b in buffers:
                b.set_data(frame)
            # A reader counts a message when it reads it, before its state is looked at: the
            # next re-arm waits for this round's line too (else it could re-arm before it).
            deadline = time.monotonic() + 5
            while ((any(r.counters["messages"] < n for r in readers) or not battery._battery_warning_emitted)
                   and time.monotonic() < deadline):
                time.sleep(0.0005)
    finally:
        for r in readers:
            r.stop_get_msg()
        for t in threads:
            t.join(5)
    assert [r.counters["messages"] for r in readers] == [rounds, rounds]
    assert capfd.readouterr().err.count(WARNING.format(12)) == rounds


def test_refresh_runtime_config_rearms_and_takes_thresholds(battery, capsys):
    processor_for("REPORT_FLIGHT_DATA", battery_volumn=12)[0].get_state()
    assert battery._battery_warning_emitted is True
    cfg = DroneConfig(battery={"warning_threshold": 30, "critical_threshold": 20})
    assert sp.refresh_runtime_config(cfg) is None
    assert (battery.BATTERY_WARNING_THRESHOLD, battery.BATTERY_CRITICAL_THRESHOLD) == (30, 20)
    assert battery._battery_warning_emitted is False
    processor_for("REPORT_FLIGHT_DATA", battery_volumn=25)[0].get_state()
    assert capsys.readouterr().out.splitlines() == [WARNING.format(12), WARNING.format(25)]


def test_refresh_runtime_config_stops_at_a_bad_step(battery):
    battery._battery_warning_emitted = True
    bad = types.SimpleNamespace(battery=types.SimpleNamespace(warning_threshold=40))
    with pytest.raises(AttributeError):
        sp.refresh_runtime_config(bad)
    assert (battery.BATTERY_WARNING_THRESHOLD, battery.BATTERY_CRITICAL_THRESHOLD) == (40, 10)
    assert battery._battery_warning_emitted is True


def test_apply_runtime_config_refreshes_the_thresholds(battery):
    battery._battery_warning_emitted = True
    saved = config.bind_client, config.drone_id
    try:
        config.apply_runtime_config(DroneConfig(battery={"warning_threshold": 25, "critical_threshold": 5}))
        assert (battery.BATTERY_WARNING_THRESHOLD, battery.BATTERY_CRITICAL_THRESHOLD) == (25, 5)
        assert battery._battery_warning_emitted is False
    finally:
        config.apply_runtime_config(get_config())
        config.bind_client, config.drone_id = saved


def test_drone_id_is_learned_once(runtime, capsys):
    for plane_id in (0, 5):
        proc, msg = processor_for("PLANE_STATUS", plane_id=plane_id)
        assert proc.get_state() is None
    assert runtime.drone_id == 0
    assert capsys.readouterr().out.splitlines() == [str(decoded(tf.frame("PLANE_STATUS", plane_id=0)))]


def test_bind_client_is_learned_while_unknown(runtime, capsys):
    unknown = processor_for("BROADCAST_PLANE_STATUS", bind_client=255)[0]
    unknown.get_state()
    unknown.get_state()
    assert runtime.bind_client == 255
    learned, msg = processor_for("BROADCAST_PLANE_STATUS", bind_client=42)
    assert learned.get_state() is None
    processor_for("BROADCAST_PLANE_STATUS", bind_client=43)[0].get_state()
    assert runtime.bind_client == 42
    assert capsys.readouterr().out.splitlines() == [str(unknown._msg)] * 2 + [str(msg)]
    runtime.bind_client = None
    processor_for("BROADCAST_PLANE_STATUS", bind_client=44)[0].get_state()
    assert runtime.bind_client == 44


@pytest.mark.parametrize("name, fields", [
    ("PLANE_STATUS", dict(plane_id=3, extend=b"\x1b[2J\x07ring")),
    ("BROADCAST_PLANE_STATUS", dict(bind_client=42, sn=b"\x1b]0;x\x07SN")),
], ids=["plane-status-extend", "broadcast-sn"])
def test_identity_learning_prints_drone_text_escaped(runtime, capsys, name, fields):
    runtime.drone_id, runtime.bind_client = None, None
    proc, msg = processor_for(name, **fields)
    assert proc.get_state() is None
    out = capsys.readouterr().out
    assert out.count("\n") == 1 and "\x1b" not in out and "\x07" not in out
    assert "\\x1b" in out and "\\x07" in out


@pytest.mark.parametrize("text, printed", [
    (b"motors armed", "motors armed"),
    (b"line\nnext\tcol\r\x1b[31mred\x7f", "line\\nnext\\tcol\\r\\x1b[31mred\\x7f"),
    ("caf\u00e9 \u0085end".encode(), "caf\u00e9 \\x85end"),
    (b"wifi password: hunter2", "wifi password: ***"),  # printed lines are masked as the journals are
    (b"db postgres://bob:p@ss word@db/app", "db postgres://bob:***@db/app"),
])
def test_status_text_is_printed_escaped(capsys, dc, text, printed):
    proc, msg = processor_for("STATUSTEXT", id=1, severity=4, text=text)
    assert proc.get_state() is None
    assert capsys.readouterr().out == f"[STATUSTEXT] Severity 4: {printed}\n"
    assert dc.get_device_list() is None


def test_status_text_defaults(capsys):
    sp.mavlink_statustext_t(types.SimpleNamespace(), None).get_state()
    assert capsys.readouterr().out == "[STATUSTEXT] Severity 0: Unknown status\n"


UWB_STATE_KEYS = ["uwbstate", "translatemode", "X0", "X1", "X2", "X3", "Y0", "Y1", "Y2", "Y3", "Z0", "Z1", "Z2", "Z3"]


def test_uwb_state_reply_carries_the_frame_and_its_stations(dc):
    frame = Uwb.decode(state_frame(coords_mm=[1000, 2000, 3000, -1500, 2500, 0, 7, -8, 9, 10000, 11000, -12000]))
    st = sp.UwbStateSP(frame, sp.MsgType.UwbMsg).get_state()
    assert isinstance(st, State) and st.get_state() is SysState.U_State_Get
    data = st.get_data()
    assert list(data) == UWB_STATE_KEYS
    assert data["uwbstate"] is frame and data["translatemode"] == "Normal"
    assert [data[f"X{i}"] for i in range(4)] == [1.0, -1.5, 0.007, 10.0]
    assert [data[f"Y{i}"] for i in range(4)] == [2.0, 2.5, -0.008, 11.0]
    assert [data[f"Z{i}"] for i in range(4)] == [3.0, 0.0, 0.009, -12.0]
    assert st.get_data() is data
    assert sp.UwbStateSP(frame, sp.MsgType.UwbMsg).get_state().get_data() is not data  # a new one per call
    assert dc.get_device_list() is None


def test_uwb_state_reply_in_location_mode_names_each_attribute():
    frame = Uwb.decode(state_frame(byte17=0, byte18=255))
    assert frame.translate_mode == "Location"
    # Distinct values, so that each key must come from the attribute the table names.
    for n, axis in enumerate("xyz"):
        for i in range(4):
            setattr(frame, f"a{i}_{axis}", 10.0 * n + i + 0.5)
    data = sp.UwbStateSP(frame, sp.MsgType.UwbMsg).get_state().get_data()
    assert data["translatemode"] == "Location"
    for n, axis in enumerate("XYZ"):
        assert [data[f"{axis}{i}"] for i in range(4)] == [10.0 * n + i + 0.5 for i in range(4)]


def test_uwb_state_without_a_station_field_raises():
    frame = Uwb.decode(state_frame())
    del frame.a2_y
    with pytest.raises(AttributeError):
        sp.UwbStateSP(frame, sp.MsgType.UwbMsg).get_state()


def test_uwb_heartbeat_and_location_response_processors(capsys, dc):
    assert sp.UwbHeartBeatSP(Uwb.decode(heartbeat()), sp.MsgType.UwbMsg).get_state() is None
    proc = sp.UwbLocationResponse(Uwb.decode(location_response()), sp.MsgType.UwbMsg)
    assert proc.uwb_msg_id == 3
    capsys.readouterr()
    assert proc.get_state() is None and proc.get_state() is None
    assert capsys.readouterr().out == "get location response\n" * 2
    assert sp.UwbLocationResponse is not uwb.UwbLocationResponse
    assert dc.get_device_list() is None


@pytest.mark.parametrize("frame", [heartbeat(), location_response(), state_frame()], ids=["heartbeat", "location", "state"])
def test_factory_passes_uwb_frames_over(frame):
    assert sp.StateProcessorFactory.get_state_processor(Uwb.decode(frame)) is None
