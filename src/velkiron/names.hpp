// The interned names that several of the facade's files use (attributes of the facade, classes
// it raises or makes): one object each for the module; and the InvalidParameter they raise.
#pragma once

#include <string>

#include "velkiron/facade.hpp"

namespace velkiron {

inline const Name kBatteryThreshold("_battery_threshold");
inline const Name kCommandLogger("_command_logger");
inline const Name kConfig("_config");
inline const Name kConnected("_connected");
inline const Name kConnectedSince("_connected_since");
inline const Name kConnectionError("DroneConnectionError");
inline const Name kDirection("Direction");
inline const Name kDroneField("_drone");
inline const Name kDroneIp("_drone_ip");
inline const Name kEnableFileLogging("_enable_file_logging");
inline const Name kFileLogDir("_file_log_dir");
inline const Name kInvalidParameter("InvalidParameter");
inline const Name kLog("_log");
inline const Name kLogDir("_log_dir");
inline const Name kNotReady("NotReady");
inline const Name kPhotoDir("_photo_dir");
inline const Name kServerField("_server");
inline const Name kTaskController("_taskcontroller");
inline const Name kTelemetryUnavailable("TelemetryUnavailable");
inline const Name kVector3("Vector3");
inline const Name kVelkironClass("Velkiron");
inline const Name kVideoDir("_video_dir");

// InvalidParameter naming the argument `name`, the value given and what it may be.
[[noreturn]] inline void invalid(const char* name, py::handle value, const std::string& valid) {
  raise(kInvalidParameter, name, value, valid);
}

}  // namespace velkiron
