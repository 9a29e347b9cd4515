"""The facade module and class: names, construction, media folders, properties, the context
manager and the attribute hook that journals public calls (on a stand-in control server)."""
import importlib
import importlib.util
import inspect
import logging
import pathlib
import typing

import pytest

import tarvik.config
import tarvik.core.exceptions
import tarvik.core.models
import tarvik.core.types
import velkiron
from tarvik.config import DroneConfig, MediaConfig, NetworkConfig, resolve_config
from tarvik.logging.command_logger import CommandLogger

from facade_support import FakeServer, drone, fake_server, journal, ready, workdir  # noqa: F401

pytestmark = pytest.mark.timeout(60)

HAS_CONTROLLER = importlib.util.find_spec("tarvik.control") is not None
needs_controller = pytest.mark.skipif(not HAS_CONTROLLER, reason="tarvik is built without the flight controller")

EXPORTS = ["Velkiron", "DroneConfig", "NetworkConfig", "ProtocolConfig", "DronePhysicsConfig", "FlightConfig",
           "ControllerDefaultsConfig", "VideoConfig", "TimeoutConfig", "BatteryConfig", "MediaConfig",
           "FlightControllerConfig"]


@needs_controller
def test_export_list():
    assert velkiron.__all__ == EXPORTS
    namespace = {}
    exec("from velkiron import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(EXPORTS)


@pytest.mark.parametrize("module, names", [
    ("tarvik.core.types", "Direction FlipDirection LEDMode DroneStatus CommandResult VisionMode AIRecognitionTarget "
                        "ClampMode ElectromagnetMode VideoMode BarrierMode LineFollowResult LineColor LaserMode "
                        "CameraPitchMode VideoStreamMode QRLocalizationMode MediaType VelocityLevel BarrierMask "
                        "VideoResolution TakeoffFlags WiFiMode"),
    ("tarvik.core.models", "Vector3 Orientation LEDConfig FlightData Obstacles DroneState AIResult ColorResult MediaFile"),
    ("tarvik.core.exceptions", "DroneConnectionError CommandTimeout NotReady LowBattery TelemetryUnavailable"),
    ("tarvik.config", "BatteryConfig DroneConfig DronePhysicsConfig FlightConfig MediaConfig NetworkConfig "
                    "ProtocolConfig TimeoutConfig VideoConfig resolve_config"),
    ("tarvik.orvo.controlserver", "Controlserver"),
    pytest.param("tarvik.control", "ManualFlightController", marks=needs_controller),
], ids=lambda v: v if v.startswith("tarvik") else "")
def test_the_module_binds_tarvik_objects_themselves(module, names):
    module = importlib.import_module(module)
    for name in names.split():
        assert getattr(velkiron, name) is getattr(module, name), name


def test_renamed_and_own_names():
    assert velkiron.ControllerDefaultsConfig is tarvik.config.ControllerConfig
    if HAS_CONTROLLER:
        assert velkiron.FlightControllerConfig is importlib.import_module("tarvik.control").ControllerConfig
    else:
        assert velkiron.__all__ == [n for n in EXPORTS if n != "FlightControllerConfig"]
    assert velkiron.logger is logging.getLogger("velkiron")
    assert velkiron.ManualFlyFrameCallback == typing.Callable[[float, float, float, float, int, bool], None]


def test_class_shape():
    V = velkiron.Velkiron
    assert V.__bases__ == (object,) and V.__module__ == "velkiron" and V.__qualname__ == "Velkiron"
    assert V.DEFAULT_MEDIA_DIR == pathlib.Path("media")
    assert (V.DEFAULT_PHOTO_DIR, V.DEFAULT_VIDEO_DIR, V.DEFAULT_LOG_DIR) == (
        pathlib.Path("media/photos"), pathlib.Path("media/videos"), pathlib.Path("media/logs"))
    assert str(inspect.signature(V)) == (
        "(config=None, enable_logging=True, flight_logger=None, battery_threshold=None, media_dir=None, "
        "enable_file_logging=True, file_log_dir='logs', enable_command_logging=True, command_log_dir='logs')")
    move = inspect.signature(V.move).parameters
    assert list(move) == ["self", "direction", "distance_cm", "led", "blocking", "speed"]
    assert move["speed"].default is tarvik.core.types.VelocityLevel.ZOOM
    assert inspect.signature(V.takeoff).parameters["flags"].default is tarvik.core.types.TakeoffFlags.NONE
    assert str(inspect.signature(V._resolve_media_subdir)) == "(self, configured_path, *, default_name)"
    assert V.move.__qualname__ == "Velkiron.move"


def test_arguments_are_bound_as_the_host_binds_them(fake_server, workdir):
    v = velkiron.Velkiron(enable_command_logging=False)
    cases = [
        (lambda: v.move(1), "Velkiron.move() missing 1 required positional argument: 'distance_cm'"),
        (lambda: v.move(), "Velkiron.move() missing 2 required positional arguments: 'direction' and 'distance_cm'"),
        (lambda: v.move(1, 2, 3, 4, 5, 6), "Velkiron.move() takes from 3 to 6 positional arguments but 7 were given"),
        (lambda: v.move(1, 2, colour=1), "Velkiron.move() got an unexpected keyword argument 'colour'"),
        (lambda: v.move(1, 2, direction=1), "Velkiron.move() got multiple values for argument 'direction'"),
        (lambda: v._resolve_media_subdir(None), "Velkiron._resolve_media_subdir() missing 1 required keyword-only "
                                                "argument: 'default_name'"),
        (lambda: v._resolve_media_subdir(None, "x"), "Velkiron._resolve_media_subdir() takes 2 positional arguments "
                                                     "but 3 were given"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text


def test_defaults(fake_server, workdir):
    v = velkiron.Velkiron()
    assert v.is_connected is False and v._connected is False
    assert v.config is resolve_config() and v._config is resolve_config()
    assert v.default_ip == resolve_config().network.drone_ip == v._drone_ip
    assert v._battery_threshold == resolve_config().battery.critical_threshold == 10
    assert v._media_dir == pathlib.Path("media")
    assert (v._photo_dir, v._video_dir, v._log_dir) == (
        pathlib.Path("media/photos"), pathlib.Path("media/videos"), pathlib.Path("media/logs"))
    assert (v._enable_file_logging, v._file_log_dir) == (True, "logs")
    assert isinstance(v._command_logger, CommandLogger)
    assert v._command_logger.log_dir == pathlib.Path("logs") and v._command_logger.prefix == "commands"
    assert v._flight_logger is None and v._log is velkiron.logger
    server = v._server
    assert isinstance(server, FakeServer) and server.runtime_config is v.config and server.calls == []
    assert list(workdir.iterdir()) == []  # nothing is created on disk


@pytest.mark.parametrize("given, kept", [(0, 0), (None, 10), (35, 35)])
def test_battery_threshold(fake_server, workdir, given, kept):
    assert velkiron.Velkiron(battery_threshold=given)._battery_threshold == kept


def test_configuration_override(fake_server, workdir):
    override = DroneConfig(network=NetworkConfig(drone_ip="127.0.0.1"))
    v = velkiron.Velkiron(config=override)
    assert v.config is not override and v.config is v._server.runtime_config
    assert v.default_ip == "127.0.0.1" and v._drone_ip == "127.0.0.1"
    assert v.config.network.tcp_port == resolve_config().network.tcp_port
    assert v.config.battery == resolve_config().battery


@pytest.mark.parametrize("media_dir, media, expected", [
    ("/data/m", MediaConfig(), ("/data/m", "/data/m/photos", "/data/m/videos", "/data/m/logs")),
    (pathlib.Path("rel"), MediaConfig(), ("rel", "rel/photos", "rel/videos", "rel/logs")),
    (None, MediaConfig(base_dir="base", photo_dir="/abs/p", video_dir="v", log_dir=None),
     ("base", "/abs/p", "base/v", "base/logs")),
    ("/over", MediaConfig(base_dir="base", photo_dir="/abs/p", video_dir="v"),
     ("/over", "/abs/p", "/over/v", "/over/logs")),
])
def test_media_folders(fake_server, workdir, media_dir, media, expected):
    v = velkiron.Velkiron(config=DroneConfig(media=media), media_dir=media_dir)
    assert (v._media_dir, v._photo_dir, v._video_dir, v._log_dir) == tuple(pathlib.Path(p) for p in expected)
    assert not pathlib.Path("rel").exists() and not pathlib.Path("base").exists()


@pytest.mark.parametrize("kwargs, error", [
    ({"media_dir": 5}, TypeError),
    ({"command_log_dir": 5}, TypeError),
    ({"config": "not a configuration"}, Exception),
])
def test_construction_failures(fake_server, workdir, kwargs, error):
    with pytest.raises(error):
        velkiron.Velkiron(**kwargs)


def test_without_journal_or_logger(fake_server, workdir, caplog):
    v = velkiron.Velkiron(enable_command_logging=False, enable_logging=0)
    assert v._command_logger is None and v._log is None
    assert inspect.ismethod(v.move) and v.move.__func__ is velkiron.Velkiron.move
    ready(v)
    with caplog.at_level(logging.DEBUG, logger="velkiron"):
        v.disconnect()
        v.connect()
    assert caplog.records == []
    assert not pathlib.Path("logs").exists()


def test_properties_are_read_only(fake_server, workdir):
    v = velkiron.Velkiron()
    for name in ("is_connected", "config", "default_ip"):
        with pytest.raises(AttributeError):
            setattr(v, name, None)


def test_hook_wraps_public_callables_only(drone):
    assert drone._server is drone.__dict__["_server"]
    assert drone.DEFAULT_PHOTO_DIR == pathlib.Path("media/photos")
    assert drone.config is drone._config and drone.is_connected is True and drone.default_ip == drone._config.network.drone_ip
    first, second = drone.move, drone.move
    assert first.__name__ == "move" and first is not second
    assert not inspect.ismethod(first) and first.__wrapped__.__func__ is velkiron.Velkiron.move
    assert inspect.ismethod(drone._check_ready)
    with pytest.raises(AttributeError):
        drone.no_such_thing
    assert journal() == []


def test_methods_the_journal_excludes_come_unwrapped(drone):
    assert inspect.ismethod(drone.get_position)        # excluded by default: the journal would pass it through
    assert not inspect.ismethod(drone.get_altitude)
    drone._command_logger.exclude_methods.add("get_altitude")
    assert inspect.ismethod(drone.get_altitude)
    drone._command_logger.exclude_methods = set()      # a new set is read at the next fetch
    assert not inspect.ismethod(drone.get_position)
    drone._command_logger.exclude_methods = None       # no answer: the journal's wrapper deals with it
    assert not inspect.ismethod(drone.get_position)

    class OwnJournal(CommandLogger):
        pass

    drone._command_logger = OwnJournal(log_dir="logs")  # another journal class sees every public callable
    assert not inspect.ismethod(drone.get_position)
    assert drone.get_position.__wrapped__.__func__ is velkiron.Velkiron.get_position
    drone._command_logger = None
    assert inspect.ismethod(drone.get_altitude)


def test_a_log_replaced_on_the_stock_journal_class_makes_the_wrappers(drone, monkeypatch):
    made = []

    def log(self, func):
        made.append(func.__name__)
        return func
    monkeypatch.setattr(CommandLogger, "log", log)
    assert inspect.ismethod(drone.get_altitude) and inspect.ismethod(drone.get_position)
    assert made == ["get_altitude"]  # an excluded method still comes unwrapped, without log()
    monkeypatch.undo()
    assert not inspect.ismethod(drone.get_altitude) and made == ["get_altitude"]


def test_calls_are_journalled_with_their_arguments(drone):
    drone._server.results["single_fly_forward"] = True
    drone.move(tarvik.core.types.Direction.FORWARD, 50, blocking=False)
    drone.get_position()          # excluded by the journal
    drone.get_altitude()          # journalled
    with pytest.raises(velkiron.NotReady):
        drone.disconnect()
        drone.land()
    records = journal()
    assert [r["method"] for r in records] == ["move", "get_altitude", "disconnect", "land"]
    move = records[0]
    assert move["args"] == {"direction": 0, "distance_cm": 50, "blocking": False}  # integer enumerations as numbers
    assert move["success"] is True and move["result"] == 255
    assert records[3]["success"] is False
    assert records[3]["exception"] == {"type": "NotReady", "message": "Not connected to drone"}


def test_a_stored_callable_is_journalled(drone):
    drone.greet = lambda who: f"hello {who}"
    assert drone.greet("pilot") == "hello pilot"
    assert [(r["method"], r["args"], r["result"]) for r in journal()] == [("<lambda>", {"who": "pilot"}, "hello pilot")]


def test_context_manager(fake_server, workdir):
    with velkiron.Velkiron() as v:
        assert isinstance(v, velkiron.Velkiron) and not v.is_connected
    assert v._server.calls == []  # never connected: only the journal is closed
    assert [r["method"] for r in journal()] == ["disconnect"]

    with pytest.raises(ZeroDivisionError):
        with velkiron.Velkiron() as v:
            v.connect("127.0.0.1")
            1 / 0
    assert not v.is_connected and v._server.names() == ["connect", "disconnect"]
    assert [r["method"] for r in journal()][-2:] == ["connect", "disconnect"]
    assert v.__exit__(None, None, None) is False
