"""What a command returns for each answer of the drone (docs/errors.md, the "Returns:" of help()),
against the simulated drone: how many sends it takes and how long (the waits scaled by SIM_FAST)."""
import time

import pytest

from tarvik import _testing
from tarvik.core.types import CommandResult, Direction
from tarvik.orvo.cmd_params import FormationCmd as Cmd

from facade_support import SIM_FAST, facade, fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = [pytest.mark.timeout(60), pytest.mark.sim_drone(stats_hz=20.0, flight_data_hz=50.0)]

WAIT = 4.0 * SIM_FAST   # one send's wait for the acknowledgement


def sends(sim_drone, code):
    return len([r for r in sim_drone.received("FORMATION_CMD") if r.cmd == code])


@pytest.mark.parametrize("answer, result, count, waits", [
    (255, CommandResult.SUCCESS, 1, 0),
    (241, CommandResult.SUCCESS, 1, 0),          # the drone's 241 and 242 acknowledge the command
    (242, CommandResult.SUCCESS, 1, 0),
    (240, CommandResult.FAILED_241, 2, 0),       # busy: sent again at once, then not acknowledged
    (7, CommandResult.FAILED_241, 2, 2),         # a code of no meaning counts as no answer
    (None, CommandResult.FAILED_241, 2, 2),      # silence: two sends, each waiting its time-out
])
def test_a_move_per_answer(sim_drone, facade, answer, result, count, waits):
    facade.takeoff(100)
    sim_drone.set_ack(Cmd.FORWARD_BACK, answer)
    # Shortened waits only where none is ended by an answer: an answer read late on a loaded
    # machine could outlast a shortened wait and make a send more.
    wait = WAIT if waits else 4.0
    _testing.set_task_time_scale(SIM_FAST if waits else 1.0)
    t0 = time.monotonic()
    assert facade.move(Direction.FORWARD, 20) is result
    took = time.monotonic() - t0
    assert sends(sim_drone, Cmd.FORWARD_BACK) == count
    assert took >= waits * wait * 0.95 and (waits or took < wait)


def test_takeoff_unanswered_is_one_send_of_ten_seconds(sim_drone, facade):
    sim_drone.set_ack(Cmd.ONE_KEY_TAKEOFF, None)
    t0 = time.monotonic()
    assert facade.takeoff(100) is CommandResult.FAILED_241
    assert time.monotonic() - t0 >= 10.0 * SIM_FAST * 0.95
    assert sends(sim_drone, Cmd.ONE_KEY_TAKEOFF) == 1


def test_unasked_and_unread_answers(sim_drone, facade):
    sim_drone.set_ack(None, None)                # the drone answers nothing at all
    assert facade.move(Direction.UP, 20, blocking=False) is CommandResult.SUCCESS   # not asked: once sent
    assert facade.arm() is CommandResult.SUCCESS
    assert facade.set_barrier_mode(False) is CommandResult.SUCCESS                   # a setting that awaits none
    assert facade.enable_led() is CommandResult.FAILED_241                           # one that awaits it


@pytest.mark.parametrize("name", ["move", "takeoff", "land", "rotate", "set_led", "set_barrier_mode"])
def test_help_says_what_the_answers_give(name):
    import velkiron
    for face in (velkiron.Velkiron, velkiron.AsyncVelkiron):
        returns = getattr(face, name).__doc__.split("Returns:")[1].split("Raises:")[0]
        text = " ".join(returns.split())
        assert "TIMEOUT (no answer)" not in text and "the drone's own code" not in text, text
        if "no answer is awaited" not in text:
            assert "SUCCESS when the drone acknowledged" in text and "FAILED_241 after 8 s of silence" in text, text
            assert "once it was sent where no answer is awaited" in text, text


def test_takeoff_and_arm_go_below_the_battery_threshold(sim_drone, facade):
    """Take-off and arming are not held to the battery threshold; the other flight commands are."""
    import velkiron
    sim_drone.set_state(battery=5)
    sim_drone.wait_for(lambda: facade.get_battery() == 5, timeout=5)
    assert facade.arm() is CommandResult.SUCCESS
    assert facade.takeoff(100) is CommandResult.SUCCESS
    sim_drone.clear()
    with pytest.raises(velkiron.LowBattery, match=r"^Battery at 5% \(threshold: 10%\)$"):
        facade.move(Direction.UP, 20)
    assert sim_drone.received("FORMATION_CMD") == []
