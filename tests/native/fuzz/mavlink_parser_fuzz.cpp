// The byte-stream parser on arbitrary streams. The first input byte picks the chunk size.
// In robust mode the results must not depend on how the stream is cut into chunks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvik/orvo/mavlink/mavlink_decode.hpp"

using namespace tarvik::orvo::mavlink;

namespace {

// A result reduced to what must agree: kind and bytes.
std::string digest(const ParseResult& r) {
  if (const auto* m = std::get_if<Message>(&r)) {
    return "M" + std::string(m->msgbuf->begin(), m->msgbuf->end());
  }
  const auto& b = std::get<BadData>(r);
  return "B" + b.reason + ":" + std::string(b.data.begin(), b.data.end());
}

std::vector<std::string> run(std::span<const std::uint8_t> stream, std::size_t chunk) {
  ParserState p;
  p.robust_parsing = true;
  SigningState s;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    std::size_t n = std::min(chunk, stream.size() - at);
    parse_into(p, s, stream.subspan(at, n), [&out](ParseResult&& r) { out.push_back(digest(r)); });
    if (p.buf_index > p.buf.size()) std::abort();
  }
  if (p.total_bytes_received != stream.size()) std::abort();
  if (p.total_packets_received != out.size()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  std::span<const std::uint8_t> stream(data + 1, size - 1);

  if (run(stream, stream.size() + 1) != run(stream, chunk)) std::abort();

  // Outside robust mode errors are raised, the offending bytes consumed, and parsing goes on.
  ParserState p;
  SigningState s;
  std::size_t guard = 0;
  p.feed(stream);
  for (;;) {
    const std::size_t before = p.buf_index;
    bool yielded = false;
    try {
      yielded = !std::holds_alternative<std::monostate>(parse_step(p, s));
    } catch (const MAVError&) {
      yielded = true;
    }
    if (!yielded && p.buf_index == before) break;  // waiting for more bytes
    if (p.buf_index <= before) std::abort();        // anything else consumed bytes
    if (++guard > stream.size()) std::abort();
  }
  return 0;
}
