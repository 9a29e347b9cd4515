"""A short mission through the facade against the simulated drone on loopback.

    python3 tools/mission.py [--workdir DIR]

Starts the simulated drone on free 127.0.0.1 ports, connects a Velkiron to it, takes off, moves,
turns, reads telemetry, flies to a point with a flight controller, receives a second of the
drone's live video (the simulated camera's test picture, decoded), lands and disconnects,
printing each step and its result. The journals go to DIR/logs (a temporary folder by default);
the session (telemetry at 20 Hz and every command with its result and duration) is kept in the
SQLite store DIR/flight.db, and the flight report page is written beside the journals
(DIR/logs/flight.html).
"""
import argparse
import enum
import os
import sys
import tempfile
import threading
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

    from tarvik.core.models import FlightData
    from tarvik.core.types import CommandResult
    from tarvik.logging import SQLiteLogger
    from tarvik.system.datacenter import DataCenter

    store = SQLiteLogger(os.path.join(workdir, "flight.db"))
    session: list[str] = []  # the session id, once connected

    def record(command: tuple[str, dict[str, Any]] | None, result: Any, good: bool, seconds: float) -> None:
        if command is None or not session:
            return
        code = int(result) if isinstance(result, CommandResult) else int(
            CommandResult.SUCCESS if good else CommandResult.UNKNOWN)
        store.log_command(session[0], command[0], command[1], code, seconds * 1000.0)

    def step(name: str, call: Callable[[], Any], ok: Callable[[Any], bool] = lambda result: True,
             command: tuple[str, dict[str, Any]] | None = None) -> Any:
        t = time.monotonic()
        try:
            result = call()
        except Exception as e:  # a failed step is reported and the mission goes on to land
            result, good = f"{type(e).__name__}: {e}", False
        else:
            good = ok(result)
        if not good:
            failures.append(name)
        record(command, result, good, time.monotonic() - t)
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

    # Telemetry for the session: each new flight-data report, written in batches.
    sampling = threading.Event()
    samples: list[Any] = []

    def sample() -> None:
        last = None
        center = DataCenter()
        written = time.monotonic()
        while not sampling.wait(0.02):
            raw = center.get_data("Plane", "flight_data")
            if raw is not None and raw is not last:
                last = raw
                samples.append(FlightData.from_mavlink(raw))
            if samples and time.monotonic() - written >= 1.0:
                batch, samples[:] = samples[:], []
                store.log_telemetry_batch(session[0], batch)
                written = time.monotonic()
        if samples:
            store.log_telemetry_batch(session[0], samples)

    sampler = threading.Thread(target=sample, name="mission-telemetry", daemon=True)

    def connect() -> str:
        v.connect("127.0.0.1")
        session.append(store.start_session(v.get_drone_id() or 0, notes="tools/mission.py", drone_address="127.0.0.1"))
        sampler.start()
        return f"connected, drone id {v.get_drone_id()}"

    def disconnect() -> str:
        v.disconnect()
        return "disconnected"

    def video(seconds: float = 1.0) -> str:
        """Switches the drone's video on, counts the frames decoded in `seconds` once they come at
        the camera's pace, and switches it off again."""
        stream = v.start_video_stream(display=False)
        try:
            deadline = time.monotonic() + 10.0
            while stream.frame_count == 0:
                if time.monotonic() > deadline:
                    raise TimeoutError(f"no video frame within 10 s ({stream.last_error or 'nothing came'})")
                time.sleep(0.02)
            time.sleep(0.5)  # the pictures the receiver's start looked at come first, all at once
            first, t = stream.frame_count, time.monotonic()
            time.sleep(seconds)
            count, took = stream.frame_count - first, time.monotonic() - t
            frame = stream.latest_frame
            height, width = frame.shape[:2] if frame is not None else (0, 0)
        finally:
            stream.stop()
            v.set_video_stream(False)
        return f"{count} frames of {width}x{height} in {took:.1f} s"

    try:
        step("connect", connect, command=("connect", {"ip": "127.0.0.1"}))
        step("state", lambda: v.get_state().status.name)
        done: Callable[[Any], bool] = lambda r: bool(r.name == "SUCCESS")  # noqa: E731
        step("take off to 100 cm", lambda: v.takeoff(100), done, ("takeoff", {"height": 100}))
        settle()
        step("altitude", lambda: f"{v.get_position().z:.0f} cm")
        step("move forward 50 cm", lambda: v.move(Direction.FORWARD, 50), done,
             ("move", {"direction": "FORWARD", "distance": 50}))
        settle()
        step("rotate 90 degrees", lambda: v.rotate(90), done, ("rotate", {"degrees": 90}))
        settle()
        step("position", lambda: v.get_position())
        step("orientation", lambda: v.get_orientation())
        step("battery", lambda: f"{v.get_battery()} %")
        step("obstacles", lambda: v.get_obstacles())

        import tarvik.control as control
        if hasattr(control.ManualFlightController, "fly_to"):
            controller = step("create flight controller", v.create_flight_controller)
            step("fly to (60, 40, 120)", lambda: controller.fly_to(60, 40, 120, timeout=15), lambda r: bool(r.success),
                 ("fly_to", {"x": 60, "y": 40, "z": 120}))
            step("position", lambda: v.get_position())
        else:
            print("fly to a point: skipped (no flight controller in this build)", flush=True)
        no_camera = drone.camera.available()
        if no_camera is None:
            step("video", video, lambda r: not r.startswith("0 frames"))
        else:
            print(f"video: skipped ({no_camera})", flush=True)
        step("land", lambda: v.land(), done, ("land", {}))
        settle()
    finally:
        step("disconnect", disconnect, command=("disconnect", {}))
        drone.stop()
        sampling.set()
        if sampler.is_alive():
            sampler.join(5.0)
        if session:
            store.end_session(session[0])
        store.close()
    journal = [f for f in os.listdir(logs) if f.startswith("commands_")] if os.path.isdir(logs) else []
    calls = sum(sum(1 for _ in open(os.path.join(logs, f))) for f in journal)
    print(f"Mission {'done' if not failures else 'failed at: ' + ', '.join(failures)} in "
          f"{time.monotonic() - started:.1f} s; {calls} calls journalled", flush=True)
    if session:
        from tarvik.report import ReportError, write_report
        os.makedirs(logs, exist_ok=True)
        try:
            page = write_report(os.path.join(workdir, "flight.db"), os.path.join(logs, "flight.html"), session[0])
        except (ReportError, OSError) as e:
            print(f"Flight report: not written ({e})", flush=True)
            return 1
        print(f"Flight report: {os.path.abspath(page)}", flush=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
