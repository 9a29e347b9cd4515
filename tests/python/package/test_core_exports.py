"""tarvik.core: the 40 exported names and their identity with the submodules."""

import subprocess
import sys

import pytest

import tarvik.core
import tarvik.core.exceptions
import tarvik.core.models
import tarvik.core.types

TYPES = ["Direction", "Rotation", "FlipDirection", "LEDMode", "DroneStatus", "CommandResult", "VisionMode",
         "AIRecognitionTarget", "CameraMode", "ClampMode", "ElectromagnetMode", "LineFollowResult", "LineColor",
         "LaserMode", "CameraPitchMode", "VideoStreamMode", "QRLocalizationMode", "MediaType", "VelocityLevel",
         "BarrierMask", "VideoResolution", "WiFiMode", "TakeoffFlags"]
MODELS = ["Vector3", "Orientation", "LEDConfig", "LEDColor", "FlightData", "Obstacles", "DroneState", "AIResult",
          "ColorResult", "MediaFile"]
ERRORS = ["DroneError", "DroneConnectionError", "CommandTimeout", "CommandRejected", "NotReady", "LowBattery",
          "TelemetryUnavailable"]


def test_export_list():
    assert tarvik.core.__all__ == TYPES + MODELS + ERRORS
    assert len(tarvik.core.__all__) == 40


def test_star_import_binds_exactly_the_list():
    namespace = {}
    exec("from tarvik.core import *", namespace)
    namespace.pop("__builtins__")
    assert sorted(namespace) == sorted(TYPES + MODELS + ERRORS)


@pytest.mark.parametrize("module,names", [
    (tarvik.core.types, TYPES), (tarvik.core.models, MODELS), (tarvik.core.exceptions, ERRORS)])
def test_same_objects_as_the_modules(module, names):
    for name in names:
        assert getattr(tarvik.core, name) is getattr(module, name)
    assert getattr(tarvik.core, module.__name__.rsplit(".", 1)[1]) is module


@pytest.mark.parametrize("module,name", [
    ("tarvik.core.types", "VideoMode"), ("tarvik.core.types", "LineWalkingMode"),
    ("tarvik.core.types", "BarrierMode"), ("tarvik.core.models", "SDKModel"),
    ("tarvik.core.models", "FrozenSDKModel"), ("tarvik.core.models", "SystemStats"),
    ("tarvik.core.exceptions", "InvalidParameter"), ("tarvik.core.exceptions", "OperationInProgress"),
])
def test_names_left_out(module, name):
    with pytest.raises(ImportError):
        exec(f"from tarvik.core import {name}", {})
    exec(f"from {module} import {name}", {})


def test_one_submodule_loads_all_three():
    code = ("import sys\nimport tarvik.core.exceptions\n"
            "assert {'tarvik.core', 'tarvik.core.types', 'tarvik.core.models'} <= set(sys.modules)\n"
            "assert 'tarvik.config' not in sys.modules\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
