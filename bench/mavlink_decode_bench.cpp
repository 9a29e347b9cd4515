// Decodes a recorded stream of frames through the C++ receive path, the way the telemetry
// thread does: no Python objects. Two paths are timed: frame by frame through decode(), and
// chunk by chunk through the stream parser. Prints one JSON object with the timings.
//
//   mavlink_decode_bench STREAM [--repeat N] [--chunk BYTES] [--dump FILE]
//
// --dump writes the JSON text of every decoded message, one per line, for the agreement check.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "stream_frames.hpp"
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"

using namespace tarvik::orvo::mavlink;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STREAM [--repeat N] [--chunk BYTES] [--dump FILE]\n", argv[0]);
    return 2;
  }
  int repeat = 5;
  std::size_t chunk = 2048;
  const char* dump = nullptr;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--repeat") repeat = std::atoi(argv[i + 1]);
    else if (opt == "--chunk") chunk = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (opt == "--dump") dump = argv[i + 1];
  }
  StreamFrames recorded = read_stream_frames(argv[1]);
  const Bytes& stream = recorded.bytes;
  const auto& frames = recorded.frames;

  if (dump) {
    std::ofstream out(dump);
    SigningState s;
    for (auto f : frames) out << decode(f, s).to_json() << '\n';
  }

  std::int64_t check = 0;
  double decode_best = 1e30;
  for (int r = 0; r < repeat; ++r) {
    SigningState s;
    auto t0 = Clock::now();
    for (auto f : frames) {
      Message m = decode(f, s);
      check += m.msg_id() + static_cast<std::int64_t>(m.fields.size());
    }
    decode_best = std::min(decode_best, std::chrono::duration<double>(Clock::now() - t0).count());
  }

  double parse_best = 1e30;
  std::size_t parsed = 0;
  for (int r = 0; r < repeat; ++r) {
    ParserState p;
    SigningState s;
    parsed = 0;
    auto t0 = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      std::size_t n = std::min(chunk, stream.size() - at);
      parsed += parse_into(p, s, std::span<const std::uint8_t>(stream.data() + at, n), [&check](ParseResult&& res) {
        check += std::get<Message>(res).msg_id();
      });
    }
    parse_best = std::min(parse_best, std::chrono::duration<double>(Clock::now() - t0).count());
  }

  std::printf("{\"frames\": %zu, \"parsed\": %zu, \"decode_seconds\": %.9f, \"parse_seconds\": %.9f, \"check\": %lld}\n",
              frames.size(), parsed, decode_best, parse_best, static_cast<long long>(check));
  return 0;
}
