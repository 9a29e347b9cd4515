"""Tasks through the link against the simulated drone: every task kind reaching the drone and its
acknowledgement coming back, acknowledgements at once and late, a silent drone, a hang-up in
mid-command, the repeat and run-once modes, a flood of telemetry while commands run, and a lossy
run whose time-outs and resends follow the task rules."""

import resource
import threading
import time

import pytest

from taskcontroller_support import connect, connected, make_link, protocol_values, wait_until  # noqa: F401
from tarvik import _testing
from tarvik.orvo.cmd_params import FormationCmd
from tarvik.orvo.taskprocessor import UserTask

pytestmark = pytest.mark.timeout(120)

FLIGHT = {"plane_id": 1, "led": 0, "blocking": True, "_token": 0}
LAND, FORWARD = FormationCmd.LAND, FormationCmd.FORWARD_BACK

# (task, parameters, result once the drone has acknowledged or the command is out)
TASKS = [
    ("S_Fly_Takeoff", {**FLIGHT, "height": 100}, True),
    ("S_Fly_Touchdown", FLIGHT, True),
    ("S_Fly_Forward", {**FLIGHT, "distance": 50}, True),
    ("S_Fly_Back", {**FLIGHT, "distance": 50}, True),
    ("S_Fly_Left", {**FLIGHT, "distance": 50}, True),
    ("S_Fly_Right", {**FLIGHT, "distance": 50}, True),
    ("S_Fly_Up", {**FLIGHT, "height": 50}, True),
    ("S_Fly_Down", {**FLIGHT, "height": 50}, True),
    ("S_Fly_unlock", {"plane_id": 1, "_token": 0}, None),
    ("S_Fly_lock", {"plane_id": 1, "_token": 0}, None),
    ("S_Fly_TurnLeft", {**FLIGHT, "angle": 90}, True),
    ("S_Fly_TurnRight", {**FLIGHT, "angle": 90}, True),
    ("S_Fly_TurnLeft360", {**FLIGHT, "num": 1}, True),
    ("S_Fly_TurnRight360", {**FLIGHT, "num": 1}, True),
    ("S_Fly_Bounce", {**FLIGHT, "height": 20, "frequency": 1}, True),
    ("S_Fly_StraightFlight", {**FLIGHT, "x": 10, "y": 20, "z": 0}, True),
    ("S_Fly_FlipForward", {**FLIGHT, "direction": 1}, True),
    ("S_Fly_FlipBack", FLIGHT, True),
    ("S_Fly_FlipLeft", FLIGHT, True),
    ("S_Fly_FlipRight", FLIGHT, True),
    ("S_Fly_Lamplight", {"plane_id": 1, "r": 255, "g": 0, "b": 0, "mode": 1, "time": 0}, True),
    ("S_Fly_RadiusAround", {**FLIGHT, "radius": 50}, True),
    ("S_Fly_Linux_cmd", {"plane_id": 1, "cmd": 1, "ack": 0, "type": 0, "data": 0, "reserve": 0, "_token": 0}, None),
    ("S_Fly_CurvilinearFlight", {**FLIGHT, "x": 10, "y": 10, "z": 0, "direction": 1}, True),
    ("S_Fly_HoverFlight", {**FLIGHT, "time": 1}, True),
    ("S_Fly_Barrier_aircraft", {"plane_id": 1, "mode": 1, "_token": 0}, None),
    ("S_Fly_Line_walking", {"fun_id": 1, "dist": 10, "tv": 1, "way_color": 0}, None),
    ("S_Fly_AiIdentifies", {"mode": 1}, None),
    ("S_Fly_Qr_tracking", {"mode": 1, "type": 0, "time_duration": 5}, None),
    ("S_Fly_Qr_align", {"mode": 1, "time_duration": 5, "search_radius": 10, "qr_id": 3}, None),
    ("S_Fly_ColorRecog", {"Mode": 1}, None),
    ("S_Fly_Plane_time", {"plane_id": 1}, True),
    ("S_Fly_Enable_LED", {"plane_id": 1}, True),
    ("S_Fly_Disable_LED", {"plane_id": 1}, True),
    ("S_Fly_Cancel_RGB", {"plane_id": 1}, True),
    ("S_Fly_Vertical_Circle", {**FLIGHT, "radius": 50}, True),
    ("S_Fly_Set_Avoidance", {"plane_id": 1}, True),
    ("S_Fly_Get_Product_ID", {"plane_id": 1}, True),
    ("S_Fly_Set_Velocity", {"plane_id": 1, "level": 1}, True),
    ("S_Fly_Set_Yawrate", {"plane_id": 1, "level": 1}, True),
    ("S_Fly_Set_RGB_Brightness", {"plane_id": 1, "brightness": 50}, True),
    ("S_Fly_Enable_Battery_FS", {"plane_id": 1}, True),
    ("S_Fly_Disable_Battery_FS", {"plane_id": 1}, True),
    ("S_Fly_Set_Parameter", {"plane_id": 1}, True),
    ("S_Fly_Operate", {"plane_id": 1, "status": 1}, True),
    ("S_Fly_Set_Land_Speed", {"plane_id": 1}, True),
    ("S_Fly_Set_Video_Resolution", {"plane_id": 1}, True),
    ("S_Fly_Set_WiFi_Mode", {"plane_id": 1}, True),
]

UNHEARD = ("APP_HEARTBEAT", "MANUAL_CONTROL")


@pytest.fixture
def fast_waits():
    """Acknowledgement waits and pauses at a tenth of their length."""
    _testing.set_task_time_scale(0.1)
    yield
    _testing.set_task_time_scale(1.0)


def heard(drone):
    return [r for r in drone.received() if r.kind not in UNHEARD]


def test_every_task_kind_has_a_table_row():
    assert sorted(name for name, _, _ in TASKS) == sorted(UserTask.__members__)


@pytest.mark.parametrize("protocol", ["tcp", "udp"])
@pytest.mark.parametrize("name, params, result", TASKS, ids=[t[0] for t in TASKS])
def test_every_task_reaches_the_drone(sim_drone, connected, protocol_values, protocol, name, params, result):
    protocol_values.command_protocol = protocol
    assert connected.create_task(UserTask[name], dict(params)) is result
    recs = sim_drone.wait_for(lambda: heard(sim_drone))
    assert recs[0].transport == protocol
    acks = [s for s in sim_drone.sent("FORMATION_CMD_ACK") if s.fate == "sent"]
    if recs[0].kind == "FORMATION_CMD" and result is True and "blocking" in params:
        # the task waited for the acknowledgement of its own token, which came back
        assert [a.token for a in acks] == [recs[0].token]


@pytest.mark.parametrize("delay", [0.0, 1.5])
def test_acknowledgement_at_once_and_late(sim_drone, connected, delay):
    sim_drone.set_ack(result=255, delay=delay)
    start = time.monotonic()
    assert connected.create_task(UserTask.S_Fly_Forward, {**FLIGHT, "distance": 50}) is True
    assert delay <= time.monotonic() - start < delay + 1.0
    assert sim_drone.count("FORMATION_CMD") == 1


def test_silent_drone_times_out_after_two_sends(sim_drone, connected, fast_waits, capfd):
    sim_drone.set_ack(result=None)
    start = time.monotonic()
    assert connected.create_task(UserTask.S_Fly_Forward, {**FLIGHT, "distance": 50}) is False
    assert 0.7 < time.monotonic() - start < 3                    # two waits of 0.4 s
    cmds = sim_drone.received("FORMATION_CMD")
    assert len(cmds) == 2 and cmds[0].token == cmds[1].token
    assert "Forward not finish" in capfd.readouterr().out


def test_busy_then_done(sim_drone, connected):
    sim_drone.set_ack(result=[240, 255])
    assert connected.create_task(UserTask.S_Fly_Up, {**FLIGHT, "height": 50}) is True
    assert sim_drone.count("FORMATION_CMD") == 2


def test_hang_up_in_mid_command(sim_drone, connected, fast_waits, capfd):
    sim_drone.misbehave(close_on="FORMATION_CMD")
    assert connected.create_task(UserTask.S_Fly_Forward, {**FLIGHT, "distance": 50}) is False
    assert wait_until(lambda: not connected._tcp_server_thread.is_alive())
    # the second send found the connection gone and was reported as not sent
    assert sim_drone.count("FORMATION_CMD") == 1
    out = capfd.readouterr().out
    assert "Forward not finish" in out
    assert connected.create_task(UserTask.S_Fly_Forward, {**FLIGHT, "distance": 50}) is False


def test_not_blocking_returns_after_the_send(sim_drone, connected):
    sim_drone.set_ack(result=255, delay=2.0)
    start = time.monotonic()
    assert connected.create_task(UserTask.S_Fly_Takeoff, {**FLIGHT, "height": 100, "blocking": False}) is True
    assert time.monotonic() - start < 0.5


def test_run_once_on_a_thread(sim_drone, connected):
    assert connected.create_task(UserTask.S_Fly_Forward, {**FLIGHT, "distance": 50}, 2) is None
    sim_drone.wait_received("FORMATION_CMD")
    assert wait_until(lambda: connected._task_threads_running() == 0)
    assert sim_drone.count("FORMATION_CMD") == 1


def test_repeat_on_a_thread_until_the_stop(sim_drone, connected, fast_waits):
    assert connected.create_task(UserTask.S_Fly_Forward, {**FLIGHT, "distance": 50}, 1) is None
    recs = sim_drone.wait_received("FORMATION_CMD", 3)
    gaps = [b.time - a.time for a, b in zip(recs, recs[1:])]
    assert all(g > 0.3 for g in gaps[:2])                          # the pause between runs: 4 s scaled
    connected.stop_all_task()
    n = sim_drone.count("FORMATION_CMD")
    time.sleep(0.3)
    assert sim_drone.count("FORMATION_CMD") == n and connected._task_threads_running() == 0


@pytest.mark.parametrize("cycle", [3, -1])
def test_other_cycles_run_nothing(sim_drone, connected, cycle):
    assert connected.create_task(UserTask.S_Fly_Forward, {**FLIGHT, "distance": 50}, cycle) is None
    time.sleep(0.2)
    assert sim_drone.count("FORMATION_CMD") == 0


@pytest.mark.parametrize("cycle", [0, 1, 2])
def test_unknown_task_is_an_error(connected, cycle):
    with pytest.raises(Exception):
        connected.create_task("no such task", {}, cycle)
    assert connected._task_threads_running() == 0


def test_replies_reach_the_hub_and_the_journal(sim_drone, make_link, tmp_path, journal_day):
    link = connect(make_link, sim_drone, enable_file_logging=True, log_dir=str(tmp_path / "j"))
    assert link.create_task(UserTask.S_Fly_Takeoff, {**FLIGHT, "height": 100}) is True
    journal = tmp_path / "j" / f"drone_{journal_day.iso_date}.jsonl"
    # (records wait for the drone's id: the file is made with the first written)
    assert wait_until(lambda: journal.exists() and "MAVLink_report_flight_data_message" in journal.read_text())
    link.stop_all_task()
    assert "MAVLink_formation_cmd_ack_message" in journal.read_text()


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


@pytest.mark.parametrize("protocol", ["tcp", "udp"])
def test_flood_while_commands_run(sim_drone, connected, protocol_values, protocol):
    protocol_values.command_protocol = protocol
    sim_drone.flood(2500, per_datagram=4)                          # 10000 frames per second
    time.sleep(0.5)
    rss = rss_kib()
    peak = 0
    results = []
    start = time.monotonic()
    while len(results) < 60 or time.monotonic() - start < 2.5:
        task = UserTask.S_Fly_Up if len(results) % 2 == 0 else UserTask.S_Fly_Down
        results.append(connected.create_task(task, {**FLIGHT, "height": 20}))
        peak = max(peak, len(connected._udp_buffer))
    sim_drone.flood(0)
    assert results == [True] * len(results)                        # no acknowledgement lost
    assert sim_drone.flooded > 5000     # the Python drone floods slower on a loaded machine
    reader = connected._udp_msganalyzer.counters
    assert reader["messages"] > 4000 and reader["processing_errors"] == 0
    assert all(t.is_alive() for t in (connected._udp_recive_msg_thread, connected._tcp_server_thread,
                                      connected._msg_anlyzer_thread, connected._udp_msg_anlyzer_thread))
    assert peak < (1 << 20) and rss_kib() - rss < 64 * 1024        # memory stays bounded


# The run's losses: task number -> (its acknowledgements' faults, the copies of each that went out
# (0: dropped), its result). Every other task's acknowledgement goes out once.
LOSSES = {
    20: ({"duplicate_next": 1}, [2], True),                         # a copy never makes a resend
    50: ({"drop_next": 1, "duplicate_next": 1}, [0, 2], True),      # resent with the same token
    80: ({"drop_next": 2}, [0, 0], False),                          # both lost: the task fails
}


def test_lossy_run(sim_drone, connected):
    """Acknowledgements lost and duplicated at chosen tasks of a run: a task whose acknowledgement
    is lost times out and sends once more with the same token; it fails only when both are lost.
    The waits are the tasks' own, so an acknowledgement the drone sent is in before its wait ends
    (a shortened wait could end first on a loaded machine and make a resend nothing lost); only a
    task whose every acknowledgement is dropped, none to come, waits a tenth as long."""
    results = []
    for i in range(120):
        faults, copies, _ = LOSSES.get(i, (None, [1], True))
        if faults:
            sim_drone.misbehave(kinds={"FORMATION_CMD_ACK"}, **faults)
            _testing.set_task_time_scale(0.1 if not any(copies) else 1.0)
        try:
            results.append(connected.create_task(UserTask.S_Fly_Forward, {**FLIGHT, "distance": 50}))
        finally:
            if faults:
                sim_drone.misbehave()
                _testing.set_task_time_scale(1.0)
    cmds = sim_drone.received("FORMATION_CMD")
    acks = sim_drone.sent("FORMATION_CMD_ACK")
    by_token = {}
    for c in cmds:
        by_token.setdefault(c.token, []).append(c)
    order = list(dict.fromkeys(c.token for c in cmds))
    assert len(order) == 120
    for i, (token, result) in enumerate(zip(order, results)):
        _, copies, done = LOSSES.get(i, (None, [1], True))
        sent = [a for a in acks if a.token == token]
        assert [a.copies for a in sent] == copies and len(by_token[token]) == len(copies)
        assert [a.fate for a in sent] == ["dropped" if c == 0 else "sent" for c in copies]
        assert result is done


def test_a_task_run_once_on_a_thread_sends_no_move_after_a_land_sent_since_it_was_asked(sim_drone, connected):
    """The link thread's run is the call of create_task: a LAND sent while it waited to run
    refuses its move (nothing sent); a task asked after the LAND flies."""
    import tarvik.orvo.taskprocessor as tp

    class HeldForward(tp.SFForwardTP):
        began, release = threading.Event(), threading.Event()

        def work(self):
            type(self).began.set()
            assert type(self).release.wait(10)
            return super().work()

    tp.task_processor_list.insert(0, HeldForward)
    try:
        assert connected.create_task(UserTask.S_Fly_Forward, {**FLIGHT, "distance": 50}, 2) is None
        assert HeldForward.began.wait(10)
        assert connected.create_task(UserTask.S_Fly_Touchdown, FLIGHT) is True
        HeldForward.release.set()
        assert wait_until(lambda: connected._task_threads_running() == 0)
        assert [r.cmd for r in sim_drone.received("FORMATION_CMD")] == [LAND]
        assert connected.create_task(UserTask.S_Fly_Forward, {**FLIGHT, "distance": 50}, 2) is None
        sim_drone.wait_received("FORMATION_CMD", 2)
        assert [r.cmd for r in sim_drone.received("FORMATION_CMD")] == [LAND, FORWARD]
    finally:
        HeldForward.release.set()
        tp.task_processor_list.remove(HeldForward)
