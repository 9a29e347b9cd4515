"""The drone's media server on loopback for the facade's media tests, and facades pointed at it.

`media_server` is a started MediaServer (tools/simdrone/media.py) on a free port of 127.0.0.1,
stopped after the test, which fails when a handler met an unexpected error. `media_facade(...)`
makes a Velkiron whose configured drone address and http_port are the server's (no connection:
the media methods need none), journalling nothing unless asked; its log lines are captured by
the `caplog` fixture under the logger "velkiron".
"""
import pytest

import velkiron
from simdrone.media import MediaServer
from tarvik.config import DroneConfig, MediaConfig, NetworkConfig


@pytest.fixture
def media_server():
    server = MediaServer().start()
    try:
        yield server
    finally:
        server.stop()
        assert not server.errors, "the media server failed:\n" + "\n".join(server.errors)


@pytest.fixture
def media_facade(media_server, tmp_path, monkeypatch):
    """A factory: media_facade(**Velkiron options) against media_server, media under tmp_path/media."""
    monkeypatch.chdir(tmp_path)

    def make(server=None, enable_command_logging=False, **options):
        server = server or media_server
        config = DroneConfig(network=NetworkConfig(**server.network_overrides()),
                             media=MediaConfig(base_dir=str(tmp_path / "media")))
        return velkiron.Velkiron(config=config, enable_file_logging=False,
                                 enable_command_logging=enable_command_logging, **options)
    return make

