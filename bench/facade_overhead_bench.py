"""Facade overhead: what Velkiron adds to a telemetry getter and to a manual-control send.

A facade connected to the simulated drone on loopback (real control server, link and data
center; the drone runs in a process of its own, so its work on what it receives does not share
this interpreter) is timed beside the control server it wraps, in one run:
  - telemetry: every facade getter beside the control-server getter of the same entry
    (get_position() beside get_coordinate(), get_velocity() beside get_plane_speed(), ...), and
    get_coordinate() with the Vector3 built by the caller, which is what the facade's answer
    costs without the facade;
  - manual control: Velkiron.send_manual_control(0.25, ...) beside
    Controlserver.send_manual_control(250, ...) (one MANUAL_CONTROL datagram each).
Each facade call is timed with the call journal on (the default: every public fetch makes a
journalling wrapper, and the send writes one record) and off, and CommandLogger.log_call alone
with the send's record. Prints microseconds per call and the ratio facade / control server (aim:
every getter under 2x; the journalled send at most the plain call plus one log_call). Run it with
bench/run.sh facade_overhead.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from journal_bench import Quiet  # noqa: E402
from mavlink_decode_bench import per_call_us  # noqa: E402

SIMDRONE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "simdrone", "run.py")

AIM = 2.0


# Facade getters beside the control-server getter that reads the same entry.
GETTERS = [
    ("get_position", "get_coordinate"),
    ("get_velocity", "get_plane_speed"),
    ("get_acceleration", "get_accelerated_speed"),
    ("get_orientation", "get_yaw"),
    ("get_altitude", "get_plane_distance"),
    ("get_battery", "get_battery"),
    ("get_obstacles", "Plane_getBarrier"),
    ("get_drone_id", "get_plane_id"),
]


def free_ports(n):
    """n free loopback ports (TCP for the first, UDP for the others)."""
    ports = []
    for kind in [socket.SOCK_STREAM] + [socket.SOCK_DGRAM] * (n - 1):
        with socket.socket(socket.AF_INET, kind) as s:
            s.bind(("127.0.0.1", 0))
            ports.append(s.getsockname()[1])
    return ports


def start_drone(tcp_port, command_port, status_port):
    proc = subprocess.Popen([sys.executable, SIMDRONE, "--quiet", "--flight-data-hz", "50", "--tcp-port",
                             str(tcp_port), "--udp-command-port", str(command_port), "--status-port",
                             str(status_port)], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", tcp_port), timeout=0.5).close()
            return proc
        except OSError:
            if proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                raise RuntimeError("the simulated drone did not start")
            time.sleep(0.05)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--calls", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)

    import velkiron
    from tarvik.config import DroneConfig, NetworkConfig
    from tarvik.core.models import Vector3

    home = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="facade-bench-") as workdir:
        os.chdir(workdir)  # the facade's journal folder goes with it
        try:
            return run(args, velkiron, DroneConfig, NetworkConfig, Vector3)
        finally:
            os.chdir(home)


def run(args, velkiron, DroneConfig, NetworkConfig, Vector3):
    tcp_port, command_port, status_port = free_ports(3)
    config = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", tcp_port=tcp_port,
                                               udp_command_port=command_port, udp_status_port=status_port))
    drone = start_drone(tcp_port, command_port, status_port)
    try:
        with Quiet():
            journalled = velkiron.Velkiron(config=config, enable_file_logging=False)
            journalled.connect("127.0.0.1")
            plain = velkiron.Velkiron(config=config, enable_file_logging=False, enable_command_logging=False)
            # The second facade shares the first one's connection: the same control server, a
            # different journal setting.
            plain._server, plain._connected, plain._connected_since = (
                journalled._server, True, journalled._connected_since)
            server = journalled._server
            while journalled.get_state().flight_data is None:
                time.sleep(0.02)
            server.send_manual_control(0, 0, 0, 0)  # the command socket exists before timing

            def coordinate_as_model():
                x, y, z = server.get_coordinate()
                return Vector3(x=float(x), y=float(y), z=float(z))

            rows = []
            timed = lambda fn: per_call_us(fn, args.calls, args.repeat)  # noqa: E731
            for facade_name, server_name in GETTERS:
                base = timed(getattr(server, server_name))
                rows.append(("telemetry", f"Controlserver.{server_name}()", base, None))
                if facade_name == "get_position":
                    rows.append(("", "get_coordinate() + Vector3 by the caller", timed(coordinate_as_model), base))
                rows.append(("", f"Velkiron.{facade_name}(), journal on",
                             timed(lambda: getattr(journalled, facade_name)()), base))
                rows.append(("", f"Velkiron.{facade_name}(), journal off",
                             timed(lambda: getattr(plain, facade_name)()), base))
            base = timed(lambda: server.send_manual_control(250, 0, 0, 0))
            rows.append(("manual control", "Controlserver.send_manual_control(250, 0, 0, 0)", base, None))
            logger = journalled._command_logger
            record_args = {"x": 0.25, "y": 0.0, "z": 0.0, "r": 0.0}
            log_call = timed(lambda: logger.log_call("send_manual_control", record_args, result=None, success=True,
                                                     elapsed_sec=2e-6))
            rows.append(("", "CommandLogger.log_call(...) alone", log_call, None))
            rows.append(("", "Velkiron.send_manual_control(0.25), journal on",
                         timed(lambda: journalled.send_manual_control(0.25)), base))
            rows.append(("", "Velkiron.send_manual_control(0.25), journal off",
                         timed(lambda: plain.send_manual_control(0.25)), base))
            send_aim = base + log_call
            journalled.disconnect()
    finally:
        drone.terminate()
        drone.wait(10)

    print(f"Facade overhead, {args.calls} calls, best of {args.repeat}\n")
    print(f"{'':<15} {'call':<52} {'us/call':>9} {'ratio':>7}")
    for group, name, us, base in rows:
        ratio = "" if base is None else f"{us / base:6.2f}x"
        print(f"{group:<15} {name:<52} {us:9.2f} {ratio:>7}")
    print(f"\naim: every getter under {AIM:.0f}x the control server's; the journalled send at most the plain "
          f"call plus one log_call ({send_aim:.2f} us in this run)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
