// Pushes a recorded telemetry stream through the whole intake, the way a link does: one thread
// appends the bytes to a receive buffer in socket-sized pieces while the reader cuts, decodes,
// dispatches to the state processors, stores in the data center and signals the hub. Beside it,
// the codec's bare stream parser on the same bytes. Prints one JSON object with the timings.
//
//   telemetry_intake_bench STREAM [--repeat N] [--chunk BYTES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarvik/core/thread.hpp"
#include "tarvik/orvo/mavanalyzer.hpp"
#include "tarvik/orvo/mavlink_decode.hpp"
#include "tarvik/orvo/runtime_config.hpp"
#include "tarvik/system/datacenter.hpp"
#include "tarvik/system/event.hpp"

using namespace tarvik::orvo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Bytes appended while the reader runs; the time until the last message went through.
double intake_once(const mavlink::Bytes& stream, std::size_t chunk, std::size_t frames, std::uint64_t& check) {
  auto buffer = std::make_shared<tarvik::system::Buffer>();
  MavAnalyzer reader(buffer);
  tarvik::system::Event hub;
  std::uint64_t seen = 0;
  reader.set_observer([&seen](const MavAnalyzer::MessagePtr&) { ++seen; });
  auto t0 = Clock::now();
  tarvik::OwnedThread analysis;
  analysis.start("analysis", [&] { reader.run(&hub); });
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    std::size_t n = std::min(chunk, stream.size() - at);
    buffer->set_data(std::span<const std::uint8_t>(stream.data() + at, n));
  }
  // Polls the reader's counter only, never the buffer's lock.
  while (reader.counters().messages < frames) std::this_thread::sleep_for(std::chrono::microseconds(50));
  // The last message's dispatch ends shortly after it was counted.
  reader.stop_get_msg();
  analysis.join();
  double t = seconds(t0);
  check += seen;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STREAM [--repeat N] [--chunk BYTES]\n", argv[0]);
    return 2;
  }
  int repeat = 5;
  std::size_t chunk = 2048;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--repeat") repeat = std::atoi(argv[i + 1]);
    else if (opt == "--chunk") chunk = static_cast<std::size_t>(std::atol(argv[i + 1]));
  }
  std::ifstream in(argv[1], std::ios::binary);
  mavlink::Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t frames = 0;
  for (std::size_t at = 0; at + 8 <= stream.size(); at += stream[at + 1] + 8u) ++frames;

  // The drone's identity is known, as it is after the first status messages of a link.
  set_drone_id(1);
  set_bind_client(9);

  // Interleaved, so that both paths meet the same load of the machine.
  std::uint64_t check = 0;
  double parse_best = 1e30, intake_best = 1e30;
  std::size_t parsed = 0;
  for (int r = 0; r < repeat; ++r) {
    mavlink::ParserState p;
    mavlink::SigningState s;
    parsed = 0;
    auto t0 = Clock::now();
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      std::size_t n = std::min(chunk, stream.size() - at);
      parsed += mavlink::parse_into(p, s, std::span<const std::uint8_t>(stream.data() + at, n),
                                    [&check](mavlink::ParseResult&& res) { check += std::get<mavlink::Message>(res).msg_id(); });
    }
    parse_best = std::min(parse_best, seconds(t0));
    intake_best = std::min(intake_best, intake_once(stream, chunk, frames, check));
  }
  bool stored = tarvik::system::DataCenter::instance().message("Plane", "flight_data") != nullptr;

  std::printf("{\"frames\": %zu, \"parsed\": %zu, \"parse_seconds\": %.9f, \"intake_seconds\": %.9f, "
              "\"stored\": %s, \"check\": %llu}\n",
              frames, parsed, parse_best, intake_best, stored ? "true" : "false", static_cast<unsigned long long>(check));
  return 0;
}
