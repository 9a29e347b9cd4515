"""A connect that fails says where and why: DroneConnectionError names the address tried and the
cause, which is chained (the TCP connection's OSError, the host name's gaierror) or, for a drone
that never reports, the missing heartbeat."""
import asyncio
import socket
import threading
import time

import pytest

import velkiron
from tarvik.config import DroneConfig, NetworkConfig, ValidationError

from facade_support import fresh, workdir  # noqa: F401
from taskcontroller_support import protocol_values  # noqa: F401

pytestmark = pytest.mark.timeout(60)


def closed_port():
    """A TCP socket bound on 127.0.0.1 that never listens: a connect to its port is refused, and
    no other program can take the port while the test holds it (a number freed at once may be
    another process's listener by the time the connect comes)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    return s


def failed_connect(config, ip=None):
    v = velkiron.Velkiron(config=config, enable_file_logging=False, enable_command_logging=False)
    with pytest.raises(velkiron.DroneConnectionError) as info:
        v.connect(ip)
    assert not v.is_connected
    return info.value


@pytest.mark.parametrize("heard", [False, True], ids=["silent", "heartbeat"])
@pytest.mark.parametrize("given", [None, "127.0.0.1"])   # the configured address, or the one given
def test_refused(fresh, sim_drone, given, heard):
    """A refused TCP connection fails the connect at once, though the drone's heartbeat comes on
    UDP (its commands could never reach it). The other ports are the test's own: nothing reaches
    another program's drone on the default ones."""
    import time
    with closed_port() as held:
        port = held.getsockname()[1]
        network = (sim_drone.network_config(tcp_port=port) if heard else
                   NetworkConfig(drone_ip="127.0.0.1", tcp_port=port, udp_status_port=0, udp_command_port=port))
        t0 = time.monotonic()
        err = failed_connect(DroneConfig(network=network), given)
        took = time.monotonic() - t0
    assert isinstance(err.__cause__, ConnectionRefusedError)
    assert str(err).startswith(f"Failed to connect to drone at 127.0.0.1: TCP port {port}: ")
    assert "Connection refused" in str(err) and err.ip == "127.0.0.1"
    assert took < 2.5, took                 # not the 3 s heartbeat wait


@pytest.mark.parametrize("tcp", ["never answers", "hangs up"])
def test_a_heartbeat_with_a_command_connection_that_never_holds_says_so(fresh, sim_drone, tcp):
    """The drone's heartbeat comes; its TCP port's backlog is full (the connection is never made in
    the connect's time) or it accepts and hangs up at once: the connect fails naming the TCP port
    and what happened to it, not a missing heartbeat."""
    import threading
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(0)
    port = listener.getsockname()[1]
    held = []
    hanger = None
    try:
        if tcp == "never answers":
            for _ in range(4):                    # fill the backlog: later connects are left unanswered
                s = socket.socket()
                s.setblocking(False)
                try:
                    s.connect(("127.0.0.1", port))
                except BlockingIOError:
                    pass
                held.append(s)
        else:
            def hang_up():
                while True:
                    try:
                        c, _ = listener.accept()
                    except OSError:
                        return
                    c.close()
            hanger = threading.Thread(target=hang_up, daemon=True)
            hanger.start()
        err = failed_connect(DroneConfig(network=sim_drone.network_config(tcp_port=port)))
    finally:
        if hanger is not None:
            listener.shutdown(socket.SHUT_RDWR)   # ends its accept (a close alone leaves it waiting)
        listener.close()
        for s in held:
            s.close()
        if hanger is not None:
            hanger.join(10)
    assert hanger is None or not hanger.is_alive()
    said = {"never answers": "the connection was not made within 3 s", "hangs up": "the drone closed the connection"}
    assert str(err) == f"Failed to connect to drone at 127.0.0.1: TCP port {port}: {said[tcp]}"


def test_unknown_host_name(fresh, sim_drone):
    """A name that does not resolve fails the connect naming it, with nothing sent anywhere (the
    drone on the configured ports hears nothing)."""
    err = failed_connect(DroneConfig(network=sim_drone.network_config(drone_ip="no-such-drone.invalid")))
    assert isinstance(err.__cause__, socket.gaierror)
    assert str(err).startswith("Failed to connect to drone at no-such-drone.invalid: TCP port ")
    assert err.ip == "no-such-drone.invalid"
    assert sim_drone.received() == [] and sim_drone.state()["connections"] == 0


def test_silent_drone(fresh, sim_drone):
    sim_drone.misbehave(silent=True)
    err = failed_connect(sim_drone.drone_config())
    assert err.__cause__ is None
    assert str(err) == "Failed to connect to drone at 127.0.0.1: no heartbeat came within 3 s"


def test_a_heartbeat_a_second_late_is_waited_for_as_the_error_says(fresh, make_sim_drone):
    """The connect waits the 3 s its error names, with the control server's waits scaled down
    (fresh): a drone first heard a second after the connect began is connected."""
    sim = make_sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)
    sim.misbehave(silent=True)
    speaks = threading.Timer(1.0, sim.misbehave)
    v = velkiron.Velkiron(config=sim.drone_config(), enable_file_logging=False, enable_command_logging=False)
    started = time.monotonic()
    speaks.start()
    try:
        v.connect()
        assert v.is_connected and time.monotonic() - started >= 1.0
    finally:
        speaks.join()
        v.disconnect()


BAD_IPS = ["127.0.0.1:8888", " 127.0.0.1", "127.0.0.1 ", "", "127.2", "0x7f.1", "2130706433", "127.0.0.1\x00x",
           "\udcff", 123, b"127.0.0.1"]


@pytest.mark.parametrize("ip", BAD_IPS, ids=repr)
def test_a_mistyped_ip_is_refused_before_anything_is_sent(fresh, sim_drone, ip):
    """connect(ip=...) follows the drone_ip rule (one check with the configuration's): InvalidParameter
    naming ip at once, no connection made; robust_connect says it and gives False; the awaited
    connect raises it too."""
    v = velkiron.Velkiron(config=sim_drone.drone_config(), enable_file_logging=False, enable_command_logging=False)
    with pytest.raises(velkiron.InvalidParameter, match=r"^Invalid ip=") as info:
        v.connect(ip)
    assert "no port and no blanks" in str(info.value) and not v.is_connected
    assert v.robust_connect(ip, verbose=False) is False
    with pytest.raises(velkiron.InvalidParameter, match=r"^Invalid ip="):
        run_async(sim_drone, ip)
    assert sim_drone.state()["connections"] == 0


def run_async(sim_drone, ip):
    async def main():
        d = velkiron.AsyncVelkiron(config=sim_drone.drone_config(), enable_file_logging=False,
                                   enable_command_logging=False)
        try:
            await d.connect(ip)
        finally:
            await d.disconnect()
    asyncio.run(main())


@pytest.mark.sim_drone(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=20.0)
def test_the_awaited_connect_takes_a_good_ip(fresh, sim_drone):
    """AsyncVelkiron.connect(ip) hands its ip on (the table above: a bad one is refused) and connects with a
    good one."""
    async def main():
        d = velkiron.AsyncVelkiron(config=sim_drone.drone_config(), enable_file_logging=False,
                                   enable_command_logging=False)
        try:
            await d.connect(sim_drone.host)
            return d.is_connected
        finally:
            await d.disconnect()
    assert asyncio.run(main()) is True


def test_a_configured_address_copied_past_the_rule_is_refused_by_the_facade(fresh, sim_drone):
    """model_copy validates nothing (by design): the facade validates the configuration it is given."""
    cfg = sim_drone.drone_config()
    cfg = cfg.model_copy(update={"network": cfg.network.model_copy(update={"drone_ip": "127.1"})})
    with pytest.raises(ValidationError, match=r"drone_ip[\s\S]*got str '127.1'"):
        velkiron.Velkiron(config=cfg, enable_file_logging=False, enable_command_logging=False)
    assert sim_drone.state()["connections"] == 0
