"""The control server's command methods: the task and parameter dictionary each call makes, the
frame the simulated drone receives and what the call returns, the ready guards of take-off and
arming, and calls without a link."""

import pytest

from taskcontroller_support import wait_until  # noqa: E402
from controlserver_support import (FAST_DRONE, connect, connected, make_server, protocol_values,  # noqa: F401
                                   recorded_tasks, time_scale)

pytestmark = [pytest.mark.timeout(60), FAST_DRONE]


class Truth:
    """A flag known only by its truth value: the task gets that bool."""

    def __bool__(self):
        return True


LED = 0x010000FF    # an LED word: red, constant

# method, positional args, keyword args, user task, the dictionary the task gets (in key order)
DICTIONARIES = [
    ("single_fly_lamplight", (255, 0, 0, 2, 1), {}, "S_Fly_Lamplight",
     [("_token", 0), ("plane_id", 1), ("r", 255), ("g", 0), ("b", 0), ("mode", 1), ("time", 2)]),
    ("single_fly_takeoff", (0,), {}, "S_Fly_Takeoff",
     [("_token", 0), ("plane_id", 1), ("height", 100), ("led", 0), ("flags", 0), ("blocking", True)]),
    ("single_fly_touchdown", (LED,), {"blocking": False}, "S_Fly_Touchdown",
     [("_token", 0), ("plane_id", 1), ("led", LED), ("blocking", False)]),
    ("single_fly_forward", (50, 0), {}, "S_Fly_Forward",
     [("_token", 0), ("plane_id", 1), ("distance", 50), ("led", 0), ("blocking", True), ("speed", 100)]),
    ("single_fly_back", (50, 0), {"speed": 300}, "S_Fly_Back",
     [("_token", 0), ("plane_id", 1), ("distance", 50), ("led", 0), ("blocking", True), ("speed", 300)]),
    ("single_fly_left", (60.0, 0), {"blocking": Truth()}, "S_Fly_Left",
     [("_token", 0), ("plane_id", 1), ("distance", 60), ("led", 0), ("blocking", True), ("speed", 100)]),
    ("single_fly_right", (50.0, 0), {"token": 9}, "S_Fly_Right",
     [("_token", 9), ("plane_id", 1), ("distance", 50), ("led", 0), ("blocking", True), ("speed", 100)]),
    ("single_fly_up", (30, 0), {}, "S_Fly_Up",
     [("_token", 0), ("plane_id", 1), ("height", 30), ("led", 0), ("blocking", True), ("speed", 100)]),
    ("single_fly_down", (30, 0), {}, "S_Fly_Down",
     [("_token", 0), ("plane_id", 1), ("height", 30), ("led", 0), ("blocking", True), ("speed", 100)]),
    ("single_fly_turnleft", (90, 0), {}, "S_Fly_TurnLeft",
     [("_token", 0), ("plane_id", 1), ("angle", 90), ("led", 0), ("blocking", True)]),
    ("single_fly_turnright", (90, 0), {}, "S_Fly_TurnRight",
     [("_token", 0), ("plane_id", 1), ("angle", 90), ("led", 0), ("blocking", True)]),
    ("single_fly_radius_around", (80, 0), {}, "S_Fly_RadiusAround",
     [("_token", 0), ("plane_id", 1), ("radius", 80), ("led", 0), ("blocking", True)]),
    ("single_fly_curvilinearFlight", (1, 10, 20, 30, 0), {}, "S_Fly_CurvilinearFlight",
     [("_token", 0), ("plane_id", 1), ("x", 10), ("y", 20), ("z", 30), ("direction", True), ("led", 0),
      ("blocking", True)]),
    ("single_fly_autogyration360", (2, 0), {}, "S_Fly_TurnLeft360",
     [("_token", 0), ("plane_id", 1), ("num", 2), ("led", 0), ("blocking", True)]),
    ("single_fly_hover_flight", (5, 0), {}, "S_Fly_HoverFlight",
     [("_token", 0), ("plane_id", 1), ("time", 5), ("led", 0), ("blocking", True)]),
    ("single_fly_bounce", (3, 40, 0), {}, "S_Fly_Bounce",
     [("_token", 0), ("plane_id", 1), ("height", 40), ("frequency", 3), ("led", 0), ("blocking", True)]),
    ("single_fly_straight_flight", (1, 2, 3, 0), {}, "S_Fly_StraightFlight",
     [("_token", 0), ("plane_id", 1), ("x", 1), ("y", 2), ("z", 3), ("led", 0), ("blocking", True), ("speed", 100)]),
    ("single_fly_barrier_aircraft", (1,), {}, "S_Fly_Barrier_aircraft",
     [("_token", 0), ("plane_id", 1), ("mode", True)]),
    ("single_fly_somersault", (2, 0), {}, "S_Fly_FlipForward",
     [("_token", 0), ("plane_id", 1), ("direction", 2), ("led", 0), ("blocking", True)]),
    ("single_fly_flip_back", (), {}, "S_Fly_FlipBack",
     [("_token", 0), ("plane_id", 1), ("led", 0), ("blocking", True)]),
    ("single_fly_flip_left", (), {}, "S_Fly_FlipLeft",
     [("_token", 0), ("plane_id", 1), ("led", 0), ("blocking", True)]),
    ("single_fly_flip_right", (), {"blocking": False}, "S_Fly_FlipRight",
     [("_token", 0), ("plane_id", 1), ("led", 0), ("blocking", False)]),
    ("Plane_Linux_cmd", (5, 1, 0, 1, 0), {}, "S_Fly_Linux_cmd",
     [("_token", 0), ("plane_id", 1), ("cmd", 5), ("ack", 1), ("type", 0), ("data", 1), ("reserve", 0)]),
    ("plane_fly_disarm", (), {}, "S_Fly_lock", [("_token", 0), ("plane_id", 1)]),
    ("enable_led", (), {}, "S_Fly_Enable_LED", [("_token", 0), ("plane_id", 1), ("blocking", True)]),
    ("disable_led", (), {}, "S_Fly_Disable_LED", [("_token", 0), ("plane_id", 1), ("blocking", True)]),
    ("cancel_rgb", (), {"blocking": False}, "S_Fly_Cancel_RGB",
     [("_token", 0), ("plane_id", 1), ("blocking", False)]),
    ("vertical_circle", (100,), {}, "S_Fly_Vertical_Circle",
     [("_token", 0), ("plane_id", 1), ("radius", 100), ("blocking", True)]),
    ("set_avoidance", (0,), {}, "S_Fly_Set_Avoidance",
     [("_token", 0), ("plane_id", 1), ("direction", 0), ("barrier_mask", 63), ("x", 0), ("y", 0), ("blocking", True)]),
    ("get_product_id", (), {}, "S_Fly_Get_Product_ID", [("_token", 0), ("plane_id", 1)]),
    ("set_velocity", (2,), {}, "S_Fly_Set_Velocity",
     [("_token", 0), ("plane_id", 1), ("level", 2), ("horizontal_vel", 0), ("blocking", True)]),
    ("set_yawrate", (3,), {}, "S_Fly_Set_Yawrate", [("_token", 0), ("plane_id", 1), ("level", 3), ("blocking", True)]),
    ("set_rgb_brightness", (50,), {"blocking": False}, "S_Fly_Set_RGB_Brightness",
     [("_token", 0), ("plane_id", 1), ("brightness", 50), ("blocking", False)]),
    ("enable_battery_failsafe", (), {}, "S_Fly_Enable_Battery_FS", [("_token", 0), ("plane_id", 1)]),
    ("disable_battery_failsafe", (), {}, "S_Fly_Disable_Battery_FS", [("_token", 0), ("plane_id", 1)]),
    ("set_parameter", (), {}, "S_Fly_Set_Parameter",
     [("_token", 0), ("plane_id", 1), ("velocity", 0), ("yaw_rate", 0), ("brightness", 0), ("avoidance", False),
      ("battery_failsafe", False), ("fast_land", False), ("blocking", True)]),
    ("set_operate", (1,), {}, "S_Fly_Operate", [("_token", 0), ("plane_id", 1), ("status", 1)]),
    ("set_land_speed", (), {}, "S_Fly_Set_Land_Speed", [("_token", 0), ("plane_id", 1), ("fast", False)]),
    ("set_video_resolution", (2.9,), {}, "S_Fly_Set_Video_Resolution",
     [("_token", 0), ("plane_id", 1), ("resolution", 2)]),
    ("set_wifi_mode", (4.0,), {}, "S_Fly_Set_WiFi_Mode",
     [("_token", 0), ("plane_id", 1), ("wifi_mode", 4), ("channel_id", 0)]),
]


@pytest.mark.parametrize("method, args, kwargs, task, entries", DICTIONARIES, ids=[r[0] for r in DICTIONARIES])
def test_each_call_runs_one_task_with_its_dictionary(connected, recorded_tasks, method, args, kwargs, task, entries):
    import tarvik.orvo.taskprocessor as tp
    recorded_tasks.results[tp.UserTask[task]] = "the task's result"
    result = getattr(connected, method)(*args, **kwargs)
    assert len(recorded_tasks.calls) == 1
    member, data = recorded_tasks.calls[0]
    assert member is tp.UserTask[task]
    assert list(data.items()) == entries
    assert [type(v) for v in data.values()] == [type(v) for _, v in entries]   # 60.0 as 60, a flag as a bool
    assert type(data["plane_id"]) is int
    if method in ("single_fly_barrier_aircraft", "Plane_Linux_cmd", "plane_fly_disarm"):
        assert result is False          # the recorded task sent nothing
    else:
        assert result == "the task's result"


def test_device_command_addresses_the_drone_by_its_id(sim_drone, connected, recorded_tasks, protocol_values):
    """The id the link's own drone reported; the process-wide value steers no command of a link."""
    link = connected._taskcontroller
    for reported, expected in ((3, 3), (0, 1)):
        sim_drone.set_state(plane_id=reported)
        assert wait_until(lambda: link.drone_id == reported)
        for module_value in (None, 9):
            protocol_values.drone_id = module_value
            connected.Plane_Linux_cmd(5, 1, 0, 1, 0)
            assert recorded_tasks.calls[-1][1]["plane_id"] == expected
    protocol_values.drone_id = 3
    connected.set_operate(1)
    assert recorded_tasks.calls[-1][1]["plane_id"] == 1      # every other method: 1


def test_arguments_bind_as_a_function_binds_them(connected, recorded_tasks):
    connected.single_fly_forward(led=LED, distance=20, speed=50)
    assert recorded_tasks.calls[-1][1]["distance"] == 20 and recorded_tasks.calls[-1][1]["speed"] == 50
    with pytest.raises(TypeError, match=r"single_fly_forward\(\) missing 1 required positional argument: 'led'"):
        connected.single_fly_forward(20)
    with pytest.raises(TypeError, match="unexpected keyword argument 'dist'"):
        connected.single_fly_forward(dist=20, led=0)
    with pytest.raises(TypeError, match="multiple values for argument 'distance'"):
        connected.single_fly_forward(20, 0, distance=3)
    with pytest.raises(TypeError, match=r"takes from 3 to 6 positional arguments but 7 were given"):
        connected.single_fly_forward(1, 2, 3, 4, 5, 6)
    assert len(recorded_tasks.calls) == 1


def test_signatures_are_introspectable():
    import inspect
    from tarvik.orvo.controlserver import Controlserver
    sig = inspect.signature(Controlserver.set_avoidance)
    assert str(sig) == "(self, direction, barrier_mask=63, x=0, y=0, token=0, blocking=True)"
    assert list(inspect.signature(Controlserver.single_fly_Qrcode_align).parameters) == [
        "self", "mode", "time_duration", "search_radius", "qr_id", "timeout"]


@pytest.mark.parametrize("value", ["four", None, [4]])
def test_an_unconvertible_wifi_mode_is_refused_before_any_task(connected, recorded_tasks, value):
    from tarvik.core.exceptions import InvalidParameter
    with pytest.raises(InvalidParameter, match="wifi_mode"):
        connected.set_wifi_mode(value)
    assert recorded_tasks.calls == []


# method, args, frame kind at the drone, fields of that frame, result
FRAMES = [
    ("single_fly_lamplight", (255, 10, 0, 0, 1), "FORMATION_CMD", {"cmd": 26, "param3": 1}, True),
    ("single_fly_takeoff", (0, 120), "FORMATION_CMD", {"cmd": 23, "param1": 120, "param2": 0}, True),
    ("single_fly_touchdown", (0,), "FORMATION_CMD", {"cmd": 2}, True),
    ("single_fly_forward", (50, 0), "FORMATION_CMD", {"cmd": 30, "x": 50, "param1": 100}, True),
    ("single_fly_back", (50, 0), "FORMATION_CMD", {"cmd": 30, "x": -50}, True),
    ("single_fly_left", (60, 0), "FORMATION_CMD", {"cmd": 31, "y": 60}, True),
    ("single_fly_right", (60, 0), "FORMATION_CMD", {"cmd": 31, "y": -60}, True),
    ("single_fly_up", (40, 0), "FORMATION_CMD", {"cmd": 29, "z": 40}, True),
    ("single_fly_down", (40, 0), "FORMATION_CMD", {"cmd": 29, "z": -40}, True),
    ("single_fly_turnleft", (90, 0), "FORMATION_CMD", {"cmd": 32, "yaw": 90}, True),
    ("single_fly_turnright", (45, 0), "FORMATION_CMD", {"cmd": 32, "yaw": 45}, True),
    ("single_fly_radius_around", (80, 0), "FORMATION_CMD", {"cmd": 34, "param1": 80}, True),
    ("single_fly_curvilinearFlight", (1, 100, 50, 20, 0), "FORMATION_CMD", {"cmd": 38, "x": 100, "y": 50, "z": 20},
     True),
    ("single_fly_autogyration360", (2, 0), "FORMATION_CMD", {"cmd": 36, "param1": 2}, True),
    ("single_fly_hover_flight", (3, 0), "FORMATION_CMD", {"cmd": 46, "param1": 3}, True),
    ("single_fly_bounce", (2, 30, 0), "FORMATION_CMD", {"cmd": 33, "param1": 2, "z": 30}, True),
    ("single_fly_straight_flight", (100, -50, 30, 0), "FORMATION_CMD", {"cmd": 35, "x": 100, "y": -50, "z": 30},
     True),
    ("single_fly_barrier_aircraft", (1,), "FORMATION_CMD", {"cmd": 40, "token": 0}, True),
    ("single_fly_somersault", (2, 0), "FORMATION_CMD", {"cmd": 37, "param1": 2}, True),
    ("single_fly_flip_back", (), "FORMATION_CMD", {"cmd": 37, "param1": 1}, True),
    ("single_fly_flip_left", (), "FORMATION_CMD", {"cmd": 37, "param1": 2}, True),
    ("single_fly_flip_right", (), "FORMATION_CMD", {"cmd": 37, "param1": 3}, True),
    ("Plane_Linux_cmd", (7, 1, 1, 5, 20), "PLANE_COMMAND", {"cmd": 7, "ack": 1, "type": 1, "data": 5, "reserve": 20},
     True),
    ("plane_fly_arm", (7,), "FORMATION_CMD", {"cmd": 4, "token": 7}, True),
    ("plane_fly_disarm", (), "FORMATION_CMD", {"cmd": 5, "token": 0}, True),
    ("enable_led", (), "FORMATION_CMD", {"cmd": 12}, True),
    ("disable_led", (), "FORMATION_CMD", {"cmd": 13}, True),
    ("cancel_rgb", (), "FORMATION_CMD", {"cmd": 27}, True),
    ("vertical_circle", (100,), "FORMATION_CMD", {"cmd": 39, "param1": 100}, True),
    ("set_avoidance", (1, 15, 20, 30), "FORMATION_CMD", {"cmd": 42, "x": 20, "y": 30}, True),
    ("get_product_id", (), "FORMATION_CMD", {"cmd": 44}, True),
    ("set_velocity", (2, 150), "FORMATION_CMD", {"cmd": 48, "param1": 2, "param2": 150}, True),
    ("set_yawrate", (3,), "FORMATION_CMD", {"cmd": 49, "param1": 3}, True),
    ("set_rgb_brightness", (50,), "FORMATION_CMD", {"cmd": 50, "param1": 50}, True),
    ("enable_battery_failsafe", (), "FORMATION_CMD", {"cmd": 53}, True),
    ("disable_battery_failsafe", (), "FORMATION_CMD", {"cmd": 54}, True),
    ("set_parameter", (100, 50, 0, True, True, False), "FORMATION_CMD", {"cmd": 55}, True),
    ("set_operate", (1,), "FORMATION_CMD", {"cmd": 59, "param1": 1}, True),
    ("set_land_speed", (True,), "FORMATION_CMD", {"cmd": 60, "param1": 1}, True),
    ("set_video_resolution", (2,), "PLANE_COMMAND", {"cmd": 22, "data": 2}, True),
    ("set_wifi_mode", (4.0, 6), "PLANE_COMMAND", {"cmd": 4, "type": 4, "data": 6}, True),
]


@pytest.mark.parametrize("method, args, kind, fields, result", FRAMES, ids=[r[0] for r in FRAMES])
def test_each_method_reaches_the_drone(sim_drone, connected, method, args, kind, fields, result):
    assert getattr(connected, method)(*args) is result
    rec = sim_drone.wait_received(kind, where=lambda r: r.msg.cmd == fields["cmd"])[0]
    assert {k: getattr(rec.msg, k) for k in fields} == fields


def test_every_command_method_is_in_the_frame_table():
    from tarvik.orvo.controlserver import Controlserver
    names = {n for n in dir(Controlserver) if n.startswith(("single_fly_", "set_", "plane_fly_", "Plane_Linux"))
             or n in ("enable_led", "disable_led", "cancel_rgb", "vertical_circle", "get_product_id",
                      "enable_battery_failsafe", "disable_battery_failsafe")}
    vision = {"single_fly_Line_walking", "single_fly_AiIdentifies", "single_fly_Qrcode_tracking",
              "single_fly_Qrcode_align", "single_fly_getColor"}
    manual = {"set_app_mode"}
    viewer = {"single_fly_flip_rtp"}  # starts the link's video viewer, sends nothing
    assert names - vision - manual - viewer == {r[0] for r in FRAMES}


def test_a_command_the_drone_does_not_acknowledge_is_not_done(sim_drone, connected):
    sim_drone.set_ack(result=None)
    assert connected.enable_led() is False
    assert sim_drone.count("FORMATION_CMD") == 1
    assert connected.single_fly_forward(50, 0, blocking=False) is True   # no wait at all


def test_a_busy_drone_gets_the_move_twice(sim_drone, connected):
    sim_drone.set_ack(result=240)
    assert connected.single_fly_up(40, 0) is False
    sends = sim_drone.wait_received("FORMATION_CMD", count=2)
    assert [r.msg.cmd for r in sends] == [29, 29]


def test_a_whole_number_given_as_a_float_flies_as_that_int(sim_drone, connected, capfd):
    """The task would refuse the float (tasks/test_task_processors.py): it gets the int the check read."""
    assert connected.single_fly_forward(50.0, 0) is True
    [rec] = sim_drone.wait_received("FORMATION_CMD")
    assert rec.msg.x == 50
    assert "parameter error" not in capfd.readouterr().out


# --- the ready guards ------------------------------------------------------------------------------------------


def wait_for_status(status):
    from tarvik.system.datacenter import DataCenter
    from taskcontroller_support import wait_until
    assert wait_until(lambda: (hb := DataCenter().get_data("Plane", "heartbeat")) is not None
                      and hb.drone_status == status)


@pytest.mark.parametrize("method, line", [("single_fly_takeoff", "plane-status error"), ("plane_fly_arm", "")])
def test_takeoff_and_arming_need_a_ready_drone(sim_drone, connected, capfd, method, line):
    sim_drone.set_state(drone_status=3)
    wait_for_status(3)
    capfd.readouterr()
    args = (0,) if method == "single_fly_takeoff" else ()
    assert getattr(connected, method)(*args) is False        # the process goes on
    assert capfd.readouterr().out == line + "\n"
    assert sim_drone.count("FORMATION_CMD") == 0
    sim_drone.set_state(drone_status=2)
    wait_for_status(2)
    assert getattr(connected, method)(*args) is True
    assert sim_drone.wait_received("FORMATION_CMD")


def test_takeoff_without_any_heartbeat_sends_nothing(make_server, capfd):
    from tarvik.system.datacenter import DataCenter
    dc = DataCenter()
    saved = dc.get_data("Plane", "heartbeat")
    dc.set_data("Plane", "heartbeat", None)
    try:
        server = make_server()
        assert server.single_fly_takeoff(0) is False        # guard first: no link needed to refuse
        assert server.plane_fly_arm() is False
        assert capfd.readouterr().out == "plane-status error\n\n"
    finally:
        if saved is not None:
            dc.set_data("Plane", "heartbeat", saved)


# --- no link, a stopped link ----------------------------------------------------------------------------------

UNGUARDED = [r for r in FRAMES if r[0] not in ("single_fly_takeoff", "plane_fly_arm")]


@pytest.mark.parametrize("method, args", [(r[0], r[1]) for r in UNGUARDED], ids=[r[0] for r in UNGUARDED])
def test_before_connect_a_command_raises_and_sends_nothing(make_server, recorded_tasks, method, args):
    server = make_server()
    with pytest.raises(RuntimeError, match="call connect"):
        getattr(server, method)(*args)
    assert recorded_tasks.calls == []


@pytest.mark.parametrize("method, args", [("single_fly_barrier_aircraft", (1,)), ("plane_fly_disarm", ()),
                                          ("Plane_Linux_cmd", (2, 1, 0, 0, 0)), ("get_product_id", ()),
                                          ("single_fly_forward", (50, 0))])
def test_after_disconnect_a_command_reports_that_nothing_went_out(sim_drone, connected, method, args):
    connected.disconnect()
    assert getattr(connected, method)(*args) is False
    assert sim_drone.count("FORMATION_CMD") + sim_drone.count("PLANE_COMMAND") == 0



# Each change of the processors (made through `mp`, undone by it; the list's order the test puts
# back) and what enable_led() then gives (or a check of it).
def _served_by_replaced_work(tp, mp):
    mp.setattr(tp.SF_Enable_LED, "work", lambda self: "replaced work")
    return "replaced work"


def _served_after_replaced_init(tp, mp):
    seen = []

    def init(self, link, data):
        seen.append(data)
        tp.TaskProcessor.__init__(self, link, data)
    mp.setattr(tp.SF_Enable_LED, "__init__", init)
    return lambda result: result is True and len(seen) > 0


def _served_by_a_class_in_front(tp, mp):
    first = type("First", (), {"user_task": tp.UserTask.S_Fly_Enable_LED, "__init__": lambda self, link, data: None,
                               "work": lambda self: "in front"})
    tp.task_processor_list.insert(0, first)  # the test puts the list's order back
    return "in front"


def _served_by_an_earlier_class_retargeted(tp, mp):
    mp.setattr(tp.SFTakeoffTP, "user_task", tp.UserTask.S_Fly_Enable_LED)
    mp.setattr(tp.SFTakeoffTP, "work", lambda self: "retargeted")
    return "retargeted"


def _served_with_a_getattribute_hook_on_the_base(tp, mp):
    seen = []

    def clamp(self, name):
        value = object.__getattribute__(self, name)
        if name == "_data":
            seen.append(value["plane_id"])
        return value
    mp.setattr(tp.TaskProcessor, "__getattribute__", clamp)
    return lambda result: result is True and len(seen) > 0


def _served_with_a_setattr_hook(tp, mp):
    seen = []

    def setattr_(self, name, value):
        seen.append(name)
        object.__setattr__(self, name, value)
    mp.setattr(tp.SF_Enable_LED, "__setattr__", setattr_)
    return lambda result: result is True and "_data" in seen


def _served_with_a_del_hook(tp, mp):
    seen = []
    mp.setattr(tp.SF_Enable_LED, "__del__", lambda self: seen.append(1), raising=False)
    return lambda result: result is True and len(seen) > 0


def _served_after_an_attribute_set_on_the_base(tp, mp):
    import tarvik._testing as testing
    mp.setattr(tp.TaskProcessor, "note", 1, raising=False)
    return lambda result: result is True and not testing.processor_as_made(tp.SF_Enable_LED)


def _served_by_a_subclass_in_front(tp, mp):
    seen = []

    class Mine(tp.SF_Enable_LED):
        def __init__(self, link, data):
            seen.append(1)
            super().__init__(link, data)
    tp.task_processor_list.insert(0, Mine)
    return lambda result: result is True and len(seen) > 0


def _served_by_a_class_of_a_metaclass_in_front(tp, mp):
    class Meta(type):
        pass

    class Mine(tp.SF_Enable_LED, metaclass=Meta):
        def work(self):
            return "of a metaclass"
    tp.task_processor_list.insert(0, Mine)
    return "of a metaclass"


def _served_from_a_list_assigned_to_the_module(tp, mp):
    first = type("First", (), {"user_task": tp.UserTask.S_Fly_Enable_LED, "__init__": lambda self, link, data: None,
                               "work": lambda self: "assigned list"})
    mp.setattr(tp, "task_processor_list", [first] + list(tp.task_processor_list))
    return "assigned list"


# How the processor of a command is found: the library's own class exactly as made runs its row
# without a processor object; a class changed (a hook or any attribute set on it or on the base),
# put in front or retargeted is made and run as it is; a list assigned to the module is the one used.
PROCESSOR_CHANGES = [_served_by_replaced_work, _served_after_replaced_init, _served_by_a_class_in_front,
                     _served_by_an_earlier_class_retargeted, _served_with_a_getattribute_hook_on_the_base,
                     _served_with_a_setattr_hook, _served_with_a_del_hook, _served_after_an_attribute_set_on_the_base,
                     _served_by_a_subclass_in_front, _served_by_a_class_of_a_metaclass_in_front,
                     _served_from_a_list_assigned_to_the_module]


@pytest.mark.parametrize("change", PROCESSOR_CHANGES, ids=[c.__name__ for c in PROCESSOR_CHANGES])
def test_the_processor_the_list_gives_runs_in_each_state_of_its_lookup(sim_drone, connected, change):
    import tarvik.orvo.taskprocessor as tp
    order = list(tp.task_processor_list)
    assert connected.enable_led() is True and connected.enable_led() is True  # looked up, then found again
    assert sim_drone.count("FORMATION_CMD") == 2
    mp = pytest.MonkeyPatch()
    try:
        expected = change(tp, mp)
        for _ in range(2):
            result = connected.enable_led()
            assert expected(result) if callable(expected) else result == expected
    finally:
        mp.undo()
        if tp.task_processor_list != order:
            tp.task_processor_list[:] = order
    assert tp.task_processor_list == order
    sent = sim_drone.count("FORMATION_CMD")
    assert connected.enable_led() is True and connected.enable_led() is True  # the library's own again
    assert sim_drone.count("FORMATION_CMD") == sent + 2


def test_the_librarys_classes_are_as_made_while_they_and_the_base_hold_what_the_module_gave_them(tmp_path):
    import subprocess
    import sys
    code = ("import velkiron, tarvik._testing as t, tarvik.orvo.taskprocessor as tp\n"
            "L = list(tp.task_processor_list)\n"
            "def changed(): return [c for c in L if not t.processor_as_made(c)]\n"
            "assert len(L) == 48 and changed() == []\n"
            "own = tp.SFTakeoffTP.__dict__['work']\n"
            "tp.SFTakeoffTP.work = lambda self: True\n"
            "assert changed() == [tp.SFTakeoffTP]\n"
            "tp.SFTakeoffTP.work = own\n"
            "assert changed() == []\n"
            "tp.TaskProcessor.note = 1\n"
            "assert changed() == L\n"
            "del tp.TaskProcessor.note\n"
            "assert changed() == []\n"
            "tp.SFTakeoffTP.__del__ = lambda self: None\n"
            "assert changed() == [tp.SFTakeoffTP]\n"
            "class Mine(tp.SF_Enable_LED): pass\n"
            "assert not t.processor_as_made(Mine)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30, cwd=tmp_path)
    assert done.returncode == 0, done.stderr


def test_a_lookup_paused_in_program_code_while_another_thread_changes_the_list_sends_its_own_command(
        sim_drone, connected):
    # A class's user_task lookup runs the program's __get__ (here: it waits while the main thread puts
    # a class in front and commands, the index noted again); the paused command still sends its own.
    import threading
    import tarvik.orvo.taskprocessor as tp
    order = list(tp.task_processor_list)
    led = tp.UserTask.S_Fly_Enable_LED
    paused, resume = threading.Event(), threading.Event()

    class Late:
        user_task = tp.UserTask.S_Fly_Takeoff

    def get(self, obj, owner):
        if owner is Late and threading.current_thread().name == "paused" and not paused.is_set():
            paused.set()
            resume.wait(10)
        return self
    front = type("Front", (), {"user_task": tp.UserTask.S_Fly_Back, "__init__": lambda self, link, data: None,
                               "work": lambda self: True})
    mp = pytest.MonkeyPatch()
    results = {}
    try:
        mp.setattr(type(led), "__get__", get, raising=False)
        tp.task_processor_list.append(Late)
        mp.setattr(tp.TaskProcessor, "note", 1, raising=False)  # every tag moves: the next look is a full one
        thread = threading.Thread(target=lambda: results.setdefault("led", connected.enable_led()), name="paused")
        thread.start()
        assert paused.wait(10)
        tp.task_processor_list.insert(0, front)
        results["other"] = connected.disable_led()
        resume.set()
        thread.join(10)
        assert not thread.is_alive()
    finally:
        resume.set()
        mp.undo()
        tp.task_processor_list[:] = order
    assert results == {"led": True, "other": True}
    assert [r.cmd for r in sim_drone.received("FORMATION_CMD")].count(12) == 1
    assert sim_drone.count("PLANE_ACK_EXTEND") == 0


def test_a_class_taken_out_of_the_list_is_not_kept_alive(sim_drone, connected):
    import gc
    import weakref
    import tarvik.orvo.taskprocessor as tp

    class Mine(tp.TaskProcessor):
        user_task = tp.UserTask.S_Fly_Enable_LED

        def work(self):
            return "mine"
    gone = weakref.ref(Mine)
    tp.task_processor_list.insert(0, Mine)
    try:
        assert connected.enable_led() == "mine"
    finally:
        tp.task_processor_list.remove(Mine)
    del Mine
    gc.collect()
    assert gone() is None
    assert connected.enable_led() is True
