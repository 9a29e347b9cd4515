"""A flight kept in a SQLite session store (telemetry, every command with its result and
duration), then drawn by `tarvik.report` as one HTML page, whose path is printed.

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


def main() -> None:
    parser = argparse.ArgumentParser(description="Keep a flight in a session store and draw it.")
    parser.add_argument("addresses", nargs="*", default=SIMULATED, metavar="ADDRESS",
                        help="drone addresses; the first one flies (default: the simulated drones)")
    parser.add_argument("--folder", type=Path, help="for the store and the page (default: new)")
    args = parser.parse_args()
    folder: Path = (args.folder or Path(tempfile.mkdtemp(prefix="velkiron-flight-"))).resolve()
    folder.mkdir(parents=True, exist_ok=True)
    config = DroneConfig(network=NetworkConfig(drone_ip=args.addresses[0]))

    with SQLiteLogger(folder / "flight.db") as store, Velkiron(config) as drone:
        drone.connect()
        session = store.start_session(drone.get_drone_id() or 0, drone_address=args.addresses[0])
        samples: list[FlightData] = []
        landed = threading.Event()

        def sample() -> None:                       # ten a second, each the latest report
            while not landed.wait(0.1):
                samples.append(drone.get_flight_data())

        def fly(command: Callable[..., CommandResult], **params: int) -> None:
            start = time.monotonic()
            result = command(**params)
            ms = 1000 * (time.monotonic() - start)
            shown = {k: v.name if isinstance(v, Direction) else v for k, v in params.items()}
            store.log_command(session, command.__name__, shown, result, ms)
            print(f"{command.__name__:<8} {result.name}")

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            fly(drone.takeoff, height_cm=100)
            fly(drone.move, direction=Direction.FORWARD, distance_cm=80)
            fly(drone.move, direction=Direction.RIGHT, distance_cm=60)
            fly(drone.rotate, angle_degrees=90)
            fly(drone.land)
        finally:
            landed.set()
            sampler.join()
            store.log_telemetry_batch(session, samples)
            store.end_session(session)
    page = write_report(folder / "flight.db", folder / "flight.html", session_id=session)
    print(f"{len(samples)} telemetry samples kept in {folder / 'flight.db'}")
    print(f"Flight report: {page}")


if __name__ == "__main__":
    main()
