// Pushes a recorded telemetry stream through the whole intake, the way a link does: one thread
// appends the bytes to a receive buffer in socket-sized pieces while the reader cuts, decodes,
// dispatches to the state processors, stores in the data center and signals the hub. Beside it,
// the codec's bare stream parser on the same bytes, and the intake built up one stage at a
// time (each row adds one stage to the row before it):
//   parse      the codec's stream parser alone
//   buffer     + receive buffer: appends on one thread, the parser fed from the reader's looks
//   decode     + the reader's cut, checksum and decode (MavAnalyzer::next), in place of the parser
//   dispatch   + one message after another through dispatch, no processor
//   processors + the state processors, their stores left out
//   store      + the data-center store
//   signal     + the signal hub (no wait armed): the whole intake
//   waited     the same while a call waits on the hub: a subscription to the formation
//              acknowledgements (8% of the stream) takes a reply for each one
// Prints one JSON object with the timings (best of the repeats, in seconds).
//
//   telemetry_intake_bench STREAM [--repeat N] [--chunk BYTES] [--only STAGE]
//
// --only runs one stage once and prints nothing else, for a profiler
// (valgrind --tool=callgrind ... --only store).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/core/thread.hpp"
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"
#include "tarvik/orvo/intake/mavanalyzer.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"
#include "tarvik/orvo/intake/stateprocessor.hpp"
#include "tarvik/system/datacenter/datacenter.hpp"
#include "tarvik/system/event/event.hpp"

using namespace tarvik::orvo;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t g_parsed = 0;  // frames the bare parser delivered in its last run

double seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Run {
  const mavlink::Bytes& stream;
  std::size_t chunk;
  std::size_t frames;
  std::uint64_t& check;
};

// The bytes, appended to `buffer` in reads of `chunk` bytes.
void append_all(const Run& run, tarvik::system::Buffer& buffer) {
  for (std::size_t at = 0; at < run.stream.size(); at += run.chunk) {
    std::size_t n = std::min(run.chunk, run.stream.size() - at);
    buffer.set_data(std::span<const std::uint8_t>(run.stream.data() + at, n));
  }
}

double parse_once(const Run& run) {
  mavlink::ParserState p;
  mavlink::SigningState s;
  std::size_t parsed = 0;
  auto t0 = Clock::now();
  for (std::size_t at = 0; at < run.stream.size(); at += run.chunk) {
    std::size_t n = std::min(run.chunk, run.stream.size() - at);
    parsed += mavlink::parse_into(p, s, std::span<const std::uint8_t>(run.stream.data() + at, n),
                                  [&run](mavlink::ParseResult&& res) { run.check += std::get<mavlink::Message>(res).msg_id(); });
  }
  double t = seconds(t0);
  g_parsed = parsed;
  return t;
}

// Appends on this thread while `read` runs on the reading thread until it has seen every frame.
double with_appender(const Run& run, tarvik::system::Buffer& buffer, const std::function<void()>& read) {
  auto t0 = Clock::now();
  tarvik::OwnedThread reading;
  reading.start("reader", read);
  append_all(run, buffer);
  reading.join();
  return seconds(t0);
}

// The codec's parser fed from the buffer, one frame per look under the buffer's lock.
double buffer_once(const Run& run) {
  tarvik::system::Buffer buffer;
  mavlink::ParserState p;
  mavlink::SigningState s;
  return with_appender(run, buffer, [&] {
    std::size_t parsed = 0, need = 8;
    while (parsed < run.frames) {
      buffer.consume_with(need, [&](std::span<const std::uint8_t> view) -> std::size_t {
        const std::size_t len = view[1] + 8u;
        if (view.size() < len) {
          need = len;
          return 0;
        }
        need = 8;
        parsed += mavlink::parse_into(p, s, view.first(len), [&run](mavlink::ParseResult&& res) {
          run.check += std::get<mavlink::Message>(res).msg_id();
        });
        return len;
      });
    }
  });
}

double decode_once(const Run& run) {
  auto buffer = std::make_shared<tarvik::system::Buffer>();
  MavAnalyzer reader(buffer);
  return with_appender(run, *buffer, [&] {
    for (std::size_t n = 0; n < run.frames; ++n) run.check += reader.next()->msg_id();
  });
}

// A received message whose store does nothing: the processors without the data center.
class Unstored final : public ReceivedMessage {
 public:
  explicit Unstored(const ReceivedMessage& m) : m_(m) {}
  tarvik::Value field(std::string_view name) const override { return m_.field(name); }
  std::optional<tarvik::Value> find_field(std::string_view name) const override { return m_.find_field(name); }
  std::string text() const override { return m_.text(); }
  void store(std::string_view) const override {}
  bool reply_wanted(tarvik::SysState kind) const override { return m_.reply_wanted(kind); }

 private:
  const ReceivedMessage& m_;
};

// The library's table, each row run on an Unstored message.
const StateProcessors& unstored_processors() {
  static const StateProcessors table = StateProcessors::listed([](const StateProcessorRow& r) -> StateProcessors::Handler {
    return [row = &r](const ReceivedMessage& m) { return run_processor(*row, Unstored(m)); };
  });
  return table;
}

// The reader's steps with `processors`, on `hub` (none when null), as a link's analysis thread
// takes them, until every frame went through (no poll of the reader from outside).
double intake_once(const Run& run, const StateProcessors* processors, tarvik::system::Event* hub) {
  auto buffer = std::make_shared<tarvik::system::Buffer>();
  MavAnalyzer reader(buffer);
  if (processors) reader.set_processors(*processors);
  std::uint64_t seen = 0;
  reader.set_observer([&seen](const MavAnalyzer::MessagePtr&) { ++seen; });
  double t = with_appender(run, *buffer, [&] {
    for (std::size_t n = 0; n < run.frames; ++n) reader.step(hub);
  });
  run.check += seen;
  return t;
}

struct Stage {
  const char* name;
  std::function<double(const Run&)> once;
};

std::vector<Stage> stages() {
  static const StateProcessors no_processors;
  return {
      {"parse", parse_once},
      {"buffer", buffer_once},
      {"decode", decode_once},
      {"dispatch", [](const Run& r) { return intake_once(r, &no_processors, nullptr); }},
      {"processors", [](const Run& r) { return intake_once(r, &unstored_processors(), nullptr); }},
      {"store", [](const Run& r) { return intake_once(r, nullptr, nullptr); }},
      {"signal",
       [](const Run& r) {
         tarvik::system::Event hub;
         return intake_once(r, nullptr, &hub);
       }},
      {"waited",
       [](const Run& r) {
         tarvik::system::Event hub;
         tarvik::system::SignalQueue acks = hub.subscribe(tarvik::SysState::P_Ack_GetFormation);
         double t = intake_once(r, nullptr, &hub);
         std::size_t replies = 0;
         while (acks.next(Clock::now())) ++replies;
         r.check += replies;
         return t;
       }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STREAM [--repeat N] [--chunk BYTES] [--only STAGE]\n", argv[0]);
    return 2;
  }
  int repeat = 5;
  std::size_t chunk = 2048;
  std::string only;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--repeat") repeat = std::atoi(argv[i + 1]);
    else if (opt == "--chunk") chunk = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (opt == "--only") only = argv[i + 1];
  }
  std::ifstream in(argv[1], std::ios::binary);
  mavlink::Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t frames = 0;
  for (std::size_t at = 0; at + 8 <= stream.size(); at += stream[at + 1] + 8u) ++frames;

  // The drone's identity is known, as it is after the first status messages of a link.
  set_drone_id(1);
  set_bind_client(9);

  std::uint64_t check = 0;
  const Run run{stream, chunk, frames, check};
  const std::vector<Stage> all = stages();
  if (!only.empty()) {
    for (const Stage& s : all)
      if (only == s.name) return s.once(run) > 0 ? 0 : 1;
    std::fprintf(stderr, "no stage %s\n", only.c_str());
    return 2;
  }

  // Interleaved, so that every stage meets the same load of the machine.
  std::vector<double> best(all.size(), 1e30);
  for (int r = 0; r < repeat; ++r)
    for (std::size_t i = 0; i < all.size(); ++i) best[i] = std::min(best[i], all[i].once(run));
  bool stored = tarvik::system::DataCenter::instance().message("Plane", "flight_data") != nullptr;

  const std::size_t whole = all.size() - 2;  // the signal row: the whole intake
  std::printf("{\"frames\": %zu, \"parsed\": %zu, \"parse_seconds\": %.9f, \"intake_seconds\": %.9f, "
              "\"waited_seconds\": %.9f, \"stages\": [",
              frames, g_parsed, best.front(), best[whole], best.back());
  for (std::size_t i = 0; i < all.size(); ++i)
    std::printf("%s{\"stage\": \"%s\", \"seconds\": %.9f}", i ? ", " : "", all[i].name, best[i]);
  std::printf("], \"stored\": %s, \"check\": %llu}\n", stored ? "true" : "false", static_cast<unsigned long long>(check));
  return 0;
}
