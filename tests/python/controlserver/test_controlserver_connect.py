"""The control server's connection: construction and the component id this host uses on the drone's
network, connect to a live, a silent and a stale drone, reconnecting, Ctrl-C and errors inside
connect, disconnect and the destructor; the module's interface lookup and token counter."""

import gc
import socket
import threading
import time

import pytest

from controlserver_support import (FAST_DRONE, connect, interfaces, link_threads, make_server,  # noqa: F401
                                   protocol_values, time_scale, wait_until)
from tarvik.config import DroneConfig, NetworkConfig

pytestmark = [pytest.mark.timeout(60), FAST_DRONE]

V4, V6 = socket.AF_INET, socket.AF_INET6


def drone_at(ip):
    return DroneConfig(network=NetworkConfig(drone_ip=ip))


# --- construction and this host's component id ------------------------------------------------------------------

# drone address, the host's interface list, bind_client afterwards
BIND_CLIENT = [
    ("10.0.0.1", [("eth0", V4, "10.0.0.7"), ("wlan0", V4, "10.0.1.9")], 7),
    ("10.0.1.1", [("eth0", V4, "10.0.12.5")], 255),                    # the prefix must end at a dot
    ("10.0.0.1", [("eth0", V4, "10.0.0.3"), ("eth1", V4, "10.0.0.4")], 3),  # the first one reported
    ("10.0.0.1", [("eth0", V6, "fe80::1"), ("eth1", V4, "192.168.1.2")], 255),
    ("10.0.0.1", [], 255),
]


@pytest.mark.parametrize("drone, rows, expected", BIND_CLIENT)
def test_construction_finds_this_hosts_octet_on_the_drone_network(make_server, interfaces, protocol_values,
                                                                  drone, rows, expected):
    interfaces.set(rows)
    protocol_values.drone_id = 4
    server = make_server(drone_at(drone))
    assert protocol_values.bind_client == expected
    assert protocol_values.drone_id is None                 # the runtime values start again
    assert (server._server_ip, server._connect_status, server._taskcontroller) == (drone, 0, None)
    assert server._config.network.drone_ip == drone


def test_a_failing_enumeration_leaves_the_id_unknown(make_server, interfaces, protocol_values):
    interfaces.fail()
    server = make_server(drone_at("10.0.0.1"))
    assert protocol_values.bind_client == 255
    assert server._detect_bind_client() is None


def test_the_loopback_drone_is_found_on_the_real_interfaces(make_server, protocol_values):
    make_server(drone_at("127.0.0.1"))
    assert protocol_values.bind_client == 1


@pytest.mark.parametrize("subnet, expected", [("10.0", 9), ("10.0.5", 9), ("10.1", None), ("", None), (7, None)])
def test_detect_with_an_explicit_subnet(make_server, interfaces, subnet, expected):
    interfaces.set([("eth0", V6, "fe80::1"), ("eth0", V4, "10.0.5.9")])
    server = make_server(drone_at("192.168.7.1"))
    assert server._detect_bind_client(subnet) == expected


def test_a_drone_address_without_dots_matches_nothing(make_server, interfaces):
    interfaces.set([("eth0", V4, "10.0.0.5"), ("lo", V4, "127.0.0.1")])
    assert make_server(drone_at("localhost"))._detect_bind_client() is None


# --- connect ------------------------------------------------------------------------------------------------------


@pytest.mark.sim_drone(stats_hz=20, plane_status_hz=20, plane_id=4)
def test_connect_to_a_live_drone(sim_drone, make_server, protocol_values, capfd, tmp_path):
    server = make_server(sim_drone.drone_config())
    start = time.monotonic()
    assert connect(server, tmp_path) is True
    assert time.monotonic() - start < 1.5          # it returns once the drone has answered
    out = capfd.readouterr().out.splitlines()
    # The analysis thread writes the descriptor while this thread writes sys.stdout: under
    # capture the two can overlap a line, so only the absence of the error line is asserted.
    assert "connect error" not in out
    assert (server._connect_status, server._server_ip) == (1, "127.0.0.1")
    assert server._taskcontroller._controller_status == 1
    assert protocol_values.drone_id == 4 and server.get_plane_id() == 4
    assert protocol_values.bind_client == 1
    sync = sim_drone.wait_received("PLANE_ACK_EXTEND")[0]
    assert sync.msg.cmd == 25
    beat = sim_drone.wait_received("APP_HEARTBEAT")[0]      # the heartbeat thread runs
    assert beat.msg.user_mode == 2 and beat.local[0] == "127.0.0.255"


def test_connect_with_an_address_uses_it(sim_drone, make_server, tmp_path):
    server = make_server(sim_drone.drone_config())
    server._config = sim_drone.drone_config()
    assert connect(server, tmp_path, ip="127.0.0.1") is True
    assert server._taskcontroller.server_ip == "127.0.0.1" == server._server_ip


def test_connect_to_a_silent_drone_fails_and_stops_what_it_started(sim_drone, make_server, time_scale, capfd,
                                                                   tmp_path):
    time_scale.set(0.2)
    sim_drone.misbehave(silent=True)
    server = make_server(sim_drone.drone_config())
    start = time.monotonic()
    assert server.connect(None, True, str(tmp_path / "logs")) is False
    assert 2.95 <= time.monotonic() - start < 4.5      # the 3 s wait, never scaled
    out = capfd.readouterr().out.splitlines()
    # A link thread writes the descriptor while this thread writes sys.stdout: under capture a
    # line of one can run into a line of the other, so lines are matched by their ends.
    assert any(line.endswith("connect to 127.0.0.1") for line in out) and out[-1] == "connect error"
    link = server._taskcontroller
    assert link._controller_status == 0 and server._connect_status == 0
    assert link_threads() == []
    assert sim_drone.count("APP_HEARTBEAT") == 0 and sim_drone.count("PLANE_ACK_EXTEND") == 0
    start = time.monotonic()
    server.disconnect()                                # nothing in force: no stop, no pause
    assert time.monotonic() - start < 0.05


def test_a_heartbeat_from_an_earlier_connection_does_not_count(sim_drone, make_server, time_scale, tmp_path):
    from tarvik.system.datacenter import DataCenter
    time_scale.set(0.2)
    server = make_server(sim_drone.drone_config())
    assert connect(server, tmp_path) is True
    server.disconnect()
    assert DataCenter().get_data("Plane", "heartbeat") is not None   # kept for the process's life
    sim_drone.misbehave(silent=True)
    assert connect(server, tmp_path) is False


def test_reconnecting_learns_the_drone_anew(sim_drone, make_server, protocol_values, interfaces, tmp_path):
    server = make_server(sim_drone.drone_config())
    assert connect(server, tmp_path) is True and server.get_plane_id() == 1
    first = server._taskcontroller
    sim_drone.set_state(plane_id=5)
    interfaces.set([("lo", V4, "127.0.0.9")])
    assert connect(server, tmp_path) is True            # no disconnect in between
    assert first._controller_status == 0 and server._taskcontroller is not first
    assert server.get_plane_id() == 5
    assert protocol_values.bind_client == 9


def test_without_a_local_address_the_drone_tells_the_component_id(sim_drone, make_server, protocol_values,
                                                                  interfaces, tmp_path):
    interfaces.set([])
    server = make_server(sim_drone.drone_config())
    sim_drone.set_state(bind_client=42)
    assert connect(server, tmp_path) is True
    assert wait_until(lambda: protocol_values.bind_client == 42)


def test_an_error_inside_connect_stops_the_link(sim_drone, make_server, monkeypatch, tmp_path):
    import tarvik.orvo.controlserver as cs
    made = []

    class NoHeartbeat(cs.TaskController):
        def udp_heartbeat_send_thread(self):
            made.append(self)
            raise OSError("no broadcast socket")
    monkeypatch.setattr(cs, "TaskController", NoHeartbeat)
    server = make_server(sim_drone.drone_config())
    with pytest.raises(OSError, match="no broadcast socket"):
        connect(server, tmp_path)
    assert made[0]._controller_status == 0 and server._connect_status == 0
    assert link_threads() == []


# --- disconnect and the destructor -----------------------------------------------------------------------------


def test_disconnect_leaves_no_thread_behind(sim_drone, make_server, time_scale, tmp_path):
    time_scale.set(0.2)
    server = make_server(sim_drone.drone_config())
    assert connect(server, tmp_path) is True
    sim_drone.wait_received("APP_HEARTBEAT")
    link = server._taskcontroller
    start = time.monotonic()
    server.disconnect()
    assert time.monotonic() - start >= 0.09             # the 0.5 s pause, scaled
    assert link_threads() == []
    # Python threads; a foreign thread that once ran Python code (the process-wide line thread)
    # stays listed as a dummy, and the link's own are checked above.
    assert [t.name for t in threading.enumerate() if not isinstance(t, threading._DummyThread)] == [
        "MainThread", "simdrone"]
    assert server._connect_status == 0 and server._taskcontroller is link and link._controller_status == 0
    beats = sim_drone.count("APP_HEARTBEAT")
    time.sleep(1.2)
    assert sim_drone.count("APP_HEARTBEAT") == beats    # no heartbeat after the stop
    start = time.monotonic()
    server.disconnect()                                 # again: nothing, no pause
    assert time.monotonic() - start < 0.05


def test_disconnect_before_connect_does_nothing(make_server):
    server = make_server()
    start = time.monotonic()
    server.disconnect()
    assert time.monotonic() - start < 0.05 and server._taskcontroller is None


def test_dropping_a_connected_server_stops_its_link(sim_drone, protocol_values, tmp_path):
    from tarvik.orvo.controlserver import Controlserver
    server = Controlserver(sim_drone.drone_config())
    assert connect(server, tmp_path) is True
    link = server._taskcontroller
    del server
    gc.collect()
    assert link._controller_status == 0
    assert link_threads() == []


def test_a_destructor_whose_stop_fails_raises_nothing(protocol_values):
    from tarvik.orvo.controlserver import Controlserver

    class Broken:
        def stop_all_task(self):
            raise RuntimeError("cannot stop")
    server = Controlserver()
    server._taskcontroller = Broken()
    server._connect_status = 1
    del server
    gc.collect()


# --- the module's interface lookup and token counter -----------------------------------------------------------

WIFI = [
    ([("Wi-Fi", V4, "192.168.1.5")], ("Wi-Fi", "192.168.1.5")),
    ([("eth0", V4, "10.0.0.2"), ("WI-FI 2", V4, "10.1.0.3")], ("WI-FI 2", "10.1.0.3")),
    ([("xwlp2s0x", V4, "10.2.0.4")], ("xwlp2s0x", "10.2.0.4")),
    ([("wlan0", V4, "10.0.0.1"), ("en0", V4, "10.0.0.2"), ("eth0", V4, "10.0.0.3")], (None, None)),
    ([("Wi-Fi", V6, "fe80::1"), ("Wi-Fi", V4, "192.168.1.5")], ("Wi-Fi", "192.168.1.5")),
    ([("Wi-Fi", V6, "fe80::1"), ("wlp2s0", V4, "10.0.0.8")], ("wlp2s0", "10.0.0.8")),
    ([("wi-fi", V4, "10.0.0.1"), ("wlp2s0", V4, "10.0.0.2")], ("wi-fi", "10.0.0.1")),
    ([], (None, None)),
]


@pytest.mark.parametrize("rows, expected", WIFI)
def test_get_wifi_ip(interfaces, rows, expected):
    from tarvik.orvo.controlserver import get_wifi_ip
    interfaces.set(rows)
    assert get_wifi_ip() == expected


def test_get_wifi_ip_reports_a_failing_enumeration(interfaces):
    from tarvik.orvo.controlserver import get_wifi_ip
    interfaces.fail()
    with pytest.raises(OSError):
        get_wifi_ip()


def test_the_module_token_counts_apart_from_the_tasks_token():
    from tarvik.orvo.controlserver import Token
    from tarvik.orvo.taskprocessor import Token as TaskToken
    assert Token() is Token() and Token is not TaskToken
    first = Token().get_token()
    seen = [first]
    for _ in range(300):
        TaskToken().get_token()
        seen.append(Token().get_token())
    assert all(1 <= t <= 255 for t in seen)
    assert all(b == (a % 255) + 1 for a, b in zip(seen, seen[1:]))
    assert Token()._token == seen[-1]


def test_module_surface():
    import tarvik.orvo.controlserver as cs
    assert [(m.name, m.value) for m in cs.ConnectType] == [("Serial", 1), ("Network", 2), ("Tcpwork", 3)]
    assert str(cs.ManualFlyFrameCallback) == "typing.Callable[[float, float, float, float, int, bool], NoneType]"
    import tarvik.orvo.config
    import tarvik.system.datacenter
    assert cs.orvo_config is tarvik.orvo.config and cs.DataCenter is tarvik.system.datacenter.DataCenter


def test_a_heartbeat_without_the_command_connection_is_no_connection(sim_drone, make_server, time_scale, capfd,
                                                                      tmp_path):
    """The drone's heartbeat comes by UDP, its TCP port refuses: commands could never reach it, so
    the connect fails as soon as the refusal is known (it reported success after its wait, and
    every command then went nowhere), saying why."""
    from taskcontroller_support import closed_tcp_port
    time_scale.set(0.2)
    config = DroneConfig(network=sim_drone.network_config(tcp_port=closed_tcp_port()))
    server = make_server(config)
    start = time.monotonic()
    assert connect(server, tmp_path) is False
    assert time.monotonic() - start < 0.55              # not the whole wait for a heartbeat
    said = capfd.readouterr().out                      # the call's own lines
    assert "Connection refused" in said and "connect error" in said, said
