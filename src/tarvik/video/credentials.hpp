// Credentials kept out of texts that are printed or recorded.
#pragma once

#include <string>

namespace tarvik::video {

// Addresses with their credentials hidden: "rtsp://user:pw@host/x" becomes "rtsp://***@host/x".
std::string redact_credentials(std::string text);

}  // namespace tarvik::video
