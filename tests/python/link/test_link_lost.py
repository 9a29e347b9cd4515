"""The drone ends the link under the library: its TCP connection closed with a command waiting,
a disconnect() while a connect() is under way on another thread, an address that holds a NUL.
Against the simulated drone on loopback, through the facade, the control server and the link."""
import threading
import time

import pytest

import velkiron
from tarvik import _testing
from tarvik.core.models import LEDConfig
from tarvik.core.types import CommandResult, Direction
from tarvik.orvo.cmd_params import FormationCmd as Cmd
from tarvik.orvo.controlserver import Controlserver
from tarvik.system.taskcontroller import TaskController

from facade_support import connected_to, fresh, workdir  # noqa: F401
from taskcontroller_support import link_threads, protocol_values, wait_until  # noqa: F401

pytestmark = [pytest.mark.timeout(60), pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)]

ACK_TIMEOUT_S = 4.0     # the move's own wait for its acknowledgement


def start(call):
    """Runs call() on a thread; the box gets its result (or error) and the time it ended."""
    box = {}

    def run():
        try:
            box["result"] = call()
        except BaseException as e:      # noqa: BLE001 (handed to the test)
            box["error"] = e
        box["ended"] = time.monotonic()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, box


def test_a_command_waiting_when_the_drone_closes_the_link_fails_at_once(sim_drone, fresh):
    _testing.set_task_time_scale(1.0)           # the move waits its full acknowledgement time
    v = connected_to(sim_drone, enable_command_logging=False)
    try:
        sim_drone.set_ack(Cmd.FORWARD_BACK, result=None)        # the move is never acknowledged
        t, box = start(lambda: v.move(Direction.FORWARD, 50))
        sim_drone.wait_received("FORMATION_CMD", where=lambda r: r.cmd == Cmd.FORWARD_BACK)
        closed = time.monotonic()
        sim_drone.close_connections()
        t.join(ACK_TIMEOUT_S + 2)
        assert "error" not in box, box.get("error")
        assert box["result"] != CommandResult.SUCCESS
        assert box["ended"] - closed < ACK_TIMEOUT_S / 2, "the move waited out its time-out"

        assert not v.is_connected and not v.get_state().is_connected
        assert v._server._taskcontroller.link_lost
        with pytest.raises(velkiron.NotReady, match=r"lost.*connect\(\)"):
            v.takeoff(100)
        with pytest.raises(velkiron.NotReady, match=r"connect\(\)"):
            v.set_led(LEDConfig(g=255))

        v.connect("127.0.0.1")                  # a new link mends it
        assert v.is_connected and v.get_state().is_connected
        sim_drone.set_ack(Cmd.FORWARD_BACK, result=255)
        assert v.move(Direction.FORWARD, 50) == CommandResult.SUCCESS
    finally:
        v.disconnect()


def test_a_link_stopped_by_the_library_is_not_lost(sim_drone, fresh):
    v = connected_to(sim_drone, enable_command_logging=False)
    link = v._server._taskcontroller
    v.disconnect()
    assert not link.link_lost and not v.is_connected


def test_disconnect_while_connect_runs_on_another_thread_ends_disconnected(sim_drone, fresh):
    v = velkiron.Velkiron(config=sim_drone.drone_config(), enable_file_logging=False, enable_command_logging=False)
    with sim_drone.misbehave(silent=True):      # no heartbeat: the connect waits
        t, box = start(lambda: v.connect("127.0.0.1"))
        sim_drone.wait_connected()
        v.disconnect()
    # The drone answers again: the connect, had it survived the disconnect, would now succeed.
    t.join(10)
    assert isinstance(box.get("error"), velkiron.DroneConnectionError), box
    assert not v.is_connected and not v.get_state().is_connected
    assert wait_until(lambda: link_threads() == [])
    with pytest.raises(velkiron.NotReady):
        v.takeoff(100)


@pytest.mark.parametrize("connect,error,text", [
    # the facade's connect checks its ip by the drone_ip rule: InvalidParameter naming it
    (lambda sim: velkiron.Velkiron(config=sim.drone_config(), enable_file_logging=False,
                                   enable_command_logging=False).connect("127.0.0.1\x00junk"),
     velkiron.InvalidParameter, "Invalid ip="),
    (lambda sim: Controlserver(sim.drone_config()).connect("127.0.0.1\x00junk", enable_file_logging=False),
     ValueError, "null character"),
    (lambda sim: TaskController("127.0.0.1\x00junk", sim.drone_config(), enable_file_logging=False),
     ValueError, "null character"),
], ids=["facade", "control server", "link"])
def test_an_address_holding_a_nul_is_refused(connect, error, text, sim_drone, fresh):
    with pytest.raises(error, match=text):
        connect(sim_drone)
    time.sleep(0.2)
    assert sim_drone.state()["connections"] == 0 and link_threads() == []
