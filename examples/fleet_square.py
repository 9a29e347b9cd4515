"""A fleet flying a square: every drone takes off, flies the four sides of a square and lands,
all drones beginning each side together (`fleet.sync()`).

Against the simulated drones (in a second terminal, from the checkout):

    python3 tools/simdrone/run.py --drones 3
    python3 examples/fleet_square.py                  # 127.0.0.2, 127.0.0.3 and 127.0.0.4

Against real drones on one network with this computer, give their addresses:

    python3 examples/fleet_square.py 192.168.1.11 192.168.1.12
"""
import argparse
import time

from velkiron import Direction, DroneConfig, Fleet, NetworkConfig, Velkiron

SIMULATED = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]
SIDES = [Direction.FORWARD, Direction.RIGHT, Direction.BACK, Direction.LEFT]
Corner = tuple[float, float, float]   # when the side began (s), then x, y in cm where it ended


def main() -> None:
    parser = argparse.ArgumentParser(description="Fly a square with several drones in step.")
    parser.add_argument("addresses", nargs="*", default=SIMULATED, metavar="ADDRESS",
                        help="drone IP addresses (default: the simulated drones)")
    parser.add_argument("--side", type=int, default=50,
                        help="side of the square in cm (default %(default)s)")
    args = parser.parse_args()

    configs = [DroneConfig(network=NetworkConfig(drone_ip=a)) for a in args.addresses]
    with Fleet(configs) as fleet:         # connects every drone; leaving lands and disconnects them
        start = time.monotonic()

        def square(index: int, drone: Velkiron) -> list[Corner]:
            corners: list[Corner] = []    # on a thread per drone: printed after, not mixed
            drone.takeoff(100)
            for side in SIDES:
                fleet.sync()              # returns once every drone has reached this point
                began = time.monotonic() - start
                drone.move(side, args.side)
                p = drone.get_position()
                corners.append((began, p.x, p.y))
            return corners

        flights = fleet.parallel(square)  # one list per drone, in drone order
    for n, side in enumerate(SIDES):
        began = [f[n][0] for f in flights]
        spread = 1000 * (max(began) - min(began))
        corners = "  ".join(f"({f[n][1]:.0f}, {f[n][2]:.0f})" for f in flights)
        print(f"side {n + 1} {side.name:<7} began at {min(began):5.2f} s, {spread:3.0f} ms apart;"
              f" corners {corners}")
    print(f"{len(flights)} drones flew the square")


if __name__ == "__main__":
    main()
