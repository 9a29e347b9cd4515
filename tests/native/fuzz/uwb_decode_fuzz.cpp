// UWB frame recognition and decoding on arbitrary bytes: every input is recognised or not,
// and decodes or is refused with HeadError, UwbError or IndexError.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "tarvik/core/errors.hpp"
#include "tarvik/orvo/intake/uwb.hpp"

using namespace tarvik::orvo::uwb;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteSpan buf(data, size);
  long len = -1;
  try {
    len = is_uwb_msg(buf);
    if (len != -1 && len != 896 && len != 28 && len != 128) std::abort();
  } catch (const tarvik::IndexError&) {
    if (size >= 2) std::abort();
  }
  try {
    Decoded d = decode(buf, nullptr);
    if (!d.kind || static_cast<long>(d.kind->len) != len || size < d.kind->len) std::abort();
    if (d.state) {
      Bytes frame = demarcate(buf);
      if (frame.size() != kStateFrameLen || frame[127] != check_byte(ByteSpan(frame).first(127))) std::abort();
    }
  } catch (const HeadError&) {
    std::abort();  // never leaves the dispatch
  } catch (const UwbError&) {
  } catch (const tarvik::IndexError&) {
    if (size >= 2) std::abort();
  }
  if (size <= kMaxFileData) {
    Bytes file = pack_file(buf, static_cast<int>(size % 3), static_cast<int>(size % 255));
    if (file.size() != size + 11) std::abort();
  }
  return 0;
}
