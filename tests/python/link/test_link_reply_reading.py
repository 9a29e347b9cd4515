"""A call waiting for its acknowledgement reads the TCP stream itself while no other thread does:
a reply that reaches it another way (a datagram) ends its wait at once, two calls on one link each
get their own acknowledgement with every command sent once, a forked child's wait never takes
the parent's replies off the stream, noise read by the call is cut as the receive thread cuts it, an
interrupted call leaves its half frame to the receive thread, and the stream's reader refuses every
other thread (the link's maker too) and gives nothing once the link stopped."""
import json
import statistics
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from simdrone import wire
from tarvik.orvo.taskprocessor import UserTask
from taskcontroller_support import connect, make_link, protocol_values, wait_until  # noqa: F401

pytestmark = [pytest.mark.timeout(90), pytest.mark.sim_drone(flight_data_hz=20.0, stats_hz=1.0, plane_status_hz=1.0)]

TAKEOFF = {"plane_id": 1, "height": 100, "led": 0, "blocking": True}
TAKEOFF_CMD = 29


def test_a_reply_by_datagram_ends_the_wait_of_a_call_reading_the_stream(sim_drone, make_link):
    # The drone answers nothing over TCP; the test sends each acknowledgement as a datagram once
    # the command is in. Without the wake the call would look only when its 50 ms slice ends.
    link = connect(make_link, sim_drone)
    assert wait_until(lambda: link.drone_id is not None)
    sim_drone.set_ack(result=None)
    took = []
    for k in range(8):
        before = sim_drone.count("FORMATION_CMD")
        got = []
        t = threading.Thread(target=lambda: got.append(link.create_task(UserTask.S_Fly_Takeoff, dict(TAKEOFF))))
        t.start()
        assert wait_until(lambda: sim_drone.count("FORMATION_CMD") > before, interval=0.001)
        time.sleep(0.005)  # the call is inside its wait
        token = sim_drone.received("FORMATION_CMD")[-1].token
        started = time.monotonic()
        sim_drone.send(wire.formation_ack(sim_drone.plane_id, token, TAKEOFF_CMD, 255), via="udp")
        t.join(10)
        took.append(time.monotonic() - started)
        assert got == [True], (k, got)
    assert statistics.median(took) < 0.025, took


def test_two_threads_on_one_link_each_get_their_acknowledgements(sim_drone, make_link):
    link = connect(make_link, sim_drone)
    assert wait_until(lambda: link.drone_id is not None)
    before = sim_drone.count("FORMATION_CMD")
    results = [[], []]

    def fly(i):
        for _ in range(40):
            results[i].append(link.create_task(UserTask.S_Fly_Takeoff, dict(TAKEOFF)))

    threads = [threading.Thread(target=fly, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [[True] * 40, [True] * 40]
    assert sim_drone.count("FORMATION_CMD") - before == 80  # each answered the first time


def test_a_thread_that_read_its_reply_reads_the_stream_no_more(sim_drone, make_link):
    # The reader's turn goes back with the reply: a read of the link's reader from that thread
    # later is turned away as any other thread's, never beside the receive thread.
    import telemetry_support as tf
    link = connect(make_link, sim_drone)
    assert wait_until(lambda: link.drone_id is not None)
    sim_drone.set_ack(result=255, delay=0.05)  # the answer comes while the call reads the stream
    assert link.create_task(UserTask.S_Fly_Takeoff, dict(TAKEOFF)) is True
    # A frame on the stream later, so that a read let through ends: it would return that frame, or
    # be refused only once the receive thread has read it.
    timer = threading.Timer(0.6, lambda: sim_drone.send(tf.heartbeat(seq=1, battery_volumn=50, drone_status=2),
                                                        via="tcp"))
    timer.start()
    try:
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="in use on another thread"):
            link._msganalyzer.get_msg()
        assert time.monotonic() - started < 0.4  # refused at once
    finally:
        timer.cancel()
        timer.join()


FORKING = textwrap.dedent("""
    import json, os, sys, time
    from tarvik.config import DroneConfig, NetworkConfig
    from tarvik.orvo.taskprocessor import check_plane_status
    from tarvik.system.taskcontroller import TaskController
    net = NetworkConfig(**json.loads(sys.argv[1]))
    link = TaskController("127.0.0.1", DroneConfig(network=net), False)
    end = time.monotonic() + 10
    while link.drone_id is None or link.server_socket is None:
        assert time.monotonic() < end, "no drone"
        time.sleep(0.01)
    before = link._msganalyzer.counters["messages"]
    reached = f"{link.server_socket.getsockname()[1]} {link._bound_status_port}"
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        # The child waits for an acknowledgement on the inherited link while the drone writes.
        bytes_before = link._counters()["tcp_bytes"]
        os.write(1, f"waiting {reached}\\n".encode())  # one write: no library line lands inside it
        check_plane_status(link, 7, 1.5)
        os.write(w, str(link._counters()["tcp_bytes"] - bytes_before).encode())
        os._exit(0)
    os.close(w)
    child_bytes = int(os.read(r, 100) or b"-1")
    os.waitpid(pid, 0)
    got = link._msganalyzer.counters["messages"] - before
    link.stop_all_task()
    print(json.dumps({"child_bytes": child_bytes, "parent_messages": got}), flush=True)
""")


def test_a_forked_childs_wait_never_takes_the_parents_stream(sim_drone, tmp_path):
    import telemetry_support as tf
    accepted = sim_drone.connections_accepted
    # Unbuffered: a buffered read of "waiting" could take later lines with it, which communicate()
    # (reading the descriptor) would then never see.
    proc = subprocess.Popen([sys.executable, "-c", FORKING, json.dumps(sim_drone.network_overrides())],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0, cwd=tmp_path)
    try:
        for line in proc.stdout:  # the link's own lines come first
            if line.startswith(b"waiting "):
                break
        # The link hears this drone on its status port, and its stream is one this drone accepted.
        local_port, status_port = map(int, line.split()[1:])
        assert status_port == sim_drone.status_port, (line, sim_drone.status_port)
        assert wait_until(lambda: sim_drone.connections_accepted > accepted and local_port in
                          [c.peer[1] for c in list(sim_drone._conns)], what="this drone's accept of the link")
        for k in range(30):  # each read by whichever waits on the stream first
            sim_drone.send(tf.heartbeat(seq=k, battery_volumn=50, drone_status=2), via="tcp")
            time.sleep(0.01)
        out, err = (b.decode() for b in proc.communicate(timeout=30))
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    result = json.loads([line for line in out.splitlines() if line.startswith("{")][-1])
    assert result == {"child_bytes": 0, "parent_messages": 30}, result


@pytest.mark.timeout(30)
def test_the_thread_that_made_the_link_is_refused_its_reader_before_the_first_byte(make_link, tmp_path):
    # A drone that says nothing on the stream yet: a read of the link's reader from the thread that
    # made the link is turned away at once, and the frame that comes later goes to the link's own
    # intake (the store), never to that read.
    import socket
    import telemetry_support as tf
    from simdrone.ports import free_port
    from tarvik.config import DroneConfig, NetworkConfig
    with socket.socket() as srv:
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(5)
        net = NetworkConfig(drone_ip="127.0.0.1", tcp_port=srv.getsockname()[1], udp_status_port=free_port(),
                            udp_command_port=free_port())
        link = make_link(DroneConfig(network=net))
        conn, _ = srv.accept()
        with conn:
            battery = 61 + int(time.monotonic() * 1000) % 30
            timer = threading.Timer(0.3, lambda: conn.sendall(tf.heartbeat(seq=1, battery_volumn=battery,
                                                                            drone_status=2)))
            timer.start()
            try:
                started = time.monotonic()
                with pytest.raises(RuntimeError, match="in use on another thread"):
                    link._msganalyzer.get_msg()
                assert time.monotonic() - started < 0.2  # refused at once
                assert wait_until(lambda: getattr(link._datacenter.get_data("Plane", "heartbeat"), "battery_volumn",
                                                  None) == battery)
            finally:
                timer.cancel()
                timer.join()


def test_a_stopped_links_stream_reader_gives_nothing(sim_drone, make_link):
    # The stream's reader stays held for the link's life; once the link stops, a read of it gives
    # nothing (as a stopped reader does) instead of naming another thread that no longer reads.
    link = connect(make_link, sim_drone)
    assert wait_until(lambda: link.drone_id is not None)
    assert link.create_task(UserTask.S_Fly_Takeoff, dict(TAKEOFF)) is True
    link.stop_all_task()
    assert link._msganalyzer.get_msg() is None
    assert link._udp_msganalyzer.get_msg() is None


def _journal_records(folder):
    records = []
    for path in sorted(folder.rglob("*")):
        if path.is_file():
            records += [json.loads(line) for line in path.read_text(errors="replace").splitlines() if line.startswith("{")]
    return records


def test_noise_on_the_stream_while_a_call_reads_it_is_cut_as_the_receive_thread_cuts_it(sim_drone, make_link, tmp_path):
    # The call waits for a late acknowledgement, so it reads the stream itself while a stray byte,
    # a truncated frame, an unknown id, a frame inside a text and a frame stalled in its middle
    # come: the journal holds what the receive thread alone would cut from the same bytes.
    import telemetry_support as tf
    link = connect(make_link, sim_drone, enable_file_logging=True)
    assert wait_until(lambda: link.drone_id is not None)
    sim_drone.set_rates(flight_data=0, stats=0, plane_status=0)
    sim_drone.set_ack(result=255, delay=1.5)
    hb = lambda k: tf.heartbeat(seq=k, battery_volumn=40 + k, drone_status=2)  # noqa: E731
    carried = tf.heartbeat(seq=99, battery_volumn=99, drone_status=2)
    got = []
    t = threading.Thread(target=lambda: got.append(link.create_task(UserTask.S_Fly_Takeoff, dict(TAKEOFF))))
    t.start()
    assert wait_until(lambda: sim_drone.received("FORMATION_CMD"), interval=0.002)
    for part in [b"\xfe", hb(1), hb(2)[:-3], hb(3), tf.unknown_frame(250, b"abc", seq=4), hb(5),
                 tf.frame("STATUSTEXT", seq=6, severity=6, text=b"x" + carried), hb(7)]:
        sim_drone.send(part, via="tcp")
    stalled = hb(8)
    sim_drone.send(stalled[:7], via="tcp")
    time.sleep(0.2)
    sim_drone.send(stalled[7:], via="tcp")
    sim_drone.send(hb(9), via="tcp")
    t.join(10)
    assert got == [True]
    assert wait_until(lambda: link._msganalyzer.counters["messages"] >= 9)
    link.stop_all_task()
    seen = [(r["msg_type"], r["data"].get("battery_volumn")) for r in _journal_records(tmp_path / "logs")
            if r["msg_type"] in ("MAVLink_unknown", "MAVLink_statustext_message")
            or (r["msg_type"] == "MAVLink_report_stats_message" and r["data"]["battery_volumn"] < 100)]
    stats = "MAVLink_report_stats_message"
    assert seen == [(stats, 41), (stats, 43), ("MAVLink_unknown", None), (stats, 45),
                    ("MAVLink_statustext_message", None), (stats, 47), (stats, 48), (stats, 49)], seen


def test_an_interrupt_while_a_call_reads_leaves_a_half_frame_to_the_receive_thread(sim_drone, make_link):
    # The call is interrupted with half a frame read; the rest comes later: the frame reaches the
    # store once, and the next command is answered at once.
    import telemetry_support as tf
    link = connect(make_link, sim_drone)
    assert wait_until(lambda: link.drone_id is not None)
    sim_drone.set_rates(flight_data=0, stats=0, plane_status=0)
    sim_drone.set_ack(result=None)
    for k in range(3):
        time.sleep(0.1)
        before = link._msganalyzer.counters["messages"]
        frame = tf.heartbeat(seq=k, battery_volumn=30 + k, drone_status=2)
        timer = threading.Timer(0.1, lambda: sim_drone.send(frame[:9], via="tcp"))
        timer.start()
        tf.interrupted_by_alarm(lambda: link.create_task(UserTask.S_Fly_Takeoff, dict(TAKEOFF)), after=0.3)
        timer.join()
        sim_drone.send(frame[9:], via="tcp")
        assert wait_until(lambda: getattr(link._datacenter.get_data("Plane", "heartbeat"), "battery_volumn", None)
                          == 30 + k)
        time.sleep(0.1)
        assert link._msganalyzer.counters["messages"] - before == 1
    sim_drone.set_ack(result=255)
    started = time.monotonic()
    assert link.create_task(UserTask.S_Fly_Takeoff, dict(TAKEOFF)) is True
    assert time.monotonic() - started < 0.5
