"""Telemetry printed live: position, heading, speed, battery and state, ten times a second,
while the drone flies a 2 m leg.

Against the simulated drones (in a second terminal, from the checkout):

    python3 tools/simdrone/run.py --drones 3
    python3 examples/telemetry.py                     # the first one, 127.0.0.2

Against a real drone, join its Wi-Fi and give its address:

    python3 examples/telemetry.py 192.168.100.1 --seconds 5
"""
import argparse
import time

from velkiron import Direction, DroneConfig, NetworkConfig, Velkiron

SIMULATED = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


def main() -> None:
    parser = argparse.ArgumentParser(description="Print a drone's telemetry live while it flies.")
    parser.add_argument("addresses", nargs="*", default=SIMULATED, metavar="ADDRESS",
                        help="drone addresses; the first one flies (default: the simulated drones)")
    parser.add_argument("--seconds", type=float, default=3.0,
                        help="how long to print (default %(default)s)")
    args = parser.parse_args()

    config = DroneConfig(network=NetworkConfig(drone_ip=args.addresses[0]))
    with Velkiron(config) as drone:
        drone.connect()
        drone.takeoff(100)
        drone.move(Direction.FORWARD, 200, blocking=False)   # returns at once; the drone flies on
        start = time.monotonic()
        while (elapsed := time.monotonic() - start) < args.seconds:
            data = drone.get_flight_data()           # the latest report, read at once
            p, v = data.position, data.velocity
            print(f"{elapsed:4.1f} s  position ({p.x:6.1f}, {p.y:6.1f}, {p.z:6.1f}) cm"
                  f"  heading {data.orientation.yaw:6.1f} deg  speed {v.magnitude():5.1f} cm/s"
                  f"  battery {data.battery_percent} %  {drone.get_state().status.name}")
            time.sleep(0.1)
        drone.land()
    print("landed")


if __name__ == "__main__":
    main()
