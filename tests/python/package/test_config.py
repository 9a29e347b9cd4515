"""tarvik.config: section models, the default configuration, merging and resolving."""

import json
import os
import pathlib

import pytest

import tarvik
import tarvik.config as cfg
from tarvik.config import (
    DEFAULT_CONFIG, BatteryConfig, DroneConfig, MediaConfig, NetworkConfig, ProtocolConfig, ValidationError,
    get_config, merge_config, resolve_config,
)

SECTIONS = {
    "network": ("NetworkConfig", {
        "drone_ip": "192.168.100.1", "tcp_port": 8888, "udp_command_port": 8085, "udp_status_port": 8668,
        "udp_optitrack_port": 8688, "rtp_base_port": 9000, "web_port": 5000, "http_port": 12346}),
    "protocol": ("ProtocolConfig", {
        "command_protocol": "tcp", "serial_baudrate": 921600, "mavlink_system_id": 1, "mavlink_component_id": 2,
        "mavlink_component_file_id": 1}),
    "physics": ("DronePhysicsConfig", {
        "drone_width_cm": 18.93, "drone_depth_cm": 18.46, "min_altitude_cm": 30.0, "max_altitude_cm": 200.0}),
    "flight": ("FlightConfig", {
        "default_takeoff_height_cm": 80, "default_flight_height_cm": 100, "default_speed_cms": 100,
        "position_tolerance_cm": 5.0, "yaw_tolerance_deg": 3.0}),
    "maze": ("MazePhysicsConfig", {
        "cell_size_cm": 60.0, "cell_offset_cm": 15.0, "qr_size_cm": 20.0, "qr_spacing_cm": 30.0, "padding_cm": 10.0,
        "safety_margin_cm": 5.0, "waypoint_tolerance_cm": 3.0, "wall_thickness_cm": 1.0}),
    "controller": ("ControllerConfig", {
        "kp_xy": 2.0, "kd_xy": 0.5, "kp_z": 3.0, "kd_z": 0.8, "kp_yaw": 5.0, "kd_yaw": 1.0,
        "max_horizontal_output": 800.0, "max_vertical_output": 600.0, "max_yaw_output": 500.0,
        "control_rate_hz": 20.0}),
    "video": ("VideoConfig", {
        "timeout_sec": 30.0, "buffer_size": 10, "jpeg_quality": 80, "max_fps": 30.0, "detection_confidence": 0.5,
        "nms_iou_threshold": 0.45, "max_frame_width": 4096, "max_frame_height": 2304}),
    "timeouts": ("TimeoutConfig", {
        "command_timeout_sec": 4.0, "tcp_connect_timeout_sec": 5.0, "tcp_recv_timeout_sec": 1.0,
        "udp_timeout_sec": 1.0, "fly_to_timeout_sec": 30.0}),
    "battery": ("BatteryConfig", {"warning_threshold": 15, "critical_threshold": 10, "min_operational_threshold": 20}),
    "media": ("MediaConfig", {"base_dir": pathlib.Path("media"), "photo_dir": None, "video_dir": None,
                              "log_dir": None}),
}

CONFIG_DIR = pathlib.Path(tarvik.__file__).parent / "config"


def test_section_table():
    assert list(cfg.CONFIG_SECTION_MODELS) == list(SECTIONS)
    assert list(DroneConfig.model_fields) == list(SECTIONS)
    for key, (name, _) in SECTIONS.items():
        model = cfg.CONFIG_SECTION_MODELS[key]
        assert model is getattr(cfg, name) and model.__name__ == name
        assert DroneConfig.model_fields[key].default_factory is model


@pytest.mark.parametrize("key", SECTIONS)
def test_section_model_defaults(key):
    name, expected = SECTIONS[key]
    section = getattr(cfg, name)()
    assert list(type(section).model_fields) == list(expected)
    for field, value in expected.items():
        got = getattr(section, field)
        assert got == value and type(got) is type(value), field
    # no range checks on any value
    for field, value in expected.items():
        if type(value) in (int, float):
            assert getattr(getattr(cfg, name)(**{field: -1}), field) == -1


def test_default_config_comes_from_the_files():
    assert cfg.load_default_config() is DEFAULT_CONFIG
    assert get_config() is DEFAULT_CONFIG
    assert DEFAULT_CONFIG.model_fields_set == set(SECTIONS)
    for key in SECTIONS:
        content = json.loads((CONFIG_DIR / f"{key}.json").read_text(encoding="utf-8"))
        assert cfg._load_section_defaults(key) == content
        section = getattr(DEFAULT_CONFIG, key)
        fields = type(section).model_fields
        assert section.model_fields_set == set(content) & set(fields)
        for field, value in content.items():
            if field in fields:
                got = getattr(section, field)
                assert got == (pathlib.Path(value) if field == "base_dir" else value)
                assert type(got) is type(getattr(type(section)(), field)) or value is None


def test_section_file_errors():
    with pytest.raises(FileNotFoundError):
        cfg._load_section_defaults("no_such_section")


@pytest.mark.parametrize("config", [DEFAULT_CONFIG, DroneConfig(), DroneConfig(network=NetworkConfig(tcp_port=1))])
def test_sections_are_frozen(config):
    for key in SECTIONS:
        section = getattr(config, key)
        name = next(iter(type(section).model_fields))
        before = getattr(section, name)
        with pytest.raises(ValidationError):
            setattr(section, name, before)
        assert getattr(section, name) is before
    with pytest.raises(ValidationError):
        config.network = NetworkConfig()
    assert hash(config) == hash(config.model_copy())


def test_resolve_without_override_is_the_default_itself():
    assert resolve_config() is DEFAULT_CONFIG
    assert resolve_config(None) is DEFAULT_CONFIG
    assert resolve_config(config=None) is get_config()


def test_resolve_empty_override():
    r = resolve_config(DroneConfig())
    assert r is not DEFAULT_CONFIG and r == DEFAULT_CONFIG
    for key in SECTIONS:
        assert getattr(r, key) is getattr(DEFAULT_CONFIG, key)  # nothing copied


def base_config():
    """A base whose values differ from every model default, as the default files may."""
    return DroneConfig(
        network=NetworkConfig(drone_ip="10.1.1.1", tcp_port=7000, web_port=6000),
        protocol=ProtocolConfig(command_protocol="udp"),
        battery=BatteryConfig(warning_threshold=30),
        media=MediaConfig(base_dir="store", photo_dir="shots"),
    )


def test_merge_takes_only_explicit_fields():
    base = base_config()
    r = merge_config(base, DroneConfig(network=NetworkConfig(tcp_port=1)))
    assert r.network.tcp_port == 1
    # every other field keeps the base, though the override's objects hold the model defaults
    assert (r.network.drone_ip, r.network.web_port) == ("10.1.1.1", 6000)
    assert r.protocol is base.protocol and r.media is base.media and r.battery is base.battery
    assert r.network.model_fields_set == base.network.model_fields_set | {"tcp_port"}
    assert type(r) is DroneConfig and type(r.network) is NetworkConfig
    # the base is never changed
    assert base.network.tcp_port == 7000 and base == base_config()


@pytest.mark.parametrize("override,check", [
    # a section built without arguments changes nothing in it
    (DroneConfig(network=NetworkConfig()), lambda r, b: r.network == b.network),
    # a value equal to the model default still replaces a different base value
    (DroneConfig(protocol=ProtocolConfig(command_protocol="tcp")), lambda r, b: r.protocol.command_protocol == "tcp"),
    (DroneConfig(network=NetworkConfig(web_port=5000)), lambda r, b: r.network.web_port == 5000),
    # an explicit None replaces a folder of the base
    (DroneConfig(media=MediaConfig(photo_dir=None)),
     lambda r, b: r.media.photo_dir is None and r.media.base_dir == pathlib.Path("store")),
    # a whole section given explicitly but holding explicit fields only merges those
    (DroneConfig(battery=BatteryConfig(critical_threshold=5)),
     lambda r, b: (r.battery.warning_threshold, r.battery.critical_threshold) == (30, 5)),
    # values are taken as the override holds them, without validation
    (DroneConfig().model_copy(update={"network": NetworkConfig().model_copy(update={"tcp_port": "x"})}),
     lambda r, b: r.network.tcp_port == "x" and r.network.drone_ip == "10.1.1.1"),
    # a non-model override value replaces the section whole
    (DroneConfig().model_copy(update={"video": None}), lambda r, b: r.video is None),
])
def test_merge_cases(override, check):
    base = base_config()
    assert check(merge_config(base, override), base)
    assert base == base_config()


def test_resolve_is_idempotent():
    once = resolve_config(DroneConfig(network=NetworkConfig(tcp_port=1), media=MediaConfig(log_dir="l")))
    assert resolve_config(once) == once
    assert resolve_config(get_config()) == DEFAULT_CONFIG
    assert resolve_config(resolve_config(once)) == once
    assert once.network.tcp_port == 1 and once.media.log_dir == "l"
    assert once.network.drone_ip == DEFAULT_CONFIG.network.drone_ip


def test_merge_model_directly():
    r = cfg._merge_model(NetworkConfig(tcp_port=5), NetworkConfig(web_port=6))
    assert (r.tcp_port, r.web_port) == (5, 6)


def test_typed_values_seen_by_native_code():
    typed = cfg._typed_values(DEFAULT_CONFIG)
    for key, (_, expected) in SECTIONS.items():
        want = {f: (os.fspath(v) if isinstance(v, pathlib.Path) else v) for f, v in expected.items()}
        assert typed[key] == want
    r = resolve_config(DroneConfig(media=MediaConfig(photo_dir=pathlib.Path("p")), network=NetworkConfig(tcp_port=2)))
    typed = cfg._typed_values(r)
    assert typed["media"]["photo_dir"] == "p" and typed["network"]["tcp_port"] == 2
    # unvalidated values are checked again on their way to native code
    bad = DEFAULT_CONFIG.model_copy(update={"battery": BatteryConfig().model_copy(update={"warning_threshold": 1.5})})
    with pytest.raises(ValidationError) as info:
        cfg._typed_values(bad)
    assert info.value.field == "battery.warning_threshold"


@pytest.mark.parametrize("wrong", [NetworkConfig(), {"network": {}}, None, "DroneConfig"])
def test_native_conversion_refuses_other_objects(wrong):
    with pytest.raises(TypeError, match="expected a DroneConfig"):
        cfg._typed_values(wrong)


def test_native_conversion_refuses_a_section_of_the_wrong_kind():
    from tarvik.config import FlightConfig
    bad = DEFAULT_CONFIG.model_copy(update={"network": FlightConfig()})
    with pytest.raises(ValidationError) as info:
        cfg._typed_values(bad)
    assert info.value.field == "network"
    assert "expected a NetworkConfig, got" in str(info.value)


def test_default_files_are_package_resources():
    import importlib.resources
    files = importlib.resources.files("tarvik.config")
    names = sorted(p.name for p in files.iterdir())
    assert names == sorted(f"{key}.json" for key in SECTIONS)
    assert json.loads(files.joinpath("network.json").read_text(encoding="utf-8")) == \
        cfg._load_section_defaults("network")


@pytest.mark.parametrize("address", ["127.0.0.2:8888", " 127.0.0.2", "127.0.0.2 ", "", "127.0.0.256", "drone .local",
                                     "-drone", "drone-.local", "a..b", "http://127.0.0.2", "[::1]", "\udcff",
                                     "x" * 64 + ".local", "192.168.100.1\n", ".", "drone.local..", "127.0.0.1\x00x",
                                     # numeric short forms name another address than the one meant
                                     "127.2", "192.168.100", "0", "123", "1.2.3", "2130706433", "2130706434",
                                     "0x7f.1", "0x7f000001", "127.0.0.02", "127.0.0.010", "127.0.0.1.", "1.2.3.4.5"])
def test_a_mistyped_drone_address_is_refused_when_built(address):
    """drone_ip is an IPv4 address or a host name: no port, no blanks, nothing else; refused by
    every road that builds the model (the constructor, a mapping, a copy's validation)."""
    for build in (lambda: NetworkConfig(drone_ip=address), lambda: DroneConfig(network={"drone_ip": address}),
                  lambda: NetworkConfig.model_validate({"drone_ip": address})):
        with pytest.raises(ValidationError, match=r"drone_ip[\s\S]*must be an IPv4 address or a host name"):
            build()


@pytest.mark.parametrize("address", ["127.0.0.2", "192.168.100.1", "0.0.0.0", "255.255.255.255", "localhost",
                                     "drone-7.local", "a" * 63, "drone.local.", "0x7g", "1.2.3.drone", "7drone"])
def test_addresses_and_host_names_are_taken(address):
    assert NetworkConfig(drone_ip=address).drone_ip == address
