"""The link against a drone that misbehaves a little: a stray byte on the stream costs no command,
connect returns with the first reports in, a failed reconnect leaves everything disconnected, and
the drone is left still when its link goes (disconnect, interpreter exit) during a stick loop."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import velkiron
from tarvik import _testing
from tarvik.core.types import CommandResult, Direction
from tarvik.system.datacenter import DataCenter

import telemetry_support as tf
from child_python import HERE
from facade_support import connected_to, fresh, workdir  # noqa: F401
from taskcontroller_support import connect, link_threads, make_link, protocol_values, wait_until  # noqa: F401

pytestmark = [pytest.mark.timeout(90), pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=5.0, flight_data_hz=20.0)]

TOOLS = os.path.join(os.path.dirname(__file__), "..", "..", "..", "tools")


def sticks(rec):
    return (rec.x, rec.y, rec.z, rec.r)


def neutral_last(drone):
    frames = drone.received("MANUAL_CONTROL")
    return bool(frames) and sticks(frames[-1]) == (0, 0, 0, 0)


def moving_frames(drone):
    return [r for r in drone.received("MANUAL_CONTROL") if sticks(r) != (0, 0, 0, 0)]


# --- the stream ------------------------------------------------------------------------------------


def test_a_stray_byte_on_the_stream_costs_no_command(sim_drone, fresh):
    v = connected_to(sim_drone)
    try:
        link = v._server._taskcontroller
        before = link._counters()["tcp_bytes"]
        sim_drone.send(b"\xfe", via="tcp")
        wait_until(lambda: link._counters()["tcp_bytes"] > before)
        for _ in range(3):
            assert v.move(Direction.FORWARD, 50) is CommandResult.SUCCESS
        assert sim_drone.count("FORMATION_CMD") == 3  # each sent once, answered the first time
    finally:
        v.disconnect()


@pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=5.0, flight_data_hz=20.0)
def test_a_frame_carried_in_a_reply_split_in_two_is_data(sim_drone, fresh):
    # A reply whose text holds a whole flight-data frame reaches the link in two TCP segments
    # 0.15 s apart: the position stays where the drone's own flight data put it.
    sim_drone.set_state(x=10, y=20, z=30)
    v = connected_to(sim_drone)
    try:
        sim_drone.set_rates(flight_data=0, stats=0)
        position = lambda: (lambda p: (p.x, p.y, p.z))(v.get_position())  # noqa: E731
        assert wait_until(lambda: position() == (10, 20, 30))
        inner = tf.flight_data(seq=7, x=4321, y=-999, z=55)
        for n, carrier in enumerate([tf.frame("PLANE_ACK_EXTEND", seq=40, token=9, extend=b"qr:" + inner),
                                     tf.frame("STATUSTEXT", seq=41, severity=6, text=b"name " + inner),
                                     tf.frame("CONSOLE", seq=42, text=inner + b" log")]):
            sim_drone.send(carrier[:-1], via="tcp")
            time.sleep(0.15)
            sim_drone.send(carrier[-1:], via="tcp")
            # A report after it on the same stream: once it is stored, the carrier was read.
            sim_drone.send(tf.heartbeat(seq=43 + n, battery_volumn=60 + n, drone_status=2), via="tcp")
            assert wait_until(lambda: DataCenter().get_data("Plane", "heartbeat").battery_volumn == 60 + n)
            assert position() == (10, 20, 30)
    finally:
        v.disconnect()


@pytest.mark.parametrize("units", [1, 13, 18])
def test_cut_carrier_heads_hold_a_reply_one_bound_in_all(sim_drone, fresh, units):
    # Crafted bytes on the stream (cut heads whose data could hold a frame, a small whole frame
    # after each) before a command: its reply comes out within one carried-frame bound, so the
    # command is sent once and the drone moves once.
    _testing.set_task_time_scale(1.0)  # the commands' own ack wait (1 s), not the tests' shorter one
    sim_drone.set_state(x=10, y=0, z=0)
    v = connected_to(sim_drone)
    try:
        sent = sim_drone.count("FORMATION_CMD")
        sim_drone.send(tf.cut_carriers(units), via="tcp")
        assert v.move(Direction.FORWARD, 50) is CommandResult.SUCCESS
        assert sim_drone.count("FORMATION_CMD") == sent + 1  # answered the first time: never sent again
        sim_drone.send(tf.cut_carriers(units), via="tcp")
        assert v.enable_led() is CommandResult.SUCCESS
    finally:
        v.disconnect()


def test_cut_heads_over_udp_hold_no_later_datagram(sim_drone, fresh):
    # A datagram never splits a frame: a head cut short at a datagram's end holds nothing behind it
    # (it would otherwise hold the position report behind it for a carried-frame bound, 0.3 s).
    v = connected_to(sim_drone)
    try:
        sim_drone.set_rates(flight_data=0, stats=0, plane_status=0)  # nothing else completes the head
        head = bytes([0xFE, 189, 0, 1, 1, tf.CLASSES["OPTITRACK"].id])
        took = []
        for k in range(3):
            sim_drone.send(head, via="udp")
            started = time.monotonic()
            sim_drone.send(tf.flight_data(seq=9 + k, x=4321 + k), via="udp")
            assert wait_until(lambda: v.get_position().x == 4321 + k, timeout=10, interval=0.002)
            took.append(time.monotonic() - started)
        assert min(took) < 0.15, took
    finally:
        v.disconnect()


# --- connect -----------------------------------------------------------------------------------------


@pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=1.0)
def test_connect_returns_with_the_first_reports_in(sim_drone, fresh):
    # Flight data comes last, once a second: connect waits for it within its own bound.
    _testing.set_task_time_scale(1.0)
    sim_drone.set_state(battery=5, x=12, y=-7, z=0)
    v = connected_to(sim_drone)
    try:
        assert v.get_battery() == 5
        p = v.get_position()
        assert (p.x, p.y) == (12, -7)
        # The battery is judged from the first command on.
        with pytest.raises(velkiron.LowBattery):
            v.move(Direction.UP, 50)
        assert sim_drone.count("FORMATION_CMD") == 0
    finally:
        v.disconnect()


def test_a_failed_reconnect_leaves_everything_disconnected(sim_drone, fresh):
    v = connected_to(sim_drone)
    server = v._server
    old_link = server._taskcontroller
    sim_drone.misbehave(silent=True)
    with pytest.raises(velkiron.DroneConnectionError):
        v.connect("127.0.0.1")
    assert not v.is_connected and not v.get_state().is_connected
    assert server._connect_status == 0 and link_threads() == []
    for command in (lambda: v.takeoff(), lambda: v.move(Direction.FORWARD, 50), lambda: v.send_manual_control(0.5),
                    lambda: v.sync_time()):
        with pytest.raises(velkiron.NotReady, match="Not connected to drone"):
            command()
    # The commands that need only the control server's link find it stopped, as after a disconnect.
    assert v.set_electromagnet(True) is CommandResult.FAILED_241
    # Neither link sends any more, not even by a socket made anew.
    sim_drone.misbehave()
    sim_drone.clear()
    for link in (old_link, server._taskcontroller):
        assert link.send_manual_control(400, 0, 0, 0) is False
        assert link.send_app_heartbeat() is False
    assert server.single_fly_takeoff(0, 100) is not True
    time.sleep(0.2)
    assert sim_drone.received("MANUAL_CONTROL") == [] and sim_drone.received("FORMATION_CMD") == []
    # A connect that works makes it whole again.
    v.connect("127.0.0.1")
    assert v.is_connected and v.move(Direction.FORWARD, 50) is CommandResult.SUCCESS
    v.disconnect()


# --- the drone is left still ------------------------------------------------------------------------

LOOPS = {
    "manual_fly": "v.manual_fly(30, forward=0.4)",
    "fly_to": "v.create_flight_controller().fly_to(800, 800, 450, timeout=30)",
    "hover": "v.create_flight_controller().hover(30)",  # holds where the drone is: sticks near neutral
}


def run_loop(v, code):
    return eval(code, {"v": v})


@pytest.mark.parametrize("loop", ["manual_fly", "fly_to"])
def test_disconnect_during_a_stick_loop_leaves_the_drone_still(sim_drone, fresh, capfd, loop):
    v = connected_to(sim_drone)
    outcome = {}

    def body():
        try:
            outcome["result"] = run_loop(v, LOOPS[loop])
        except BaseException as e:  # noqa: BLE001 - reported below
            outcome["error"] = e

    t = threading.Thread(target=body, daemon=True)
    t.start()
    sim_drone.wait_for(lambda: len(moving_frames(sim_drone)) >= 3, timeout=10)
    v.disconnect()
    t.join(10)
    assert not t.is_alive() and "error" not in outcome, outcome
    sim_drone.wait_for(lambda: neutral_last(sim_drone), timeout=5)
    time.sleep(0.3)
    assert neutral_last(sim_drone)  # and nothing moving after it
    if loop == "fly_to":
        assert outcome["result"].success is False and outcome["result"].reason == "Stopped"
    else:
        assert outcome["result"] is False
    assert "Failed to send manual control" not in capfd.readouterr().out


def test_a_link_left_still_sends_only_neutral_sticks(sim_drone, make_link):
    link = connect(make_link, sim_drone)
    assert link.stop_motion() is True and sim_drone.received("MANUAL_CONTROL") == []  # nothing moved
    link2 = connect(make_link, sim_drone)
    assert link2.send_manual_control(400, 0, 0, 0) is True
    assert link2.stop_motion() is True and link2.motion_stopped
    assert link2.send_manual_control(0, 300, 0, 0) is False
    assert link2.send_manual_control(0, 0, 0, 0) is True
    sim_drone.wait_received("MANUAL_CONTROL", count=4)
    time.sleep(0.1)
    # stop_motion's neutral frame goes out twice (a receiver may drop one), then the caller's.
    assert [sticks(r) for r in sim_drone.received("MANUAL_CONTROL")] == [(400, 0, 0, 0)] + [(0, 0, 0, 0)] * 3


@pytest.mark.parametrize("ending", ["stop_motion", "own neutral frame"])
@pytest.mark.parametrize("pause", [0.0, 0.002], ids=["flood", "500 a second"])
def test_after_a_flood_of_stick_frames_the_neutral_frame_comes_again_later(sim_drone, make_link, pause, ending):
    """A sender far faster than a drone reads overflows the drone's socket buffer, where the frame
    that stops the drone would be dropped with the rest: it comes again 50 and 250 ms later,
    whether the link stops the motion or the sender sends its own neutral frame. A paced sender
    gets no repeat and no delay."""
    link = connect(make_link, sim_drone)
    for _ in range(100):
        assert link.send_manual_control(300, 0, 0, 0) is True
        if pause:
            time.sleep(pause)
    start = time.monotonic()
    if ending == "stop_motion":
        assert link.stop_motion() is True
    else:
        assert link.send_manual_control(0, 0, 0, 0, target=1, buttons=2) is True
    took = time.monotonic() - start
    assert link.stop_motion() is True          # nothing moved since: nothing more is sent
    sim_drone.settle()
    neutral = [r for r in sim_drone.received("MANUAL_CONTROL") if sticks(r) == (0, 0, 0, 0)]
    assert neutral_last(sim_drone)
    single = 1 if ending == "own neutral frame" else 2
    if pause:
        assert len(neutral) == single and took < 0.1
    else:
        assert len(neutral) == single + 2 and took >= 0.25   # the pauses, timed where they are made
        if ending == "own neutral frame":   # the same frame again
            assert {(r.target, r.buttons) for r in neutral} == {(1, 2)}


def test_the_facades_stop_after_a_flood_comes_again_later(sim_drone, fresh):
    v = connected_to(sim_drone, enable_command_logging=False)
    try:
        for _ in range(100):
            assert v.send_manual_control(forward=0.3) is True
        start = time.monotonic()
        assert v.stop_manual_control() is True
        assert time.monotonic() - start >= 0.25
        sim_drone.settle()
        assert [sticks(r) for r in sim_drone.received("MANUAL_CONTROL")][-3:] == [(0, 0, 0, 0)] * 3
    finally:
        v.disconnect()


def test_a_link_that_stops_leaves_the_drone_still(sim_drone, make_link):
    link = connect(make_link, sim_drone)
    assert link.send_manual_control(0, 0, 500, 0) is True
    link.stop_all_task()
    sim_drone.wait_received("MANUAL_CONTROL", count=3)
    time.sleep(0.1)
    assert [sticks(r) for r in sim_drone.received("MANUAL_CONTROL")] == [(0, 0, 500, 0), (0, 0, 0, 0), (0, 0, 0, 0)]


def test_a_stopped_link_sends_nothing_and_stops_quietly(sim_drone, make_link, capfd):
    for _ in range(10):
        link = make_link(sim_drone)
        link.udp_heartbeat_send_thread()
        link.stop_all_task()
        assert link.send_manual_control(400, 0, 0, 0) is False
        assert link.udp_command_socket is None  # none made anew
    assert "UDP_BROADCAST_THREAD:" not in capfd.readouterr().out
    time.sleep(0.1)
    assert sim_drone.received("MANUAL_CONTROL") == []


CHILD = textwrap.dedent("""
    import json, sys, threading, time
    sys.path[:0] = sys.argv[3:5]
    from child_python import say
    from tarvik.config import DroneConfig, NetworkConfig
    import velkiron

    v = velkiron.Velkiron(config=DroneConfig(network=NetworkConfig(**json.loads(sys.argv[1]))),
                          enable_file_logging=False)
    v.connect("127.0.0.1")
    threading.Thread(target=lambda: eval(sys.argv[2], {"v": v}), daemon=True).start()
    time.sleep(1.0)
    say("main ends")
""")


@pytest.mark.parametrize("loop", LOOPS)
def test_interpreter_exit_during_a_stick_loop_leaves_the_drone_still(sim_drone, tmp_path, loop):
    proc = subprocess.Popen([sys.executable, "-c", CHILD, json.dumps(sim_drone.network_overrides()), LOOPS[loop],
                             TOOLS, HERE],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=tmp_path, text=True)
    try:
        out, _ = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert "main ends" in out, out
    assert proc.returncode == 0, out  # the loop ended before the interpreter did
    if loop != "hover":
        assert moving_frames(sim_drone), out  # the loop was flying when the program ended
    sim_drone.wait_for(lambda: neutral_last(sim_drone), timeout=5)
    time.sleep(0.3)
    assert neutral_last(sim_drone), out
