"""pytest fixtures: import them into a conftest.py.

    sim_drone          a started drone on free loopback ports; options from the marker
                       @pytest.mark.sim_drone(flight_data_hz=50, ...)
    make_sim_drone     a factory for more drones (make_sim_drone(plane_id=2)); all are stopped
                       after the test, whether it passed or not.
"""

import pytest


def register(config):
    config.addinivalue_line("markers", "sim_drone(**options): options of the sim_drone fixture's SimDrone")


@pytest.fixture
def make_sim_drone():
    drones = []

    def make(**options):
        from .drone import SimDrone  # the codec is imported only by tests that use a drone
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
        assert not errors, "the simulated drone failed:\n" + "\n".join(errors)


@pytest.fixture
def sim_drone(request, make_sim_drone):
    marker = request.node.get_closest_marker("sim_drone")
    return make_sim_drone(**(marker.kwargs if marker else {}))
