"""A simulated drone on loopback: the peer of the library's link in tests and demos.

    from simdrone import SimDrone
    with SimDrone(status_port=port) as drone:
        drone.wait_received("FORMATION_CMD")
"""

from .camera import Camera
from .drone import Misbehaviour, Received, Sent, SimDrone, free_udp_port
from .faults import Faults
from .media import MediaServer
from .motion import Motion

__all__ = ["Camera", "Faults", "MediaServer", "Misbehaviour", "Motion", "Received", "Sent", "SimDrone", "free_udp_port"]
