"""A first flight: connect, take off, move forward and back, turn, land.

Against the simulated drones (in a second terminal, from the checkout):

    python3 tools/simdrone/run.py --drones 3
    python3 examples/first_flight.py                  # flies the first one, 127.0.0.2

Against a real drone, join its Wi-Fi and give its address:

    python3 examples/first_flight.py 192.168.100.1
"""
import argparse

from velkiron import CommandResult, Direction, DroneConfig, NetworkConfig, Velkiron

SIMULATED = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


def show(step: str, result: CommandResult, drone: Velkiron) -> None:
    p = drone.get_position()
    print(f"{step:<12} {result.name:<8} at x={p.x:.0f} y={p.y:.0f} z={p.z:.0f} cm")


def main() -> None:
    parser = argparse.ArgumentParser(description="Take off, move, turn and land one drone.")
    parser.add_argument("addresses", nargs="*", default=SIMULATED, metavar="ADDRESS",
                        help="drone addresses; the first one flies (default: the simulated drones)")
    address = parser.parse_args().addresses[0]

    config = DroneConfig(network=NetworkConfig(drone_ip=address))
    with Velkiron(config) as drone:                 # leaving the block disconnects
        drone.connect()                             # DroneConnectionError when nobody answers
        print(f"connected to drone {drone.get_drone_id()} at {address},"
              f" battery {drone.get_battery()} %")

        show("takeoff", drone.takeoff(100), drone)  # to 100 cm
        show("forward", drone.move(Direction.FORWARD, 50), drone)   # whole centimetres
        show("back", drone.move(Direction.BACK, 50), drone)
        show("turn", drone.rotate(90), drone)       # degrees
        show("land", drone.land(), drone)
    print("done")


if __name__ == "__main__":
    main()
