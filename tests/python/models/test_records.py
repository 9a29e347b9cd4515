import time

import pytest

from tarvik.system.command import Command, SysCommand
from tarvik.system.state import State, SysState

COMMAND_NAMES = [
    "S_Fly_Takeoff", "S_Fly_Touchdown", "S_Fly_Forward", "S_Fly_Back", "S_Fly_Left", "S_Fly_Right", "S_Fly_Up",
    "S_Fly_Down", "S_Fly_TurnLeft", "S_Fly_unlock", "S_Fly_lock", "S_Fly_RadiusAround", "S_Fly_TurnRight",
    "S_Fly_TurnLeft360", "S_Fly_TurnRight360", "S_Fly_Bounce", "S_Fly_StraightFlight", "S_Fly_FlipForward",
    "S_Fly_FlipBack", "S_Fly_FlipLeft", "S_Fly_FlipRight", "S_Fly_Lamplight", "S_Fly_Linux_cmd",
    "S_Fly_CurvilinearFlight", "S_Fly_HoverFlight", "S_Fly_Barrier_aircraft", "S_Fly_Line_walking",
    "S_Fly_AiIdentifies", "S_Fly_Qr_tracking", "S_Fly_Qr_align", "S_Fly_ColorRecog", "S_Fly_Plane_time",
    "S_Fly_Enable_LED", "S_Fly_Disable_LED", "S_Fly_Cancel_RGB", "S_Fly_Vertical_Circle", "S_Fly_Set_Avoidance",
    "S_Fly_Get_Product_ID", "S_Fly_Set_Velocity", "S_Fly_Set_Yawrate", "S_Fly_Set_RGB_Brightness",
    "S_Fly_Enable_Battery_FS", "S_Fly_Disable_Battery_FS", "S_Fly_Set_Parameter", "S_Fly_Operate",
    "S_Fly_Set_Land_Speed", "S_Fly_Set_Video_Resolution", "S_Fly_Set_WiFi_Mode",
]
STATE_NAMES = [
    "U_State_Get", "U_State_GetHeartbeat", "M_Dance_GetFormationRequest", "P_State_GetHeartbeat",
    "P_Ack_GetFormation", "P_Ack_GetAuxSetup", "P_Sys_Response", "P_State_Photoresponse", "P_State_Plight_Data",
    "p_State_BROADCAST_PLANE_STATUS", "P_State_CAMERA", "P_State_QRRecognite_Deal", "P_State_ColorRecog",
    "P_State_WALKING", "P_State_MSG_ID_PLANE_ACK",
]


@pytest.mark.parametrize("cls, names", [(SysCommand, COMMAND_NAMES), (SysState, STATE_NAMES)])
def test_closed_vocabularies_numbered_from_one(cls, names):
    assert [m.name for m in cls] == names
    assert [m.value for m in cls] == list(range(1, len(names) + 1))
    for m in cls:
        assert m != m.value and m == m
    assert SysCommand.S_Fly_RadiusAround.value == 12 and SysCommand.S_Fly_Lamplight.value == 22


def _bare_value_error(fn):
    with pytest.raises(ValueError) as info:
        fn()
    assert info.value.args == () and str(info.value) == ""


@pytest.mark.parametrize("bad", [SysState.P_State_CAMERA, "S_Fly_Takeoff", None, 0, 49, 1.5, [1]])
def test_command_refuses_non_members(bad):
    _bare_value_error(lambda: Command(bad))
    cmd = Command(SysCommand.S_Fly_Up)
    _bare_value_error(lambda: cmd.set_command(bad))
    assert cmd.get_command() is SysCommand.S_Fly_Up


@pytest.mark.parametrize("bad", [SysCommand.S_Fly_Takeoff, "P_State_CAMERA", None, 0, 16])
def test_state_refuses_non_members(bad):
    _bare_value_error(lambda: State(bad))
    st = State(SysState.P_State_CAMERA)
    t = st.get_time()
    _bare_value_error(lambda: st.set_state(bad))
    assert st.get_state() is SysState.P_State_CAMERA and st.get_time() == t


def test_bare_numbers_pass_and_are_stored_as_numbers():
    assert Command(5).get_command() == 5 and type(Command(5).get_command()) is int
    assert Command(48).get_command() == 48
    assert State(15).get_state() == 15


def test_command_holds_the_callers_dictionary():
    data = {"plane_id": 1}
    cmd = Command(SysCommand.S_Fly_Takeoff, data)
    assert cmd.get_data() is data and cmd._data is data and cmd._command is SysCommand.S_Fly_Takeoff
    cmd.get_data()["token"] = 7
    assert data["token"] == 7 and cmd.get_data()["token"] == 7
    assert Command(SysCommand.S_Fly_Takeoff).get_data() is None
    cmd.set_data(None)
    assert cmd.get_data() is None
    cmd.set_data("not a dict")
    assert cmd.get_data() == "not a dict"
    cmd.set_command(SysCommand.S_Fly_Down)
    assert cmd.get_command() is SysCommand.S_Fly_Down


def test_state_record_and_time_stamp():
    before = time.time()
    st = State(SysState.P_State_CAMERA)
    after = time.time()
    assert st.get_data() is None and before <= st.get_time() <= after
    data = {"x": 1}
    t = st.get_time()
    st.set_data(data)
    st.set_state(SysState.P_State_WALKING)
    assert st.get_data() is data and st.get_time() == t and st.get_state() is SysState.P_State_WALKING
    time.sleep(0.01)
    st.updata_time()
    assert st.get_time() > t


def test_str_time_truncates_and_follows_time_zone(monkeypatch):
    st = State(SysState.P_State_CAMERA)
    base = 1700000000.0  # 2023-11-14 22:13:20 UTC
    st._time = base + 0.9
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    try:
        assert st.get_str_time() == "2023-11-14 22:13:20"
        monkeypatch.setenv("TZ", "Asia/Tokyo")
        time.tzset()
        assert st.get_str_time() == "2023-11-15 07:13:20"
        assert st.get_time() == base + 0.9
    finally:
        monkeypatch.delenv("TZ")
        time.tzset()
