"""pytest fixtures: import them into a conftest.py.

    sim_drone          a started drone on free loopback ports; options from the marker
                       @pytest.mark.sim_drone(flight_data_hz=50, ...)
    make_sim_drone     a factory for more drones (make_sim_drone(plane_id=2)); all are stopped
                       after the test, whether it passed or not, and the free ports they
                       chose let go of.
    make_sim_fleet     a factory for fleets (make_sim_fleet(3, flight_data_hz=20)): drone k on
                       127.0.0.(k + 2) with id k + 1, one status port for all; stopped after the test.
    sim_fleet          a started fleet; count and options from the marker
                       @pytest.mark.sim_fleet(3, battery_drain=1.0) (default: two drones)

Their drones acknowledge a flight command once its motion is done (ack="done"), flying flight
commands TEST_SPEEDUP times faster than a real drone (speedup=...), so a test waits milliseconds
for a move; ack="at_once" gives the old immediate acknowledgement.
"""

import pytest

TEST_SPEEDUP = 1000.0


def register(config):
    config.addinivalue_line("markers", "sim_drone(**options): options of the sim_drone fixture's SimDrone")
    config.addinivalue_line("markers", "sim_fleet(count=2, **options): the sim_fleet fixture's SimFleet")


@pytest.fixture
def make_sim_drone():
    drones = []

    def make(**options):
        from .drone import SimDrone  # the codec is imported only by tests that use a drone
        options.setdefault("speedup", TEST_SPEEDUP)
        drone = SimDrone(**options)
        drones.append(drone)
        return drone.start()
    try:
        yield make
    finally:
        errors = []
        for drone in drones:
            drone.stop()
            errors += drone.errors
        for drone in drones:   # a link left open keeps its port bound: never handed out meanwhile
            drone.release_ports()
        assert not errors, "the simulated drone failed:\n" + "\n".join(errors)


@pytest.fixture
def sim_drone(request, make_sim_drone):
    marker = request.node.get_closest_marker("sim_drone")
    return make_sim_drone(**(marker.kwargs if marker else {}))


@pytest.fixture
def make_sim_fleet():
    fleets = []

    def make(count=2, **options):
        from .fleet import SimFleet
        options.setdefault("speedup", TEST_SPEEDUP)
        fleet = SimFleet(count, **options)
        fleets.append(fleet)
        return fleet.start()
    try:
        yield make
    finally:
        errors = []
        for fleet in fleets:
            fleet.stop()
            errors += fleet.errors
        for fleet in fleets:
            fleet.release_ports()
        assert not errors, "a simulated drone of the fleet failed:\n" + "\n".join(errors)


@pytest.fixture
def sim_fleet(request, make_sim_fleet):
    marker = request.node.get_closest_marker("sim_fleet")
    args, kwargs = (marker.args, marker.kwargs) if marker else ((), {})
    return make_sim_fleet(*args, **kwargs)
