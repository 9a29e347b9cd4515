// Defaults shared by several modules.
#pragma once

namespace tarvik {

// The drone's own address on its access-point network.
inline constexpr const char* kDefaultDroneIp = "192.168.100.1";

}  // namespace tarvik
