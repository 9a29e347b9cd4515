"""Acknowledgement waits of the tasks: what counts as done, resends with the same token, each
wait's time-out, and the rules that keep acknowledgements from being lost or late ones from
stretching a wait."""
import threading
import time

import pytest
from tarvik import _testing
from tarvik.orvo import taskprocessor as tp

from task_fakes import NEVER, OWN, links  # noqa: F401

pytestmark = pytest.mark.timeout(60)


@pytest.fixture
def scale():
    """Runs the task waits at a fraction of their length and records what the tasks asked for."""
    def set_scale(factor):
        _testing.set_task_time_scale(factor)

    set_scale(0.01)
    _testing.watch_task_waits()
    yield set_scale
    _testing.watch_task_waits(False)
    _testing.set_task_time_scale(1)


def run(link, task, params):
    return tp.TaskProcessorFactory.get_task_processor(link, getattr(tp.UserTask, task), params).work()


def ack_waits():
    return [seconds for kind, _, seconds in _testing.task_waits() if kind == "ack"]


# --- check_plane_status -------------------------------------------------------------------------

@pytest.mark.parametrize("result,status", [(255, 1), (241, 0), (242, 0), (240, 2)])
def test_check_plane_status_classifies_the_result(links, result, status):
    link = links()
    threading.Timer(0.05, link.ack, (7, result)).start()
    assert tp.check_plane_status(link, 7, 2) == status


def test_check_plane_status_passes_over_other_results_and_tokens(links):
    link = links()
    for delay, token, result in [(0.02, 7, 200), (0.04, 8, 255), (0.06, 7, 0)]:
        threading.Timer(delay, link.ack, (token, result)).start()
    start = time.monotonic()
    assert tp.check_plane_status(link, 7, 0.3) == 3
    assert 0.29 <= time.monotonic() - start < 1.0


def test_foreign_acknowledgements_never_stretch_the_deadline(links):
    link = links()
    stop = threading.Event()

    def chatter():
        while not stop.wait(0.03):
            link.ack(99, 255)

    t = threading.Thread(target=chatter)
    t.start()
    try:
        start = time.monotonic()
        assert tp.check_plane_status(link, 7, 0.4) == 3
        assert 0.39 <= time.monotonic() - start < 0.8
    finally:
        stop.set()
        t.join()


def test_an_acknowledgement_between_two_reads_is_not_lost(links):
    """A foreign reply and the own one arrive together: the own one is kept while the wait looks
    at the first."""
    link = links()

    def both():
        link.ack(3, 255)
        link.ack(7, 241)

    threading.Timer(0.05, both).start()
    assert tp.check_plane_status(link, 7, 2) == 0


@pytest.mark.parametrize("timeout,line", [(0, []), (-1, ["set timeout error"]), ("4", ["set timeout error"]),
                                          (float("nan"), ["set timeout error"])])
def test_check_plane_status_with_a_zero_or_refused_timeout(links, capsys, timeout, line):
    start = time.monotonic()
    assert tp.check_plane_status(links(), 1, timeout) == 3
    assert time.monotonic() - start < 0.2
    assert capsys.readouterr().out.splitlines() == line


def test_check_plane_status_without_a_limit(links):
    link = links()
    threading.Timer(0.1, link.ack, (5, 255)).start()
    assert tp.check_plane_status(link, 5, None) == 1


def test_check_plane_status_default_timeout_is_four_seconds(links, scale):
    scale(0.05)
    start = time.monotonic()
    assert tp.check_plane_status(links(), 1) == 3
    assert time.monotonic() - start >= 0.19
    assert _testing.task_waits() == [("ack", 1, 4.0)]


def test_replies_held_as_cpp_states_are_read_too():
    stub = _testing.TaskLinkStub(result=242)
    assert _testing.run_task_cpp(stub, tp.UserTask.S_Fly_Set_Yawrate, {"plane_id": 1, "level": 1}) is True
    stub = _testing.TaskLinkStub(result=240)
    assert _testing.run_task_cpp(stub, tp.UserTask.S_Fly_Set_Yawrate, {"plane_id": 1, "level": 1}) is False


# --- results of the flight and setting tasks ------------------------------------------------------

FLIGHT = [
    ("S_Fly_Takeoff", dict(plane_id=1, height=100, led=0), 1, "takeoff success", "Takeoff not finish"),
    ("S_Fly_Touchdown", dict(plane_id=1, led=0), 2, "touchdown success", "Touchdown not finish"),
    ("S_Fly_Forward", dict(plane_id=1, distance=10, led=0), 2, "Forward finish", "Forward not finish"),
    ("S_Fly_Back", dict(plane_id=1, distance=10, led=0), 2, "Back finish", "Back not finish"),
    ("S_Fly_Left", dict(plane_id=1, distance=10, led=0), 2, "Left finish", "Left not finish"),
    ("S_Fly_Right", dict(plane_id=1, distance=10, led=0), 2, "Right finish", "Right not finish"),
    ("S_Fly_Up", dict(plane_id=1, height=10, led=0), 2, "SFUpTP finish", "SFUpTP not finish"),
    ("S_Fly_Down", dict(plane_id=1, height=10, led=0), 2, "SFDownTP finish", "SFDownTP not finish"),
    ("S_Fly_TurnLeft", dict(plane_id=1, angle=10, led=0), 2, "SFTurnLeftTP finish", "SFTurnLeftTP not finish"),
    ("S_Fly_TurnRight", dict(plane_id=1, angle=10, led=0), 2, "SFTurnRightTP finish", "SFTurnRightTP not finish"),
    ("S_Fly_TurnLeft360", dict(plane_id=1, num=1, led=0), 2, "SFTurnLeft360TP finish", "SFTurnLeft360TP not finish"),
    ("S_Fly_TurnRight360", dict(plane_id=1, num=1, led=0), 2, None, "SFTurnRight360TP not finish"),
    ("S_Fly_Bounce", dict(plane_id=1, height=10, frequency=1, led=0), 2, None, "SFBounceTP not finish"),
    ("S_Fly_StraightFlight", dict(plane_id=1, x=1, y=1, z=1, led=0), 2, None, "SFStraightFlightTP not finish"),
    ("S_Fly_FlipForward", dict(plane_id=1, direction=1, led=0), 2, None, "SFFlipForwardTP not finish"),
    ("S_Fly_FlipBack", dict(plane_id=1, led=0), 2, None, "SFFlipBackTP not finish"),
    ("S_Fly_FlipLeft", dict(plane_id=1, led=0), 2, None, "SFFlipLeftTP not finish"),
    ("S_Fly_FlipRight", dict(plane_id=1, led=0), 2, None, "SFFlipRightTP not finish"),
    ("S_Fly_CurvilinearFlight", dict(plane_id=1, x=1, y=1, z=1, led=0, direction=0), 2, None,
     "SFCurvilinearFlight not finish"),
    ("S_Fly_HoverFlight", dict(plane_id=1, time=1, led=0), 2, None, "SFHoverFlight not finish"),
    ("S_Fly_RadiusAround", dict(plane_id=1, radius=10, led=0), 2, None, "SFCircumvolant not finish"),
    ("S_Fly_Vertical_Circle", dict(plane_id=1, radius=10), 2, None, None),
    ("S_Fly_Enable_LED", dict(plane_id=1), 1, None, None),
    ("S_Fly_Disable_LED", dict(plane_id=1), 1, None, None),
    ("S_Fly_Cancel_RGB", dict(plane_id=1), 1, None, None),
    ("S_Fly_Set_Avoidance", dict(plane_id=1), 1, None, None),
    ("S_Fly_Set_Velocity", dict(plane_id=1, level=1), 1, None, None),
    ("S_Fly_Set_Yawrate", dict(plane_id=1, level=1), 1, None, None),
    ("S_Fly_Set_RGB_Brightness", dict(plane_id=1, brightness=1), 1, None, None),
    ("S_Fly_Set_Parameter", dict(plane_id=1), 1, None, None),
]
FLIGHT_IDS = [c[0] for c in FLIGHT]


def lines(text):
    return [line for line in text.splitlines() if line]


@pytest.mark.parametrize("task,params,sends,success,failure", FLIGHT, ids=FLIGHT_IDS)
@pytest.mark.parametrize("result", [255, 241, 242])
def test_acknowledged_at_once_is_done(links, capsys, scale, task, params, sends, success, failure, result):
    link = links(default=((0, OWN, result),))
    assert run(link, task, params) is True
    assert len(link.commands) == 1
    assert lines(capsys.readouterr().out) == ([success] if success else [])


@pytest.mark.parametrize("task,params,sends,success,failure", FLIGHT, ids=FLIGHT_IDS)
@pytest.mark.parametrize("schedule", ["never", "busy", "other token", "other result"])
def test_not_acknowledged_sends_again_with_the_same_token(links, capsys, scale, task, params, sends, success,
                                                          failure, schedule):
    default = {"never": NEVER, "busy": ((0, OWN, 240),), "other token": ((0, 0, 255),),
               "other result": ((0, OWN, 200),)}[schedule]
    link = links(default=default)
    before = tp.Token()._token
    assert run(link, task, params) is False
    assert len(link.commands) == sends
    assert link.tokens == [before % 255 + 1] * sends
    assert all(data == link.commands[0][1] for _, data in link.commands)
    assert lines(capsys.readouterr().out) == ([failure] if failure else [])


@pytest.mark.parametrize("task,params,sends,success,failure", [c for c in FLIGHT if c[2] == 2],
                         ids=[c[0] for c in FLIGHT if c[2] == 2])
def test_second_send_acknowledged(links, capsys, scale, task, params, sends, success, failure):
    link = links(answers={0: ((0, OWN, 240),), 1: ((0, OWN, 255),)})
    assert run(link, task, params) is True
    assert len(link.commands) == 2 and link.tokens[0] == link.tokens[1]
    assert lines(capsys.readouterr().out) == ([success] if success else [])


def test_bounce_sends_twice_its_frequency_with_waits_of_three_seconds_each(links, capsys, scale):
    link = links(default=NEVER)
    assert run(link, "S_Fly_Bounce", dict(plane_id=1, height=10, frequency=3, led=0)) is False
    assert len(link.commands) == 6 and len(set(link.tokens)) == 1
    assert ack_waits() == [9.0] * 6
    assert lines(capsys.readouterr().out) == ["SFBounceTP not finish"]


WAIT_TIMES = [
    ("S_Fly_Takeoff", dict(plane_id=1, height=100, led=0), [10.0]),
    ("S_Fly_Touchdown", dict(plane_id=1, led=0), [4.0, 4.0]),
    ("S_Fly_Up", dict(plane_id=1, height=10, led=0), [4.0, 4.0]),
    ("S_Fly_TurnLeft360", dict(plane_id=1, num=3, led=0), [30.0, 30.0]),
    ("S_Fly_TurnRight360", dict(plane_id=1, num=3, led=0), [4.0, 4.0]),
    ("S_Fly_CurvilinearFlight", dict(plane_id=1, x=1, y=1, z=1, led=0, direction=0), [8.0, 8.0]),
    ("S_Fly_HoverFlight", dict(plane_id=1, time=5, led=0), [6.0, 6.0]),
    ("S_Fly_HoverFlight", dict(plane_id=1, time=2.5, led=0), [3.5, 3.5]),
    ("S_Fly_RadiusAround", dict(plane_id=1, radius=50, led=0), [30.0, 30.0]),
    ("S_Fly_RadiusAround", dict(plane_id=1, radius=45, led=0), [27.5, 27.5]),
    ("S_Fly_RadiusAround", dict(plane_id=1, radius=0, led=0), [5.0, 5.0]),
    # The circle's size sets the wait, whichever way it turns.
    ("S_Fly_RadiusAround", dict(plane_id=1, radius=-10, led=0), [10.0, 10.0]),
    ("S_Fly_RadiusAround", dict(plane_id=1, radius=-100, led=0), [55.0, 55.0]),
    ("S_Fly_Vertical_Circle", dict(plane_id=1, radius=-3), [10.0, 10.0]),
    ("S_Fly_Set_Parameter", dict(plane_id=1), [2.0]),
]


@pytest.mark.parametrize("task,params,waits", WAIT_TIMES, ids=[c[0] for c in WAIT_TIMES])
def test_each_wait_has_the_tasks_time_out(links, scale, task, params, waits):
    scale(0.002)
    link = links(default=NEVER)
    assert run(link, task, params) is False
    assert ack_waits() == waits
    assert link.commands[0][1].get("radius", 0) == params.get("radius", 0)   # sent unchanged


def test_a_wait_lasts_its_time_out(links, scale):
    scale(0.05)
    start = time.monotonic()
    assert run(links(default=NEVER), "S_Fly_Set_Velocity", dict(plane_id=1, level=1)) is False
    assert 0.09 <= time.monotonic() - start < 0.5      # 2 s at a twentieth


# --- rulings --------------------------------------------------------------------------------------

def test_an_acknowledgement_before_the_wait_begins_ends_it(links, scale):
    """The fake link answers inside _send_command: the reply is there before the wait."""
    scale(1)
    link = links()
    start = time.monotonic()
    assert run(link, "S_Fly_Takeoff", dict(plane_id=1, height=100, led=0)) is True
    assert time.monotonic() - start < 1.0


def test_a_late_acknowledgement_of_the_first_send_ends_the_second_wait(links, scale):
    scale(0.25)      # waits of 1 s
    # The reply comes 0.05 s into the second wait, never before it: its timer starts with the second
    # send (a timer started with the first could fire before its wait ended on a loaded machine).
    link = links(answers={0: NEVER, 1: ((0.05, OWN, 255),)})
    assert run(link, "S_Fly_Forward", dict(plane_id=1, distance=10, led=0)) is True
    assert len(link.commands) == 2


def test_foreign_acknowledgements_first_then_the_own_one(links, scale):
    scale(1)         # the task's own wait: its reply, due at 0.1 s, is in before it ends
    link = links(default=((0, 11, 255), (0.05, 12, 240), (0.1, OWN, 241)))
    assert run(link, "S_Fly_Left", dict(plane_id=1, distance=10, led=0)) is True
    assert len(link.commands) == 1


def test_a_flood_of_foreign_acknowledgements_does_not_stretch_a_task(links, scale):
    scale(0.05)      # waits of 0.2 s
    link = links(default=tuple((0.01 * i, 0, 255) for i in range(60)))
    start = time.monotonic()
    assert run(link, "S_Fly_Right", dict(plane_id=1, distance=10, led=0)) is False
    assert len(link.commands) == 2
    # Two waits of 0.2 s; a deadline restarted by each foreign acknowledgement would stretch
    # each wait past its 0.6 s flood, to 1.6 s at least. The margin absorbs a loaded machine.
    assert time.monotonic() - start < 1.4


@pytest.mark.parametrize("send_result", [False, -1])
@pytest.mark.parametrize("task,params,sends,success,failure", FLIGHT, ids=FLIGHT_IDS)
def test_a_command_not_sent_is_never_done(links, capsys, scale, send_result, task, params, sends, success,
                                          failure):
    link = links(send_result=send_result)          # answers, but says the command did not go out
    for blocking in (True, False):
        assert run(link, task, dict(params, blocking=blocking)) is False
    assert len(link.commands) == 2                 # no resend, no wait
    assert ack_waits() == []
    assert lines(capsys.readouterr().out) == ([failure] * 2 if failure else [])


@pytest.mark.parametrize("task,params", [
    ("S_Fly_Plane_time", dict(plane_id=1)), ("S_Fly_Set_WiFi_Mode", dict(plane_id=1)),
    ("S_Fly_Lamplight", dict(plane_id=1, r=1, g=1, b=1, mode=1, time=5)),
])
def test_a_command_not_sent_is_not_reported_sent(links, scale, task, params):
    link = links(send_result=-1)
    assert run(link, task, params) is False
    assert _testing.task_waits() == []             # the light task does not hold its thread either


def test_not_sent_through_a_cpp_link():
    stub = _testing.TaskLinkStub(result=255, sent=False)
    assert _testing.run_task_cpp(stub, tp.UserTask.S_Fly_Forward,
                                 {"plane_id": 1, "distance": 10, "led": 0}) is False
    assert len(stub.commands) == 1


@pytest.mark.parametrize("task,params,line", [
    ("S_Fly_TurnLeft360", dict(plane_id=1, num=0, led=0), "SFTurnLeft360TP parameter error"),
    ("S_Fly_TurnLeft360", dict(plane_id=1, num=11, led=0), "SFTurnLeft360TP parameter error"),
    ("S_Fly_TurnLeft360", dict(plane_id=1, num=-2, led=0), "SFTurnLeft360TP parameter error"),
    ("S_Fly_TurnLeft360", dict(plane_id=1, num=2.0, led=0), "SFTurnLeft360TP parameter error"),
    ("S_Fly_TurnLeft360", dict(plane_id=1, num="3", led=0, blocking=True), "SFTurnLeft360TP parameter error"),
    ("S_Fly_Bounce", dict(plane_id=1, height=10, frequency=0, led=0), "SFBounceTP parameter error"),
    ("S_Fly_Bounce", dict(plane_id=1, height=10, frequency=-1, led=0), "SFBounceTP parameter error"),
    ("S_Fly_Bounce", dict(plane_id=1, height=10, frequency=11, led=0), "SFBounceTP parameter error"),
    ("S_Fly_Bounce", dict(plane_id=1, height=10, frequency=1.5, led=0), "SFBounceTP parameter error"),
    ("S_Fly_Bounce", dict(plane_id=1, height=10, frequency="2", led=0), "SFBounceTP parameter error"),
    ("S_Fly_HoverFlight", dict(plane_id=1, time="5", led=0), "SFHoverFlight parameter error"),
    ("S_Fly_HoverFlight", dict(plane_id=1, time=None, led=0), "SFHoverFlight parameter error"),
    ("S_Fly_HoverFlight", dict(plane_id=1, time=float("inf"), led=0), "SFHoverFlight parameter error"),
    ("S_Fly_HoverFlight", dict(plane_id=1, time=float("nan"), led=0), "SFHoverFlight parameter error"),
    ("S_Fly_RadiusAround", dict(plane_id=1, radius="50", led=0), "SFCircumvolant parameter error"),
    ("S_Fly_RadiusAround", dict(plane_id=1, radius=[50], led=0), "SFCircumvolant parameter error"),
    ("S_Fly_Vertical_Circle", dict(plane_id=1, radius="50"), "SF_Vertical_Circle parameter error"),
])
def test_arguments_are_checked_before_anything_is_sent(links, capsys, scale, task, params, line):
    link = links()
    before = tp.Token()._token
    assert run(link, task, params) is None
    assert link.commands == [] and tp.Token()._token == before
    assert capsys.readouterr().out.splitlines() == [line]


def test_numbers_of_other_kinds_pass_the_checks(links, scale):
    from fractions import Fraction
    link = links()
    assert run(link, "S_Fly_HoverFlight", dict(plane_id=1, time=Fraction(3, 2), led=0)) is True
    assert run(link, "S_Fly_RadiusAround", dict(plane_id=1, radius=True, led=0)) is True
    assert run(link, "S_Fly_Bounce", dict(plane_id=1, height=10, frequency=True, led=0)) is True
    assert ack_waits() == [2.5, 5.5, 3.0]


def test_a_non_blocking_spin_is_not_checked(links, scale):
    link = links()
    assert run(link, "S_Fly_TurnLeft360", dict(plane_id=1, num=0, led=0, blocking=False)) is True
    assert link.commands[0][1]["num"] == 0


# --- the light task's pause -----------------------------------------------------------------------

@pytest.mark.parametrize("duration,pauses", [(2.5, [("sleep", None, 2.5)]), (0, []), (-3, []), ("x", [])])
def test_light_holds_its_thread_for_the_effect(links, scale, duration, pauses):
    scale(0.02)
    link = links(default=NEVER)
    start = time.monotonic()
    assert run(link, "S_Fly_Lamplight", dict(plane_id=1, r=1, g=2, b=3, mode=1, time=duration)) is True
    assert _testing.task_waits() == pauses
    if pauses:
        assert time.monotonic() - start >= 0.049
    assert link.commands[0][1]["time"] == duration


# --- threads and the GIL --------------------------------------------------------------------------

def test_a_python_thread_runs_while_a_task_waits(links, scale):
    scale(0.1)                       # one wait of 0.4 s
    counter = [0]
    stop = threading.Event()

    def count():
        while not stop.is_set():
            counter[0] += 1

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.02)
        before = counter[0]
        assert run(links(default=NEVER), "S_Fly_Set_Yawrate", dict(plane_id=1, level=1)) is False
        during = counter[0] - before
    finally:
        stop.set()
        t.join()
    assert during > 10000


def test_tasks_on_several_threads_each_get_their_own_acknowledgement(links, scale):
    scale(0.5)
    link = links(default=((0.05, OWN, 255),))
    results = []

    def one():
        results.append(run(link, "S_Fly_Set_Velocity", dict(plane_id=1, level=1)))

    threads = [threading.Thread(target=one) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(20)
    assert results == [True] * 8
    assert len(set(link.tokens)) == 8


def test_a_cpp_link_is_sent_to_without_the_gil(scale):
    stub = _testing.TaskLinkStub()
    p = tp.TaskProcessorFactory.get_task_processor(stub, tp.UserTask.S_Fly_Takeoff,
                                                   {"plane_id": 1, "height": 150, "led": 0})
    assert p.work() is True
    assert stub.gil_held_in_send == [False]
    member, data = stub.commands[0]
    assert member.name == "S_Fly_Takeoff" and data["height"] == 150
    assert tp.check_plane_status(stub, 1, 0) == 3


def test_repeat_pause_is_the_tasks_ack_time_out(links):
    link = links()

    def pause(task, params):
        return tp._repeat_pause(tp.TaskProcessorFactory.get_task_processor(link, getattr(tp.UserTask, task), params))

    assert pause("S_Fly_Takeoff", {}) == 10.0
    assert pause("S_Fly_Set_Velocity", {}) == 2.0
    assert pause("S_Fly_HoverFlight", {"time": 7}) == 8.0
    assert pause("S_Fly_HoverFlight", {}) == 4.0
    assert pause("S_Fly_AiIdentifies", {}) == 4.0
    assert tp._repeat_pause(tp.TaskProcessor(link, {})) == 4.0


@pytest.mark.parametrize("task,params,result,sends", [
    ("S_Fly_Takeoff", dict(plane_id=1, height=100, led=0), False, 1),
    ("S_Fly_Touchdown", dict(plane_id=1, led=0), False, 1),       # the resend finds the link stopped
    ("S_Fly_Lamplight", dict(plane_id=1, r=1, g=1, b=1, mode=1, time=30), True, 1),
])
def test_a_stopped_link_ends_the_wait_at_once(task, params, result, sends):
    stub = _testing.TaskLinkStub(result=None)
    out = []
    t = threading.Thread(target=lambda: out.append(run(stub, task, params)))
    start = time.monotonic()
    t.start()
    time.sleep(0.2)
    stub.stop()
    t.join(5)
    assert out == [result]
    assert time.monotonic() - start < 1.5
    assert len(stub.commands) == sends
