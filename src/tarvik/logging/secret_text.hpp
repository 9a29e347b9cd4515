// Forwarding header: the masker lives in the core (tarvik/core/secret_text.hpp); the
// logging layer's names stay for its callers.
#pragma once

#include "tarvik/core/secret_text.hpp"

namespace tarvik::logging {

using secrets::masked;
using secrets::masked_bytearray_repr;
using secrets::masked_bytes;
using secrets::masked_hex;
using secrets::masked_secrets;
using secrets::masked_utf16;
using secrets::redact_password;

}  // namespace tarvik::logging
