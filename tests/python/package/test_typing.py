"""The typed face: signatures of classes, functions and methods, the generated stubs, stubtest
and a strict type check of the mission and the README's snippets."""
import ast
import importlib
import inspect
import pathlib
import re
import subprocess
import sys
import textwrap
import types

import pytest

import tarvik
import velkiron
from typing_support import ROOT, STUBS_ROOT, TYPING, mypy_available, run_tool

PACKAGE = pathlib.Path(tarvik.__file__).parent


def served_modules():
    return [importlib.import_module(n) for n in ["tarvik"] + list(tarvik._served_modules())]


def classes_of(module):
    for value in list(vars(module).values()):
        if isinstance(value, type) and value.__module__ == module.__name__:
            yield value


def field_table(cls):
    for attr in ("model_fields", "__record_fields__"):
        table = getattr(cls, attr, None)
        if isinstance(table, dict):
            return attr, table
    return None, None


def table_classes():
    out = []
    for module in served_modules():
        for cls in classes_of(module):
            if field_table(cls)[1] is not None:
                out.append(cls)
    return out


def test_every_model_and_record_class_shows_its_fields():
    classes = table_classes()
    assert len(classes) > 20
    wrong = []
    for cls in classes:
        kind_name, table = field_table(cls)
        sig = inspect.signature(cls)
        kind = inspect.Parameter.KEYWORD_ONLY if kind_name == "model_fields" else inspect.Parameter.POSITIONAL_OR_KEYWORD
        if list(sig.parameters) != list(table):
            wrong.append((cls, "names", list(sig.parameters)))
            continue
        for name, p in sig.parameters.items():
            info = table[name]
            if p.kind is not kind or p.annotation is not info.annotation:
                wrong.append((cls, name, p))
            elif info.default_factory is not None:
                if repr(p.default) != "<factory>":
                    wrong.append((cls, name, p.default))
            elif info.is_required():
                if p.default is not inspect.Parameter.empty:
                    wrong.append((cls, name, p.default))
            elif p.default is not info.default:
                wrong.append((cls, name, p.default))
    assert wrong == []


@pytest.mark.parametrize("module, name, text", [
    ("tarvik.core.models", "Vector3", "(*, x: float, y: float, z: float)"),
    ("tarvik.core.models", "LEDConfig",
     "(*, r: int = 0, g: int = 0, b: int = 0, mode: tarvik.core.types.LEDMode = <LEDMode.CONSTANT: 1>)"),
    ("tarvik._record_examples", "Pair", "(a: Any, b: Any = 0)"),
    ("tarvik._record_examples", "Pose",
     "(x: float, y: float, z: float = 0.0, tags: list = <factory>, extra: dict = <factory>, "
     "color: Any = (0, 255, 0), stamp: float = <factory>)"),
])
def test_class_signatures_read_as_written(module, name, text):
    cls = getattr(importlib.import_module(module), name)
    assert str(inspect.signature(cls)) == text
    # The class's signature, not an attribute of its instances.
    required = {p.name: 1.0 for p in inspect.signature(cls).parameters.values()
                if p.default is inspect.Parameter.empty}
    instance = cls(**required)
    assert not hasattr(instance, "__signature__")


@pytest.mark.parametrize("path, names", [
    # Functions that bind (*args, **kwargs) from a table show the table's names.
    ("tarvik.orvo.mavlink.MAVLink.wifi_sets_encode", ["token", "plane_id", "wifi_type", "ack", "ssid", "psk"]),
    ("tarvik.orvo.controlserver.Controlserver.single_fly_forward",
     ["self", "distance", "led", "token", "blocking", "speed"]),
    # pybind11 functions: their py::arg names, self first for methods.
    ("tarvik.system.buffer.Buffer.__init__", ["self"]),
    ("tarvik._model.BaseModel.model_copy", ["self", "update", "deep"]),
    ("velkiron.Velkiron.move", ["self", "direction", "distance_cm", "led", "blocking", "speed"]),
])
def test_function_signatures_name_their_parameters(path, names):
    parts = path.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            obj = importlib.import_module(".".join(parts[:cut]))
            break
        except ImportError:
            continue
    for part in parts[cut:]:
        obj = getattr(obj, part)
    assert list(inspect.signature(obj).parameters) == names
    # help() keeps the docstring readable: no signature marker left in it.
    assert "\n--\n" not in (obj.__doc__ or "")


@pytest.mark.parametrize("func, args, expected", [
    # An encoder made from the message table, called by position.
    ("tarvik.orvo.mavlink.MAVLink.wifi_sets_encode", (1, 2, 3, 0, "net", "secret"),
     {"token": 1, "plane_id": 2, "wifi_type": 3, "ack": 0, "ssid": "net", "psk": "***"}),
    # A pybind11 method: its py::arg names, the receiver left out.
    ("tarvik.system.buffer.Buffer.get_data", ("receiver", 16), {"size": 16}),
])
def test_journal_names_positional_arguments(func, args, expected):
    from tarvik.logging.command_logger import CommandLogger

    module, _, rest = func.rpartition(".")
    module, _, cls = module.rpartition(".")
    target = getattr(getattr(importlib.import_module(module), cls), rest)
    assert CommandLogger()._serialize_args(target, args, {}) == expected


def callables_of(module):
    """(qualified name, callable) for every function of the module and method of its classes."""
    for key, value in list(vars(module).items()):
        if isinstance(value, (types.BuiltinFunctionType, types.FunctionType)):
            yield f"{module.__name__}.{key}", value
    for cls in classes_of(module):
        for key, value in list(vars(cls).items()):
            if isinstance(value, (staticmethod, classmethod)):
                value = value.__func__
            elif isinstance(value, property) or isinstance(value, type):
                continue
            if key in ("__signature__", "__hash__", "__weakref__", "__dict__"):
                continue
            if callable(value) and not isinstance(value, type):
                yield f"{cls.__module__}.{cls.__qualname__}.{key}", getattr(cls, key)


def test_every_function_and_method_has_a_signature():
    missing = []
    count = 0
    for module in served_modules() + [velkiron]:
        for name, func in callables_of(module):
            if isinstance(func, (types.WrapperDescriptorType, types.MethodWrapperType)):
                continue  # slots of the host's own types
            count += 1
            try:
                inspect.signature(func)
            except (ValueError, TypeError):
                missing.append(name)
    assert count > 500
    assert missing == []


def test_classes_with_cpp_constructors_have_signatures():
    missing = []
    for module in served_modules():
        for cls in classes_of(module):
            init = vars(cls).get("__init__")
            if init is None or isinstance(init, types.WrapperDescriptorType):
                continue
            try:
                inspect.signature(cls)
            except (ValueError, TypeError):
                missing.append(cls.__qualname__)
    assert missing == []


def test_help_shows_names_and_typed_line():
    from tarvik.system.buffer import Buffer

    doc = Buffer.__init__.__doc__ or ""
    assert "--" not in doc.splitlines()[:1]
    sig = inspect.signature(Buffer.__init__)
    assert list(sig.parameters)[0] == "self"


def test_stubs_cover_every_served_module():
    assert (PACKAGE / "py.typed").is_file()
    missing = []
    names = ["tarvik"] + list(tarvik._served_modules())
    for module in served_modules():
        parts = module.__name__.split(".")
        if any(n.startswith(module.__name__ + ".") for n in names):
            path = STUBS_ROOT.joinpath(*parts, "__init__.pyi")
        else:
            path = STUBS_ROOT.joinpath(*parts[:-1], parts[-1] + ".pyi")
        if not path.is_file():
            missing.append(module.__name__)
        else:
            ast.parse(path.read_text(), filename=str(path))
    assert missing == []
    assert (STUBS_ROOT / "velkiron-stubs" / "__init__.pyi").is_file()
    # Only generated stubs and data beside the extension: no Python source.
    assert list(PACKAGE.rglob("*.py")) == []


def test_model_stub_lists_fields_and_constructor():
    text = (STUBS_ROOT / "tarvik" / "core" / "models.pyi").read_text()

    def block(name):
        b = text[text.index(f"\nclass {name}("):]
        return b[:b.index("\nclass ", 1)]

    # A frozen model's fields are read-only; no model takes other attributes.
    assert "    x: Final[float]" in block("Vector3")
    assert "    success: bool" in block("AIResult")
    assert "__setattr__" not in text and "__setattr__" not in (STUBS_ROOT / "tarvik" / "_model.pyi").read_text()
    assert "def __init__(self, *, x: float, y: float, z: float) -> None" in block("Vector3")
    assert ("def __init__(self, *, r: int = ..., g: int = ..., b: int = ..., "
            "mode: tarvik.core.types.LEDMode = ...) -> None") in block("LEDConfig")


def model_init_entries():
    """One exact allow-list entry per model class: its __init__ is BaseModel's shared initializer."""
    from tarvik._model import BaseModel

    out = []
    for module in served_modules():
        for cls in classes_of(module):
            if issubclass(cls, BaseModel) and cls is not BaseModel and cls.__init__ is BaseModel.__init__:
                out.append(re.escape(f"{cls.__module__}.{cls.__qualname__}.__init__"))
    return out


@pytest.mark.timeout(900)
def test_stubtest_passes(tmp_path):
    mypy_available()
    entries = model_init_entries()
    assert "tarvik\\.core\\.models\\.Vector3\\.__init__" in entries
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text((TYPING / "stubtest_allowlist.txt").read_text() + "\n".join(entries) + "\n")
    r = run_tool(["-m", "mypy.stubtest", "tarvik", "velkiron",
                  "--mypy-config-file", str(TYPING / "mypy.ini"), "--allowlist", str(allowlist)])
    assert r.returncode == 0, r.stdout[-8000:] + r.stderr[-4000:]


def readme_snippets():
    """The indented blocks of the README that are Python, in order, as one program."""
    text = (ROOT / "README.md").read_text()
    blocks, cur = [], []
    for line in text.splitlines() + [""]:
        if line.startswith("    ") or (cur and not line.strip()):
            cur.append(line[4:])
            continue
        if cur:
            blocks.append("\n".join(cur).rstrip() + "\n")
            cur = []
    out = []
    for block in blocks:
        try:
            ast.parse(block)
        except SyntaxError:
            continue
        if "import" in block or "drone." in block:
            out.append(block)
    return out


@pytest.mark.timeout(900)
def test_mission_and_readme_snippets_pass_strict_type_checks(tmp_path):
    mypy_available()
    snippets = readme_snippets()
    assert len(snippets) >= 3
    program = tmp_path / "readme_snippets.py"
    program.write_text("\n".join(snippets))
    r = run_tool(["-m", "mypy", "--strict", "--config-file", str(TYPING / "mypy.ini"),
                  "--cache-dir", str(tmp_path / "cache"), str(ROOT / "tools" / "mission.py"), str(program)])
    assert r.returncode == 0, r.stdout[-8000:] + r.stderr[-4000:]


def test_strict_check_catches_wrong_calls(tmp_path):
    """The stubs carry the tables' types: a wrong argument or use is an error, not Any."""
    mypy_available()
    program = tmp_path / "wrong.py"
    lines = [
        ("from tarvik.core.models import LEDConfig, Vector3", False),
        ("from tarvik.core.types import LEDMode", False),
        ("from tarvik.orvo.mavlink import MAVLink", False),
        ("v = Vector3(x='far', y=0.0, z=0.0)", True),
        ("n: str = v.y", True),
        ("Vector3(0.0, 0.0, 0.0)", True),
        ("LEDConfig(mode=LEDMode.CONSTANT, r=1)", False),
        ("LEDConfig(mode=1)", True),
        ("m = MAVLink.wifi_sets_encode(1, 2, 3, 0, b'n', b'p')", False),
        ("t: str = m.token", True),
        ("MAVLink.wifi_sets_encode(1.5, 2, 3, 0, b'n', b'p')", True),
        # Models: only their fields can be set, and a frozen model's not at all.
        ("from tarvik.core.models import AIResult, FlightData, Obstacles, SystemStats", False),
        ("a = AIResult(success=True)", False),
        ("a.success = False", False),
        ("a.sucess = False", True),
        ("v2 = Vector3(x=1.0, y=2.0, z=3.0)", False),
        ("v2.x = 5.0", True),
        # Builders, copies and operators give the class itself.
        ("c: LEDConfig = LEDConfig.rgb(1, 2, 3)", False),
        ("c = LEDConfig.off().with_mode(LEDMode.BLINK)", False),
        ("c2: AIResult = LEDConfig.rgb(1, 2, 3)", True),
        ("LEDConfig.rgb(1, 2, 3).sucess", True),
        ("o: Obstacles = Obstacles.from_bitmask(3)", False),
        ("o2: Vector3 = Obstacles.from_bitmask(3)", True),
        ("w: Vector3 = v2.model_copy(update={'x': 2.0}) + v2 - v2 * 2.0", False),
        ("w2: str = v2 + v2", True),
        ("v2 + 1", True),
        ("a2: AIResult = AIResult.model_validate({'success': True})", False),
        ("a3: Vector3 = AIResult.model_validate({'success': True})", True),
        # model_fields_set is the set it is at run time.
        ("names: set[str] = a.model_fields_set", False),
        ("a.model_fields_set.add('qr_id')", False),
        ("frozen_names: frozenset[str] = a.model_fields_set", True),
        ("nn: int = a.model_fields_set", True),
        ("def version(s: SystemStats) -> str: return s.full_version_str + s.firmware_version_str", False),
        ("def bad_version(s: SystemStats) -> int: return s.system_version_str", True),
        ("from tarvik.logging.models import TelemetryRecord", False),
        ("def rec(fd: FlightData) -> TelemetryRecord: return TelemetryRecord.from_flight_data('s', fd)", False),
        ("def bad_rec(fd: FlightData) -> Vector3: return TelemetryRecord.from_flight_data('s', fd)", True),
        ("def fd_of(msg: object) -> FlightData: return FlightData.from_mavlink(msg)", False),
        ("def bad_fd(msg: object) -> Obstacles: return FlightData.from_mavlink(msg)", True),
        ("a4: AIResult = AIResult.from_dict({'result': True})", False),
        # A user's model class is built with keywords from its own fields and its bases'.
        ("from tarvik.core.models import SDKModel", False),
        ("class Waypoint(SDKModel): name: str", False),
        ("class Tagged(AIResult): note: str = ''", False),
        ("class Point(Vector3): tag: str = ''", False),
        ("class Node(SDKModel): child: 'Node | None' = None", False),
        ("wp: Waypoint = Waypoint(name='home')", False),
        ("tg: Tagged = Tagged(success=True, note='x')", False),
        ("tg2: Tagged = Tagged(success=True, qr_id=3)", False),
        ("pt: Point = Point(x=1.0, y=2.0, z=3.0, tag='p')", False),
        ("nd: Node = Node(child=Node())", False),
        ("Waypoint(nmae='home')", True),
        ("Waypoint()", True),
        ("Waypoint('home')", True),
        ("Waypoint(name=1)", True),
        ("Tagged(note='x')", True),
        ("Tagged(success=True, noet='x')", True),
        ("Point(x=1.0, y=2.0, tag='p')", True),
        ("Node(child=wp)", True),
    ]
    program.write_text("\n".join(line for line, _ in lines) + "\n")
    r = run_tool(["-m", "mypy", "--strict", "--config-file", str(TYPING / "mypy.ini"),
                  "--cache-dir", str(tmp_path / "cache"), str(program)])
    flagged = {int(m.group(1)) for m in re.finditer(r"wrong\.py:(\d+): error", r.stdout)}
    assert flagged == {i + 1 for i, (_, wrong) in enumerate(lines) if wrong}, r.stdout


FACADE_HEAD = [
    "from velkiron import Velkiron, Direction, FlightData, Vector3",
    "drone = Velkiron()",
]


@pytest.mark.parametrize("wrong", [
    'drone.move("forward", 50)',
    'drone.move(Direction.FORWARD, "fifty")',
    'drone.takeoff("high")',
    "p: str = drone.get_position()",
    "drone.get_position().w",
    'b: int = drone.get_battery() + "%"',
    "drone.connect(ip=127)",
    "fd: FlightData = drone.get_state()",
    "drone.set_led(0, 255, 0, mode=3)",
    "drone.take_photo(save_path=7)",
    "drone.get_drone_id() + 1",
    "drone.download_photo('a.jpg').name",
    "drone.get_flight_data().battery_percent.upper()",
    "drone.create_flight_controller().fly_to('home', 0, 100)",
    "drone.create_flight_controller().get_position().x",
    "drone.get_photo_url()",
    "drone.get_video_url(None)",
    "drone.follow_line('far')",
    "drone.create_video_stream().add_callback(42)",
    "f: FlightData = drone.create_video_stream().get_buffered_frames()[0]",
    "drone.create_video_stream().latest_frame.timestamp",
    # numbers the call itself would refuse (whole numbers only)
    "drone.move(Direction.UP, 30.5)",
    "drone.set_led(255, 0, 0, duration=1.5)",
    "drone.rotate(90.5)",
    "drone.track_qr(1, 2.5)",
])
def test_strict_check_flags_wrong_facade_use(tmp_path, wrong):
    """Each wrong line alone, after a head that passes: exactly that line is flagged."""
    mypy_available()
    program = tmp_path / "wrong_facade.py"
    program.write_text("\n".join(FACADE_HEAD + [wrong]) + "\n")
    r = run_tool(["-m", "mypy", "--strict", "--config-file", str(TYPING / "mypy.ini"),
                  "--cache-dir", str(tmp_path.parent / "mypy-cache-facade"), str(program)])
    flagged = {int(m.group(1)) for m in re.finditer(r"wrong_facade\.py:(\d+): error", r.stdout)}
    assert flagged == {len(FACADE_HEAD) + 1}, r.stdout


def test_typed_facade_use_has_no_any(tmp_path):
    """Right uses of the facade pass strict mode with no expression of type Any: the results are the
    models and enumerations themselves."""
    mypy_available()
    program = tmp_path / "typed_facade.py"
    program.write_text("\n".join(FACADE_HEAD + [
        "from pathlib import Path",
        "from velkiron import CommandResult, LEDConfig, TakeoffFlags, VelocityLevel",
        "def f(t: Vector3) -> float:",
        "    return (drone.get_position() - t).magnitude()",
        "def g() -> list[Path]:",
        "    return drone.download_all_photos(Path('out')) + drone.download_all_videos('out')",
        "r: CommandResult = drone.takeoff(120, led=LEDConfig(g=255), flags=TakeoffFlags.NONE)",
        "r = drone.takeoff(flags=0)",
        "r = drone.move(Direction.UP, 30, speed=VelocityLevel.SLOW)",
        "r = drone.move_to(1, 2.5, 3, speed=50)",
        "h: float = drone.get_position().z + drone.get_altitude()",
        "n: int = drone.get_battery() + 1",
        "ok: bool = drone.send_manual_control(0.5, rotate=-0.2) and drone.is_connected",
        "i: int | None = drone.get_drone_id()",
        "fd: FlightData = drone.get_flight_data()",
        "s: str = drone.get_state().status.name + drone.default_ip",
        "found: bool = drone.recognize_qr(7).success and drone.get_color().success",
        "saved: Path | None = drone.take_photo(save_path='shot.jpg')",
        "pair: tuple[int, int] = drone.delete_all_photos()",
        "ctl = drone.create_flight_controller().configure(kp_xy=1.5)",
        "flown: bool = ctl.fly_to(60, 40, 120.5, timeout=15).success and ctl.move_to(1, 2, 3)",
        "at: tuple[float, float, float] = ctl.get_position()",
        "with Velkiron(media_dir=Path('m')) as d2:",
        "    d2.connect('127.0.0.1', timeout=2)",
        "from velkiron import LineColor, LineFollowResult, MediaFile",
        "lf: LineFollowResult = drone.follow_line(12.5, LineColor.WHITE)",
        "url: str = drone.get_photo_url('a.jpg') + drone.get_video_url(MediaFile(name='v', path='p', date='', size=''))",
        "r = drone.set_led(255, 0, 0, duration=1)",
        # The video objects: frames, callbacks and iteration are typed.
        "from tarvik.video import Frame, VideoStream, VideoStreamSimple, RTSPStream",
        "def keep(frame: Frame) -> Frame | None:",
        "    return frame",
        "stream: VideoStream = drone.create_video_stream()",
        "stream.add_callback(keep)",
        "gone: bool = stream.remove_callback(keep)",
        "latest: Frame | None = stream.latest_frame",
        "frames: list[Frame] = stream.get_buffered_frames(3) + stream.get_buffered_frames()",
        "stream.stop(timeout=None)",
        "def frames_of(simple: VideoStreamSimple) -> list[Frame]:",
        "    return [f for f in simple]",
        "s2 = VideoStream(drone_ip='127.0.0.1', drone_id=2, timeout=1.5, buffer_size=4)",
        "s3 = VideoStreamSimple(timeout=2.0, config=None)",
        "s4 = RTSPStream('rtsp://127.0.0.1/x', timeout=3.0, buffer_size=2, tcp_transport=False)",
        "with VideoStreamSimple() as s5, RTSPStream('rtsp://127.0.0.1/y') as s6:",
        "    more: list[Frame] = list(s5) + s6.get_buffered_frames()",
        # A fleet's results are a list of what its function returns.
        "from velkiron import Fleet",
        "def climb(index: int, member: Velkiron) -> float:",
        "    return member.get_position().z + index",
        "from velkiron import DroneConfig",
        "with Fleet([DroneConfig()]) as fleet:",
        "    heights: list[float] = fleet.parallel(climb) + fleet.sequential(climb)",
    ]) + "\n")
    r = run_tool(["-m", "mypy", "--strict", "--disallow-any-expr", "--config-file", str(TYPING / "mypy.ini"),
                  "--cache-dir", str(tmp_path / "cache"), str(program)])
    assert r.returncode == 0, r.stdout


def test_stubs_leave_out_pybind11_internals():
    for path in list(STUBS_ROOT.joinpath("tarvik").rglob("*.pyi")) + [STUBS_ROOT / "velkiron-stubs" / "__init__.pyi"]:
        assert "_pybind11_conduit_v1_" not in path.read_text(), path


def test_fleet_stub_is_typed():
    """The fleet's face: its facades, the function it runs and the configurations it takes are typed;
    the results of parallel and sequential are a list of what the function returns; only the
    options handed to each Velkiron are whatever they are."""
    text = (STUBS_ROOT / "velkiron-stubs" / "__init__.pyi").read_text()
    block = text[text.index("\nclass Fleet("):]
    assert "FleetTask = collections.abc.Callable[[int, Velkiron], Any]" in text
    assert "FleetConfigs = collections.abc.Iterable[tarvik.config.DroneConfig]" in text
    assert "FleetResult = TypeVar('FleetResult')" in text
    for line in ("def __init__(self, configs: FleetConfigs, **kwargs: Any) -> None: ...",
                 "def __getitem__(self, index: int) -> Velkiron: ...",
                 "def __iter__(self) -> collections.abc.Iterator[Velkiron]: ...",
                 "def parallel(self, fn: collections.abc.Callable[[int, Velkiron], FleetResult]) "
                 "-> list[FleetResult]: ...",
                 "def sequential(self, fn: collections.abc.Callable[[int, Velkiron], FleetResult]) "
                 "-> list[FleetResult]: ...",
                 "def sync(self, timeout: float | None = None) -> None: ...",
                 "def __enter__(self) -> Self: ..."):
        assert line in block, line


def test_video_stubs_are_typed():
    text = (STUBS_ROOT / "tarvik" / "video" / "stream.pyi").read_text()
    block = text[text.index("\nclass VideoStream("):]
    block = block[:block.index("\nclass ", 1)]
    assert "def latest_frame(self) -> Frame | None: ..." in block
    assert "def add_callback(self, callback: FrameCallback) -> None: ..." in block
    assert "def get_buffered_frames(self, count: int | None = None) -> list[Frame]: ..." in block
    untyped = [line.strip() for line in text.splitlines()
               if "Any" in line and line.strip().startswith("def ")
               and (not line.strip().startswith("def _") or line.strip().startswith("def __exit__"))]
    assert untyped == []


def test_facade_stub_has_no_any():
    """Every parameter and result of the facade carries its table's type (only _parse_result takes
    whatever the control server gave)."""
    text = (STUBS_ROOT / "velkiron-stubs" / "__init__.pyi").read_text()
    block = text[text.index("\nclass Velkiron:"):]
    block = block[:re.search(r"\n(class |def |\w+ = )", block[1:]).start() + 1]  # the class alone
    untyped = [line.strip() for line in block.splitlines()
               if line.startswith("    def ") and "Any" in line and "def _parse_result(result: Any)" not in line]
    assert untyped == []
    assert "def get_position(self) -> Vector3: ..." in block
    assert "def takeoff(self, height_cm: int = 100, led: LEDConfig | None = None, blocking: bool = True, " \
           "flags: TakeoffFlags | int = ...) -> CommandResult: ..." in block
    assert "def take_photo(self, download: bool = True, timeout: float = 5.0, save_path: Path | str | None = None)" \
           " -> Path | None: ..." in block


# Every facade method's parameters and result as the facade's reference documents them, in its
# words: float or real, integer, boolean or bool, string or text, path; "X or Y", "X, Y or Z";
# "list of X", "pair of integers", "mapping from text to X". "?" where it gives no type.
FACADE_DOCUMENTED = {
    # construction, connection, flight, telemetry, manual control
    "__init__": ("config: DroneConfig or None; enable_logging: boolean; flight_logger: FlightLogger or None; "
                 "battery_threshold: integer or None; media_dir: path, string or None; enable_file_logging: boolean; "
                 "file_log_dir: string; enable_command_logging: boolean; command_log_dir: string", "None"),
    "is_connected": ("", "boolean"),
    "config": ("", "DroneConfig"),
    "default_ip": ("", "string"),
    "_resolve_base_media_dir": ("media_dir_override: path, string or None", "path"),
    "_resolve_media_subdir": ("configured_path: ?; *default_name: string", "path"),
    "connect": ("ip: string or None; timeout: float", "None"),
    "disconnect": ("", "None"),
    "robust_connect": ("ip: string or None; timeout: float; verbose: boolean", "boolean"),
    "_check_ready": ("check_flying: boolean", "None"),
    "_parse_result": ("result: ?", "CommandResult"),
    "move": ("direction: Direction; distance_cm: float; led: LEDConfig or None; blocking: boolean; "
             "speed: VelocityLevel or integer", "CommandResult"),
    "rotate": ("angle_degrees: float; led: LEDConfig or None; blocking: boolean", "CommandResult"),
    "move_to": ("x: float; y: float; z: float; led: LEDConfig or None; blocking: boolean; "
                "speed: VelocityLevel or integer", "CommandResult"),
    "curve_to": ("x: float; y: float; z: float; ccw: boolean; led: LEDConfig or None; blocking: boolean",
                 "CommandResult"),
    "circle": ("radius_cm: float; led: LEDConfig or None; blocking: boolean", "CommandResult"),
    "takeoff": ("height_cm: integer; led: LEDConfig or None; blocking: boolean; flags: TakeoffFlags or integer",
                "CommandResult"),
    "land": ("led: LEDConfig or None; blocking: boolean", "CommandResult"),
    "hover": ("duration_seconds: float; led: LEDConfig or None; blocking: boolean", "CommandResult"),
    "flip": ("direction: FlipDirection; led: LEDConfig or None; blocking: boolean", "CommandResult"),
    "bounce": ("frequency: integer; height_cm: float; led: LEDConfig or None; blocking: boolean", "CommandResult"),
    "spin": ("rotations: float; led: LEDConfig or None; blocking: boolean", "CommandResult"),
    "arm": ("", "CommandResult"),
    "disarm": ("", "CommandResult"),
    "vertical_circle": ("radius_cm: integer; blocking: boolean", "CommandResult"),
    "get_state": ("", "DroneState"),
    "get_position": ("", "Vector3"),
    "get_orientation": ("", "Orientation"),
    "get_battery": ("", "integer"),
    "get_altitude": ("", "float"),
    "get_velocity": ("", "Vector3"),
    "get_acceleration": ("", "Vector3"),
    "get_obstacles": ("", "Obstacles"),
    "get_flight_data": ("", "FlightData"),
    "get_drone_id": ("", "integer or None"),
    "send_manual_control": ("forward: float; right: float; up: float; rotate: float", "boolean"),
    "manual_fly": ("duration_sec: float; forward: float; right: float; up: float; rotate: float; rate_hz: integer; "
                   "on_frame: ManualFlyFrameCallback or None", "boolean"),
    "send_app_heartbeat": ("user_mode: integer", "boolean"),
    "set_app_mode": ("mode: integer", "None"),
    "get_app_mode": ("", "integer"),
    "stop_manual_control": ("", "boolean"),
    "create_flight_controller": ("config: FlightControllerConfig or None", "ManualFlightController"),
    # device commands
    "sync_time": ("", "CommandResult"),
    "set_anti_flicker": ("hz_50: bool", "CommandResult"),
    "get_storage_capacity": ("", "CommandResult"),
    "reboot": ("", "CommandResult"),
    "shutdown": ("", "CommandResult"),
    "get_mcu_version": ("", "CommandResult"),
    "get_firmware_version": ("", "CommandResult"),
    "set_qr_localization": ("enabled: bool", "CommandResult"),
    "set_video_stream": ("enabled: bool", "CommandResult"),
    "set_camera_angle": ("mode: CameraPitchMode; angle: integer", "CommandResult"),
    "fire_laser": ("mode: LaserMode; frequency: integer; ammo: integer", "CommandResult"),
    "set_video": ("recording: bool", "CommandResult"),
    "set_clamp": ("is_open: bool or None; angle: integer or None", "CommandResult"),
    "set_electromagnet": ("on: bool", "CommandResult"),
    # LED
    "set_led": ("led_or_r: LEDConfig or integer; g: integer; b: integer; mode: LEDMode; duration: seconds",
                "CommandResult"),
    "enable_led": ("blocking: boolean", "CommandResult"),
    "disable_led": ("blocking: boolean", "CommandResult"),
    "cancel_rgb_animation": ("blocking: boolean", "CommandResult"),
    "set_rgb_brightness": ("brightness: integer; blocking: boolean", "CommandResult"),
    # flight settings
    "set_avoidance_direction": ("direction: Direction; distance_cm: integer; barrier_mask: BarrierMask or integer; "
                                "blocking: boolean", "CommandResult"),
    "get_product_id": ("", "CommandResult"),
    "set_velocity_level": ("level: VelocityLevel or integer; horizontal_vel: integer; blocking: boolean",
                           "CommandResult"),
    "set_yaw_rate_level": ("level: integer; blocking: boolean", "CommandResult"),
    "enable_battery_failsafe": ("", "CommandResult"),
    "disable_battery_failsafe": ("", "CommandResult"),
    "set_parameters": ("velocity: integer; yaw_rate: integer; brightness: integer; avoidance: boolean; "
                       "battery_failsafe: boolean; fast_land: boolean", "CommandResult"),
    "set_operate_status": ("status: integer", "CommandResult"),
    "set_land_speed": ("fast: boolean", "CommandResult"),
    "set_video_resolution": ("resolution: VideoResolution or integer", "CommandResult"),
    "set_barrier_mode": ("enabled: boolean", "CommandResult"),
    # vision
    "recognize_target": ("target: AIRecognitionTarget or integer", "AIResult"),
    "recognize_qr": ("qr_id: integer; mode: VisionMode; timeout: real; search_radius: integer", "AIResult"),
    "track_qr": ("qr_id: integer; duration: real; mode: VisionMode", "AIResult"),
    "detect_qr": ("qr_id: integer; mode: VisionMode", "AIResult"),
    "get_color": ("mode: integer", "ColorResult"),
    "follow_line": ("distance_cm: real; line_color: LineColor", "LineFollowResult"),
    "is_laser_hit": ("", "boolean"),
    # Wi-Fi
    "set_wifi_mode": ("mode: WiFiMode or integer; channel_id: int", "CommandResult"),
    "set_wifi_band": ("band_5ghz: bool", "CommandResult"),
    "set_wifi_power": ("high: bool", "CommandResult"),
    "set_wifi_broadcast": ("enabled: bool", "CommandResult"),
    "set_wifi_channel": ("manual: bool; channel_id: int", "CommandResult"),
    "set_wifi_ap_mode": ("", "CommandResult"),
    # video
    "create_video_stream": ("", "VideoStream"),
    "start_video_stream": ("display: bool; web_server: bool; web_port: int or None", "VideoStream"),
    "flip_video": ("", "CommandResult"),
    # media listing, addresses, deletion, download, photo
    "_list_media": ("media_type: MediaType; page: integer", "list of MediaFile"),
    "list_photos": ("page: integer", "list of MediaFile"),
    "list_videos": ("page: integer", "list of MediaFile"),
    "list_logs": ("page: integer", "list of MediaFile"),
    "_get_media_dir": ("media_type: MediaType", "path"),
    "get_photo_url": ("photo: MediaFile or text", "text"),
    "get_video_url": ("video: MediaFile or text", "text"),
    "_delete_media": ("media_file: MediaFile", "boolean"),
    "delete_photo": ("photo: MediaFile or text", "boolean"),
    "delete_video": ("video: MediaFile or text", "boolean"),
    "delete_log": ("log: MediaFile or text", "boolean"),
    "delete_all_photos": ("", "pair of integers"),
    "delete_all_videos": ("", "pair of integers"),
    "delete_all_logs": ("", "pair of integers"),
    "delete_all_media": ("", "mapping from text to pair of integers"),
    "_download_media": ("media_file: MediaFile; save_dir: path or None", "path or None"),
    "_download_media_to_path": ("media_file: MediaFile; save_path: path, text or None", "path or None"),
    "download_photo": ("photo: MediaFile or text; save_dir: path, text or None; *progress: bool, DownloadProgress or None",
                      "path or None"),
    "download_video": ("video: MediaFile or text; save_dir: path, text or None; *progress: bool, DownloadProgress or None",
                      "path or None"),
    "download_log": ("log: MediaFile or text; save_dir: path, text or None; *progress: bool, DownloadProgress or None",
                      "path or None"),
    "download_all_photos": ("save_dir: path, text or None; *progress: bool, DownloadProgress or None", "list of path"),
    "download_all_videos": ("save_dir: path, text or None; *progress: bool, DownloadProgress or None", "list of path"),
    "download_all_logs": ("save_dir: path, text or None; *progress: bool, DownloadProgress or None", "list of path"),
    "take_photo": ("download: bool; timeout: float; save_path: path, text or None", "path or None"),
}
# Where the declared type is wider than the words above, and why.
FACADE_WIDER = {
    # The journal folders are used as paths: a Path serves as well as a text.
    ("__init__", "file_log_dir"): "Path | str",
    ("__init__", "command_log_dir"): "Path | str",
    # A folder given as text is taken like the public downloads take it.
    ("_download_media", "save_dir"): "Path | str | None",
}
# Where the declared type follows what the runtime takes rather than the words above: a number
# taken only whole is `int` (a checker then refuses 2.5, which the call would refuse), one taken as
# any real number and truncated is `float` (test_facade_numbers_declared_as_the_runtime_takes them).
FACADE_BY_RUNTIME = {
    ("move", "distance_cm"): "int",
    ("move", "speed"): "VelocityLevel | float",
    ("move_to", "speed"): "VelocityLevel | float",
    ("rotate", "angle_degrees"): "int",
    ("circle", "radius_cm"): "int",
    ("bounce", "height_cm"): "int",
    ("spin", "rotations"): "int",
    ("set_led", "duration"): "int",
    ("set_avoidance_direction", "distance_cm"): "float",
    ("recognize_qr", "search_radius"): "float",
    ("track_qr", "duration"): "int",
    ("manual_fly", "rate_hz"): "float",
}
PART_WORDS = {"float": "float", "real": "float", "seconds": "float", "integer": "int", "int": "int",
              "integers": "int", "boolean": "bool", "bool": "bool", "string": "str", "text": "str",
              "path": "Path", "None": "None"}


def documented_annotation(words):
    words = words.strip()
    if words.startswith("list of "):
        return f"list[{documented_annotation(words[8:])}]"
    if words == "pair of integers":
        return "tuple[int, int]"
    if words.startswith("mapping from text to "):
        return f"dict[str, {documented_annotation(words[21:])}]"
    return " | ".join(PART_WORDS.get(w, w) for w in re.split(r", | or ", words))


def declared_facade():
    """name -> ([(param, annotation text, keyword-only)], result text) from the facade's stub."""
    tree = ast.parse((STUBS_ROOT / "velkiron-stubs" / "__init__.pyi").read_text())
    cls = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Velkiron")
    out = {}

    def text(node):
        return re.sub(r"\btarvik\.(\w+\.)*", "", ast.unparse(node)) if node is not None else "?"

    for f in cls.body:
        if not isinstance(f, ast.FunctionDef) or f.name in ("__enter__", "__exit__") or f.name in out:
            continue
        a = f.args
        params = [(p.arg, text(p.annotation), False) for p in (a.posonlyargs + a.args)
                  if p.arg != "self"] + [(p.arg, text(p.annotation), True) for p in a.kwonlyargs]
        out[f.name] = (params, text(f.returns))
    return out


def test_facade_types_follow_their_documented_words():
    declared = declared_facade()
    assert sorted(declared) == sorted(FACADE_DOCUMENTED)
    wrong = []
    for name, (params_text, result_words) in FACADE_DOCUMENTED.items():
        params, result = declared[name]
        expected = []
        for item in filter(None, params_text.split("; ")):
            pname, words = item.split(": ")
            keyword = pname.startswith("*")
            pname = pname.lstrip("*")
            ann = "?" if words == "?" else FACADE_WIDER.get(
                (name, pname), FACADE_BY_RUNTIME.get((name, pname), documented_annotation(words)))
            expected.append((pname, ann, keyword))
        got = [(p, "?" if want == "?" else ann, kw) for (p, ann, kw), (_, want, _) in zip(params, expected)]
        if len(params) != len(expected) or got != expected:
            wrong.append((name, params, expected))
        if result != documented_annotation(result_words):
            wrong.append((name, result, documented_annotation(result_words)))
    assert wrong == []


# Every number parameter of the facade: (method, parameter, call with the value, a whole value it takes).
FACADE_NUMBERS = [
    ("takeoff", "height_cm", lambda d, v: d.takeoff(v), 150),
    ("takeoff", "flags", lambda d, v: d.takeoff(flags=v), 0),
    ("move", "distance_cm", lambda d, v: d.move(velkiron.Direction.FORWARD, v), 50),
    ("move", "speed", lambda d, v: d.move(velkiron.Direction.FORWARD, 50, speed=v), 40),
    ("move_to", "x", lambda d, v: d.move_to(v, 0, 0), 10),
    ("move_to", "speed", lambda d, v: d.move_to(0, 0, 0, speed=v), 40),
    ("curve_to", "z", lambda d, v: d.curve_to(0, 0, v), 10),
    ("rotate", "angle_degrees", lambda d, v: d.rotate(v), 90),
    ("circle", "radius_cm", lambda d, v: d.circle(v), 50),
    ("vertical_circle", "radius_cm", lambda d, v: d.vertical_circle(v), 50),
    ("hover", "duration_seconds", lambda d, v: d.hover(v), 2),
    ("bounce", "frequency", lambda d, v: d.bounce(v, 40), 2),
    ("bounce", "height_cm", lambda d, v: d.bounce(2, v), 40),
    ("spin", "rotations", lambda d, v: d.spin(v), 2),
    ("set_led", "led_or_r", lambda d, v: d.set_led(v), 10),
    ("set_led", "g", lambda d, v: d.set_led(0, v), 10),
    ("set_led", "duration", lambda d, v: d.set_led(0, duration=v), 2),
    ("set_avoidance_direction", "distance_cm",
     lambda d, v: d.set_avoidance_direction(velkiron.Direction.BACK, v), 12),
    ("set_app_mode", "mode", lambda d, v: d.set_app_mode(v), 5),
    ("recognize_qr", "search_radius", lambda d, v: d.recognize_qr(1, search_radius=v), 5),
    ("recognize_qr", "timeout", lambda d, v: d.recognize_qr(1, timeout=v), 1),
    ("track_qr", "duration", lambda d, v: d.track_qr(1, v), 5),
    ("follow_line", "distance_cm", lambda d, v: d.follow_line(v), 50),
    ("manual_fly", "rate_hz", lambda d, v: d.manual_fly(0.01, rate_hz=v), 50),
    ("manual_fly", "duration_sec", lambda d, v: d.manual_fly(v, rate_hz=100), 0),
]


@pytest.fixture
def linked_drone(monkeypatch, tmp_path):
    """A ready facade on the tests' fake server with a link (the vision and device guards pass)."""
    from facade_support import FakeServer, ready

    FakeServer.instances = []
    monkeypatch.setattr(velkiron, "Controlserver", FakeServer)
    monkeypatch.chdir(tmp_path)
    drone = ready(velkiron.Velkiron())
    drone._server._taskcontroller = types.SimpleNamespace(link_lost=False)
    return drone


@pytest.mark.timeout(60)
@pytest.mark.parametrize("method, name, call, whole", FACADE_NUMBERS, ids=[f"{m}.{n}" for m, n, _, _ in FACADE_NUMBERS])
def test_facade_numbers_declared_as_the_runtime_takes_them(linked_drone, method, name, call, whole):
    declared = dict((p, ann) for p, ann, _ in declared_facade()[method][0])[name]
    call(linked_drone, whole)  # taken
    try:
        call(linked_drone, whole + 0.5)
        taken = True
    except velkiron.InvalidParameter as e:
        assert e.param_name == {"led_or_r": "r"}.get(name, name)
        taken = False
    assert ("float" in declared) == taken, (declared, "taken" if taken else "refused")


def test_a_model_s_own_hash_passes_the_strict_check(tmp_path):
    """A user's model may write its own __hash__ (kept at run time): the stubs let it."""
    mypy_available()
    program = tmp_path / "own_hash.py"
    program.write_text(textwrap.dedent("""
        from tarvik.core.models import SDKModel, Vector3
        from tarvik.control.models import FlightState


        class Key(SDKModel):
            model_config = {"frozen": True}
            name: str = ""

            def __hash__(self) -> int:
                return len(self.name)


        class Loose(SDKModel):
            n: int = 0

            def __hash__(self) -> int:
                return self.n


        class Point(Vector3):
            def __hash__(self) -> int:
                return 7


        class State(FlightState):
            def __hash__(self) -> int:
                return 3


        keys: dict[Key, int] = {Key(name="ab"): 1}
        total: int = hash(Key(name="abc")) + hash(Loose(n=2)) + hash(Point(x=0.0, y=0.0, z=0.0))
        print(total + hash(State(1.0, 2.0, 3.0, 4.0)), keys)
        """))
    r = run_tool(["-m", "mypy", "--strict", "--config-file", str(TYPING / "mypy.ini"),
                  "--cache-dir", str(tmp_path / "cache"), str(program)])
    assert r.returncode == 0, r.stdout[-8000:] + r.stderr[-4000:]
    run = subprocess.run([sys.executable, str(program)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split()[0] == str(3 + 2 + 7 + 3)
