// The message journal on the receive path, the way the link's analysis thread runs it: every
// frame of a recorded telemetry stream is decoded and journalled on one thread, without Python.
// Three timings (best of --repeat): decoding alone, decoding plus journalling (the intake with
// the journal on), and journalling already decoded messages. Prints one JSON object.
//
//   journal_bench STREAM --dir DIR [--repeat N] [--dump-dir DIR]
//
// --dump-dir journals every message once more with the wall clock fixed at
// 2025-03-07T09:30:12.504211, for the agreement check against the Python path.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarvik/core/diag.hpp"
#include "tarvik/logging/journal/message_journal.hpp"
#include "stream_frames.hpp"
#include "tarvik/orvo/mavlink/mavlink_decode.hpp"

using namespace tarvik::orvo::mavlink;
namespace lg = tarvik::logging;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The journal's printed lines go to standard error: standard output carries the result.
void to_stderr(std::string_view text, bool) { tarvik::diag::write_stdio(text, true); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s STREAM --dir DIR [--repeat N] [--dump-dir DIR]\n", argv[0]);
    return 2;
  }
  int repeat = 3;
  std::string dir, dump_dir;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--repeat") repeat = std::atoi(argv[i + 1]);
    else if (opt == "--dir") dir = argv[i + 1];
    else if (opt == "--dump-dir") dump_dir = argv[i + 1];
  }
  if (dir.empty()) {
    std::fprintf(stderr, "--dir is required\n");
    return 2;
  }
  tarvik::diag::set_sink(&to_stderr);
  StreamFrames recorded = read_stream_frames(argv[1]);
  const auto& frames = recorded.frames;

  std::int64_t check = 0;
  double decode_best = 1e30, intake_best = 1e30, journal_best = 1e30;
  std::uintmax_t journal_bytes = 0;
  for (int r = 0; r < repeat; ++r) {
    SigningState s;
    auto t0 = Clock::now();
    for (auto f : frames) check += decode(f, s).msg_id();
    decode_best = std::min(decode_best, since(t0));

    fs::remove_all(dir);
    {
      lg::MessageJournal journal(dir);
      SigningState s2;
      t0 = Clock::now();
      for (auto f : frames) journal.write(decode(f, s2));
      intake_best = std::min(intake_best, since(t0));
    }

    std::vector<Message> decoded;
    decoded.reserve(frames.size());
    SigningState s3;
    for (auto f : frames) decoded.push_back(decode(f, s3));
    fs::remove_all(dir);
    {
      lg::MessageJournal journal(dir);
      t0 = Clock::now();
      for (const Message& m : decoded) journal.write(m);
      journal_best = std::min(journal_best, since(t0));
    }
    journal_bytes = 0;
    for (const auto& e : fs::directory_iterator(dir)) journal_bytes += e.file_size();
  }
  fs::remove_all(dir);

  if (!dump_dir.empty()) {
    lg::LocalTime fixed{{2025, 3, 7}, 9, 30, 12, 504211};
    lg::set_wall_clock([fixed] { return fixed; });
    lg::MessageJournal journal(dump_dir);
    SigningState s;
    for (auto f : frames) journal.write(decode(f, s));
    lg::set_wall_clock({});
  }

  std::printf(
      "{\"frames\": %zu, \"decode_seconds\": %.9f, \"intake_seconds\": %.9f, \"journal_seconds\": %.9f, "
      "\"journal_bytes\": %ju, \"check\": %lld}\n",
      frames.size(), decode_best, intake_best, journal_best, journal_bytes, static_cast<long long>(check));
  return 0;
}
