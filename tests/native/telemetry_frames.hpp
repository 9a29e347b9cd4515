// Frames of the dialect for the telemetry tests: a message with every field zero but those
// given, packed by a codec of its own.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink/mavlink_message.hpp"

namespace telemetry_frames {

using tarvik::Value;
using tarvik::orvo::mavlink::Bytes;
using tarvik::orvo::mavlink::Message;
using tarvik::orvo::mavlink::WireType;
using Fields = std::vector<std::pair<std::string, Value>>;

inline Message message(const std::string& name, const Fields& fields = {}) {
  const auto* def = tarvik::orvo::mavlink::find_message(name);
  Message m(*def);
  for (std::size_t i = 0; i < def->fields.size(); ++i) {
    const auto& f = def->fields[i];
    Value zero = f.type == WireType::Float || f.type == WireType::Double ? Value(0.0) : Value(0);
    if (f.is_char()) m.fields[i] = Value::bytes("");
    else if (f.array_length) m.fields[i] = Value(tarvik::List(static_cast<std::size_t>(f.array_length), zero));
    else m.fields[i] = zero;
  }
  for (const auto& [k, v] : fields) m.set(k, v);
  return m;
}

inline Bytes frame(const std::string& name, const Fields& fields = {}, std::int64_t seq = 0) {
  tarvik::orvo::mavlink::Codec codec(1, 1);
  codec.set_seq(seq);
  Message m = message(name, fields);
  return codec.pack(m);
}

// The frames one after the other.
inline Bytes join(const std::vector<Bytes>& frames) {
  Bytes out;
  for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

// A frame of an id without a row: its checksum cannot be checked by anyone.
inline Bytes unknown_frame(std::uint8_t id, const Bytes& payload) {
  Bytes f(6 + payload.size() + 2);
  const std::uint8_t head[6] = {0xFE, static_cast<std::uint8_t>(payload.size()), 0, 1, 1, id};
  std::copy(std::begin(head), std::end(head), f.begin());
  std::copy(payload.begin(), payload.end(), f.begin() + 6);
  f[f.size() - 2] = 0x12;
  f[f.size() - 1] = 0x34;
  return f;
}

// A frame of a known id with any payload (shorter than its row, even empty) whose checksum holds.
inline Bytes checked_frame(std::uint8_t id, const Bytes& payload, std::uint8_t seq = 0) {
  Bytes f = unknown_frame(id, payload);
  f[2] = seq;
  const auto* def = tarvik::orvo::mavlink::find_message(id);
  const std::uint16_t crc = tarvik::orvo::mavlink::frame_crc(f.data(), f.size() - 2, def->crc_extra);
  f[f.size() - 2] = static_cast<std::uint8_t>(crc & 0xFF);
  f[f.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
  return f;
}

// Stray bytes, a quarter of them start bytes.
inline Bytes garbage(std::mt19937& rng, std::size_t n) {
  Bytes out(n);
  for (auto& b : out) b = (rng() % 4 == 0) ? 0xFE : static_cast<std::uint8_t>(rng());
  return out;
}

// Mixed telemetry with distinct sequence numbers modulo 256.
inline std::vector<Bytes> mixed(std::size_t n, std::mt19937& rng) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < n; ++i) {
    auto seq = static_cast<std::int64_t>(i % 256);
    switch (rng() % 5) {
      case 0: out.push_back(frame("REPORT_FLIGHT_DATA", {{"x", Value(static_cast<int>(rng() % 500))}, {"battery_volumn", Value(80)}}, seq)); break;
      case 1: out.push_back(frame("REPORT_STATS", {{"drone_status", Value(2)}}, seq)); break;
      case 2: out.push_back(frame("FORMATION_CMD_ACK", {{"token", Value(static_cast<int>(rng() % 256))}, {"result", Value(255)}}, seq)); break;
      case 3: out.push_back(frame("LOCAL_POSITION", {{"y", Value(-5)}}, seq)); break;
      default: out.push_back(frame("CONSOLE", {{"text", Value::bytes("boot ok")}}, seq)); break;
    }
  }
  return out;
}

}  // namespace telemetry_frames
