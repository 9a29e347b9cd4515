"""The default files, each case in a fresh interpreter on a copy of the built package."""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import tarvik

PACKAGE = pathlib.Path(tarvik.__file__).parent


@pytest.fixture
def package(tmp_path):
    """A copy of the package (extension and data files); returns its config folder."""
    shutil.copytree(PACKAGE, tmp_path / "tarvik", ignore=shutil.ignore_patterns("__pycache__"))
    return tmp_path / "tarvik" / "config"


def run(package_config, code):
    root = package_config.parent.parent
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(root)
    script = "import tarvik, pathlib\n" \
             f"assert pathlib.Path(tarvik.__file__).parent == pathlib.Path({str(root / 'tarvik')!r})\n" + \
             textwrap.dedent(code)
    return subprocess.run([sys.executable, "-c", script], cwd=root, env=env, capture_output=True, text=True,
                          timeout=60)


def write(package_config, name, content):
    path = package_config / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")


ACCEPTED = [
    # an empty object gives that section exactly the model defaults
    ("battery.json", {}, """
        from tarvik.config import DEFAULT_CONFIG, BatteryConfig
        assert DEFAULT_CONFIG.battery == BatteryConfig()
        assert DEFAULT_CONFIG.battery.model_fields_set == set()
        assert "battery" in DEFAULT_CONFIG.model_fields_set
    """),
    # a whole number for a float field is accepted and stored as a float
    ("physics.json", {"drone_width_cm": 20}, """
        from tarvik.config import DEFAULT_CONFIG
        assert DEFAULT_CONFIG.physics.drone_width_cm == 20.0
        assert type(DEFAULT_CONFIG.physics.drone_width_cm) is float
        assert DEFAULT_CONFIG.physics.model_fields_set == {"drone_width_cm"}
    """),
    # an integral float for an integer field is an exact conversion
    ("video.json", {"buffer_size": 12.0, "unknown_key": [1, 2]}, """
        from tarvik.config import DEFAULT_CONFIG
        assert DEFAULT_CONFIG.video.buffer_size == 12 and type(DEFAULT_CONFIG.video.buffer_size) is int
        assert DEFAULT_CONFIG.video.model_fields_set == {"buffer_size"}
    """),
    # file values different from the model defaults: an override changes only what it sets
    ("network.json", {"drone_ip": "10.0.0.9", "tcp_port": 7777, "web_port": 6001}, """
        from tarvik.config import DEFAULT_CONFIG, DroneConfig, NetworkConfig, resolve_config
        r = resolve_config(DroneConfig(network=NetworkConfig(tcp_port=1234)))
        assert (r.network.drone_ip, r.network.tcp_port, r.network.web_port) == ("10.0.0.9", 1234, 6001)
        r = resolve_config(DroneConfig(network=NetworkConfig(web_port=5000)))
        assert (r.network.tcp_port, r.network.web_port) == (7777, 5000)
        assert resolve_config(DroneConfig()) == DEFAULT_CONFIG != DroneConfig()
    """),
    ("media.json", {"base_dir": "m", "photo_dir": "pics"}, """
        import pathlib
        from tarvik.config import DroneConfig, MediaConfig, resolve_config
        r = resolve_config(DroneConfig(media=MediaConfig(photo_dir=None)))
        assert r.media.photo_dir is None and r.media.base_dir == pathlib.Path("m")
        assert resolve_config().media.photo_dir == "pics"
    """),
]


# Read as the host's JSON reader reads them: reals beyond the double range, NaN and the
# infinities are numbers; integers of any size stay exact; a repeated key keeps its first
# place and its last value; CRLF line ends are whitespace.
ACCEPTED += [
    ("physics.json", '{"drone_width_cm": 1e400, "drone_depth_cm": -Infinity, "min_altitude_cm": NaN,'
                     ' "max_altitude_cm": 1e-400}', """
        import math
        from tarvik.config import DEFAULT_CONFIG
        p = DEFAULT_CONFIG.physics
        assert p.drone_width_cm == math.inf and p.drone_depth_cm == -math.inf
        assert math.isnan(p.min_altitude_cm) and p.max_altitude_cm == 0.0
    """),
    ("network.json", '{"tcp_port": 123456789012345678901234567890,\r\n "web_port": 1, "web_port": 2}', """
        from tarvik.config import DEFAULT_CONFIG, _load_section_defaults
        assert DEFAULT_CONFIG.network.tcp_port == 123456789012345678901234567890
        assert DEFAULT_CONFIG.network.web_port == 2
        assert list(_load_section_defaults("network")) == ["tcp_port", "web_port"]
    """),
    ("media.json", '{"base_dir": "caf\\u00e9/\\ud83d\\ude00", "photo_dir": "\u00e9t\u00e9"}', """
        from tarvik.config import DEFAULT_CONFIG
        assert str(DEFAULT_CONFIG.media.base_dir) == "caf\u00e9/\U0001F600"
        assert DEFAULT_CONFIG.media.photo_dir == "\u00e9t\u00e9"
    """),
]


@pytest.mark.parametrize("name,content,check", ACCEPTED, ids=[f"{i}-{c[0]}" for i, c in enumerate(ACCEPTED)])
def test_accepted_files(package, name, content, check):
    write(package, name, content)
    proc = run(package, check)
    assert proc.returncode == 0, proc.stderr


REFUSED = [
    ("network.json", {"tcp_port": 8888.5}, "ValidationError", "network.tcp_port"),
    ("network.json", b'\xef\xbb\xbf{}', "ValueError", "Unexpected UTF-8 BOM"),
    ("network.json", '{"tcp_port": 1,}', "ValueError", "Expecting property name enclosed in double quotes: line 1 column 16"),
    ("network.json", '{"tcp_port": 1e400}', "ValidationError", "network.tcp_port"),
    ("network.json", '{"tcp_port": NaN}', "ValidationError", "network.tcp_port"),
    ("network.json", '{"tcp_port": 0x10}', "ValueError", "Expecting ',' delimiter: line 1 column 15"),
    ("battery.json", '{"warning_threshold": 1' + "0" * 5000 + '}', "ValueError", "4300"),
    ("network.json", '{"drone_ip": "\\ud800"}', "ValueError", "surrogate"),
    ("battery.json", {"warning_threshold": "15"}, "ValidationError", "battery.warning_threshold"),
    ("media.json", [1, 2], "ValidationError", "media"),
    ("protocol.json", "null", "ValidationError", "protocol"),
    ("timeouts.json", "", "ValueError", "timeouts.json"),
    ("maze.json", "{", "ValueError", "maze.json"),
    ("flight.json", b'{"a": "\xff"}', "ValueError", "flight.json"),
    ("controller.json", None, "FileNotFoundError", "controller.json"),
]


@pytest.mark.parametrize("name,content,error,mention", REFUSED, ids=[f"{i}-{c[0]}-{c[2]}" for i, c in enumerate(REFUSED)])
def test_refused_files_fail_the_import(package, name, content, error, mention):
    if content is None:
        (package / name).unlink()
    else:
        write(package, name, content)
    proc = run(package, "import tarvik.config")
    assert proc.returncode != 0
    last = proc.stderr.strip().splitlines()[-1]
    assert error in last and mention in last, proc.stderr
    # the core package does not depend on the configuration
    proc = run(package, """
        import tarvik.core
        from tarvik.core import LEDColor, WiFiMode, NotReady
        try:
            import tarvik.config
        except Exception:
            pass
        else:
            raise SystemExit("tarvik.config imported")
        import tarvik.core.models
        assert tarvik.core.models.LEDColor.RED.to_param4() == 0x010000FF
    """)
    assert proc.returncode == 0, proc.stderr


def test_files_are_read_in_section_order(package):
    # the first failing file stops loading: the later missing one is never reached
    write(package, "network.json", "[")
    (package / "media.json").unlink()
    proc = run(package, "import tarvik.config")
    assert proc.returncode != 0 and "network.json" in proc.stderr and "media.json" not in proc.stderr


def test_a_failed_import_caches_nothing(package):
    write(package, "battery.json", {"warning_threshold": 1.5})
    proc = run(package, f"""
        import json, pathlib
        try:
            import tarvik.config
        except ValueError:
            pass
        else:
            raise SystemExit("first import succeeded")
        pathlib.Path({str(package / "battery.json")!r}).write_text(json.dumps({{"warning_threshold": 2}}))
        import tarvik.config
        assert tarvik.config.DEFAULT_CONFIG.battery.warning_threshold == 2
        assert tarvik.config.resolve_config() is tarvik.config.DEFAULT_CONFIG
    """)
    assert proc.returncode == 0, proc.stderr


def test_files_are_read_once(package):
    proc = run(package, f"""
        import pathlib
        import tarvik.config
        pathlib.Path({str(package / "network.json")!r}).unlink()
        assert tarvik.config.load_default_config() is tarvik.config.DEFAULT_CONFIG
        assert tarvik.config.resolve_config().network.tcp_port == 8888
    """)
    assert proc.returncode == 0, proc.stderr
