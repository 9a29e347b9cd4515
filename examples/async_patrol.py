"""An asyncio patrol: a fleet flies out and back at once (`AsyncFleet.gather`), each drone at its
own height, while a task prints the first drone's telemetry stream (`async for`).

Against the simulated drones (in a second terminal, from the checkout):

    python3 tools/simdrone/run.py --drones 3
    python3 examples/async_patrol.py                  # 127.0.0.2, 127.0.0.3 and 127.0.0.4

Against real drones on one network with this computer, give their addresses:

    python3 examples/async_patrol.py 192.168.1.11 192.168.1.12
"""
import argparse
import asyncio

from velkiron import AsyncFleet, AsyncVelkiron, Direction, DroneConfig, NetworkConfig, Vector3

SIMULATED = ["127.0.0.2", "127.0.0.3", "127.0.0.4"]


async def watch(drone: AsyncVelkiron) -> None:
    stream = drone.flight_data()
    reports = 0
    async for sample in stream:          # each new report; the loop ends once the drone disconnects
        reports += 1
        if reports % 5 == 1:
            p = sample.position
            print(f"telemetry: position ({p.x:.0f}, {p.y:.0f}, {p.z:.0f}) cm,"
                  f" battery {sample.battery_percent} %, {stream.skipped} reports missed")


async def patrol(index: int, drone: AsyncVelkiron) -> Vector3:
    await drone.takeoff(100 + 20 * index)
    for leg in (Direction.FORWARD, Direction.BACK):
        await drone.move(leg, 100)
    return await drone.get_position()


async def fly(addresses: list[str]) -> None:
    configs = [DroneConfig(network=NetworkConfig(drone_ip=a)) for a in addresses]
    async with AsyncFleet(configs) as fleet:     # connects all; leaving lands and disconnects all
        watcher = asyncio.create_task(watch(fleet[0]))
        try:
            ends: list[Vector3] = await fleet.gather(patrol)   # drone order; or an ExceptionGroup
        except BaseException:                    # a drone failed or vanished: the watcher is done too
            watcher.cancel()
            await asyncio.gather(watcher, return_exceptions=True)
            raise
        for address, p in zip(addresses, ends):
            print(f"drone at {address} is back at ({p.x:.0f}, {p.y:.0f}, {p.z:.0f}) cm")
    await watcher                                # its stream ended with the disconnect
    print("patrol done")


def main() -> None:
    parser = argparse.ArgumentParser(description="Patrol with several drones from asyncio.")
    parser.add_argument("addresses", nargs="*", default=SIMULATED, metavar="ADDRESS",
                        help="drone IP addresses (default: the simulated drones)")
    asyncio.run(fly(parser.parse_args().addresses))


if __name__ == "__main__":
    main()
