"""A connect that fails says where and why: DroneConnectionError names the address tried and the
cause, which is chained (the TCP connection's OSError, the host name's gaierror) or, for a drone
that never reports, the missing heartbeat."""
import socket

import pytest

import velkiron
from tarvik.config import DroneConfig, NetworkConfig

from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = pytest.mark.timeout(60)


def closed_port():
    """A TCP port on 127.0.0.1 nothing listens on (held by no listener)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def failed_connect(config, ip=None):
    v = velkiron.Velkiron(config=config, enable_file_logging=False, enable_command_logging=False)
    with pytest.raises(velkiron.DroneConnectionError) as info:
        v.connect(ip)
    assert not v.is_connected
    return info.value


@pytest.mark.parametrize("given", [None, "127.0.0.1"])   # the configured address, or the one given
def test_refused(fresh, given):
    port = closed_port()
    err = failed_connect(DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1", tcp_port=port)), given)
    assert isinstance(err.__cause__, ConnectionRefusedError)
    assert str(err).startswith(f"Failed to connect to drone at 127.0.0.1: TCP port {port}: ")
    assert "Connection refused" in str(err) and err.ip == "127.0.0.1"


def test_unknown_host_name(fresh):
    err = failed_connect(DroneConfig(network=NetworkConfig(drone_ip="no-such-drone.invalid", tcp_port=closed_port())))
    assert isinstance(err.__cause__, socket.gaierror)
    assert str(err).startswith("Failed to connect to drone at no-such-drone.invalid: TCP port ")


def test_silent_drone(fresh, sim_drone):
    sim_drone.misbehave(silent=True)
    err = failed_connect(sim_drone.drone_config())
    assert err.__cause__ is None
    assert str(err) == "Failed to connect to drone at 127.0.0.1: no heartbeat came within 3 s"
