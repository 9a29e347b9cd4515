"""Several drones in one program: each facade (and each link) reads and commands its own drone,
through one status port shared by every link in the process. Against a fleet of simulated
drones on 127.0.0.2, 127.0.0.3, ... that all send their telemetry to that one port."""
import contextlib
import socket
import threading
import time

import pytest

import velkiron
from tarvik.control import ControllerConfig, ManualFlightController
from tarvik.core.types import CommandResult
from tarvik.orvo.cmd_params import FormationCmd as Cmd
from tarvik.system.taskcontroller import TaskController

from facade_support import fresh, workdir  # noqa: F401
from link_helpers import os_threads
from taskcontroller_support import protocol_values, wait_until  # noqa: F401

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)


def facade_for(drone, **options):
    v = velkiron.Velkiron(config=drone.drone_config(), enable_file_logging=False,
                          enable_command_logging=False, **options)
    v.connect(drone.host)
    return v


@pytest.fixture
def facades(request, fresh):
    made = []

    def make(fleet):
        made.extend(facade_for(d) for d in fleet)
        return list(made)
    yield make
    for v in made:
        v.disconnect()


def commands(drone, code=None):
    return [r for r in drone.received("FORMATION_CMD") if code is None or r.cmd == code]


# --- the shared status port ---------------------------------------------------------------------------------


def test_links_share_one_status_port_and_each_takes_its_own_datagrams(make_sim_fleet):
    fleet = make_sim_fleet(2, **FAST)
    fleet[0].set_state(battery=61)
    fleet[1].set_state(battery=62)
    links = [TaskController(d.host, d.drone_config(), False) for d in fleet]
    try:
        # Both follow the drones' one port: neither fell back to another.
        assert [l._bound_status_port for l in links] == [fleet.status_port] * 2
        assert links[0].udp_recive_socket.fileno() == links[1].udp_recive_socket.fileno()
        for link, battery in zip(links, (61, 62)):
            assert wait_until(lambda: getattr(link._datacenter.get_data("Plane", "flight_data"),
                                              "battery_volumn", None) == battery)
        # Once both follow, no datagram is foreign to either (the first saw the second's before).
        before = [l._counters() for l in links]
        time.sleep(0.3)
        for link, battery, b in zip(links, (61, 62), before):
            assert link._datacenter.get_data("Plane", "flight_data").battery_volumn == battery
            c = link._counters()
            assert c["udp_datagrams"] - b["udp_datagrams"] > 10, c
            assert c["foreign_datagrams"] == b["foreign_datagrams"], c
        assert [l.drone_id for l in links] == [1, 2]
    finally:
        for link in links:
            link.stop_all_task()


def test_a_datagram_from_an_address_no_link_follows_is_dropped_and_counted(make_sim_fleet):
    fleet = make_sim_fleet(2, **FAST)
    # Both drones silent before the link binds its port: every datagram it counts is one sent below.
    for drone in fleet:
        drone.set_rates(flight_data=0, stats=0, plane_status=0)
    link = TaskController(fleet[0].host, fleet[0].drone_config(), False)
    try:
        before = link._counters()
        fleet[1].send(b"\x01\x02\x03")        # a drone nobody in this program follows
        fleet[0].send(b"\x04\x05")            # the link's own drone
        assert wait_until(lambda: link._counters()["udp_bytes"] == before["udp_bytes"] + 2)
        assert wait_until(lambda: link._counters()["foreign_datagrams"] == before["foreign_datagrams"] + 1)
    finally:
        link.stop_all_task()


def test_the_last_link_to_leave_closes_the_port(make_sim_fleet):
    fleet = make_sim_fleet(2, **FAST)
    links = [TaskController(d.host, d.drone_config(), False) for d in fleet]
    sock = links[0].udp_recive_socket
    links[0].stop_all_task()
    assert not sock.closed and links[1]._udp_recive_msg_thread.is_alive()
    assert not links[0]._udp_recive_msg_thread.is_alive()
    fleet[1].set_state(battery=44)
    assert wait_until(lambda: getattr(links[1]._datacenter.get_data("Plane", "flight_data"),
                                      "battery_volumn", None) == 44)
    links[1].stop_all_task()
    assert sock.closed
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:  # the port is free again
        s.bind(("0.0.0.0", fleet.status_port))


def test_links_made_and_stopped_in_turn_keep_binding_the_configured_port(make_sim_fleet, capfd):
    """A link that follows right after the last one left binds the same number, never falls back."""
    fleet = make_sim_fleet(1, **FAST)
    for _ in range(20):
        link = TaskController(fleet[0].host, fleet[0].drone_config(), False)
        assert link._bound_status_port == fleet.status_port
        link.stop_all_task()
    assert "(auto-assigned)" not in capfd.readouterr().out


def test_links_made_and_stopped_on_two_threads_at_once_keep_the_port_and_leak_nothing(make_sim_fleet, capfd):
    import os
    fleet = make_sim_fleet(2, **FAST)
    bound, errors = [], []

    def cycle(drone):
        try:
            for _ in range(15):
                link = TaskController(drone.host, drone.drone_config(), False)
                bound.append(link._bound_status_port)
                link.stop_all_task()
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)
    fds = len(os.listdir("/proc/self/fd"))
    tasks = os_threads()
    threads = [threading.Thread(target=cycle, args=(d,)) for d in fleet]
    for t in threads:
        t.start()
    for t in threads:
        t.join(40)
    assert not errors and bound == [fleet.status_port] * 30
    assert "(auto-assigned)" not in capfd.readouterr().out
    assert wait_until(lambda: os_threads() <= tasks)
    assert len(os.listdir("/proc/self/fd")) <= fds + 2
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:  # nothing holds the port
        s.bind(("0.0.0.0", fleet.status_port))


def test_a_link_made_after_another_program_let_go_binds_the_configured_port(make_sim_fleet, fresh):
    """A link that fell back while the port was held keeps its own port; later links bind the number."""
    fleet = make_sim_fleet(2, **FAST)
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)   # another program's socket on the port
    holder.bind(("0.0.0.0", fleet.status_port))
    fell_back = TaskController(fleet[0].host, fleet[0].drone_config(), False)
    b = c = None
    try:
        assert fell_back._bound_status_port != fleet.status_port
        holder.close()
        b = facade_for(fleet[1])                                   # its drone's reports reach it
        assert b._server._taskcontroller._bound_status_port == fleet.status_port
        assert b.get_drone_id() == 2
        c = TaskController(fleet[0].host, fleet[0].drone_config(), False)
        assert c.udp_recive_socket.fileno() == b._server._taskcontroller.udp_recive_socket.fileno()
        assert fell_back.udp_recive_socket.fileno() != c.udp_recive_socket.fileno()
        assert wait_until(lambda: c.drone_id == 1)
    finally:
        holder.close()
        if b is not None:
            b.disconnect()
        for link in (c, fell_back):
            if link is not None:
                link.stop_all_task()


# --- each facade its own drone ---------------------------------------------------------------------------------


@pytest.mark.parametrize("ids", [(3, 4), (1, 1)], ids=["own ids", "one factory id"])
def test_each_getter_returns_its_own_drone(make_sim_fleet, facades, ids):
    fleet = make_sim_fleet(2, plane_ids=ids, **FAST)
    fleet[0].set_state(x=120, y=-30, z=50, battery=71, barrier=1)
    fleet[1].set_state(x=-200, y=80, z=90, battery=52, barrier=8)
    a, b = facades(fleet)
    assert (a.get_drone_id(), b.get_drone_id()) == ids
    assert (a.get_state().drone_id, b.get_state().drone_id) == ids
    assert (a.get_position().x, a.get_position().y) == (120, -30)
    assert (b.get_position().x, b.get_position().y) == (-200, 80)
    assert (a.get_battery(), b.get_battery()) == (71, 52)
    assert a.get_obstacles().forward and not a.get_obstacles().right
    assert b.get_obstacles().right and not b.get_obstacles().forward
    # A move of the first drone shows on the first facade only.
    fleet[0].set_state(x=300)
    assert wait_until(lambda: a.get_position().x == 300)
    time.sleep(0.2)
    assert b.get_position().x == -200


@pytest.mark.parametrize("ids", [(3, 4), (5, 5)], ids=["own ids", "one factory id"])
def test_each_command_reaches_its_own_drone_with_its_own_id(make_sim_fleet, facades, ids):
    fleet = make_sim_fleet(2, plane_ids=ids, **FAST)
    vs = facades(fleet)
    for d in fleet:
        d.clear()
    for i in range(2):
        v, own, other = vs[i], fleet[i], fleet[1 - i]
        assert v.takeoff(100) is CommandResult.SUCCESS
        assert v.move_to(10 * (i + 1), 0, 100) is CommandResult.SUCCESS
        got = own.wait_received("FORMATION_CMD", count=2)
        assert [r.cmd for r in got] == [Cmd.ONE_KEY_TAKEOFF, Cmd.STRAIGHT_FLIGHT]
        assert {(r.start_id, r.end_id) for r in got} == {(ids[i], ids[i])}
        assert got[1].x == 10 * (i + 1)
        time.sleep(0.2)
        assert len(commands(own)) == 2 and commands(other) == []  # frames counted at each drone
        own.clear()


def test_a_device_command_carries_its_own_drone_id(make_sim_fleet, facades):
    fleet = make_sim_fleet(2, plane_ids=(6, 7), **FAST)
    vs = facades(fleet)
    for d in fleet:
        d.clear()
    for v, d, pid in zip(vs, fleet, (6, 7)):
        assert v.set_video_stream(True) is CommandResult.SUCCESS
        rec = d.wait_received("PLANE_COMMAND")[0]
        assert rec.plane_id == pid
    time.sleep(0.2)
    assert [len(d.received("PLANE_COMMAND")) for d in fleet] == [1, 1]


def test_manual_control_flies_its_own_drone(make_sim_fleet, facades):
    fleet = make_sim_fleet(2, motion={"stick_speed_cms": 200.0}, **FAST)
    a, b = facades(fleet)
    for d in fleet:
        d.clear()
    assert a.manual_fly(0.5, forward=0.8) is True
    assert b.manual_fly(0.5, right=-0.6) is True
    sticks = [[(r.x, r.y) for r in d.received("MANUAL_CONTROL") if (r.x, r.y) != (0, 0)] for d in fleet]
    assert sticks[0] and set(sticks[0]) == {(800, 0)}
    assert sticks[1] and set(sticks[1]) == {(0, -600)}
    s0, s1 = fleet[0].state(), fleet[1].state()
    assert s0["x"] > 20 and abs(s0["y"]) < 1    # forward +x
    assert s1["y"] > 20 and abs(s1["x"]) < 1    # left (right negative) +y


def test_flight_controllers_fly_their_own_drones(make_sim_fleet, facades):
    fleet = make_sim_fleet(2, motion={"stick_speed_cms": 500.0, "yaw_rate_dps": 360.0}, **FAST)
    fleet[0].set_state(x=0, y=0, z=100)
    fleet[1].set_state(x=200, y=200, z=100)
    vs = facades(fleet)
    settings = ControllerConfig(kp_xy=4.0, kd_xy=0.5, kp_z=4.0, kd_z=0.5, kp_yaw=5.0, kd_yaw=0.5,
                                timeout_sec=30.0)
    targets = [(50, -30, 120), (150, 260, 80)]
    results = [None, None]

    def fly(i):
        results[i] = ManualFlightController(vs[i], settings).fly_to(*targets[i], yaw=0)
    threads = [threading.Thread(target=fly, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(40)
    assert [r.success for r in results] == [True, True], results
    for d, (x, y, z) in zip(fleet, targets):
        s = d.state()
        assert abs(s["x"] - x) <= 6 and abs(s["y"] - y) <= 6 and abs(s["z"] - z) <= 6, s


def test_one_disconnect_leaves_the_other_flowing(make_sim_fleet, facades):
    fleet = make_sim_fleet(2, **FAST)
    a, b = facades(fleet)
    a.disconnect()
    fleet[1].set_state(battery=33, x=77)
    assert wait_until(lambda: b.get_battery() == 33 and b.get_position().x == 77)
    fleet[1].clear()
    assert b.takeoff(100) is CommandResult.SUCCESS
    assert fleet[1].wait_received("FORMATION_CMD")[0].start_id == 2
    assert b.is_connected and not a.is_connected
    # The first connects again beside it, on the same status port.
    a.connect(fleet[0].host)
    assert a.get_drone_id() == 1 and a._server._taskcontroller._bound_status_port == fleet.status_port


def test_a_link_takes_the_component_id_its_own_connect_worked_out(make_sim_fleet, fresh, monkeypatch):
    """This host's id on the drone's network is the link's, whatever another connect writes meanwhile."""
    import tarvik.orvo.config as ocfg
    import tarvik.orvo.controlserver as cs
    fleet = make_sim_fleet(1, **FAST)
    monkeypatch.setattr(ocfg, "bind_client", ocfg.bind_client)          # put back afterwards
    real = cs.TaskController

    def another_connect_meanwhile(*args, **kwargs):
        ocfg.bind_client = 99            # a connect to a drone on another network, on another thread
        return real(*args, **kwargs)
    monkeypatch.setattr(cs, "TaskController", another_connect_meanwhile)
    v = facade_for(fleet[0])
    try:
        assert v._server._taskcontroller.bind_client == 1                # 127.0.0.1 on 127.0.0.0/24
        fleet[0].clear()
        v.send_app_heartbeat()
        assert v.manual_fly(0.2, forward=0.3) is True
        got = {(r.kind, r.msg.get_src_component()) for r in fleet[0].received()
               if r.kind in ("APP_HEARTBEAT", "MANUAL_CONTROL")}
        assert got == {("APP_HEARTBEAT", 1), ("MANUAL_CONTROL", 1)}, got
    finally:
        v.disconnect()


def test_each_drone_warns_once_of_its_low_battery(make_sim_fleet, facades, capfd):
    fleet = make_sim_fleet(2, **FAST)
    vs = facades(fleet)
    capfd.readouterr()
    for d in fleet:
        d.set_state(battery=12)                # below the warning level, above the critical one
    time.sleep(0.5)
    out = capfd.readouterr().err
    assert out.count("[WARNING] Battery at 12%") == 2, out
    assert len(vs) == 2


def test_a_fleet_drone_drains_its_battery_with_flight_time(make_sim_fleet):
    fleet = make_sim_fleet(1, battery=50, battery_drain=20.0, **FAST)
    fleet[0].set_state(z=100)   # in the air
    link = TaskController(fleet[0].host, fleet[0].drone_config(), False)
    try:
        assert wait_until(lambda: getattr(link._datacenter.get_data("Plane", "flight_data"),
                                          "battery_volumn", 100) <= 40, 5)
    finally:
        link.stop_all_task()


EXIT_CHILD = """
import json, sys, threading, time
sys.path.insert(0, sys.argv[2])
from child_python import say
import velkiron
from tarvik.config import DroneConfig, NetworkConfig
from tarvik import _testing
_testing.set_task_time_scale(0.2)
vs = []
for n in json.loads(sys.argv[1]):
    v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**n)), enable_file_logging=False,
                          enable_command_logging=False)
    v.connect(n["drone_ip"])
    vs.append(v)
for v in vs:
    threading.Thread(target=v.manual_fly, args=(30.0,), kwargs={"forward": 0.5}, daemon=True).start()
time.sleep(0.5)
say("ready")
"""


def test_the_exit_hook_leaves_every_drone_still(make_sim_fleet, tmp_path):
    import json
    import subprocess
    import child_python
    fleet = make_sim_fleet(3, **FAST)
    nets = json.dumps([d.network_overrides() for d in fleet])
    p = subprocess.run(child_python.python_c(EXIT_CHILD, nets, child_python.HERE), cwd=tmp_path,
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 0 and "ready" in p.stdout.splitlines(), p.stderr[-3000:]
    for d in fleet:
        frames = d.received("MANUAL_CONTROL")
        assert any(r.x == 500 for r in frames)                       # it flew
        assert d.wait_for(lambda: (frames := d.received("MANUAL_CONTROL"))
                          and (frames[-1].x, frames[-1].y) == (0, 0), timeout=2)


def test_two_links_journal_each_record_with_its_drone_and_the_report_draws_one(make_sim_fleet, tmp_path,
                                                                               journal_day):
    import json
    fleet = make_sim_fleet(2, plane_ids=(3, 4), **FAST)
    fleet[0].set_state(x=100)
    fleet[1].set_state(x=-100)
    log_dir = tmp_path / "logs"
    links = [TaskController(d.host, d.drone_config(), True, str(log_dir)) for d in fleet]
    try:
        assert wait_until(lambda: all(l.drone_id is not None for l in links))
        time.sleep(0.5)
    finally:
        for link in links:
            link.stop_all_task()
    lines = (log_dir / f"drone_{journal_day.iso_date}.jsonl").read_text().splitlines()
    records = [json.loads(line) for line in lines]                  # every line whole
    flight = [r for r in records if r["msg_type"] == "MAVLink_report_flight_data_message" and "drone_id" in r]
    by_drone = {3: {r["data"]["x"] for r in flight if r["drone_id"] == 3},
                4: {r["data"]["x"] for r in flight if r["drone_id"] == 4}}
    assert by_drone == {3: {100}, 4: {-100}}
    from tarvik.report import write_report
    page = write_report(str(log_dir), str(tmp_path / "report.html"))
    html = (tmp_path / "report.html").read_text()
    # the records name their drones' addresses: the page draws both, each named with it
    assert 'drone 3 (127.0.0.2)</span>' in html and 'drone 4 (127.0.0.3)</span>' in html, page
    assert "not drawn" not in html


def test_drones_that_say_one_id_are_told_apart_by_address_in_both_journals(make_sim_fleet, fresh, tmp_path,
                                                                          journal_day, monkeypatch):
    import json
    fleet = make_sim_fleet(2, plane_ids=(1, 1), **FAST)
    fleet[0].set_state(x=100)
    fleet[1].set_state(x=-100)
    monkeypatch.chdir(tmp_path)
    with facades_of(fleet, enable_file_logging=True, file_log_dir="logs") as vs:
        for v in vs:
            assert v.takeoff(100) is CommandResult.SUCCESS
        time.sleep(0.3)
    drone = [json.loads(line) for line in (tmp_path / "logs" / f"drone_{journal_day.iso_date}.jsonl").read_text().splitlines()]
    assert drone and all(r["drone_address"] in ("127.0.0.2", "127.0.0.3") for r in drone)
    assert {r["drone_id"] for r in drone if "drone_id" in r} <= {1, None}
    flight = [r for r in drone if r["msg_type"] == "MAVLink_report_flight_data_message"]
    assert {a: {r["data"]["x"] for r in flight if r["drone_address"] == a} for a in ("127.0.0.2", "127.0.0.3")} == {
        "127.0.0.2": {100}, "127.0.0.3": {-100}}
    calls = [json.loads(line) for line in (tmp_path / "logs" / f"commands_{journal_day.iso_date}.jsonl").read_text().splitlines()]
    takeoffs = [(r["drone_id"], r["drone_address"]) for r in calls if r["method"] == "takeoff"]
    assert sorted(takeoffs) == [(1, "127.0.0.2"), (1, "127.0.0.3")]


@contextlib.contextmanager
def facades_of(fleet, **options):
    """One Velkiron per simulated drone of `fleet` (`options` as its constructor takes them), each
    connected to its drone; all disconnected at the end."""
    vs = [velkiron.Velkiron(config=d.drone_config(), **options) for d in fleet]
    try:
        for v, d in zip(vs, fleet):
            v.connect(d.host)
        yield vs
    finally:
        for v in vs:
            v.disconnect()


def journal_records(log_dir, day):
    import json
    path = log_dir / f"drone_{day.iso_date}.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def test_journal_records_before_the_drone_told_its_id_are_written_with_it_in_order(make_sim_fleet, tmp_path,
                                                                                   journal_day):
    fleet = make_sim_fleet(2, plane_ids=(3, 4), flight_data_hz=50.0, stats_hz=20.0, plane_status_hz=0)
    log_dir = tmp_path / "logs"
    links = [TaskController(d.host, d.drone_config(), True, str(log_dir)) for d in fleet]
    try:
        assert wait_until(lambda: all(l._counters()["udp_datagrams"] >= 10 for l in links))
        assert all(l.drone_id is None for l in links)
        for d in fleet:
            d.set_rates(plane_status=20.0)           # now each tells its id
        assert wait_until(lambda: [l.drone_id for l in links] == [3, 4])
        time.sleep(0.2)
    finally:
        for link in links:
            link.stop_all_task()
    records = journal_records(log_dir, journal_day)
    assert records and all("drone_id" in r for r in records)
    for pid in (3, 4):
        own = [r["msg_type"] for r in records if r["drone_id"] == pid]
        first_status = own.index("MAVLink_plane_status_message")
        # Held records come first, in their order, then the report that told the id, named too.
        assert len(own[:first_status]) >= 10 and "MAVLink_report_flight_data_message" in own[:first_status]
        assert [r["data"]["plane_id"] for r in records if r["drone_id"] == pid
                and r["msg_type"] == "MAVLink_plane_status_message"][0] == pid
    assert {r["drone_id"] for r in records} == {3, 4}
    assert [l._counters()["journal_unnamed"] for l in links] == [0, 0]


@pytest.mark.parametrize("flight_data_hz", [400.0, 20.0], ids=["count bound", "time bound"])
def test_journal_records_of_a_drone_that_does_not_tell_its_id_go_out_with_a_null_id(make_sim_fleet, tmp_path,
                                                                                     journal_day, capfd,
                                                                                     flight_data_hz):
    fleet = make_sim_fleet(1, plane_ids=(5,), flight_data_hz=flight_data_hz, stats_hz=0, plane_status_hz=0)
    log_dir = tmp_path / "logs"
    start = time.monotonic()
    link = TaskController(fleet[0].host, fleet[0].drone_config(), True, str(log_dir))
    try:
        if flight_data_hz < 100:
            assert wait_until(lambda: link._counters()["udp_datagrams"] >= 3)
            assert journal_records(log_dir, journal_day) == []      # held, not lost
        # At the bound (256 records or 2 s), out with a null id while the link runs (the count is
        # read under the journal's lock: the held records and the line are out when it is).
        assert wait_until(lambda: link._counters()["journal_unnamed"] > 0, 5)
        unnamed = journal_records(log_dir, journal_day)
        out = capfd.readouterr().err
        import re
        told = [int(n) for n in re.findall(r'(\d+) records journalled with "drone_id": null', out)]
        assert len(told) == 1 and 0 < told[0] <= len(unnamed), out
        if flight_data_hz < 100:
            assert time.monotonic() - start >= 2.0 and told[0] < 256       # the time bound
        else:
            assert told[0] == 256                                           # all held to the count bound
        assert unnamed and all(r["drone_id"] is None for r in unnamed)
        fleet[0].set_rates(plane_status=20.0)
        assert wait_until(lambda: link.drone_id == 5)
        time.sleep(0.2)
        assert link._counters()["journal_unnamed"] >= len(unnamed)
    finally:
        link.stop_all_task()
    records = journal_records(log_dir, journal_day)
    ids = [r["drone_id"] for r in records]
    named = ids.index(5)
    assert ids[:named] == [None] * named and set(ids[named:]) == {5}
    assert link._counters()["journal_unnamed"] == named


def test_journal_records_held_of_a_drone_that_falls_silent_go_out_by_the_time_bound(make_sim_fleet, tmp_path,
                                                                                   journal_day, capfd):
    """No message follows the held ones: they are written with a null id once held 2 s, not
    kept until the link stops (a program killed meanwhile would lose them)."""
    fleet = make_sim_fleet(1, flight_data_hz=50.0, stats_hz=0, plane_status_hz=0)
    log_dir = tmp_path / "logs"
    link = TaskController(fleet[0].host, fleet[0].drone_config(), True, str(log_dir))
    try:
        assert wait_until(lambda: link._counters()["udp_datagrams"] >= 5)
        fleet[0].set_rates(flight_data=0, stats=0, plane_status=0)
        assert wait_until(lambda: link._counters()["journal_unnamed"] > 0, 4)
        records = journal_records(log_dir, journal_day)
        assert len(records) == link._counters()["udp_datagrams"] >= 5
        assert {r["drone_id"] for r in records} == {None}
    finally:
        link.stop_all_task()
    said = []

    def told():  # by a thread of the link: the library's line thread prints it
        said.append(capfd.readouterr().err)
        return '"drone_id": null: the drone has not told its id' in "".join(said)
    assert wait_until(told, 5), said


def test_journal_records_held_when_the_link_stops_are_written(make_sim_fleet, tmp_path, journal_day):
    fleet = make_sim_fleet(1, flight_data_hz=50.0, stats_hz=0, plane_status_hz=0)
    log_dir = tmp_path / "logs"
    link = TaskController(fleet[0].host, fleet[0].drone_config(), True, str(log_dir))
    try:
        assert wait_until(lambda: link._counters()["udp_datagrams"] >= 5)
    finally:
        link.stop_all_task()
    records = journal_records(log_dir, journal_day)
    assert len(records) >= 5 and {r["drone_id"] for r in records} == {None}
    assert link._counters()["journal_unnamed"] == len(records)


def test_two_facades_call_journals_name_their_drones(make_sim_fleet, fresh, journal_day):
    import json
    fleet = make_sim_fleet(2, plane_ids=(3, 4), **FAST)
    with facades_of(fleet, enable_file_logging=False) as vs:
        for v in vs:
            assert v.takeoff(100) is CommandResult.SUCCESS
    import pathlib
    text = (pathlib.Path("logs") / f"commands_{journal_day.iso_date}.jsonl").read_text()
    records = [json.loads(line) for line in text.splitlines()]      # every line whole
    takeoffs = [r for r in records if r["method"] == "takeoff"]
    assert sorted((r["drone_id"], r["drone_address"]) for r in takeoffs) == [(3, "127.0.0.2"), (4, "127.0.0.3")]
    assert all(list(r)[-2:] == ["drone_id", "drone_address"] for r in takeoffs)
    assert vs[0]._command_logger.drone_id == 3 and vs[1]._command_logger.drone_id == 4


def test_a_call_journal_names_the_id_its_drone_took_in_flight(make_sim_fleet, fresh, journal_day):
    import json
    import pathlib
    fleet = make_sim_fleet(2, plane_ids=(3, 4), **FAST)
    with facades_of(fleet, enable_file_logging=False) as vs:
        assert vs[0].set_led(1, 2, 3) is CommandResult.SUCCESS
        fleet[0].set_state(plane_id=9)
        assert wait_until(lambda: vs[0].get_drone_id() == 9)
        for v in vs:
            assert v.set_led(4, 5, 6) is CommandResult.SUCCESS
        assert vs[0]._command_logger.drone_id == 9
    text = (pathlib.Path("logs") / f"commands_{journal_day.iso_date}.jsonl").read_text()
    leds = sorted((r["args"]["led_or_r"], r["drone_id"]) for r in map(json.loads, text.splitlines())
                  if r["method"] == "set_led")
    assert leds == [(1, 3), (4, 4), (4, 9)]
    # Disconnected, each journal keeps its drone's last id and lets go of the link.
    assert [v._command_logger.drone_id for v in vs] == [9, 4]
    assert [v._command_logger._drone_of for v in vs] == [None, None]


def test_the_simulated_drone_command_runs_several_drones(tmp_path):
    import os
    import subprocess
    import sys
    root = __import__("pathlib").Path(__file__).resolve().parents[3]
    p = subprocess.run([sys.executable, str(root / "tools" / "simdrone" / "run.py"), "--drones", "3", "--duration", "0.3",
                        "--quiet", "--tcp-port", "0", "--udp-command-port", "0", "--status-port", "0"],
                       capture_output=True, text=True, timeout=30, cwd=tmp_path, env=os.environ.copy())
    assert p.returncode == 0, p.stderr
    lines = [line for line in p.stdout.splitlines() if line.startswith("simdrone listening")]
    assert [line.split()[2] for line in lines] == ["drone_ip=127.0.0.2", "drone_ip=127.0.0.3", "drone_ip=127.0.0.4"]
    assert [line.split()[-1] for line in lines] == ["plane_id=1", "plane_id=2", "plane_id=3"]
    assert len({line.split()[5] for line in lines}) == 1          # one status port for all
