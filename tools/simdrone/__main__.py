"""Command line: run the simulated drone until Ctrl-C (or --duration) and print what it receives."""

import argparse
import signal
import sys
import threading


def say(line):
    """One line in one write: print() writes the text and its end apart, and the drone's thread
    (received messages) and the main thread print at once."""
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main(argv=None):
    p = argparse.ArgumentParser(prog="simdrone", description=(
        "A simulated drone on loopback. Point the library at it with NetworkConfig(drone_ip=HOST, "
        "tcp_port=..., udp_command_port=..., udp_status_port=...); the defaults are the library's own ports."))
    p.add_argument("--host", default="127.0.0.1", help="address the drone listens on (default %(default)s)")
    p.add_argument("--tcp-port", type=int, default=8888, help="TCP command port, 0 = free (default %(default)s)")
    p.add_argument("--udp-command-port", type=int, default=8085,
                   help="UDP command and heartbeat port, 0 = free (default %(default)s)")
    p.add_argument("--status-port", type=int, default=8668,
                   help="the library's UDP status port, where telemetry goes (default %(default)s)")
    p.add_argument("--status-host", default="127.0.0.1", help="where the library listens (default %(default)s)")
    p.add_argument("--plane-id", type=int, default=1)
    p.add_argument("--flight-data-hz", type=float, default=10.0)
    p.add_argument("--ack-result", type=int, default=255, help="result of every FORMATION_CMD_ACK")
    p.add_argument("--ack-delay", type=float, default=0.0, help="seconds before an acknowledgement")
    p.add_argument("--ack-at-once", action="store_true",
                   help="acknowledge a flight command as soon as it comes (default: once its motion is done)")
    p.add_argument("--speedup", type=float, default=1.0,
                   help="flight commands fly and turn this many times faster (default %(default)s)")
    p.add_argument("--http-port", type=int, default=None,
                   help="also serve the drone's media (photos, videos, logs) on this port, 0 = free")
    p.add_argument("--rtp-base-port", type=int, default=9000,
                   help="the library's video ports: drone k streams to rtp_base_port + 2 x its id on the host that "
                        "switched its video on (default %(default)s)")
    p.add_argument("--no-camera", action="store_true",
                   help="drones without a camera (by default each streams a test picture when its video is "
                        "switched on; that needs the ffmpeg program with an H.264 encoder)")
    p.add_argument("--battery", type=int, default=100)
    p.add_argument("--battery-drain", type=float, default=0.2,
                   help="percent of battery a second of flight costs (default %(default)s)")
    p.add_argument("--drones", type=int, default=1,
                   help="run this many drones: drone k on 127.0.0.(k+2) with id k+1, on the same ports "
                        "(default %(default)s: one drone on --host with --plane-id)")
    p.add_argument("--duration", type=float, default=None, help="stop after this many seconds")
    p.add_argument("--quiet", action="store_true", help="do not print received messages")
    args = p.parse_args(argv)

    from .drone import SimDrone

    def show(rec):
        if rec.kind not in ("APP_HEARTBEAT", "MANUAL_CONTROL"):
            say(f"[{rec.transport} {rec.peer[0]}:{rec.peer[1]}] {rec.msg}")

    if args.drones < 1:
        p.error("--drones needs at least 1")
    if not args.speedup > 0:
        p.error("--speedup must be above 0")
    common = dict(flight_data_hz=args.flight_data_hz, battery=args.battery, battery_drain=args.battery_drain,
                  listener=None if args.quiet else show, ack="at_once" if args.ack_at_once else "done",
                  speedup=args.speedup, rtp_base_port=args.rtp_base_port, texts=True,
                  camera=False if args.no_camera else {"say": say, "verbose": not args.quiet})
    if args.drones == 1:
        drones = [SimDrone(host=args.host, tcp_port=args.tcp_port, udp_command_port=args.udp_command_port,
                           status_port=args.status_port, status_host=args.status_host, plane_id=args.plane_id,
                           media=False if args.http_port is None else {"port": args.http_port}, **common)]
    else:
        from .fleet import SimFleet
        if args.http_port is not None:
            p.error("--http-port serves one drone: leave it out with --drones")
        drones = SimFleet(args.drones, tcp_port=args.tcp_port, udp_command_port=args.udp_command_port,
                          status_port=args.status_port, status_host=args.status_host, **common).drones
    for drone in drones:
        drone.set_ack(None, args.ack_result, args.ack_delay)
    done = threading.Event()
    previous = signal.signal(signal.SIGINT, lambda *a: done.set())
    try:
        for drone in drones:
            try:
                drone.start()
            except OSError as e:   # a port taken: said in one line, as a user can act on it
                sys.stderr.write(f"simdrone: cannot listen on {drone.host} (TCP port {args.tcp_port}, UDP port "
                                 f"{args.udp_command_port}): {e.strerror or e}; another simulated drone or program "
                                 "holds them: stop it, or give other ports (--help)\n")
                return 1
            n = drone.network_overrides()
            say("simdrone listening: drone_ip={drone_ip} tcp_port={tcp_port} udp_command_port={udp_command_port} "
                "udp_status_port={udp_status_port} rtp_base_port={rtp_base_port}".format(**n)
                + (" http_port={}".format(n["http_port"]) if "http_port" in n else "")
                + ("" if len(drones) == 1 else f" plane_id={drone.plane_id}"))
        done.wait(args.duration)
    finally:
        signal.signal(signal.SIGINT, previous)
        for drone in drones:
            drone.stop()
    received = sum(len(d.received()) for d in drones)
    say(f"simdrone stopped; received {received} messages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
