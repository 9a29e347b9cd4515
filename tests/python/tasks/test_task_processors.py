"""Each of the 48 task processors against a fake link: the command it sends (member, data keys
in order, values), where its token comes from, its result and its printed lines, its parameter
errors and its missing keys."""
import pytest
from tarvik import _testing
from tarvik.orvo import taskprocessor as tp
from tarvik.system.command import SysCommand

from task_fakes import NEVER, links  # noqa: F401

pytestmark = pytest.mark.timeout(60)

T = "TOKEN"        # the token the task draws
CLOCK = 1741339812.75


@pytest.fixture(autouse=True)
def short_waits_and_a_fixed_clock():
    _testing.set_task_time_scale(0.01)
    _testing.set_command_clock(CLOCK)
    yield
    _testing.set_command_clock(None)
    _testing.set_task_time_scale(1)


def run(link, task, params):
    return tp.TaskProcessorFactory.get_task_processor(link, getattr(tp.UserTask, task), params).work()


# task, parameters, data sent (T: the drawn token), token source, result, lines printed.
# Every acknowledgement comes back at once with result 255.
CASES = [
    ("S_Fly_Takeoff", dict(_token=0, plane_id=1, height=120, led=7, flags=1, blocking=True),
     dict(plane_id=1, token=T, height=120, led=7, flags=1), "draw", True, ["takeoff success"]),
    ("S_Fly_Touchdown", dict(_token=0, plane_id=1, led=0, blocking=True),
     dict(plane_id=1, token=T, led=0), "draw", True, ["touchdown success"]),
    ("S_Fly_Forward", dict(_token=0, plane_id=1, distance=50, led=0, blocking=True, speed=80),
     dict(plane_id=1, token=T, distance=50, led=0, speed=80), "draw", True, ["Forward finish"]),
    ("S_Fly_Back", dict(plane_id=1, distance=50, led=0),
     dict(plane_id=1, token=T, distance=-50, led=0, speed=100), "draw", True, ["Back finish"]),
    ("S_Fly_Left", dict(plane_id=1, distance=5, led=0),
     dict(plane_id=1, token=T, distance=5, led=0, speed=100), "draw", True, ["Left finish"]),
    ("S_Fly_Right", dict(plane_id=1, distance=500, led=0),
     dict(plane_id=1, token=T, distance=-500, led=0, speed=100), "draw", True, ["Right finish"]),
    ("S_Fly_Up", dict(plane_id=1, height=100, led=0, distance=7),
     dict(plane_id=1, token=T, height=100, led=0, speed=100), "draw", True, ["SFUpTP finish"]),
    ("S_Fly_Down", dict(plane_id=1, height=100, led=0),
     dict(plane_id=1, token=T, height=-100, led=0, speed=100), "draw", True, ["SFDownTP finish"]),
    ("S_Fly_unlock", dict(_token=9, plane_id=1, blocking=True),
     dict(plane_id=1, token=9), "caller", None, []),
    ("S_Fly_lock", dict(_token=0, plane_id=1),
     dict(plane_id=1, token=0), "caller", None, []),
    ("S_Fly_TurnLeft", dict(plane_id=1, angle=360, led=0),
     dict(plane_id=1, token=T, angle=360, led=0), "draw", True, ["SFTurnLeftTP finish"]),
    ("S_Fly_TurnRight", dict(plane_id=1, angle=-90, led=0),
     dict(plane_id=1, token=T, angle=-90, led=0), "draw", True, ["SFTurnRightTP finish"]),
    ("S_Fly_TurnLeft360", dict(plane_id=1, num=2, led=0),
     dict(plane_id=1, token=T, num=2, led=0), "draw", True, ["SFTurnLeft360TP finish"]),
    ("S_Fly_TurnRight360", dict(plane_id=1, num=0, led=0),
     dict(plane_id=1, token=T, num=0, led=0), "draw", True, []),
    ("S_Fly_Bounce", dict(plane_id=1, height=50, frequency=2, led=0),
     dict(plane_id=1, token=T, height=50, frequency=2, led=0), "draw", True, []),
    ("S_Fly_StraightFlight", dict(plane_id=1, x=10, y=-20, z=30.5, led=0),
     dict(plane_id=1, token=T, x=10, y=-20, z=30.5, led=0, speed=100), "draw", True, []),
    ("S_Fly_FlipForward", dict(plane_id=1, direction=2, led=0),
     dict(plane_id=1, token=T, direction=2, led=0), "draw", True, []),
    ("S_Fly_FlipBack", dict(plane_id=1, direction=2, led=0),
     dict(plane_id=1, token=T, led=0), "draw", True, []),
    ("S_Fly_FlipLeft", dict(plane_id=1, led=0), dict(plane_id=1, token=T, led=0), "draw", True, []),
    ("S_Fly_FlipRight", dict(plane_id=1, led=0), dict(plane_id=1, token=T, led=0), "draw", True, []),
    ("S_Fly_Lamplight", dict(_token=5, plane_id=1, r=300, g=2, b=3, mode=1, time=0),
     dict(plane_id=1, token=T, r=300, g=2, b=3, mode=1, time=0), "draw", True, []),
    ("S_Fly_RadiusAround", dict(plane_id=1, radius=50, led=0),
     dict(plane_id=1, token=T, radius=50, led=0), "draw", True, []),
    ("S_Fly_Linux_cmd", dict(_token=0, plane_id=1, cmd=5, ack=1, type=2, data=3, reserve=4),
     dict(plane_id=1, token=T, utc=1741339812, cmd=5, ack=1, type=2, data=3, reserve=4), "draw", None, []),
    ("S_Fly_CurvilinearFlight", dict(plane_id=1, x=1, y=2, z=3, led=4, direction=1),
     dict(plane_id=1, token=T, x=1, y=2, led=4, z=3, direction=1), "draw", True, []),
    ("S_Fly_HoverFlight", dict(plane_id=1, time=3, led=0),
     dict(plane_id=1, token=T, time=3, led=0), "draw", True, []),
    ("S_Fly_Barrier_aircraft", dict(_token=4, plane_id=1, mode=1),
     dict(plane_id=1, token=4, mode=1), "caller", None, []),
    ("S_Fly_Line_walking", dict(_token=3, plane_id=1, fun_id=1, dist=-5, tv=2, way_color=255),
     dict(fun_id=1, dist=-5, tv=2, way_color=255), None, None, []),
    ("S_Fly_AiIdentifies", dict(mode=3), dict(mode=3), None, None, []),
    ("S_Fly_Qr_tracking", dict(mode=1, type=0, time_duration=0),
     dict(mode=1, type=0, time_duration=0), None, None, []),
    ("S_Fly_Qr_align", dict(mode=0, time_duration=10, search_radius=0, qr_id=5),
     dict(mode=0, search_radius=0, time_duration=10, qr_id=5), None, None, []),
    ("S_Fly_ColorRecog", dict(Mode=1, blocking=True), dict(Mode=1), None, None, []),
    ("S_Fly_Plane_time", dict(plane_id=1), dict(plane_id=1, token=T), "draw", True, []),
    ("S_Fly_Enable_LED", dict(_token=0, plane_id=1), dict(plane_id=1, token=T), "draw", True, []),
    ("S_Fly_Disable_LED", dict(plane_id=1), dict(plane_id=1, token=T), "draw", True, []),
    ("S_Fly_Cancel_RGB", dict(plane_id=1), dict(plane_id=1, token=T), "draw", True, []),
    ("S_Fly_Vertical_Circle", dict(plane_id=1, radius=40, led=9),
     dict(plane_id=1, token=T, radius=40), "draw", True, []),
    ("S_Fly_Set_Avoidance", dict(plane_id=1),
     dict(plane_id=1, token=T, direction=0, barrier_mask=63, x=0, y=0), "draw", True, []),
    ("S_Fly_Get_Product_ID", dict(plane_id=1), dict(plane_id=1, token=T), "draw", True, []),
    ("S_Fly_Set_Velocity", dict(plane_id=1, level=200),
     dict(plane_id=1, token=T, level=200, horizontal_vel=0), "draw", True, []),
    ("S_Fly_Set_Yawrate", dict(plane_id=1, level=-3), dict(plane_id=1, token=T, level=-3), "draw", True, []),
    ("S_Fly_Set_RGB_Brightness", dict(plane_id=1, brightness="x"),
     dict(plane_id=1, token=T, brightness="x"), "draw", True, []),
    ("S_Fly_Enable_Battery_FS", dict(plane_id=1), dict(plane_id=1, token=T), "draw", True, []),
    ("S_Fly_Disable_Battery_FS", dict(plane_id=1), dict(plane_id=1, token=T), "draw", True, []),
    ("S_Fly_Set_Parameter", dict(plane_id=1, avoidance=True),
     dict(plane_id=1, token=T, velocity=0, yaw_rate=0, brightness=0, avoidance=True, battery_failsafe=False,
          fast_land=False), "draw", True, []),
    ("S_Fly_Operate", dict(plane_id=1, status=1), dict(plane_id=1, token=T, status=1), "draw", True, []),
    ("S_Fly_Set_Land_Speed", dict(plane_id=1), dict(plane_id=1, token=T, fast=False), "draw", True, []),
    ("S_Fly_Set_Video_Resolution", dict(plane_id=1, resolution=-1),
     dict(plane_id=1, token=T, resolution=-1), "draw", True, []),
    ("S_Fly_Set_WiFi_Mode", dict(plane_id=1, wifi_mode=99),
     dict(plane_id=1, token=T, wifi_mode=99, channel_id=0), "draw", True, []),
]


def test_the_table_covers_every_task():
    assert sorted(case[0] for case in CASES) == sorted(m.name for m in tp.UserTask)


@pytest.mark.parametrize("task,params,sent,token_source,result,lines", CASES, ids=[c[0] for c in CASES])
def test_command_token_result_and_lines(links, capsys, task, params, sent, token_source, result, lines):
    link = links()
    before = tp.Token()._token
    assert run(link, task, params) is result
    assert capsys.readouterr().out.splitlines() == lines
    assert len(link.commands) == 1
    member, data = link.commands[0]
    assert member is SysCommand[task]
    drawn = before % 255 + 1
    expected = {k: (drawn if v == T else v) for k, v in sent.items()}
    assert list(data.items()) == list(expected.items())
    assert all(type(data[k]) is type(v) for k, v in expected.items())
    assert tp.Token()._token == (drawn if token_source == "draw" else before)


def test_values_go_into_the_command_as_the_very_objects(links):
    link = links()
    x, led, speed = object(), [1, 2], 2.5
    assert run(link, "S_Fly_StraightFlight", dict(plane_id=1, x=x, y=1, z=2, led=led, speed=speed)) is True
    data = link.commands[0][1]
    assert data["x"] is x and data["led"] is led and data["speed"] is speed


def test_an_optional_key_present_with_none_is_sent_as_none(links):
    link = links()
    assert run(link, "S_Fly_Set_WiFi_Mode", dict(plane_id=1, wifi_mode=None)) is True
    assert link.commands[0][1]["wifi_mode"] is None


def test_a_mapping_that_is_not_a_dict_is_read_through_its_own_protocol(links):
    class Params(dict):
        pass

    link = links()
    assert run(link, "S_Fly_Forward", Params(plane_id=1, distance=20, led=0)) is True
    assert link.commands[0][1]["distance"] == 20


# --- parameter errors: one line, nothing sent, no token drawn, none ------------------------------

HEIGHT = " (must be int 100-3000, firmware min=100cm)"
PARAMETER_ERRORS = [
    ("S_Fly_Takeoff", dict(height=100, led=0), "SFTakeoffTP parameter error"),
    ("S_Fly_Takeoff", dict(plane_id=1, led=0), "SFTakeoffTP parameter error"),
    ("S_Fly_Takeoff", dict(plane_id=1, height=99), "SFTakeoffTP parameter error: height=99" + HEIGHT),
    ("S_Fly_Takeoff", dict(plane_id=1, height=3001), "SFTakeoffTP parameter error: height=3001" + HEIGHT),
    ("S_Fly_Takeoff", dict(plane_id=1, height=-5), "SFTakeoffTP parameter error: height=-5" + HEIGHT),
    ("S_Fly_Takeoff", dict(plane_id=1, height=150.0), "SFTakeoffTP parameter error: height=150.0" + HEIGHT),
    ("S_Fly_Takeoff", dict(plane_id=1, height="abc"), "SFTakeoffTP parameter error: height=abc" + HEIGHT),
    ("S_Fly_Takeoff", dict(plane_id=1, height=10 ** 30),
     "SFTakeoffTP parameter error: height=" + str(10 ** 30) + HEIGHT),
    ("S_Fly_Touchdown", dict(led=0), "SFTouchdownTP parameter error"),
    ("S_Fly_Forward", dict(plane_id=1, distance=4, led=0), "SFForwardTP parameter error"),
    ("S_Fly_Back", dict(plane_id=1, distance=-100, led=0), "SFBackTP parameter error"),
    ("S_Fly_Left", dict(plane_id=1, distance=501, led=0), "SFLeftTP parameter error"),
    ("S_Fly_Right", dict(plane_id=1, distance=20.5, led=0), "SFRightTP parameter error"),
    ("S_Fly_Right", dict(plane_id=1, led=0), "SFRightTP parameter error"),
    ("S_Fly_Up", dict(plane_id=1, distance=50, led=0), "SFUpTP parameter error"),
    ("S_Fly_Down", dict(distance=50, height=50, led=0), "SFDownTP parameter error"),
    ("S_Fly_TurnLeft", dict(plane_id=1, angle=361, led=0), "SFTurnLeftTP parameter error"),
    ("S_Fly_TurnLeft", dict(plane_id=1, angle=-1, led=0), "SFTurnLeftTP parameter error"),
    ("S_Fly_TurnLeft", dict(plane_id=1, angle=90.0, led=0), "SFTurnLeftTP parameter error"),
    ("S_Fly_TurnRight", dict(plane_id=1, led=0), "SFTurnRightTP parameter error"),
    ("S_Fly_TurnLeft360", dict(num=2, led=0), "SFTurnLeft360TP parameter error"),
    ("S_Fly_TurnRight360", dict(plane_id=1, num=11, led=0), "SFTurnRight360TP parameter error"),
    ("S_Fly_TurnRight360", dict(plane_id=1, num=2.5, led=0), "SFTurnRight360TP parameter error"),
    ("S_Fly_Bounce", dict(plane_id=1, height=4, frequency=1), "SFBounceTP parameter error"),
    ("S_Fly_Bounce", dict(plane_id=1, height=100.0, frequency=1), "SFBounceTP parameter error"),
    ("S_Fly_StraightFlight", dict(plane_id=1, x=1, y=2, led=0), "SFStraightFlightTP parameter error"),
    ("S_Fly_StraightFlight", dict(x=1, y=2, z=3, led=0), "SFStraightFlightTP parameter error"),
    ("S_Fly_FlipForward", dict(direction=0, led=0), "SFFlipForwardTP parameter error"),
    ("S_Fly_FlipBack", dict(led=0), "SFFlipBackTP parameter error"),
    ("S_Fly_FlipLeft", dict(led=0), "SFFlipLeftTP parameter error"),
    ("S_Fly_FlipRight", dict(led=0), "SFFlipRightTP parameter error"),
    ("S_Fly_CurvilinearFlight", dict(), "SFCurvilinearFlight parameter error"),
    ("S_Fly_Lamplight", dict(r=1, g=2, b=3, mode=1, time=0), "SFS_Fly_lamplight parameter error"),
]


@pytest.mark.parametrize("task,params,line", PARAMETER_ERRORS)
def test_parameter_error(links, capsys, task, params, line):
    link = links()
    before = tp.Token()._token
    assert run(link, task, params) is None
    assert capsys.readouterr().out.splitlines() == [line]
    assert link.commands == []
    assert tp.Token()._token == before


# --- missing keys: the dictionary's own error, nothing sent -------------------------------------

MISSING = [
    # task, parameters, whether the token was drawn before the key was missed
    ("S_Fly_Takeoff", dict(plane_id=1, height=100), False),          # led
    ("S_Fly_Touchdown", dict(plane_id=1), True),                     # led, after the token
    ("S_Fly_Forward", dict(plane_id=1, distance=50), True),          # led, after the token
    ("S_Fly_TurnLeft", dict(plane_id=1, angle=5), False),
    ("S_Fly_TurnLeft360", dict(plane_id=1, led=0), False),           # num
    ("S_Fly_Bounce", dict(height=50, frequency=1, led=0), False),    # plane_id
    ("S_Fly_Bounce", dict(plane_id=1, height=50, frequency=1), False),
    ("S_Fly_StraightFlight", dict(plane_id=1, x=1, y=2, z=3), False),
    ("S_Fly_FlipForward", dict(plane_id=1, led=0), False),           # direction
    ("S_Fly_FlipRight", dict(plane_id=1), False),
    ("S_Fly_CurvilinearFlight", dict(plane_id=1, x=1, y=2, z=3, led=0), False),
    ("S_Fly_HoverFlight", dict(time=1, led=0), False),
    ("S_Fly_RadiusAround", dict(plane_id=1, led=0), False),
    ("S_Fly_Vertical_Circle", dict(radius=10), False),
    ("S_Fly_unlock", dict(plane_id=1), False),                       # _token
    ("S_Fly_Barrier_aircraft", dict(_token=1, plane_id=1), False),
    ("S_Fly_Lamplight", dict(plane_id=1, r=1, g=2, b=3, mode=1), False),
    ("S_Fly_Set_Velocity", dict(plane_id=1, horizontal_vel=3), False),
    ("S_Fly_Set_RGB_Brightness", dict(plane_id=1), False),
    ("S_Fly_Set_Yawrate", dict(plane_id=1), False),
    ("S_Fly_Enable_LED", dict(), False),
    ("S_Fly_Operate", dict(plane_id=1), False),
    ("S_Fly_Linux_cmd", dict(plane_id=1, cmd=1, ack=1, type=1, data=1), True),   # reserve, after the token
    ("S_Fly_Qr_tracking", dict(mode=1, type=0), False),
    ("S_Fly_ColorRecog", dict(mode=1), False),
]


@pytest.mark.parametrize("task,params,drawn", MISSING)
def test_missing_key_raises_the_dictionarys_error(links, capsys, task, params, drawn):
    link = links()
    before = tp.Token()._token
    with pytest.raises(KeyError):
        run(link, task, params)
    assert link.commands == [] and capsys.readouterr().out == ""
    assert tp.Token()._token == (before % 255 + 1 if drawn else before)


def test_none_for_parameters_raises_a_type_error(links):
    with pytest.raises(TypeError):
        run(links(), "S_Fly_Takeoff", None)


def test_a_stopped_run_leaves_the_next_token_to_the_next_run(links):
    link = links()
    before = tp.Token()._token
    assert run(link, "S_Fly_Forward", dict(plane_id=1, distance=1, led=0)) is None
    assert run(link, "S_Fly_Forward", dict(plane_id=1, distance=10, led=0)) is True
    assert link.tokens == [before % 255 + 1]


def test_non_blocking_flight_sends_once_and_waits_for_nothing(links, capsys):
    _testing.watch_task_waits()
    try:
        for task, params in [("S_Fly_Takeoff", dict(plane_id=1, height=100, led=0)),
                             ("S_Fly_Touchdown", dict(plane_id=1, led=0)),
                             ("S_Fly_Bounce", dict(plane_id=1, height=10, frequency=3, led=0)),
                             ("S_Fly_Set_Velocity", dict(plane_id=1, level=1)),
                             ("S_Fly_TurnLeft360", dict(plane_id=1, num=0, led=0))]:
            link = links(default=NEVER)
            for blocking in (False, 0, None, ""):
                assert run(link, task, dict(params, blocking=blocking)) is True
            assert len(link.commands) == 4
        assert _testing.task_waits() == []
        assert capsys.readouterr().out == ""
    finally:
        _testing.watch_task_waits(False)


def test_unacknowledged_tasks_ignore_blocking(links):
    _testing.watch_task_waits()
    try:
        for blocking in (True, False):
            link = links(default=NEVER)
            assert run(link, "S_Fly_Get_Product_ID", dict(plane_id=1, blocking=blocking)) is True
            assert run(link, "S_Fly_unlock", dict(plane_id=1, _token=2, blocking=blocking)) is None
            assert run(link, "S_Fly_AiIdentifies", dict(mode=1, blocking=blocking)) is None
            assert len(link.commands) == 3
        assert _testing.task_waits() == []
    finally:
        _testing.watch_task_waits(False)
