import sys
import types

import pytest

import tarvik.orvo.config as rc
import tarvik.system.system as system
from tarvik.config import DroneConfig, NetworkConfig, ProtocolConfig, get_config, resolve_config

PROTOCOL_NAMES = ("serial_baudrate", "mavlink_system_id", "mavlink_component_id", "mavlink_component_file_id")


@pytest.fixture
def restore():
    """Puts the default configuration's values back after a test that applies its own."""
    saved = {n: getattr(system, n) for n in ("command_ip", "command_port", *PROTOCOL_NAMES)}
    yield
    rc.apply_runtime_config(get_config())
    for n, v in saved.items():
        setattr(system, n, v)


@pytest.fixture
def stub_processors(monkeypatch):
    """Replaces the two refreshed modules by stubs that record their calls."""
    calls = []
    cmd = types.ModuleType("tarvik.orvo.commandprocessor")
    cmd.refresh_runtime_config = lambda: calls.append("cmd")
    sp = types.ModuleType("tarvik.orvo.stateprocessor")
    sp.refresh_runtime_config = lambda cfg: calls.append(("sp", cfg))
    monkeypatch.setitem(sys.modules, cmd.__name__, cmd)
    monkeypatch.setitem(sys.modules, sp.__name__, sp)
    return calls, cmd, sp


def test_import_values_come_from_the_default_configuration():
    cfg = get_config()
    assert rc._cfg is cfg
    assert rc.device == "zarvu"
    for name in PROTOCOL_NAMES:
        assert getattr(rc, name) == getattr(cfg.protocol, name)
    assert rc.command_protocol == cfg.protocol.command_protocol


def test_apply_writes_values_resets_ids_and_refreshes(restore, stub_processors):
    calls, _, _ = stub_processors
    cfg = resolve_config(DroneConfig(
        network=NetworkConfig(drone_ip="10.9.8.7", rtp_base_port=9100),
        protocol=ProtocolConfig(command_protocol="udp", mavlink_system_id=7, serial_baudrate=115200),
    ))
    rc.bind_client, rc.drone_id = 12, 3
    assert rc.apply_runtime_config(cfg) is None
    assert (rc.bind_client, rc.drone_id) == (255, None)
    assert rc.command_protocol == "udp"
    assert rc.mavlink_system_id == 7 and rc.serial_baudrate == 115200
    assert system.command_ip == "10.9.8.7"
    assert system.command_port == 9100          # the RTP base port, not the command port
    assert system.mavlink_system_id == 7 and system.serial_baudrate == 115200
    assert calls == ["cmd", ("sp", cfg)]
    # A second call forgets ids learned in between.
    rc.bind_client, rc.drone_id = 40, 9
    rc.apply_runtime_config(cfg)
    assert (rc.bind_client, rc.drone_id) == (255, None)


def test_refresh_failures_are_swallowed_but_interrupts_are_not(restore, stub_processors):
    calls, cmd, sp = stub_processors

    def boom(*_):
        raise RuntimeError("refresh failed")
    cmd.refresh_runtime_config = boom
    cfg = resolve_config(DroneConfig(network=NetworkConfig(rtp_base_port=9200)))
    assert rc.apply_runtime_config(cfg) is None
    assert calls == [("sp", cfg)]               # the second refresh still ran
    assert system.command_port == 9200

    def interrupt(_):
        raise KeyboardInterrupt
    sp.refresh_runtime_config = interrupt
    with pytest.raises(KeyboardInterrupt):
        rc.apply_runtime_config(cfg)


def test_missing_network_stops_after_the_protocol_values(restore, stub_processors):
    calls, _, _ = stub_processors
    partial = types.SimpleNamespace(protocol=resolve_config(DroneConfig(
        protocol=ProtocolConfig(mavlink_component_id=9))).protocol)
    rc.drone_id = 4
    with pytest.raises(AttributeError):
        rc.apply_runtime_config(partial)
    assert rc.mavlink_component_id == 9 and rc.drone_id is None
    assert calls == []
    with pytest.raises(AttributeError):
        rc.apply_runtime_config(None)
