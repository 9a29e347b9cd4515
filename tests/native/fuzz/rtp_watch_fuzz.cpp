// The RTP header watch and the sender rule on arbitrary datagrams: read only the bytes they are
// given (payload units included); the watch takes every packet of the stream's payload type and
// says a new picture began only for one of them; the rule holds no more than its bounds and hands
// a taken sender's packets over in full; the picture gate hands on no more than came, each
// datagram whole, holds no more than its bound, passes on RTCP at once and drops any other
// datagram that is no packet of the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvik/video/rtp_watch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte says how the rest is cut into datagrams (0: one datagram); the first bytes
  // of the rest are read as a media line's payload types.
  const std::size_t cut = data[0] % 32;
  ++data;
  --size;
  const std::size_t line_len = std::min<std::size_t>(size, 16);
  tarvik::video::RtpWatch from_line(tarvik::video::media_payload_types(
      "m=video 5004 RTP/AVP " + std::string(reinterpret_cast<const char*>(data), line_len)));
  tarvik::video::RtpWatch typed({96, 98});
  tarvik::video::RtpWatch dropping({96, 98}, true);
  tarvik::video::RtpWatch* watches[3] = {&from_line, &typed, &dropping};
  // The rule, its pause a few datagrams long (each datagram one step of time).
  tarvik::video::SenderRule rule({96, 98}, 3);
  std::int64_t now = 0, gate_now = 0;
  std::vector<std::vector<std::uint8_t>> held;
  tarvik::video::PictureGate gate({96, 98});
  std::size_t came = 0, went = 0;
  for (std::size_t at = line_len; at < size;) {
    const std::size_t n = cut ? std::min(size - at, cut) : size - at;
    const std::vector<std::uint8_t> d(data + at, data + at + n);  // exactly n bytes: ASan sees overreads
    at += n;
    const bool header = n >= 12 && (d[0] >> 6) == 2 && !(d[1] >= 192 && d[1] <= 223);
    (void)tarvik::video::first_unit_type(d.data(), d.size());
    const std::size_t before = rule.held_bytes();
    const auto action = rule.look(d.data(), d.size(), ++now);
    if (action != tarvik::video::SenderRule::Action::kDrop && !header) std::abort();
    if (action == tarvik::video::SenderRule::Action::kHold && rule.held_bytes() != before + d.size() &&
        rule.held_bytes() > before)
      std::abort();
    using Rule = tarvik::video::SenderRule;
    if (rule.held_bytes() > Rule::kHeldBytes || rule.candidates() > Rule::kCandidates) std::abort();
    const std::int64_t due = rule.next_due();
    const std::size_t holding = rule.held_bytes();
    bool fresh = false;
    if (rule.take_over(now, &held, &fresh)) {
      std::size_t total = 0;
      for (const auto& p : held) total += p.size();
      if (total == 0 || total > holding || due < 0 || due > now || rule.held_bytes() != 0) std::abort();
      held.clear();
    }
    (void)rule.rtcp_of_followed(d.data(), d.size());
    tarvik::video::PictureGate::Out out;
    using Gate = tarvik::video::PictureGate;
    gate_now += d.size() % 3 == 0 ? Gate::kSilenceNs : d.size() % 3 == 1 ? Gate::kSilenceNs / 3 : 1000;  // gaps, silences
    gate.take(d.data(), d.size(), gate_now, out);
    // RTCP goes on at once, whole; any other datagram that is no packet of the stream is dropped.
    const bool rtcp = n >= 8 && (d[0] >> 6) == 2 && d[1] >= 192 && d[1] <= 223;
    if (rtcp && (out.packets.size() != 1 || out.packets[0] != d)) std::abort();
    if (!header && !rtcp && !out.packets.empty()) std::abort();
    // A sender held apart, due once the followed one is silent, is followed then.
    const std::int64_t gate_due = gate.next_due();
    if (gate_due >= 0 && gate_due <= gate_now) {
      const std::size_t handed = out.packets.size();
      gate.idle(gate_now, out);
      if (out.packets.size() == handed && gate.next_due() == gate_due) std::abort();
    }
    came += d.size();
    for (const auto& p : out.packets) went += p.size();
    if (went > came || gate.held_bytes() > tarvik::video::PictureGate::kHeldBytes ||
        gate.held_packets() > tarvik::video::PictureGate::kHeldPackets) std::abort();
    for (int i = 0; i < 3; ++i) {
      const bool ended_before = watches[i]->picture_ended();
      const bool stream = watches[i]->look(d.data(), d.size());
      if (stream && !header) std::abort();
      if (i == 1 && header && stream != ((d[1] & 0x7F) == 96 || (d[1] & 0x7F) == 98)) std::abort();
      if (watches[i]->new_picture() && !stream) std::abort();
      // Only a marker packet of the stream ends a picture.
      if (watches[i]->picture_ended() && !ended_before && !(stream && (d[1] & 0x80))) std::abort();
    }
  }
  return 0;
}
