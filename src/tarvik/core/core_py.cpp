// tarvik.core: one import point for the public enumerations, data models and errors.
#include "bind/module.hpp"

namespace py = pybind11;

namespace {

// Each entry must match an attribute of tarvik.core.types exactly, because the lookup by name
// happens at import time and a missing one raises AttributeError there.
constexpr const char* kTypes[] = {
    "Direction",       "Rotation",     "FlipDirection",      "LEDMode",          "DroneStatus",
    "CommandResult",   "VisionMode",   "AIRecognitionTarget", "CameraMode",      "ClampMode",
    "ElectromagnetMode", "LineFollowResult", "LineColor",    "LaserMode",        "CameraPitchMode",
    "VideoStreamMode", "QRLocalizationMode", "MediaType",    "VelocityLevel",    "BarrierMask",
    "VideoResolution", "WiFiMode",     "TakeoffFlags",
};
constexpr const char* kModels[] = {
    "Vector3", "Orientation", "LEDConfig", "LEDColor", "FlightData",
    "Obstacles", "DroneState", "AIResult", "ColorResult", "MediaFile",
};
constexpr const char* kErrors[] = {
    "DroneError", "DroneConnectionError", "CommandTimeout", "CommandRejected",
    "NotReady",   "LowBattery",           "TelemetryUnavailable",
};

}  // namespace

TARVIK_PY_PACKAGE(core, "tarvik.core", m) {
  py::list all;
  // Taking the array by reference to a deduced type keeps its length, so one lambda can loop over
  // tables of different sizes.
  auto bind = [&](const char* module, const auto& names) {
    py::module_ source = py::module_::import(module);
    for (const char* name : names) {
      // Binds the same Python object rather than a wrapper, so isinstance checks and except
      // clauses match whichever module the name came from.
      m.attr(name) = source.attr(name);
      all.append(name);
    }
  };
  bind("tarvik.core.types", kTypes);
  bind("tarvik.core.models", kModels);
  bind("tarvik.core.exceptions", kErrors);
  // Set last, once all three tables have added their names, so a star import exposes just those.
  m.attr("__all__") = all;
}
