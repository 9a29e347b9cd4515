// Encodes a mix of commands through the C++ road the task layer uses (encode_command: the
// processor row, the parameters, the shared encoder), and sends and packs the same messages
// through a bare codec (send_and_pack on messages built beforehand). Prints one JSON object
// with frames per second of both and their ratio.
//
//   command_encode_bench [--frames N] [--repeat N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvik/orvo/commands/commandprocessor.hpp"

using namespace tarvik;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<system::Command> command_mix() {
  auto c = [](SysCommand cmd, Map data) { return system::Command{cmd, Value(std::move(data))}; };
  return {
      c(SysCommand::S_Fly_Forward, Map{{"plane_id", 1}, {"token", 3}, {"distance", 50}, {"led", 0}, {"speed", 100}}),
      c(SysCommand::S_Fly_Left, Map{{"plane_id", 1}, {"token", 4}, {"distance", -30}, {"led", 0}, {"speed", 80}}),
      c(SysCommand::S_Fly_Up, Map{{"plane_id", 1}, {"token", 5}, {"height", 40}, {"led", 0}, {"speed", 60}}),
      c(SysCommand::S_Fly_TurnLeft, Map{{"plane_id", 1}, {"token", 6}, {"angle", 90}, {"led", 0}}),
      c(SysCommand::S_Fly_Takeoff, Map{{"plane_id", 1}, {"token", 7}, {"height", 100}, {"led", 0}, {"flags", 0}}),
      c(SysCommand::S_Fly_Touchdown, Map{{"plane_id", 1}, {"token", 8}, {"led", 0}}),
      c(SysCommand::S_Fly_FlipForward, Map{{"plane_id", 1}, {"token", 9}, {"direction", 2}, {"led", 0}}),
      c(SysCommand::S_Fly_StraightFlight,
        Map{{"plane_id", 1}, {"token", 10}, {"x", 100}, {"y", 50}, {"z", 0}, {"led", 0}, {"speed", 60}}),
      c(SysCommand::S_Fly_Lamplight,
        Map{{"plane_id", 1}, {"token", 11}, {"r", 255}, {"g", 0}, {"b", 0}, {"mode", 1}, {"time", 3}}),
      c(SysCommand::S_Fly_Set_Parameter, Map{{"plane_id", 1}, {"token", 12}, {"velocity", 100}, {"yaw_rate", 50}}),
      c(SysCommand::S_Fly_ColorRecog, Map{{"Mode", 1}}),
      c(SysCommand::S_Fly_Qr_align, Map{{"mode", 1}, {"time_duration", 5}, {"search_radius", 30}, {"qr_id", 7}}),
  };
}

double per_second(std::size_t n, Clock::time_point t0) {
  return static_cast<double>(n) / std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t frames = 200000;
  int repeat = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--frames") frames = static_cast<std::size_t>(std::atol(argv[i + 1]));
    else if (opt == "--repeat") repeat = std::atoi(argv[i + 1]);
  }
  std::vector<system::Command> mix = command_mix();

  // The same messages, built once, for the bare codec.
  std::vector<orvo::mavlink::Message> messages;
  for (const system::Command& cmd : mix) {
    const orvo::ProcessorRow& row = *orvo::find_processor(cmd.command);
    orvo::ValueReader reader(cmd.data);
    messages.emplace_back(*row.message, orvo::gather(row, reader));
  }
  orvo::mavlink::Codec bare(1, 2);

  double best_road = 0, best_bare = 0;
  std::size_t bytes = 0;
  for (int r = 0; r < repeat; ++r) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < frames; ++i) bytes += orvo::encode_command(mix[i % mix.size()]).size();
    best_road = std::max(best_road, per_second(frames, t0));
    t0 = Clock::now();
    for (std::size_t i = 0; i < frames; ++i) bytes += bare.send_and_pack(messages[i % messages.size()]).size();
    best_bare = std::max(best_bare, per_second(frames, t0));
  }
  std::printf("{\"cpp_road_fps\": %.0f, \"bare_codec_fps\": %.0f, \"ratio\": %.3f, \"bytes\": %zu}\n", best_road,
              best_bare, best_bare / best_road, bytes);
  return 0;
}
