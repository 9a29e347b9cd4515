// Frame decoding on arbitrary bytes: every input either decodes or raises MAVError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarvik/orvo/mavlink/mavlink_decode.hpp"

using namespace tarvik::orvo::mavlink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> frame(data, size);
  SigningState plain;
  try {
    Message m = decode(frame, plain);
    if (!m.msgbuf || m.msgbuf->size() != size) std::abort();
    if (m.def && m.fields.size() != m.def->fields.size()) std::abort();
  } catch (const MAVError&) {
  }

  // With a key set, signed frames are checked and unsigned ones go to the callback.
  SigningState keyed;
  keyed.secret_key = std::string("fuzz key");
  keyed.timestamp = 1000;
  AllowUnsigned allow = [](std::int64_t msg_id) { return msg_id % 2 == 0; };
  try {
    Message m = decode(frame, keyed, &allow);
    (void)m;
  } catch (const MAVError&) {
  }
  if (keyed.goodsig_count + keyed.badsig_count > keyed.sig_count) std::abort();
  return 0;
}
