// The frame reader for a stream that mixes MAVLink version 1 frames with the frames of the UWB
// positioning module. MAVLink frames are taken only from this host's system id, and decoded by
// the codec of the component they come from (the command component, else the file component);
// UWB frames are recognised by their header and mark and checked by the UWB codec. Everything
// else is the MAVLink reader's: the buffer, the stop, one reading thread, the intake.
//
//   MsgAnalyzer reader(buffer);
//   while (auto r = reader.next()) { if (r->uwb) ...; else ... r->message ...; }
//
// The ids are read from the device-protocol values for every frame, so a change applies from
// the next frame on. Nothing that fails is cut longer than one byte: a start byte of another
// sender, a UWB frame that fails its check and a frame a codec rejects each lose their first
// byte only, and the search goes on from the next one.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/orvo/intake/frame_reader.hpp"
#include "tarvik/orvo/intake/uwb.hpp"

namespace tarvik::orvo {

class MsgAnalyzer : public FrameReader {
 public:
  // Which codec took the frame.
  enum class Source : std::uint8_t { Command, File, Uwb };

  struct Received {
    Source source = Source::Command;
    MessagePtr message;                     // Command, File: the decoded MAVLink message
    std::shared_ptr<const uwb::Frame> uwb;  // Uwb: the frame
    // The message's type, or the UWB frame's class name.
    std::string_view type() const;
  };
  // Sees every frame before the state processor of a MAVLink message; runs on the reader's
  // thread.
  using Observer = std::function<void(const Received&)>;

  // `mav` decodes frames of the command component and `mav_file` those of the file
  // component; when null, codecs of the reader's own with the configured source ids.
  explicit MsgAnalyzer(std::shared_ptr<system::Buffer> buffer, std::shared_ptr<mavlink::Codec> mav = nullptr,
                       std::shared_ptr<mavlink::Codec> mav_file = nullptr);

  // The next frame; blocks until one is complete in the buffer; nullopt once stopped, or when
  // `until` passes first. One thread at a time: RuntimeError while another thread is inside.
  std::optional<Received> next(Until until = std::nullopt);

  // One frame through the intake: the observer sees it, and a MAVLink message goes on to its
  // state processor (replies signalled on `hub`); a UWB frame has none. Errors are printed
  // and counted. False when no frame came (stopped, or `until` passed).
  bool step(system::Event* hub, Until until = std::nullopt);
  void run(system::Event* hub);
  void dispatch(const Received& r, system::Event* hub);

  void set_observer(Observer observer) { observer_.set(std::move(observer)); }

  // Each look at a new head prints that head as "[254, 9, 0, 1, 2]", and each wait that the
  // buffer's time-out (or a stop) ends prints "None", with bytes that begin no frame skipped
  // one per look (on by default). Off: no such lines, and such bytes are skipped together.
  void set_print_heads(bool on) noexcept { print_heads_.store(on); }
  bool print_heads() const noexcept { return print_heads_.load(); }

  const std::shared_ptr<mavlink::Codec>& mav() const noexcept { return mav_; }
  const std::shared_ptr<mavlink::Codec>& mav_file() const noexcept { return mav_file_; }

  // "[b0, b1, b2, b3, b4]".
  static std::string head_text(std::span<const std::uint8_t> head);

 private:
  std::size_t look(std::span<const std::uint8_t> view, std::optional<Received>& out, Lines& lines);
  std::size_t decide(std::span<const std::uint8_t> view, std::optional<Received>& out, Lines& lines);
  void wait_ended(Lines& lines);
  // The codec for a MAVLink frame from `system`/`component`, or nullptr for another sender.
  mavlink::Codec* route(std::uint8_t system, std::uint8_t component, Source& source) const;
  // A MAVLink or UWB frame beginning at view[i].
  static Candidate candidate(std::span<const std::uint8_t> view, std::size_t i);

  std::shared_ptr<mavlink::Codec> mav_;
  std::shared_ptr<mavlink::Codec> mav_file_;
  ObserverSlot<Observer> observer_;
  std::atomic<bool> print_heads_{true};
  // The reading thread's: whether the current head has been printed, and that head.
  bool head_shown_ = false;
  std::uint64_t head_cleans_ = 0;  // the buffer's clean count when head_shown_ was last judged
  std::array<std::uint8_t, kHeadLen> head_{};
};

}  // namespace tarvik::orvo
