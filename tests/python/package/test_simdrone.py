"""The simulated drone (tools/simdrone), driven by plain loopback sockets and the project's codec."""

import contextlib
import os
import random
import socket
import subprocess
import sys
import threading
import time

import pytest

import tarvik.orvo.mavlink as mv
from simdrone import Motion, SimDrone, free_udp_port

pytestmark = pytest.mark.timeout(30)

TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "..", "..", "tools")
TAKEOFF, LAND, FORWARD, UP_DOWN, YAW, LEFT_RIGHT = 23, 2, 30, 29, 32, 31


def formation_cmd(cmd, token, param1=0, x=0, y=0, z=0, yaw=0, plane_id=1):
    return mv.MAVLink.formation_cmd_encode(param1, 0, 0, 0, x, y, z, yaw, plane_id, plane_id, cmd, 0, 0, token)


class Peer:
    """What the library would be: a TCP client of the drone, its status port and a UDP sender."""

    def __init__(self, drone, tcp=True):
        self.drone = drone
        self.codec = mv.MAVLink(None, 255, 1)
        self.status = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.status.bind(("127.0.0.1", drone.status_port))
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tcp = socket.create_connection(("127.0.0.1", drone.tcp_port), timeout=5) if tcp else None
        self.parser = mv.MAVLink(None)
        self.backlog = []
        if tcp:
            drone.wait_connected()

    def close(self):
        for s in (self.status, self.udp, self.tcp):
            if s is not None:
                s.close()

    def pack(self, msg):
        frame = msg.pack(self.codec)
        self.codec.seq = (self.codec.seq + 1) % 256
        return frame

    def send_tcp(self, msg):
        self.tcp.sendall(self.pack(msg))

    def send_udp(self, msg, host="127.0.0.1"):
        self.udp.sendto(self.pack(msg), (host, self.drone.udp_command_port))

    def tcp_messages(self, kind, timeout=2.0, count=1):
        """Messages of `kind` read from the TCP connection; fewer than `count` when time runs out."""
        got = [m for m in self.backlog if m.get_type() == kind]
        self.backlog = [m for m in self.backlog if m.get_type() != kind]
        deadline = time.monotonic() + timeout
        while len(got) < count and time.monotonic() < deadline:
            self.tcp.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data = self.tcp.recv(4096)
            except socket.timeout:
                break
            if not data:
                break
            for m in self.parser.parse_buffer(data) or []:
                (got if m.get_type() == kind else self.backlog).append(m)
        return got

    def datagrams(self, duration, until=None):
        """(arrival, message, sender) for every frame reaching the status port within `duration` s."""
        out = []
        deadline = time.monotonic() + duration
        while time.monotonic() < deadline:
            self.status.settimeout(max(0.01, deadline - time.monotonic()))
            try:
                data, sender = self.status.recvfrom(65536)
            except socket.timeout:
                break
            for m in mv.MAVLink(None).parse_buffer(data) or []:
                out.append((time.monotonic(), m, sender))
                if until is not None and until(m):
                    return out
        return out

    def drain(self):
        """Throws away what already waits on the status port."""
        self.status.setblocking(False)
        try:
            while True:
                self.status.recv(65536)
        except BlockingIOError:
            pass
        finally:
            self.status.setblocking(True)

    def fresh(self, kind, timeout=2.0):
        """The next message of `kind` sent after this call."""
        self.drain()
        return self.udp_message(kind, timeout)

    def udp_message(self, kind, timeout=2.0):
        hits = self.datagrams(timeout, until=lambda m: m.get_type() == kind)
        hits = [m for _, m, _ in hits if m.get_type() == kind]
        return hits[0] if hits else None


@pytest.fixture
def peer(sim_drone):
    p = Peer(sim_drone)
    yield p
    p.close()


# --- configuration and life cycle ---------------------------------------------------------------

def test_overrides_point_the_library_at_the_drone(sim_drone):
    from tarvik.config import resolve_config
    net = resolve_config(sim_drone.drone_config()).network
    assert (net.drone_ip, net.tcp_port, net.udp_command_port, net.udp_status_port) == (
        "127.0.0.1", sim_drone.tcp_port, sim_drone.udp_command_port, sim_drone.status_port)
    # The drone's video port (rtp_base_port + 2 x its id) is a free pair of its own.
    assert net.rtp_base_port == sim_drone.rtp_base_port and net.rtp_base_port + 2 * sim_drone.plane_id >= 20000
    assert (net.udp_optitrack_port, net.web_port) == (8688, 5000)  # the rest keeps the defaults
    assert sim_drone.network_overrides()["drone_ip"] == "127.0.0.1"
    assert len({sim_drone.tcp_port, sim_drone.udp_command_port, sim_drone.status_port}) == 3


def test_stop_joins_the_thread_and_closes_every_socket():
    status = free_udp_port()
    with pytest.raises(RuntimeError, match="test failed"):
        with SimDrone(status_port=status) as drone:
            client = socket.create_connection(("127.0.0.1", drone.tcp_port), timeout=5)
            drone.wait_connected()
            assert drone.thread.is_alive() and drone.thread.daemon
            raise RuntimeError("test failed")
    assert not drone.running and not drone.thread.is_alive()
    client.settimeout(5)
    assert client.recv(10) == b""  # the connection was hung up
    client.close()
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", drone.tcp_port), timeout=5)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", drone.udp_command_port))  # the command port is free again
    drone.stop()  # again: nothing happens
    assert drone.errors == []
    with pytest.raises(RuntimeError):
        drone.start()


def test_make_sim_drone_gives_independent_drones(make_sim_drone):
    a, b = make_sim_drone(plane_id=2), make_sim_drone(plane_id=3)
    assert a.tcp_port != b.tcp_port and a.status_port != b.status_port
    assert (a.plane_id, b.plane_id) == (2, 3)


def test_wait_for_returns_the_value_or_times_out(sim_drone):
    assert sim_drone.wait_for(lambda: 42, timeout=0.1) == 42
    t0 = time.monotonic()
    with pytest.raises(TimeoutError, match="nothing came"):
        sim_drone.wait_for(lambda: None, timeout=0.2, message="nothing came")
    assert time.monotonic() - t0 >= 0.2


def test_settle_sees_every_datagram_sent_before_it(sim_drone, peer):
    """A sender that has ended is seen whole: no wait on a count, no sleep."""
    for _ in range(3):
        sim_drone.clear()
        for x in range(50):
            peer.send_udp(mv.MAVLink.manual_control_encode(0, x, 0, 0, 0, 0))
        sim_drone.settle()
        assert [r.msg.x for r in sim_drone.received("MANUAL_CONTROL")] == list(range(50))


def test_settle_sees_every_byte_sent_over_tcp_before_it(sim_drone):
    codec = mv.MAVLink(None, 255, 0)
    with socket.create_connection(("127.0.0.1", sim_drone.tcp_port)) as c:
        sim_drone.wait_connected()
        c.sendall(b"".join(codec.manual_control_encode(0, x % 1000, 0, 0, 0, 0).pack(codec) for x in range(12000)))
        sim_drone.settle()
        assert len(sim_drone.received("MANUAL_CONTROL")) == 12000


@pytest.mark.parametrize("args,cwd", [(["tools/simdrone/run.py"], os.path.join(TOOLS, "..")),
                                      (["-m", "simdrone"], TOOLS)])
def test_command_line_help(args, cwd):
    out = subprocess.run([sys.executable, *args, "--help"], cwd=cwd, capture_output=True, text=True, timeout=20)
    assert out.returncode == 0 and "--status-port" in out.stdout


def test_command_line_runs_and_stops():
    status = free_udp_port()
    out = subprocess.run([sys.executable, os.path.join(TOOLS, "simdrone", "run.py"), "--tcp-port", "0",
                          "--udp-command-port", "0", "--status-port", str(status), "--duration", "0.3"],
                         capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0].startswith("simdrone listening: drone_ip=127.0.0.1 tcp_port=")
    assert f"udp_status_port={status}" in lines[0] and lines[-1].startswith("simdrone stopped")


def test_a_second_drone_on_taken_ports_says_so_in_one_line(sim_drone):
    out = subprocess.run([sys.executable, os.path.join(TOOLS, "simdrone", "run.py"), "--tcp-port", str(sim_drone.tcp_port),
                          "--udp-command-port", str(sim_drone.udp_command_port), "--status-port", str(free_udp_port()),
                          "--duration", "0.3", "--no-camera"], capture_output=True, text=True, timeout=20)
    assert out.returncode == 1 and "Traceback" not in out.stderr, out.stderr
    assert out.stderr.startswith(f"simdrone: cannot listen on 127.0.0.1 (TCP port {sim_drone.tcp_port}, ")
    assert len(out.stderr.splitlines()) == 1 and "another simulated drone" in out.stderr


@pytest.mark.sim_drone(texts=True)
def test_takeoff_and_landing_say_a_text(sim_drone, peer):
    """The drone's texts (STATUSTEXT, to the status port): what an application's status_texts() shows."""
    peer.send_tcp(formation_cmd(TAKEOFF, 1, param1=100))
    text = peer.udp_message("STATUSTEXT")
    assert text is not None and text.severity == 6
    assert (text.text.decode() if isinstance(text.text, bytes) else text.text).rstrip("\0") == "taking off"


# --- acknowledgements -----------------------------------------------------------------------------

@pytest.mark.sim_drone(plane_id=4)
@pytest.mark.parametrize("cmd,token", [(TAKEOFF, 1), (FORWARD, 255), (LAND, 1000), (60, 65535)])
def test_ack_carries_the_token_over_tcp(sim_drone, peer, cmd, token):
    peer.send_tcp(formation_cmd(cmd, token, plane_id=4))
    (ack,) = peer.tcp_messages("FORMATION_CMD_ACK")
    assert (ack.token, ack.cmd, ack.result, ack.id, ack.get_msg_id()) == (token, cmd, 255, 4, 209)
    (rec,) = sim_drone.received("FORMATION_CMD")
    assert (rec.token, rec.cmd, rec.transport, rec.peer[0]) == (token, cmd, "tcp", "127.0.0.1")
    assert rec.get_src_system() == 255


@pytest.mark.parametrize("result", [240, 241, 242])
def test_ack_result_and_delay_per_command(sim_drone, peer, result):
    sim_drone.set_ack(TAKEOFF, result, delay=0.3)
    t0 = time.monotonic()
    peer.send_tcp(formation_cmd(TAKEOFF, 5, param1=100))
    peer.send_tcp(formation_cmd(FORWARD, 6))
    first, second = peer.tcp_messages("FORMATION_CMD_ACK", count=2)
    assert (first.token, first.result) == (6, 255)  # other codes keep the default, at once
    assert (second.token, second.result) == (5, result)
    assert time.monotonic() - t0 >= 0.3


def test_ack_results_in_turn_none_and_foreign_token(sim_drone, peer):
    sim_drone.set_ack(LAND, [None, 240, 255])
    sim_drone.set_ack(FORWARD, 255, token=99)
    for token in (1, 2, 3, 4):
        peer.send_tcp(formation_cmd(LAND, token))
    peer.send_tcp(formation_cmd(FORWARD, 7))
    acks = peer.tcp_messages("FORMATION_CMD_ACK", count=4)
    assert [(a.token, a.result) for a in acks] == [(2, 240), (3, 255), (4, 255), (99, 255)]
    assert peer.tcp_messages("FORMATION_CMD_ACK", timeout=0.3) == []  # token 1 never answered
    assert [r.token for r in sim_drone.received("FORMATION_CMD")] == [1, 2, 3, 4, 7]


@pytest.mark.parametrize("ack, speedup, takes", [
    pytest.param("done", 1.0, 0.4, marks=pytest.mark.sim_drone(ack="done", speedup=1.0, motion={"speed_cms": 250})),
    pytest.param("done", 4.0, 0.1, marks=pytest.mark.sim_drone(ack="done", speedup=4.0, motion={"speed_cms": 250})),
    pytest.param("at_once", 1.0, 0.0,
                 marks=pytest.mark.sim_drone(ack="at_once", speedup=1.0, motion={"speed_cms": 250}))])
def test_a_flight_command_is_acknowledged_once_its_motion_is_done(sim_drone, peer, ack, speedup, takes):
    t0 = time.monotonic()
    peer.send_tcp(formation_cmd(TAKEOFF, 5, param1=100))     # 100 cm up at 250 cm/s x speedup
    (first,) = peer.tcp_messages("FORMATION_CMD_ACK")
    took = time.monotonic() - t0
    assert takes <= took < takes + 0.3, took
    reports = [m for m in peer.backlog if m.get_type() == "REPORT_FLIGHT_DATA"]
    if ack == "done":   # the position reached comes first, on the acknowledgement's road
        assert reports and reports[-1].z == 100
    else:
        assert reports == [] and sim_drone.state()["z"] < 100
    peer.send_tcp(formation_cmd(4, 6))                       # arming moves nothing: at once either way
    t0 = time.monotonic()
    assert peer.tcp_messages("FORMATION_CMD_ACK") and time.monotonic() - t0 < 0.2


@pytest.mark.sim_drone(ack="done", speedup=1.0)
def test_overlapping_motions_are_each_acknowledged_once_their_own_is_done(sim_drone, peer):
    """A forward move is joined 0.1 s later by a right move (another caller on the same drone):
    the first is acknowledged only once the drone is where it asked to be, not at the time it
    alone would have taken."""
    t0 = time.monotonic()
    peer.send_tcp(formation_cmd(FORWARD, 1, param1=250, x=100))   # alone: 0.4 s
    time.sleep(0.1)
    peer.send_tcp(formation_cmd(LEFT_RIGHT, 2, param1=250, y=100))  # now both: 0.5 s more, diagonal
    got, reached = [], {}
    while len(got) < 2 and time.monotonic() - t0 < 3:
        for ack in peer.tcp_messages("FORMATION_CMD_ACK", count=1, timeout=0.2):
            report = [m for m in peer.backlog if m.get_type() == "REPORT_FLIGHT_DATA"][-1]
            got.append(ack.token)
            reached[ack.token] = (report.x, report.y, round(time.monotonic() - t0, 1))
    assert sorted(got) == [1, 2], reached
    for token in (1, 2):
        x, y, took = reached[token]
        assert (x, y) == (100, 100) and took >= 0.55, reached


def test_udp_command_is_acked_on_the_status_port(sim_drone, peer):
    peer.send_udp(formation_cmd(TAKEOFF, 11, param1=100))
    ack = peer.udp_message("FORMATION_CMD_ACK")
    assert (ack.token, ack.result) == (11, 255)
    rec = sim_drone.wait_received("FORMATION_CMD")[0]
    assert rec.transport == "udp" and rec.local == ("127.0.0.1", sim_drone.udp_command_port)
    assert peer.tcp_messages("FORMATION_CMD_ACK", timeout=0.2) == []


def test_device_commands_and_their_acks(sim_drone, peer):
    photo = mv.MAVLink.plane_command_encode(100, 9, 1, 1, 5, 1, 0, 0)
    peer.send_tcp(photo)
    (ack,) = peer.tcp_messages("PLANE_ACK")
    assert (ack.token, ack.plane_id, ack.cmd, ack.result) == (9, 1, 5, 0)

    sim_drone.set_device_reply(7, result=1, kind="PLANE_ACK_EXTEND", extend=b"hit", delay=0.1)
    peer.send_tcp(mv.MAVLink.plane_command_encode(100, 300, 10, 1, 7, 1, 1, 20))
    (ext,) = peer.tcp_messages("PLANE_ACK_EXTEND")
    assert (ext.token, ext.cmd, ext.result, ext.extend) == (300, 7, 1, "hit")

    sync = mv.MAVLink.plane_ack_extend_encode(12, 1, 25, 0, 0, b"2024.05.17 13:45:09")
    peer.send_tcp(sync)
    assert peer.tcp_messages("PLANE_ACK", timeout=0.3) == []  # time sync is not answered by default
    assert sim_drone.received("PLANE_ACK_EXTEND")[0].extend == "2024.05.17 13:45:09"


@pytest.mark.parametrize("request_msg,check", [
    (mv.MAVLink.camera_encode(3, 0, 0, 0, 0, 0, 0, 0), lambda r: (r.mode, r.result, r.x) == (3, 1, 12.5)),
    (mv.MAVLink.camera_encode(1, 2, 0, 0, 0, 0, 0, 10),
     lambda r: (r.mode, r.type, r.time_duration, r.result) == (1, 2, 10, 1)),
    (mv.MAVLink.qrrecognite_deal_encode(5.0, 30.0, 20.0, 0, 7, 0, 0, 0, 0, 1, 0, 0),
     lambda r: (r.status, r.qr_id, r.mode, r.x_com) == (2, 7, 1, 1.5)),
    (mv.MAVLink.colorrecog_encode(1, 0, 0, 0, 0), lambda r: (r.mode, r.state, r.r, r.g, r.b) == (1, 1, 255, 0, 0)),
    (mv.MAVLink.line_walking_encode(0, 100, 0, 255, 0), lambda r: (r.dist, r.way_color, r.result) == (100, 255, 1)),
])
def test_vision_queries_are_answered_repeatedly(sim_drone, peer, request_msg, check):
    kind = request_msg.get_type()
    sim_drone.set_vision_reply(kind, delay=0.0, repeat=3, interval=0.05)
    peer.send_tcp(request_msg)
    replies = peer.tcp_messages(kind, count=3)
    assert len(replies) == 3 and all(check(r) for r in replies)


def test_vision_reply_fields_and_switching_off(sim_drone, peer):
    sim_drone.set_vision_reply("COLORRECOG", repeat=1, state=0, r=1, g=2, b=3)
    peer.send_udp(mv.MAVLink.colorrecog_encode(2, 0, 0, 0, 0))
    reply = peer.udp_message("COLORRECOG")
    assert (reply.mode, reply.state, reply.r, reply.g, reply.b) == (2, 0, 1, 2, 3)
    sim_drone.set_vision_reply("CAMERA", enabled=False)
    peer.send_tcp(mv.MAVLink.camera_encode(3, 0, 0, 0, 0, 0, 0, 0))
    assert peer.tcp_messages("CAMERA", timeout=0.4) == []
    with pytest.raises(ValueError):
        sim_drone.set_vision_reply("FORMATION_CMD")


def test_garbage_is_recorded_and_the_stream_goes_on(sim_drone, peer):
    peer.tcp.sendall(b"\x01\x02garbage" + peer.pack(formation_cmd(LAND, 3)))
    (ack,) = peer.tcp_messages("FORMATION_CMD_ACK")
    assert ack.token == 3
    assert sim_drone.received("BAD_DATA")
    assert sim_drone.errors == []


# --- telemetry ---------------------------------------------------------------------------------

@pytest.mark.sim_drone(plane_id=3, bind_client=7, flight_data_hz=25)
def test_telemetry_streams_at_their_rates(sim_drone, peer):
    # Rates are judged by the spacing of what arrived, not by counts in a window, so a late
    # timer on a loaded machine does not pass for a wrong rate.
    got = peer.datagrams(3.1)
    by_kind = {}
    for t, m, sender in got:
        by_kind.setdefault(m.get_type(), []).append((t, m))
        assert sender[0] == "127.0.0.1"
    stats, flight = by_kind["REPORT_STATS"], by_kind["REPORT_FLIGHT_DATA"]
    assert all((s.drone_status, s.drone_id, s.battery_volumn) == (2, 3, 100) for _, s in stats)
    assert 0.7 <= mean_period(stats) <= 1.5                      # 1 Hz
    assert 0.025 <= mean_period(flight) <= 0.07 and len(flight) >= 40  # 25 Hz (not the default 10)
    status = by_kind["PLANE_STATUS"]
    assert 0.7 <= mean_period(status) <= 1.5 and status[0][1].plane_id == 3
    b = by_kind["BROADCAST_PLANE_STATUS"][0][1]
    assert (b.plane_id, b.bind_client, b.ip) == (3, 7, "127.0.0.1")
    assert len(sim_drone.sent("REPORT_FLIGHT_DATA")) >= len(flight)

    sim_drone.set_rates(flight_data=0, stats=5)
    peer.datagrams(0.1)  # what was already on its way
    later = [(t, m) for t, m, _ in peer.datagrams(2.0)]
    assert not [m for _, m in later if m.get_type() == "REPORT_FLIGHT_DATA"]
    assert 0.14 <= mean_period([(t, m) for t, m in later if m.get_type() == "REPORT_STATS"]) <= 0.3  # 5 Hz


@contextlib.contextmanager
def first_frame_held(**rates):
    """A drone reporting at `rates` to a status socket of the test's, whose first transmission is
    held in its tick. Yields (drone, status, returned) once the tick holds it: the body makes its
    call, then `returned()` lets the tick go and gives [whether the call had returned when the
    frame left]. The tick is let go once the call has returned: a call that waits for it never
    returns first, and the tick is let go after a second."""
    status = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    status.bind(("127.0.0.1", free_udp_port()))
    drone = SimDrone(status_port=status.getsockname()[1], **rates)
    held, release, returned, late = threading.Event(), threading.Event(), threading.Event(), []
    transmit = drone._transmit

    def held_transmit(*args):
        if not held.is_set():
            held.set()
            release.wait(10)
            late.append(returned.is_set())
        transmit(*args)
    drone._transmit = held_transmit
    releaser = threading.Thread(target=lambda: (held.wait(10), returned.wait(1.0), release.set()))
    releaser.start()
    try:
        with drone:
            assert held.wait(10)
            yield drone, status, lambda: (returned.set(), late)[1]
    finally:
        release.set()
        releaser.join()
        status.close()
    assert drone.errors == []


def test_no_frame_of_a_stopped_stream_leaves_after_set_rates_returns():
    """A tick that had passed its rate check when the rate went to 0 sends its frame before
    set_rates returns (a link made after quieting the drone saw one more datagram)."""
    with first_frame_held(flight_data_hz=10, stats_hz=0, plane_status_hz=0) as (drone, status, returned):
        drone.set_rates(flight_data=0)
        assert returned() == [False]
        status.setblocking(False)
        assert len(status.recv(65536)) > 0                     # the held frame is there already
        drone.settle()
        with pytest.raises(BlockingIOError):
            status.recv(65536)                                 # and nothing after it


def test_no_frame_of_the_old_state_leaves_after_set_state_returns():
    """A tick that made its frames from the old state before set_state sends them before set_state
    returns (a link connected after set_state(bind_client=42) learned the old one from them)."""
    with first_frame_held(flight_data_hz=0, stats_hz=0, plane_status_hz=10) as (drone, status, returned):
        drone.set_state(bind_client=42)
        assert returned() == [False]
        status.setblocking(False)
        while True:                                            # the old state's frames are there
            try:
                status.recv(65536)
            except BlockingIOError:
                break
        status.settimeout(2.0)

        def told():
            return [m.bind_client for m in mv.MAVLink(None).parse_buffer(status.recv(65536)) or []
                    if m.get_type() == "BROADCAST_PLANE_STATUS"]
        seen = told()
        deadline = time.monotonic() + 2.0
        while not seen and time.monotonic() < deadline:
            seen = told()
        assert seen == [42]


def mean_period(timed):
    assert len(timed) >= 2, "too few messages to judge a rate"
    return (timed[-1][0] - timed[0][0]) / (len(timed) - 1)


@pytest.mark.sim_drone(telemetry_via="both", flight_data_hz=20)
def test_telemetry_can_also_go_over_tcp(sim_drone, peer):
    assert len(peer.tcp_messages("REPORT_FLIGHT_DATA", count=5)) == 5
    assert peer.udp_message("REPORT_FLIGHT_DATA") is not None
    assert {s.transport for s in sim_drone.sent("REPORT_FLIGHT_DATA")} == {"tcp", "udp"}
    with pytest.raises(ValueError):
        SimDrone(telemetry_via="serial")


def test_state_changes_reach_telemetry(sim_drone, peer):
    sim_drone.set_state(battery=15, barrier=5, drone_status=0, x=10, y=-20, yaw=45)
    fd = peer.fresh("REPORT_FLIGHT_DATA")
    assert (fd.battery_volumn, fd.barrier, fd.x, fd.y, fd.yaw) == (15, 5, 10, -20, 4500)
    st = peer.udp_message("REPORT_STATS", timeout=2.5)
    assert (st.drone_status, st.battery_volumn) == (0, 15)
    with pytest.raises(TypeError):
        sim_drone.set_state(colour="red")


@pytest.mark.sim_drone(flight_data_hz=50, motion=Motion(speed_cms=500, yaw_rate_dps=900))
def test_flight_commands_move_the_drone(sim_drone, peer):
    def fly(cmd, **values):
        peer.send_tcp(formation_cmd(cmd, 1, **values))
        assert peer.tcp_messages("FORMATION_CMD_ACK")
        sim_drone.wait_for(lambda: sim_drone.state()["settled"], timeout=3)

    fly(TAKEOFF, param1=120)
    assert sim_drone.state()["drone_status"] == 3
    fly(FORWARD, param1=500, x=60)
    fly(UP_DOWN, param1=500, z=-20)
    fly(YAW, yaw=-90)
    fly(YAW, yaw=200)
    fd = peer.fresh("REPORT_FLIGHT_DATA")
    assert (fd.x, fd.y, fd.z, fd.distance, fd.yaw) == (60, 0, 100, 100, 11000)
    assert fd.baro_alt == pytest.approx(1.0)
    fly(LAND)
    s = sim_drone.state()
    assert (s["z"], s["flying"], s["drone_status"]) == (0.0, False, 2)


@pytest.mark.sim_drone(flight_data_hz=50)
def test_manual_control_integrates_and_times_out(sim_drone, peer):
    def moving():
        s = sim_drone.state()
        return any((s["vx"], s["vy"], s["vz"]))

    t0 = time.monotonic()
    while time.monotonic() - t0 < 0.5:  # full forward, half rotate, 50 frames a second
        peer.send_udp(mv.MAVLink.manual_control_encode(0, 1000, 0, 0, 500, 0))
        time.sleep(0.02)
    peer.send_udp(mv.MAVLink.manual_control_encode(0, 0, 0, 0, 0, 0))
    frames = sim_drone.wait_for(lambda: (f := sim_drone.received("MANUAL_CONTROL")) and f[-1].x == 0 and f)
    held = frames[-1].time - frames[0].time  # the drone's own clock: from the first frame to the zero one
    assert len(frames) >= 10 and not moving()
    s = sim_drone.state()
    assert s["x"] == pytest.approx(100 * held, abs=0.5)  # 100 cm/s at full stick, forward +x as move(FORWARD)
    assert s["yaw"] == pytest.approx(-45 * held, abs=0.5)  # a positive rotate turns the heading down
    assert abs(s["y"]) < 1e-6 and s["z"] == 0.0
    fd = peer.fresh("REPORT_FLIGHT_DATA")
    assert (fd.x, fd.yaw) == (round(s["x"]), round(s["yaw"] * 100))

    # one frame of full right and up, then nothing: the sticks centre after the 0.5 s stick time-out
    peer.send_udp(mv.MAVLink.manual_control_encode(0, 0, 1000, 1000, 0, 0))
    sim_drone.wait_for(moving, timeout=2)
    sim_drone.wait_for(lambda: not moving(), timeout=2)
    s = sim_drone.state()   # right is -y, as move(RIGHT)
    assert s["y"] == pytest.approx(-50, abs=0.5) and s["z"] == pytest.approx(50, abs=0.5)


def test_heartbeats_are_recorded_with_their_rate(sim_drone):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        codec = mv.MAVLink(None, 255, 1)
        for i in range(10):
            s.sendto(mv.MAVLink_app_heartbeat_message(2).pack(codec), ("127.0.0.255", sim_drone.udp_command_port))
            time.sleep(0.05)
        # two frames in one datagram, to the drone's own address
        both = mv.MAVLink_app_heartbeat_message(1).pack(codec) * 2
        s.sendto(both, ("127.0.0.1", sim_drone.udp_command_port))
        beats = sim_drone.wait_received("APP_HEARTBEAT", count=12)
    assert {b.local[0] for b in beats[:10]} == {"127.0.0.255"} and beats[-1].local[0] == "127.0.0.1"
    assert 12 <= sim_drone.rate("APP_HEARTBEAT") <= 30
    assert sim_drone.app_mode == 1 and [b.user_mode for b in beats[-2:]] == [1, 1]


def test_flood_sends_bursts_of_several_frames_per_datagram(sim_drone, peer):
    peer.status.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    sim_drone.flood(2000, per_datagram=4, duration=0.5)
    sizes = []
    deadline = time.monotonic() + 1.0
    while time.monotonic() < deadline:
        peer.status.settimeout(0.2)
        try:
            data = peer.status.recv(65536)
        except socket.timeout:
            break
        frames = mv.MAVLink(None).parse_buffer(data)
        if len(frames) > 1:
            sizes.append(len(frames))
    assert set(sizes) == {4} and len(sizes) >= 200
    total = sim_drone.wait_for(lambda: sim_drone.flooded if sim_drone.flooded >= 2000 else None, timeout=2)
    assert total <= 4400  # 0.5 s at 2000 datagrams a second, 4 frames each
    time.sleep(0.1)
    assert sim_drone.flooded == total  # the flood ended with its duration
    with pytest.raises(ValueError):
        sim_drone.flood(10, per_datagram=0)


FLOODER = r"""
import socket, sys, time
transport, port, frame, seconds = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3]), float(sys.argv[4])
if transport == "tcp":
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(0.2)
    send = lambda block: s.sendall(block)
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    send = lambda block: s.sendto(block, ("127.0.0.1", port))
block = frame * (1000 if transport == "tcp" else 20)
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        send(block)
    except OSError:
        pass
"""


@pytest.mark.sim_drone(flight_data_hz=20, stats_hz=0, plane_status_hz=0, max_records=2000)
@pytest.mark.parametrize("transport", ["udp", "tcp"])
def test_a_sender_faster_than_the_drone_reads_never_silences_its_reports(sim_drone, peer, transport):
    # The drone reads a busy socket till it is empty; its reports that come due meanwhile go out
    # all the same (the library deems a drone silent after 1 s without flight data). Few records
    # kept: hundreds of thousands make each full garbage collection of the process a long pause.
    frame = peer.pack(formation_cmd(LAND, 1))
    sim_drone.set_ack(result=None)
    port = sim_drone.tcp_port if transport == "tcp" else sim_drone.udp_command_port
    before = sim_drone.count("FORMATION_CMD")
    flooder = subprocess.Popen([sys.executable, "-c", FLOODER, transport, str(port), frame.hex(), "1.5"])
    try:
        arrivals, parser = [], mv.MAVLink(None)
        peer.status.settimeout(0.1)
        end = time.monotonic() + 2.0
        while time.monotonic() < end:
            try:
                data = peer.status.recv(65536)
            except socket.timeout:
                continue
            arrivals += [time.monotonic() for m in parser.parse_buffer(data) or [] if m.get_type() == "REPORT_FLIGHT_DATA"]
        assert flooder.wait(10) == 0
    finally:
        if flooder.poll() is None:
            flooder.kill()
            flooder.wait()
    assert sim_drone.count("FORMATION_CMD") - before > 1000   # the drone was kept reading
    gaps = [b - a for a, b in zip(arrivals, arrivals[1:])]
    assert len(arrivals) >= 10 and max(gaps) < 0.6, (len(arrivals), max(gaps, default=None))


# --- misbehaviour -----------------------------------------------------------------------------

@pytest.mark.sim_drone(ack="at_once")   # the acknowledgement alone on the stream, no report before it
def test_split_frames_arrive_in_separate_reads(sim_drone, peer):
    sim_drone.misbehave(split=(1, 6), split_pause=0.15, kinds="FORMATION_CMD_ACK")
    peer.send_tcp(formation_cmd(TAKEOFF, 21, param1=100))
    peer.tcp.settimeout(2)
    reads = [peer.tcp.recv(100) for _ in range(3)]
    assert [len(r) for r in reads] == [1, 5, 9]
    (ack,) = mv.MAVLink(None).parse_buffer(b"".join(reads))
    assert ack.token == 21
    (sent,) = sim_drone.sent("FORMATION_CMD_ACK")
    assert sent.split == (1, 6)


def test_frames_after_a_split_one_keep_their_order(sim_drone, peer):
    sim_drone.misbehave(split=(3,), split_pause=0.2, kinds="FORMATION_CMD_ACK")
    for token in (1, 2, 3):
        peer.send_tcp(formation_cmd(LAND, token))
    acks = peer.tcp_messages("FORMATION_CMD_ACK", count=3)
    assert [a.token for a in acks] == [1, 2, 3]


def test_drop_next_and_drop_by_kind(sim_drone, peer):
    sim_drone.misbehave(drop_next=2, kinds={"FORMATION_CMD_ACK"})
    for token in (1, 2, 3):
        peer.send_tcp(formation_cmd(LAND, token))
    acks = peer.tcp_messages("FORMATION_CMD_ACK", count=3, timeout=1)
    assert [a.token for a in acks] == [3]
    assert [s.fate for s in sim_drone.sent("FORMATION_CMD_ACK")] == ["dropped", "dropped", "sent"]

    sim_drone.misbehave(drop=1.0, kinds="REPORT_FLIGHT_DATA")
    peer.datagrams(0.15)
    kinds = {m.get_type() for _, m, _ in peer.datagrams(1.2)}
    assert "REPORT_FLIGHT_DATA" not in kinds and "REPORT_STATS" in kinds


@pytest.mark.sim_drone(seed=7)
def test_random_drop_and_duplicate_follow_their_probabilities(sim_drone, peer):
    sim_drone.misbehave(drop=0.25, duplicate=0.25, kinds="FORMATION_CMD_ACK")
    for token in range(1, 201):
        peer.send_tcp(formation_cmd(LAND, token))
    sent = sim_drone.wait_for(lambda: len(s := sim_drone.sent("FORMATION_CMD_ACK")) == 200 and s)
    dropped = sum(s.fate == "dropped" for s in sent)
    doubled = sum(s.copies == 2 for s in sent)
    assert 25 <= dropped <= 80 and 20 <= doubled <= 70
    acks = peer.tcp_messages("FORMATION_CMD_ACK", count=200 - dropped + doubled, timeout=3)
    assert len(acks) == 200 - dropped + doubled


def test_duplicate_sends_the_same_frame_twice(sim_drone, peer):
    sim_drone.misbehave(duplicate_next=1, kinds="FORMATION_CMD_ACK")
    peer.send_tcp(formation_cmd(LAND, 8))
    peer.send_tcp(formation_cmd(LAND, 9))
    acks = peer.tcp_messages("FORMATION_CMD_ACK", count=3)
    assert [a.token for a in acks] == [8, 8, 9]
    assert acks[0].get_seq() == acks[1].get_seq() != acks[2].get_seq()


@pytest.mark.parametrize("offsets,check", [
    ((0,), lambda raw: raw[0] == 0x01 and raw[1] == 7),  # the start marker is gone
    ((8,), lambda raw: mv.MAVLink(None).parse_buffer(raw)[0].token == 0xFF ^ 5),  # low byte of the token
])
def test_corrupt_flips_the_chosen_bytes(sim_drone, peer, offsets, check):
    sim_drone.misbehave(corrupt_next=1, corrupt_at=offsets, kinds="FORMATION_CMD_ACK")
    peer.send_tcp(formation_cmd(LAND, 5))
    peer.tcp.settimeout(2)
    raw = peer.tcp.recv(100)
    assert len(raw) == 15 and check(raw)
    assert sim_drone.sent("FORMATION_CMD_ACK")[0].corrupted


def test_delay_lets_later_frames_overtake(sim_drone, peer):
    sim_drone.set_ack(TAKEOFF, 255)
    with sim_drone.misbehave(delay=0.4, kinds="FORMATION_CMD_ACK", transport="tcp"):
        t0 = time.monotonic()
        peer.send_tcp(formation_cmd(TAKEOFF, 1, param1=100))
        assert peer.udp_message("REPORT_FLIGHT_DATA") is not None  # telemetry is not held up
        (ack,) = peer.tcp_messages("FORMATION_CMD_ACK")
        assert time.monotonic() - t0 >= 0.4 and ack.token == 1
    t0 = time.monotonic()
    peer.send_tcp(formation_cmd(LAND, 2))
    assert peer.tcp_messages("FORMATION_CMD_ACK")[0].token == 2 and time.monotonic() - t0 < 0.3


def test_silent_drone_and_back(sim_drone, peer):
    with sim_drone.misbehave(silent=True):
        peer.datagrams(0.15)
        assert peer.datagrams(1.2) == []
        peer.send_tcp(formation_cmd(TAKEOFF, 4, param1=100))
        assert peer.tcp_messages("FORMATION_CMD_ACK", timeout=0.3) == []
        assert sim_drone.wait_received("FORMATION_CMD")[0].token == 4  # still listening
    assert peer.udp_message("REPORT_FLIGHT_DATA") is not None
    assert {s.fate for s in sim_drone.sent("REPORT_FLIGHT_DATA")} >= {"silent", "sent"}


def test_close_on_a_command_hangs_up_without_answering(sim_drone, peer):
    sim_drone.misbehave(close_on="FORMATION_CMD")
    peer.send_tcp(formation_cmd(TAKEOFF, 3, param1=100))
    peer.tcp.settimeout(2)
    assert peer.tcp.recv(100) == b""
    assert sim_drone.received("FORMATION_CMD")[0].token == 3 and not sim_drone.sent("FORMATION_CMD_ACK")
    assert sim_drone.state()["z"] == 0.0  # the command was not carried out

    again = socket.create_connection(("127.0.0.1", sim_drone.tcp_port), timeout=5)
    sim_drone.wait_for(lambda: sim_drone.connections_accepted == 2)
    again.sendall(peer.pack(formation_cmd(LAND, 4)))  # close_on fired once only
    again.settimeout(2)
    assert mv.MAVLink(None).parse_buffer(again.recv(100))[0].token == 4
    sim_drone.close_connections()
    assert again.recv(100) == b""
    again.close()
    assert sim_drone.state()["connections"] == 0


def test_spoofed_datagrams_come_from_another_loopback_address(sim_drone, peer):
    sim_drone.misbehave(spoof=True, kinds="REPORT_FLIGHT_DATA")
    peer.drain()
    kinds = set()
    # Until a frame of each stream came (stats at 1 Hz): a late tick is no missing frame.
    got = peer.datagrams(10.0, until=lambda m: kinds.add(m.get_type()) or {"REPORT_FLIGHT_DATA", "REPORT_STATS"} <= kinds)
    senders = {(m.get_type(), s[0]) for _, m, s in got}
    assert ("REPORT_FLIGHT_DATA", "127.0.0.2") in senders and ("REPORT_STATS", "127.0.0.1") in senders
    assert ("REPORT_FLIGHT_DATA", "127.0.0.1") not in senders
    sim_drone.misbehave()
    sim_drone.send(mv.MAVLink.formation_cmd_ack_encode(1, 77, 23, 255, 0), spoof=True)
    got = peer.datagrams(1.0, until=lambda m: m.get_type() == "FORMATION_CMD_ACK")
    assert [(m.token, s[0]) for _, m, s in got if m.get_type() == "FORMATION_CMD_ACK"] == [(77, "127.0.0.2")]


def test_send_raw_bytes_over_tcp(sim_drone, peer):
    frame = mv.MAVLink_formation_cmd_ack_message(1, 5, 2, 241, 0).pack(mv.MAVLink(None, 1, 1))
    sim_drone.send(frame[:4], via="tcp")
    sim_drone.send(frame[4:], via="tcp")
    (ack,) = peer.tcp_messages("FORMATION_CMD_ACK")
    assert (ack.token, ack.result) == (5, 241)
    assert [s.kind for s in sim_drone.sent("RAW")] == ["RAW", "RAW"]


@pytest.mark.parametrize("faults,error", [
    ({"drop": 1.5}, ValueError), ({"drop_next": -1}, ValueError), ({"delay": -0.1}, ValueError),
    ({"split": (0,)}, ValueError), ({"transport": "serial"}, ValueError), ({"lose": 0.1}, TypeError),
])
def test_bad_faults_are_refused(sim_drone, faults, error):
    with pytest.raises(error):
        sim_drone.misbehave(**faults)


HOLDER_SCRIPT = r"""
import sys
from simdrone.ports import free_port
print(free_port(), flush=True)
sys.stdin.read()
"""


class _FirstPick:
    """Stands for ports._pick: draws `port` first, then at random."""

    def __init__(self, port):
        self.first, self.rest = port, random.Random(1)

    def choice(self, ranges):
        return self.rest.choice(ranges)

    def randrange(self, low, high):
        port, self.first = self.first, None
        return self.rest.randrange(low, high) if port is None else port


@pytest.mark.parametrize("own_tmpdir", [False, True])
def test_a_port_another_process_chose_is_not_chosen_while_it_lives(monkeypatch, tmp_path, own_tmpdir):
    """A drone's status port is free between the links that bind it: a test run beside this one
    took it then, and its link got the drone's telemetry. The process that chose a port holds it
    till it ends, whatever temporary folder either process has (a test points TMPDIR at its own
    and starts a program that chooses ports)."""
    from simdrone import ports
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([TOOLS, *sys.path])}
    if own_tmpdir:
        env["TMPDIR"] = str(tmp_path)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER_SCRIPT], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              env=env, text=True)
    try:
        held = int(holder.stdout.readline())
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.bind(("0.0.0.0", held))                               # nobody has it bound
        monkeypatch.setattr(ports, "_pick", _FirstPick(held))
        assert ports.free_port() != held
    finally:
        holder.communicate("", timeout=10)
    assert holder.returncode == 0
    monkeypatch.setattr(ports, "_pick", _FirstPick(held))
    assert ports.free_port() == held                                # its process has ended


CHOOSER_SCRIPT = r"""
import json, random, socket, sys
from simdrone import ports
class First:
    def __init__(self, port):
        self.first, self.rest = port, random.Random(1)
    def choice(self, ranges):
        return self.rest.choice(ranges)
    def randrange(self, low, high):
        port, self.first = self.first, None
        return self.rest.randrange(low, high) if port is None else port
got = []
for port, kind, count in json.loads(sys.argv[1]):
    ports._pick = First(port)
    got.append(ports.free_port(kind, count))
print(json.dumps(got))
"""


def _chosen_by(maker):
    from simdrone.fleet import SimFleet
    if maker == "drone":
        thing = SimDrone(plane_id=2, flight_data_hz=0, stats_hz=0, plane_status_hz=0).start()
        return thing, [(thing.status_port, socket.SOCK_DGRAM, 1), (thing.rtp_base_port + 4, socket.SOCK_DGRAM, 2)]
    thing = SimFleet(2, flight_data_hz=0, stats_hz=0, plane_status_hz=0).start()
    return thing, [(thing.tcp_port, socket.SOCK_STREAM, 1), (thing.udp_command_port, socket.SOCK_DGRAM, 1),
                   (thing.status_port, socket.SOCK_DGRAM, 1),
                   *((d.rtp_base_port + 2 * d.plane_id, socket.SOCK_DGRAM, 2) for d in thing)]


@pytest.mark.parametrize("maker", ["drone", "fleet"])
def test_ports_a_stopped_drone_lets_go_of_are_handed_out_again(maker):
    """A long run's workers each make thousands of drones: the ports they chose are let go of once
    their test has ended (the fixtures call release_ports), or the workers between them use up
    every port outside the automatic range."""
    import json

    from simdrone import ports
    thing, chosen = _chosen_by(maker)
    try:
        assert all(p in ports._handed_out for port, _, count in chosen for p in range(port, port + count))
        if maker == "drone":
            with pytest.raises(RuntimeError, match="still runs"):
                thing.release_ports()
    finally:
        thing.stop()
    thing.release_ports()
    assert not any(p in ports._handed_out for port, _, count in chosen for p in range(port, port + count))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([TOOLS, *sys.path])}
    out = subprocess.run([sys.executable, "-c", CHOOSER_SCRIPT, json.dumps(chosen)], env=env, capture_output=True,
                         text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout) == [port for port, _, _ in chosen]   # another process is given them
    thing.release_ports()                                                # a second time: nothing more


def _private_network_namespace():
    try:
        return subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"], capture_output=True,
                              timeout=10).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False


@pytest.mark.skipif(not _private_network_namespace(), reason="needs unshare -n (a private network namespace)")
@pytest.mark.timeout(150)  # above the child's own bound, which names where it hung
def test_status_port_stays_free_for_the_library_with_few_ephemeral_ports(tmp_path):
    # Eight ephemeral ports, three held on 127.0.0.3: every drone's own sockets and every probe
    # draw from the same few ports, so a status port chosen before the drone's sockets were
    # bound, or probed on 127.0.0.1 only, is soon one the library cannot bind. Some 4 s of the
    # processor and 8 s on a quiet machine (325 drones started and stopped), several times that on
    # a busy one: a hang is told from that by the child's stacks, written at its bound.
    child = os.path.join(os.path.dirname(os.path.abspath(__file__)), "narrow_ports_child.py")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([TOOLS, *sys.path])}
    out = subprocess.run(["unshare", "-n", sys.executable, child, "300", "25", "120"], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=140)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines()[-1] == "starts=300 unbindable=0 connects=25 failed=0", out.stderr
