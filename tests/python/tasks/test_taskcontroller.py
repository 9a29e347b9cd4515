"""The link (TaskController) against the simulated drone on loopback: sockets and receive threads,
command sends by TCP and UDP, reply waits, the application heartbeat, manual-control frames and
shutdown."""

import math
import socket
import subprocess
import sys
import threading
import time

import pytest

from taskcontroller_support import (closed_tcp_port, connect, connected, link_threads, make_link,  # noqa: F401
                                   protocol_values, wait_until)
from tarvik.config import DroneConfig, NetworkConfig, TimeoutConfig
from tarvik.orvo.mavlink import MAVLink
from tarvik.system.command import Command, SysCommand
from tarvik.system.state import State, SysState
from child_python import HERE, python_c

pytestmark = pytest.mark.timeout(60)


def takeoff(token=1, height=100):
    return Command(SysCommand.S_Fly_Takeoff, {"plane_id": 1, "height": height, "led": 0, "token": token})


def quiet(drone):
    """No telemetry: the receive counters then see only what a test sends."""
    drone.set_rates(flight_data=0, stats=0, plane_status=0)


def no_drone_config(**timeouts):
    return DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", tcp_port=closed_tcp_port(),
                                             udp_command_port=closed_tcp_port(), udp_status_port=0),
                       timeouts=TimeoutConfig(**timeouts))


# --- construction, sockets and receive threads ------------------------------------------------------------------


@pytest.mark.parametrize("server_ip", ["", None])
def test_empty_address_connects_to_the_configured_drone(sim_drone, make_link, server_ip):
    link = make_link(sim_drone, server_ip=server_ip)
    assert link.server_ip == "127.0.0.1"
    sim_drone.wait_connected()
    assert wait_until(lambda: link.server_socket is not None)
    assert link._controller_status == 1


def test_constructor_members(sim_drone, make_link, tmp_path):
    from tarvik.logging.file_logger import FileLoggerMiddleware
    from tarvik.system.buffer import Buffer
    from tarvik.system.event import Event
    link = make_link(sim_drone, enable_file_logging=True, log_dir=str(tmp_path / "journal"))
    assert isinstance(link._file_logger, FileLoggerMiddleware)
    assert str(link._file_logger.log_dir) == str(tmp_path / "journal")
    assert isinstance(link._event, Event) and link._event is link._event
    assert isinstance(link._socket_buffer, Buffer) and isinstance(link._udp_buffer, Buffer)
    assert link._socket_buffer is not link._udp_buffer          # one buffer per transport
    assert link.get_app_mode() == 2 and link._udp_broadcast_thread is None
    assert link._config.network.tcp_port == sim_drone.tcp_port
    assert wait_until(lambda: link.listen_port == sim_drone.status_port)
    assert link.udp_recive_dest == ("0.0.0.0", sim_drone.status_port)
    assert link._bound_status_port == sim_drone.status_port
    assert link._udp_recive_msg_thread.name == "UDP_RECIVE_THREAD" and link._udp_recive_msg_thread.is_alive()
    assert link._tcp_server_thread.name == "TCP_SERVER_THREAD" and link._tcp_server_thread.daemon


def test_without_journal_the_stop_closes_none(sim_drone, make_link):
    link = make_link(sim_drone, enable_file_logging=False)
    assert link._file_logger is None
    link.stop_all_task()
    assert link._controller_status == 0


@pytest.mark.parametrize("protocol, has_socket", [("udp", True), ("tcp", False)])
def test_command_socket_made_at_once_only_for_udp(sim_drone, make_link, protocol_values, capfd, protocol, has_socket):
    protocol_values.command_protocol = protocol
    link = make_link(sim_drone)
    assert (link.udp_command_socket is not None) == has_socket
    out = capfd.readouterr().err
    assert ("UDP command socket initialized for 127.0.0.1:%d" % sim_drone.udp_command_port in out) == has_socket


def test_status_port_held_elsewhere_binds_a_free_port(sim_drone, make_link, capfd):
    quiet(sim_drone)
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)   # no address reuse
    holder.bind(("0.0.0.0", sim_drone.status_port))
    try:
        link = make_link(sim_drone)
        port = link.udp_recive_socket.getsockname()[1]            # bound when the constructor returns
        assert port != sim_drone.status_port and link.listen_port == sim_drone.status_port
        assert link._bound_status_port == port
        assert f"UDP bound to localhost:{port} (auto-assigned)" in capfd.readouterr().out
        sim_drone.status_port = port                               # the drone follows the bound port
        sim_drone.send(b"\x01\x02\x03")
        assert wait_until(lambda: link._counters()["udp_bytes"] == 3)
    finally:
        holder.close()


def test_refused_connection_prints_once_and_udp_goes_on(make_link, capfd):
    cfg = no_drone_config()
    link = make_link(cfg)
    port = cfg.network.tcp_port
    assert wait_until(lambda: not link._tcp_server_thread.is_alive())
    got = capfd.readouterr()   # the address said by the link's maker, the error by its thread
    assert got.out.count(f"127.0.0.1:{port}\n") == 1
    assert got.err.count(f"TCP connection error 127.0.0.1:{port}: [Errno 111] Connection refused") == 1
    assert link.server_socket is None and link._udp_recive_msg_thread.is_alive()


def test_connect_time_out(make_link, capfd):
    # A listener whose accept queue is full lets the next handshake hang.
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    fillers = []
    try:
        for _ in range(3):
            f = socket.socket()
            f.setblocking(False)
            f.connect_ex(listener.getsockname())
            fillers.append(f)
        time.sleep(0.1)
        port = listener.getsockname()[1]
        cfg = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", tcp_port=port, udp_status_port=0),
                          timeouts=TimeoutConfig(tcp_connect_timeout_sec=0.3))
        start = time.monotonic()
        link = make_link(cfg)
        assert wait_until(lambda: not link._tcp_server_thread.is_alive(), 5)
        assert time.monotonic() - start < 3
        assert f"TCP connection error 127.0.0.1:{port}: timed out" in capfd.readouterr().err
    finally:
        for f in fillers:
            f.close()
        listener.close()


def test_drone_hanging_up_ends_the_tcp_thread_silently(sim_drone, make_link, capfd):
    link = connect(make_link, sim_drone)
    sock = link.server_socket
    sim_drone.close_connections()
    assert wait_until(lambda: not link._tcp_server_thread.is_alive())
    assert sock.closed and "TCP connection error" not in capfd.readouterr().out
    time.sleep(0.3)
    assert sim_drone.connections_accepted == 1                  # never reconnects


def test_long_datagram_keeps_its_first_2048_bytes(sim_drone, make_link):
    quiet(sim_drone)
    link = make_link(sim_drone)
    assert link._bound_status_port == sim_drone.status_port     # bound by the constructor
    before = link._counters()
    sim_drone.send(bytes(range(256)) * 12)                       # 3072 bytes
    assert wait_until(lambda: link._counters()["udp_datagrams"] == before["udp_datagrams"] + 1)
    assert link._counters()["udp_bytes"] - before["udp_bytes"] == 2048


def test_spoofed_datagram_is_dropped_unread(sim_drone, make_link):
    quiet(sim_drone)                                              # no telemetry after this returns
    link = make_link(sim_drone)
    assert link._bound_status_port == sim_drone.status_port     # bound by the constructor
    sim_drone.send(b"\xfe\x00" * 10, spoof=True)                  # from 127.0.0.2
    sim_drone.send(b"\x01\x02")                                   # from the drone
    assert wait_until(lambda: link._counters()["foreign_datagrams"] == 1), link._counters()
    assert wait_until(lambda: link._counters()["udp_bytes"] == 2), link._counters()
    assert link._counters()["udp_datagrams"] == 1


# --- analysis ----------------------------------------------------------------------------------------------------


def test_telemetry_reaches_the_data_center(sim_drone, make_link):
    sim_drone.set_state(battery=77, x=120)
    link = make_link(sim_drone)
    dc = link._datacenter
    flight = wait_until(lambda: (m := dc.get_data("Plane", "flight_data")) is not None and m.battery_volumn == 77 and m)
    assert flight and flight.x == 120
    assert wait_until(lambda: dc.get_data("Plane", "heartbeat") is not None, 3)
    reader = link._udp_msganalyzer
    assert reader._buffer is link._udp_buffer and reader.counters["messages"] > 0
    assert link._msganalyzer._buffer is link._socket_buffer


def test_reply_signalled_to_a_waiting_call(sim_drone, connected):
    link = connected
    sim_drone.set_vision_reply("COLORRECOG", delay=0.2, repeat=1, r=10, g=20, b=30, state=1)
    link._send_command(Command(SysCommand.S_Fly_ColorRecog, {"Mode": 1}))
    assert link._wait_state(SysState.P_State_ColorRecog, 3) == {"r": 10, "g": 20, "b": 30, "state": True}


def test_messages_are_journalled(sim_drone, make_link, tmp_path, journal_day):
    link = make_link(sim_drone, enable_file_logging=True, log_dir=str(tmp_path / "j"))
    assert wait_until(lambda: link._udp_msganalyzer.counters["messages"] >= 3)
    link.stop_all_task()
    text = (tmp_path / "j" / f"drone_{journal_day.iso_date}.jsonl").read_text()
    assert '"msg_type":"MAVLink_report_flight_data_message"' in text


def test_datagram_never_lands_inside_a_split_tcp_frame(sim_drone, make_link):
    """A TCP frame arrives in two writes 0.3 s apart; a datagram arrives between the halves.
    Both are decoded whole: the acknowledgement reaches its caller, the datagram the data center."""
    from simdrone import wire
    quiet(sim_drone)
    link = connect(make_link, sim_drone)
    got = []
    t = threading.Thread(target=lambda: got.append(link._wait_state(SysState.P_Ack_GetFormation, 5)))
    t.start()
    wait_until(lambda: link._event._slot_map)
    with sim_drone.misbehave(split=(7,), split_pause=0.3, transport="tcp"):
        sim_drone.send(wire.formation_ack(1, 42, 23, 255), via="tcp", faults=True)
        time.sleep(0.1)
        sim_drone.set_state(battery=55)
        sim_drone.send(wire.flight_data(sim_drone._motion, 55, 0), via="udp")
        t.join(5)
    assert got and got[0]["token"] == 42 and got[0]["result"] == 255
    assert wait_until(lambda: getattr(link._datacenter.get_data("Plane", "flight_data"), "battery_volumn", None) == 55)
    for reader in (link._msganalyzer, link._udp_msganalyzer):
        c = reader.counters
        assert c["skipped_bytes"] == 0 and c["decode_errors"] == 0


@pytest.mark.parametrize("spoilt", [(0,), (1,)], ids=["marker", "length"])
def test_corrupt_frames_cost_only_themselves(sim_drone, make_link, spoilt):
    link = make_link(sim_drone)
    sim_drone.set_rates(flight_data=100)
    with sim_drone.misbehave(corrupt=0.3, corrupt_at=spoilt, seed=3, kinds={"REPORT_FLIGHT_DATA"}):
        time.sleep(0.8)
    reader = link._udp_msganalyzer
    assert wait_until(lambda: reader.counters["messages"] > 40)
    assert reader.counters["skipped_bytes"] > 0                     # the spoilt ones were passed over
    assert link._msg_anlyzer_thread.is_alive() and link._udp_msg_anlyzer_thread.is_alive()
    before = reader.counters["messages"]
    assert wait_until(lambda: reader.counters["messages"] > before + 10)


# --- commands -------------------------------------------------------------------------------------------------


def test_command_over_tcp_reaches_the_drone(sim_drone, make_link):
    link = connect(make_link, sim_drone)
    assert link._send_command(takeoff(token=9)) is None
    rec = sim_drone.wait_received("FORMATION_CMD")[0]
    assert rec.transport == "tcp" and rec.token == 9


# After stop_motion() (what the library's exit hook does) a link refuses every command that
# starts motion, by whatever way it is sent; landing, hovering, disarming and settings go out.
LEFT_STILL = [
    (SysCommand.S_Fly_Takeoff, {"plane_id": 1, "height": 100, "led": 0}, False),
    (SysCommand.S_Fly_Forward, {"plane_id": 1, "distance": 50, "led": 0}, False),
    (SysCommand.S_Fly_TurnLeft, {"plane_id": 1, "angle": 90, "led": 0}, False),
    (SysCommand.S_Fly_FlipForward, {"plane_id": 1, "direction": 1, "led": 0}, False),
    (SysCommand.S_Fly_unlock, {"plane_id": 1, "led_color": 0, "_token": 7}, False),
    (SysCommand.S_Fly_Touchdown, {"plane_id": 1, "led": 0}, True),
    (SysCommand.S_Fly_HoverFlight, {"plane_id": 1, "time": 2, "led": 0}, True),
    (SysCommand.S_Fly_lock, {"plane_id": 1, "led_color": 0, "_token": 7}, True),
    (SysCommand.S_Fly_Set_Velocity, {"plane_id": 1, "level": 1}, True),
]


@pytest.mark.parametrize("cmd, data, goes", LEFT_STILL, ids=[c.name for c, _, _ in LEFT_STILL])
@pytest.mark.parametrize("way", ["_send_command", "create_task"])
def test_a_link_left_still_refuses_commands_that_start_motion(sim_drone, make_link, cmd, data, goes, way):
    from tarvik.orvo.taskprocessor import UserTask
    link = connect(make_link, sim_drone)
    assert link.stop_motion() is True
    before = len(sim_drone.received("FORMATION_CMD"))
    if way == "_send_command":
        assert link._send_command(Command(cmd, {**data, "token": 7})) == (None if goes else -1)
    else:
        link.create_task(getattr(UserTask, cmd.name), dict(data))
    if goes:
        sim_drone.wait_received("FORMATION_CMD", count=before + 1)
    sim_drone.settle()
    assert len(sim_drone.received("FORMATION_CMD")) == before + (1 if goes else 0)


def test_broadcast_flag_builds_but_sends_nothing(sim_drone, make_link):
    from tarvik.orvo.commandprocessor import _mavlink as encoder
    link = connect(make_link, sim_drone)
    seq = encoder.seq
    assert link._send_command(takeoff(), boradcast=True) is None
    assert encoder.seq == (seq + 1) % 256                         # the frame was built
    assert link._send_command(takeoff(token=3)) is None
    rec = sim_drone.wait_received("FORMATION_CMD")
    assert len(rec) == 1 and rec[0].token == 3 and rec[0].msg.get_seq() == (seq + 2) % 256


def test_command_by_udp(sim_drone, make_link, protocol_values):
    protocol_values.command_protocol = "udp"
    link = make_link(sim_drone)
    assert link._send_command(takeoff(token=4)) is None
    rec = sim_drone.wait_received("FORMATION_CMD")[0]
    assert rec.transport == "udp" and rec.token == 4 and rec.local[1] == sim_drone.udp_command_port


def test_udp_send_failure_falls_back_to_tcp(sim_drone, make_link, protocol_values, capfd):
    protocol_values.command_protocol = "udp"
    cfg = sim_drone.drone_config()
    cfg = cfg.model_copy(update={"network": cfg.network.model_copy(update={"udp_command_port": 0})})
    link = connect(make_link, cfg)
    assert link._send_command(takeoff(token=6)) is None
    rec = sim_drone.wait_received("FORMATION_CMD")[0]
    assert rec.transport == "tcp" and rec.token == 6
    out = capfd.readouterr().err
    assert "UDP send failed: [Errno 22] Invalid argument, falling back to TCP" in out


def test_tcp_without_connection_reports_failure(make_link, capfd):
    link = make_link(no_drone_config())
    assert wait_until(lambda: not link._tcp_server_thread.is_alive())
    assert link._send_command(takeoff()) == -1
    assert "clinet_socket is None" in capfd.readouterr().err


def test_send_after_hang_up_reports_failure(sim_drone, make_link, capfd):
    link = connect(make_link, sim_drone)
    sim_drone.close_connections()
    assert wait_until(lambda: not link._tcp_server_thread.is_alive())
    assert link._send_command(takeoff()) == -1
    # Refused before it is sent: the loss is told once, no failed send beside it. The link's
    # thread said it (the line thread writes it; the read waits for it).
    out = capfd.readouterr().err
    assert out.count("the link is lost") == 1 and "send failed" not in out, out


@pytest.mark.parametrize("protocol", ["TCP", "Udp", "serial"])
def test_unknown_protocol_sends_nothing_and_reports_failure(sim_drone, make_link, protocol_values, capfd, protocol):
    link = connect(make_link, sim_drone)
    protocol_values.command_protocol = protocol
    assert link._send_command(takeoff()) == -1
    assert f"Unknown command protocol '{protocol}': command not sent" in capfd.readouterr().err
    time.sleep(0.2)
    assert sim_drone.count("FORMATION_CMD") == 0


@pytest.mark.parametrize("protocol", ["TCP", "", "serial", None])
def test_apply_runtime_config_refuses_other_protocols(protocol_values, protocol):
    from types import SimpleNamespace
    from tarvik.config import resolve_config
    cfg = resolve_config()
    odd = SimpleNamespace(protocol=SimpleNamespace(**{**cfg.protocol.model_dump(), "command_protocol": protocol}),
                          network=cfg.network)
    before = protocol_values.command_protocol
    with pytest.raises(ValueError, match="command_protocol must be 'tcp' or 'udp'"):
        protocol_values.apply_runtime_config(odd)
    assert protocol_values.command_protocol == before


def test_command_without_processor_is_an_error(sim_drone, make_link):
    link = make_link(sim_drone)

    class Odd:
        def get_command(self):
            return "nothing"
    with pytest.raises(Exception):
        link._send_command(Odd())


# --- reply waits ------------------------------------------------------------------------------------------------


def test_wait_state_gets_the_reply_data(sim_drone, make_link):
    link = make_link(sim_drone)
    data = {"token": 3, "result": 255}

    def signal():
        wait_until(lambda: link._event._slot_map)
        link._event.create_signal(SysState.P_Ack_GetFormation, State(SysState.P_Ack_GetFormation, data))
    threading.Thread(target=signal).start()
    assert link._wait_state(SysState.P_Ack_GetFormation, 5) == data


@pytest.mark.parametrize("timeout, printed", [(0, False), (-1, True), ("1", True)])
def test_wait_state_time_outs(sim_drone, make_link, capfd, timeout, printed):
    link = make_link(sim_drone)
    start = time.monotonic()
    assert link._wait_state(SysState.P_State_CAMERA, timeout) is None
    assert time.monotonic() - start < 0.5
    assert ("set timeout error" in capfd.readouterr().out) == printed


def test_stop_ends_a_reply_wait(sim_drone, make_link):
    link = make_link(sim_drone)
    got = []
    t = threading.Thread(target=lambda: got.append(link._wait_state(SysState.P_State_WALKING, None)))
    t.start()
    wait_until(lambda: link._event._slot_map)
    start = time.monotonic()
    link.stop_all_task()
    t.join(2)
    assert not t.is_alive() and got == [None] and time.monotonic() - start < 1


# --- heartbeat and manual control ---------------------------------------------------------------------------------


def header(rec):
    h = rec.msg.get_header()
    return h.seq, h.srcSystem, h.srcComponent


def test_periodic_heartbeat(sim_drone, make_link, protocol_values, capfd):
    protocol_values.bind_client = 42
    link = make_link(sim_drone)
    link.udp_heartbeat_send_thread()
    first = sim_drone.wait_received("APP_HEARTBEAT")[0]
    protocol_values.bind_client = 43                              # the thread keeps the id it started with
    link.set_app_mode(1)
    recs = sim_drone.wait_received("APP_HEARTBEAT", 3, timeout=5)
    assert [header(r)[0] for r in recs] == [1, 2, 3]
    assert all(header(r)[1:] == (255, 42) for r in recs)
    assert first.user_mode == 2 and recs[-1].user_mode == 1
    assert first.local == ("127.0.0.255", sim_drone.udp_command_port)
    assert link.udp_dest == ("127.0.0.255", sim_drone.udp_command_port)
    gaps = [b.time - a.time for a, b in zip(recs, recs[1:])]
    assert all(0.8 < g < 1.3 for g in gaps)
    assert "127.0.0.255 127.0.0.1\n" in capfd.readouterr().out
    assert link._udp_broadcast_thread.name == "UDP_BROADCAST_THREAD"


def test_the_heartbeat_thread_addresses_are_written_before_the_start_returns(sim_drone, make_link, capfd):
    """The line naming the heartbeat's addresses is written by the caller before the start
    returns: a link thread writing it later could put it inside a line the program is printing
    (print writes its text and its end apart), which the program's reader never finds."""
    link = make_link(sim_drone)
    capfd.readouterr()
    link.udp_heartbeat_send_thread()
    # The link's receiver may print a status line of its own meanwhile, whole.
    assert "127.0.0.255 127.0.0.1" in capfd.readouterr().out.splitlines()
    sim_drone.wait_received("APP_HEARTBEAT")
    assert "127.0.0.255" not in capfd.readouterr().out


def test_a_host_name_is_resolved_once_for_reports_and_the_heartbeat(sim_drone, make_link, capfd):
    """A link to a drone named by a host name keeps the name as given, takes the drone's reports
    from the address it resolves to, and sends the heartbeat to that address's network."""
    link = make_link(sim_drone, server_ip="localhost")
    assert link.server_ip == "localhost"
    sim_drone.wait_connected()
    assert wait_until(lambda: link._counters()["udp_datagrams"] > 0)
    assert link._counters()["foreign_datagrams"] == 0
    link.udp_heartbeat_send_thread()
    assert "127.0.0.255 localhost" in capfd.readouterr().out.splitlines()
    first = sim_drone.wait_received("APP_HEARTBEAT")[0]
    assert first.local == ("127.0.0.255", sim_drone.udp_command_port)


def test_heartbeat_started_twice_runs_once(sim_drone, make_link):
    link = make_link(sim_drone)
    link.udp_heartbeat_send_thread()
    link.udp_heartbeat_send_thread()
    sim_drone.wait_received("APP_HEARTBEAT", 2, timeout=3)
    assert [header(r)[0] for r in sim_drone.received("APP_HEARTBEAT")][:2] == [1, 2]


def test_heartbeat_survives_a_bad_mode(sim_drone, make_link, capfd):
    link = make_link(sim_drone)
    link.set_app_mode(300)                                         # does not fit one byte
    link.udp_heartbeat_send_thread()
    assert wait_until(lambda: "heartbeat not sent" in capfd.readouterr().err, 3)
    assert link._udp_broadcast_thread.is_alive()
    link.set_app_mode(1)
    rec = sim_drone.wait_received("APP_HEARTBEAT", timeout=3)[0]
    assert rec.user_mode == 1 and header(rec)[0] == 1              # the failed cycle took no number


def test_single_heartbeat(sim_drone, make_link, protocol_values):
    protocol_values.bind_client = 17
    link = make_link(sim_drone)
    assert link.send_app_heartbeat() is True
    rec = sim_drone.wait_received("APP_HEARTBEAT")[0]
    assert rec.user_mode == 1 and header(rec) == (0, 255, 17)
    assert rec.local == ("127.0.0.1", sim_drone.udp_command_port)
    assert link.get_app_mode() == 2


@pytest.mark.parametrize("axes, sent", [
    ((1500, -2000, 0.9, -999.9), (1000, -1000, 0, -999)),
    ((math.inf, -math.inf, 10**30, -(10**30)), (1000, -1000, 1000, -1000)),
    ((-0.5, "12", True, 999.99), (0, 12, 1, 999)),
])
def test_manual_control_frame(sim_drone, make_link, protocol_values, axes, sent):
    protocol_values.bind_client = 9
    link = make_link(sim_drone)
    assert link.send_manual_control(*axes) is True
    rec = sim_drone.wait_received("MANUAL_CONTROL")[0]
    assert (rec.x, rec.y, rec.z, rec.r, rec.target, rec.buttons) == (*sent, 0, 0)
    assert header(rec) == (0, 255, 9)


@pytest.mark.parametrize("axes", [(math.nan, 0, 0, 0), (0, 0, 0, float("nan"))])
def test_manual_control_refuses_nan(sim_drone, make_link, axes):
    link = make_link(sim_drone)
    with pytest.raises(ValueError, match="NaN"):
        link.send_manual_control(*axes)
    time.sleep(0.2)
    assert sim_drone.count("MANUAL_CONTROL") == 0 and link.udp_command_socket is None


@pytest.mark.parametrize("kwargs", [{"target": 256}, {"buttons": 70000}, {"target": -1}, {"target": "a"}])
def test_manual_control_that_cannot_be_packed(sim_drone, make_link, capfd, kwargs):
    link = make_link(sim_drone)
    assert link.send_manual_control(0, 0, 0, 0, **kwargs) is False
    assert "Failed to send manual control: " in capfd.readouterr().err
    time.sleep(0.2)
    assert sim_drone.count("MANUAL_CONTROL") == 0


def test_manual_control_at_twenty_per_second(sim_drone, make_link):
    link = make_link(sim_drone)
    start = time.monotonic()
    for i in range(20):
        assert link.send_manual_control(i * 10, 0, 0, 0)
        time.sleep(max(0.0, start + (i + 1) * 0.05 - time.monotonic()))
    recs = sim_drone.wait_received("MANUAL_CONTROL", 20)
    assert [r.x for r in recs] == [i * 10 for i in range(20)]
    assert 18 <= sim_drone.rate("MANUAL_CONTROL") <= 22


STOPPED_SENDS = [
    ("moving sticks", lambda link: link.send_manual_control(400, 0, 0, 0), False),
    ("neutral sticks", lambda link: link.send_manual_control(0, 0, 0, 0), False),
    ("application heartbeat", lambda link: link.send_app_heartbeat(), False),
    ("command", lambda link: link._send_command(takeoff()), -1),
]


@pytest.mark.parametrize("send, refused", [(s, r) for _, s, r in STOPPED_SENDS], ids=[n for n, _, _ in STOPPED_SENDS])
def test_senders_after_stop(send, refused, sim_drone, make_link, capfd):
    """A thread that sends after the link was stopped (the program's end stops it under a thread's
    feet) is told so; the stop is no failure, so no line is printed."""
    link = connect(make_link, sim_drone)
    assert link.send_manual_control(0, 0, 0, 0) is True           # the command socket is made
    link.stop_all_task()
    capfd.readouterr()
    assert send(link) == refused
    assert capfd.readouterr() == ("", "")


# --- shutdown -------------------------------------------------------------------------------------------------------


def test_stop_joins_every_thread(sim_drone, make_link):
    cfg = sim_drone.drone_config(timeouts=TimeoutConfig(tcp_recv_timeout_sec=30, udp_timeout_sec=30))
    before = link_threads()
    link = make_link(cfg)
    sim_drone.wait_connected()
    assert wait_until(lambda: link.server_socket is not None)   # the drone accepts before the link keeps it
    link.udp_heartbeat_send_thread()
    sim_drone.wait_received("APP_HEARTBEAT")
    assert len(link_threads()) > len(before)
    start = time.monotonic()
    link.stop_all_task()
    assert time.monotonic() - start < 1                            # no receive time-out is waited out
    assert link_threads() == before
    assert not any(t.is_alive() for t in (link._udp_recive_msg_thread, link._tcp_server_thread,
                                          link._udp_broadcast_thread))
    assert link.server_socket.closed and link.udp_recive_socket.closed and link.udp_socket.closed
    link.stop_all_task()                                           # again: nothing more to do


def test_stop_before_the_sockets_exist(make_link):
    link = make_link(no_drone_config())
    link.stop_all_task()
    link.stop_all_task()
    assert link._controller_status == 0


def test_dropping_the_link_stops_it(sim_drone, protocol_values):
    import gc
    from tarvik.system.taskcontroller import TaskController
    before = link_threads()
    link = TaskController("127.0.0.1", sim_drone.drone_config(), enable_file_logging=False)
    sim_drone.wait_connected()
    del link
    gc.collect()
    assert link_threads() == before


EXIT_SCRIPT = r'''
import sys, time
sys.path.insert(0, sys.argv[1])
from simdrone import SimDrone
from tarvik.system.taskcontroller import TaskController
drone = SimDrone().start()
link = TaskController("127.0.0.1", drone.drone_config(), enable_file_logging=False)
link.udp_heartbeat_send_thread()
link._start_work_thread(lambda: time.sleep(0.05), True)     # Python work on a thread of the link
drone.wait_received("APP_HEARTBEAT")
sys.stdout.write("running\n")  # one write: print() writes the text and its end apart, and a
sys.stdout.flush()              # line of the link's threads could fall between them
'''


def test_interpreter_exit_with_a_running_link():
    import os
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools")
    start = time.monotonic()
    p = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, tools], capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    # The TCP thread prints its peer when it starts, which may come after "running".
    assert "running" in p.stdout.splitlines() and time.monotonic() - start < 15


def test_work_threads(sim_drone, make_link):
    link = make_link(sim_drone)
    runs = []
    link._start_work_thread(lambda: runs.append(1), False)
    assert wait_until(lambda: runs == [1] and link._task_threads_running() == 0)
    link._start_work_thread(lambda: (runs.append(2), time.sleep(0.01)), True)
    assert wait_until(lambda: len(runs) > 5)
    link.stop_all_task()
    n = len(runs)
    time.sleep(0.1)
    assert len(runs) == n and link._task_threads_running() == 0
    link._start_work_thread(lambda: runs.append(3), True)        # after the stop: ends without a run
    time.sleep(0.1)
    assert 3 not in runs


def test_work_thread_error_is_one_line(sim_drone, make_link, capfd):
    link = make_link(sim_drone)

    def boom():
        raise RuntimeError("task failed")
    link._start_work_thread(boom, True)
    assert wait_until(lambda: link._task_threads_running() == 0)
    out = capfd.readouterr().err
    assert out.count("link-task: RuntimeError: task failed") == 1


def test_detach_work_thread(sim_drone, make_link, capfd):
    link = make_link(sim_drone)
    assert link._detach_work_thread(lambda: 7) == 7
    assert "detach_work_thread" in capfd.readouterr().out


@pytest.mark.parametrize("frame, result", [
    (lambda: MAVLink.app_heartbeat_encode(1).pack(MAVLink(None)), "error"),
    (lambda: b"\xfe\x05\x00", -1),
    (lambda: b"\x01\x02", -1),
])
def test_anlyzer_drone_id(sim_drone, make_link, frame, result):
    link = make_link(sim_drone)
    if result == "error":
        with pytest.raises(AttributeError):                     # a message without drone_id
            link.anlyzer_drone_id(frame())
    else:
        assert link.anlyzer_drone_id(frame()) == result


INTERRUPT_SCRIPT = r'''
import os, signal, sys, threading, time
sys.path[:0] = sys.argv[1:3]
from child_python import say
from simdrone import SimDrone
from tarvik.orvo.taskprocessor import UserTask
from tarvik.system.state import SysState
from tarvik.system.taskcontroller import TaskController
drone = SimDrone().start()
drone.set_ack(result=None)                                     # never answers
link = TaskController("127.0.0.1", drone.drone_config(), enable_file_logging=False)
drone.wait_connected()
while link.server_socket is None:
    time.sleep(0.01)
calls = {"wait": lambda: link._wait_state(SysState.P_State_CAMERA, None),
         "task": lambda: link.create_task(UserTask.S_Fly_Takeoff, {"plane_id": 1, "height": 100, "led": 0})}
for name, call in calls.items():
    fired = []
    def fire():
        time.sleep(0.3)
        fired.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)
    threading.Thread(target=fire).start()
    try:
        call()
    except KeyboardInterrupt:
        say(f"{name} {round(time.monotonic() - fired[0], 3)}")
link.stop_all_task()
drone.stop()
'''


def test_ctrl_c_ends_reply_and_task_waits():
    import os
    tools = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools")
    p = subprocess.run(python_c(INTERRUPT_SCRIPT, tools, HERE), capture_output=True, text=True, timeout=30)
    assert p.returncode == 0, p.stderr
    lines = dict(line.split() for line in p.stdout.splitlines() if line.split()[0] in ("wait", "task"))
    assert set(lines) == {"wait", "task"}
    assert all(float(v) < 0.5 for v in lines.values())
