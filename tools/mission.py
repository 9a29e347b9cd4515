"""A short mission through the facade against the simulated drone on loopback.

    python3 tools/mission.py [--workdir DIR]

Starts the simulated drone on free 127.0.0.1 ports, connects a Velkiron to it, takes off, moves,
turns, reads telemetry, flies to a point with a flight controller, lands and disconnects,
printing each step and its result. The journals go to DIR (a temporary folder by default).
"""
import argparse
import enum
import os
import sys
import tempfile
import time
from typing import Any, Callable, Sequence

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from simdrone.drone import SimDrone  # noqa: E402


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").splitlines()[0])
    parser.add_argument("--workdir", help="folder for the journals (default: a temporary folder)")
    args = parser.parse_args(argv)

    import velkiron
    from tarvik.core.types import Direction

    workdir = args.workdir or tempfile.mkdtemp(prefix="velkiron-mission-")
    logs = os.path.join(workdir, "logs")
    drone = SimDrone(stats_hz=5.0, plane_status_hz=5.0, flight_data_hz=20.0).start()
    started = time.monotonic()
    failures: list[str] = []

    def step(name: str, call: Callable[[], Any], ok: Callable[[Any], bool] = lambda result: True) -> Any:
        t = time.monotonic()
        try:
            result = call()
        except Exception as e:  # a failed step is reported and the mission goes on to land
            result, good = f"{type(e).__name__}: {e}", False
        else:
            good = ok(result)
        if not good:
            failures.append(name)
        shown = result.name if isinstance(result, enum.Enum) else result
        print(f"[{time.monotonic() - started:5.1f} s] {name:<28} {shown}  ({time.monotonic() - t:.2f} s)",
              flush=True)
        return result

    def settle(timeout: float = 5.0) -> None:
        """Waits until the drone stands still where its last command sent it."""
        deadline = time.monotonic() + timeout
        while not drone.state()["settled"] and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.15)  # one more flight-data report

    print(f"Simulated drone on 127.0.0.1 (TCP {drone.tcp_port}, UDP {drone.udp_command_port}); "
          f"journals in {logs}", flush=True)
    v = velkiron.Velkiron(config=drone.drone_config(), file_log_dir=logs, command_log_dir=logs)

    def connect() -> str:
        v.connect("127.0.0.1")
        return f"connected, drone id {v.get_drone_id()}"

    def disconnect() -> str:
        v.disconnect()
        return "disconnected"

    try:
        step("connect", connect)
        step("state", lambda: v.get_state().status.name)
        done: Callable[[Any], bool] = lambda r: bool(r.name == "SUCCESS")  # noqa: E731
        step("take off to 100 cm", lambda: v.takeoff(100), done)
        settle()
        step("altitude", lambda: f"{v.get_position().z:.0f} cm")
        step("move forward 50 cm", lambda: v.move(Direction.FORWARD, 50), done)
        settle()
        step("rotate 90 degrees", lambda: v.rotate(90), done)
        settle()
        step("position", lambda: v.get_position())
        step("orientation", lambda: v.get_orientation())
        step("battery", lambda: f"{v.get_battery()} %")
        step("obstacles", lambda: v.get_obstacles())

        import tarvik.control as control
        if hasattr(control.ManualFlightController, "fly_to"):
            controller = step("create flight controller", v.create_flight_controller)
            step("fly to (60, 40, 120)", lambda: controller.fly_to(60, 40, 120, timeout=15), lambda r: bool(r.success))
            step("position", lambda: v.get_position())
        else:
            print("fly to a point: skipped (no flight controller in this build)", flush=True)
        step("land", lambda: v.land(), done)
        settle()
    finally:
        step("disconnect", disconnect)
        drone.stop()
    journal = [f for f in os.listdir(logs) if f.startswith("commands_")] if os.path.isdir(logs) else []
    calls = sum(sum(1 for _ in open(os.path.join(logs, f))) for f in journal)
    print(f"Mission {'done' if not failures else 'failed at: ' + ', '.join(failures)} in "
          f"{time.monotonic() - started:.1f} s; {calls} calls journalled", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
