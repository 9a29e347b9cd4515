"""Two drones' video at once from one program: each stream on its drone's own port
(rtp_base_port + 2 x its id), each with its own browser server (a busy configured web_port moves
on and says where); two drones answering with one id cannot share a port, and are told so."""
import logging

import pytest

import velkiron
from tarvik.config import DroneConfig

from facade_support import fresh, workdir  # noqa: F401
from simdrone.ports import free_port
from taskcontroller_support import protocol_values, wait_until  # noqa: F401
from video_support import free_rtp_port

pytestmark = pytest.mark.timeout(60)

FAST = dict(stats_hz=20.0, plane_status_hz=20.0, flight_data_hz=50.0)


@pytest.fixture
def streams():
    made = []
    yield made
    for s in made:
        s.stop()
    while velkiron._web_servers:
        velkiron._web_servers.pop().stop()


def facade(drone, **network):
    v = velkiron.Velkiron(config=DroneConfig(network=drone.network_config(**network)), enable_file_logging=False,
                          enable_command_logging=False)
    v.connect(drone.host)
    return v


def switched_on(drone):
    return [(r.cmd, r.type) for r in drone.received("PLANE_COMMAND")]


def test_two_streams_at_once_each_on_its_drones_port_and_browser_server(make_sim_fleet, fresh, streams, caplog):
    import socket
    import urllib.request
    fleet = make_sim_fleet(2, plane_ids=(3, 4), **FAST)
    web = free_port(socket.SOCK_STREAM)
    rtp = [free_rtp_port(), free_rtp_port()]
    vs = [facade(d, rtp_base_port=p - 2 * d.plane_id, web_port=web) for d, p in zip(fleet, rtp)]
    try:
        caplog.set_level(logging.INFO, logger="velkiron")
        for v in vs:
            streams.append(v.start_video_stream(display=False, web_server=True))
        assert [s.config.rtp_port for s in streams] == rtp
        assert [s.config.drone_id for s in streams] == [3, 4]
        first, second = velkiron._web_servers
        assert first.port == web and second.port not in (web, 0)
        records = [r.getMessage() for r in caplog.records if r.name == "velkiron"]
        assert f"Web port {web} is in use: the browser stream is on port {second.port}" in records
        for server in (first, second):
            with urllib.request.urlopen(f"http://127.0.0.1:{server.port}/", timeout=5) as r:
                assert r.status == 200
        for d in fleet:
            assert wait_until(lambda: switched_on(d) == [(9, 0)], 5), switched_on(d)
    finally:
        for v in vs:
            v.disconnect()


def test_two_drones_with_one_id_cannot_share_a_video_port(make_sim_fleet, fresh, streams):
    fleet = make_sim_fleet(2, plane_ids=(1, 1), **FAST)
    port = free_rtp_port()
    vs = [facade(d, rtp_base_port=port - 2) for d in fleet]
    try:
        streams.append(vs[0].start_video_stream(display=False))
        fleet[1].clear()
        with pytest.raises(RuntimeError) as e:
            vs[1].start_video_stream(display=False)
        text = str(e.value)
        assert f"Video port {port} is taken by the video of the drone at 127.0.0.2 (id 1)" in text
        assert "the drone at 127.0.0.3 answers with the same id 1" in text and "another id" in text
        assert switched_on(fleet[1]) == []                     # nothing sent to the second
        streams[0].stop()
        streams.append(vs[1].start_video_stream(display=False))  # once the first has ended, it may
        assert streams[-1].config.rtp_port == port
    finally:
        for v in vs:
            v.disconnect()


def test_a_configured_web_port_another_program_holds_moves_on(make_sim_fleet, fresh, streams, caplog):
    import socket
    fleet = make_sim_fleet(1, **FAST)
    with socket.socket() as busy:          # another program's server on the configured port
        busy.bind(("0.0.0.0", 0))
        busy.listen()
        web = busy.getsockname()[1]
        v = facade(fleet[0], rtp_base_port=free_rtp_port() - 2, web_port=web)
        try:
            caplog.set_level(logging.INFO, logger="velkiron")
            streams.append(v.start_video_stream(display=False, web_server=True))
            [server] = velkiron._web_servers
            assert server.port != web and server.is_running
            records = [r.getMessage() for r in caplog.records if r.name == "velkiron"]
            assert f"Web port {web} is in use: the browser stream is on port {server.port}" in records
            # A port the caller names is not moved: refused, as before.
            streams[0].stop()
            with pytest.raises(OSError):
                streams.append(v.start_video_stream(display=False, web_server=True, web_port=web))
        finally:
            v.disconnect()
