"""A flight kept in the session store, then drawn as a report page: the drone's telemetry and
every command (result, duration) go into a SQLite store, and `tarvik.report` writes the page
(path from above, height, battery, the commands) beside it.

Against the simulated drones (in a second terminal, from the checkout):

    python3 tools/simdrone/run.py --drones 3
    python3 examples/session_report.py                # the first one, 127.0.0.2; a temporary folder

Against a real drone, join its Wi-Fi and give its address (and a folder to keep the flight in):

    python3 examples/session_report.py 192.168.100.1 --folder flights
"""
import argparse
import tempfile
import threading
import time
from collections.abc import Callable
from pathlib import Path

from tarvik.logging import SQLiteLogger
from tarvik.report import write_report
from velkiron import CommandResult, Direction, DroneConfig, FlightData, NetworkConfig, Velkiron

SIMULATED = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


def sample(drone: Velkiron, samples: list[FlightData], stop: threading.Event) -> None:
    while not stop.wait(0.1):                  # ten samples a second, each the latest report
        samples.append(drone.get_flight_data())


def main() -> None:
    parser = argparse.ArgumentParser(description="Keep a flight in a session store and write its report.")
    parser.add_argument("addresses", nargs="*", default=SIMULATED, metavar="ADDRESS",
                        help="drone IP addresses; the first one flies (default: the simulated drones)")
    parser.add_argument("--folder", type=Path, help="where the store and the page go (default: a new temporary folder)")
    args = parser.parse_args()
    address = args.addresses[0]
    folder: Path = args.folder or Path(tempfile.mkdtemp(prefix="velkiron-flight-"))
    folder.mkdir(parents=True, exist_ok=True)

    with SQLiteLogger(folder / "flight.db") as store, \
            Velkiron(DroneConfig(network=NetworkConfig(drone_ip=address))) as drone:
        drone.connect()
        session = store.start_session(drone.get_drone_id() or 0, notes="examples/session_report.py",
                                      drone_address=address)

        def fly(command: Callable[..., CommandResult], **params: int) -> None:
            start = time.monotonic()
            result = command(**params)
            shown = {name: value.name if isinstance(value, Direction) else value for name, value in params.items()}
            store.log_command(session, command.__name__, shown, int(result), 1000 * (time.monotonic() - start))
            print(f"{command.__name__:<8} {result.name}")

        samples: list[FlightData] = []
        stop = threading.Event()
        sampler = threading.Thread(target=sample, args=(drone, samples, stop))
        sampler.start()
        try:
            fly(drone.takeoff, height_cm=100)
            fly(drone.move, direction=Direction.FORWARD, distance_cm=80)
            fly(drone.move, direction=Direction.RIGHT, distance_cm=60)
            fly(drone.rotate, angle_degrees=90)
            fly(drone.land)
        finally:
            stop.set()
            sampler.join()
            store.log_telemetry_batch(session, samples)
            store.end_session(session)
    page = write_report(folder / "flight.db", folder / "flight.html", session_id=session)
    print(f"{len(samples)} telemetry samples kept in {folder / 'flight.db'}")
    print(f"Flight report: {page}")


if __name__ == "__main__":
    main()
