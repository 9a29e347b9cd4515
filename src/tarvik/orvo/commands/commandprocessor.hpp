// Command encoding: one processor row per SysCommand (the encoding column of core/commands.hpp)
// turns a command's parameters into one frame, built with the one shared command encoder. No
// Python here: encode_command() runs on any thread (docs/dev/codec.md).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/core/types.hpp"
#include "tarvik/core/value.hpp"
#include "tarvik/orvo/mavlink/mavlink_codec.hpp"
#include "tarvik/orvo/mavlink/mavlink_table.hpp"
#include "tarvik/system/link/command.hpp"

namespace tarvik::orvo {

// --- the command's parameters -------------------------------------------------------------

// Read access to a command's parameter mapping, with the host's semantics for the
// conversions the processors use. The C++ reader works on a Value map; the binding layer has
// one over the Python dictionary itself (so int(), truth tests and the LED word behave exactly
// as the host's on any object).
class DataReader {
 public:
  virtual ~DataReader() = default;
  // The value under `key` as held; nullopt when the key is absent.
  virtual std::optional<Value> raw(std::string_view key) = 0;
  // The value under `key`; KeyError(key) when absent.
  virtual Value required(std::string_view key) = 0;
  // int() of the value under `key`; nullopt when absent.
  virtual std::optional<Value> integer(std::string_view key) = 0;
  // The truth value of the value under `key`; nullopt when absent.
  virtual std::optional<bool> truth(std::string_view key) = 0;
  // set_rgb() of the value under `key`; nullopt when absent.
  virtual std::optional<Value> led_word(std::string_view key) = 0;
  // Diagnostic texts: the whole mapping, and the type name and text of one value (those of
  // None when the key is absent).
  virtual std::string text() = 0;
  virtual std::string type_name(std::string_view key) = 0;
  virtual std::string value_text(std::string_view key) = 0;
};

// Reader over a Value map. `plane_id`, when given, stands in for the map's own `plane_id`.
class ValueReader final : public DataReader {
 public:
  explicit ValueReader(const Value& data, const Value* plane_id = nullptr);
  std::optional<Value> raw(std::string_view key) override;
  Value required(std::string_view key) override;
  std::optional<Value> integer(std::string_view key) override;
  std::optional<bool> truth(std::string_view key) override;
  std::optional<Value> led_word(std::string_view key) override;
  std::string text() override;
  std::string type_name(std::string_view key) override;
  std::string value_text(std::string_view key) override;
  // The value under `key` in place, or nullptr when absent.
  const Value* find(std::string_view key) const;

 private:
  // The map's first text keys, looked up without going through Value.
  static constexpr std::size_t kIndexed = 16;
  const Value& data_;
  const Value* plane_id_;
  std::array<std::string_view, kIndexed> keys_{};
  std::array<const Value*, kIndexed> values_{};
  std::size_t indexed_ = 0;
  bool complete_ = true;   // every text key is indexed
};

// The LED colour word of an LED argument: 0 for anything equal to 0, an integer (bools
// included) unchanged, otherwise the mapping's r | g << 8 | b << 16 | mode << 24 (components
// neither masked nor range-tested). KeyError for a missing component, TypeError for a value
// that is neither an integer nor a mapping, or a component that is not an integer.
Value set_rgb(const Value& data);

// --- processor rows -----------------------------------------------------------------------

// How a value read by key is converted before it goes into the message.
enum class Conv : std::uint8_t {
  Raw,           // as held
  Int,           // int(): truncates toward zero, parses text
  Flag,          // 1 when the value is true, else 0
  Led,           // set_rgb()
  WholeSeconds,  // a float becomes its whole seconds (int()); anything else as held
};

struct EvalContext;
using SpecialFn = Value (*)(EvalContext&);

// Where one field of the message comes from.
struct Source {
  enum class Kind : std::uint8_t { Fixed, Get, Required, Special };
  Kind kind = Kind::Fixed;
  std::string_view key;   // Get, Required
  Value value;            // Fixed: the value; Get: the default when the key is absent
  Conv conv = Conv::Raw;  // Get
  SpecialFn special = nullptr;
};

Source fixed(Value v);
Source get(std::string_view key, Value fallback = Value(0), Conv conv = Conv::Raw);
Source need(std::string_view key);
Source special(SpecialFn fn);

// One step of a processor: a value worked out in reading order and put into a field
// (constructor index of the message), or into no field (field -1) for a step that only reads.
struct Step {
  int field = -1;
  Source source;
};

struct ProcessorRow {
  std::string_view class_name;  // "SFTakeoffCP"
  SysCommand cmd{};
  const mavlink::MessageDef* message = nullptr;
  std::vector<Step> steps;      // reading order: the first failing step is the error reported
  // The parameter words are checked by the processor itself: a packing error of any field is
  // reported as a ValueError naming the field instead of the byte packer's error.
  bool named_pack_errors = false;
};

// The processors, one a command, in the factory's scan order (the command table's).
std::span<const ProcessorRow> command_processors();
// The first row of the scan whose command is `cmd`, or nullptr.
const ProcessorRow* find_processor(SysCommand cmd) noexcept;

// Works out the field values of one frame of `row` from the command's parameters (constructor
// order of the row's message). Touches no encoder; every error of reading and conversion
// comes from here.
std::vector<Value> gather(const ProcessorRow& row, DataReader& data);
std::vector<Value> gather(const ProcessorRow& row, ValueReader& data);   // the same, without virtual calls

// --- the shared command encoder --------------------------------------------------------------

class LinkDrone;

// The one codec with which every command frame is built. One lock covers reading the current
// codec, building the frame, the send that advances the sequence number and the final pack, so
// frames from several threads never share a number and a rebuild never falls between a send
// and its pack.
class CommandEncoder {
 public:
  // The current codec (built from the system constants on first use).
  std::shared_ptr<mavlink::Codec> current();
  // Puts `codec` in place (nullptr is refused).
  void replace(std::shared_ptr<mavlink::Codec> codec);
  // A new codec for the system constants' mavlink_system_id and mavlink_component_id: its
  // sequence number starts at 0, so the next frame carries 1. On an error the previous codec
  // stays.
  void rebuild();
  // While the codec's source component is 2, it takes this host's bind_client.
  void adopt_bind_client();
  // Builds the frame of `row` from `fields`, sends it (the sequence number advances) and
  // returns it packed once more, carrying the advanced number. A failed packing consumes no
  // sequence number. With `adopt`, adopt_bind_client() runs first under the same lock hold.
  mavlink::Bytes emit(const ProcessorRow& row, std::vector<Value> fields, bool adopt = false);

 private:
  mavlink::Codec& current_locked();
  void adopt_locked(mavlink::Codec& codec);
  std::mutex mutex_;
  std::shared_ptr<mavlink::Codec> codec_;
  const mavlink::Codec* adopted_ = nullptr;  // the codec whose component 2 became bind_client
};

CommandEncoder& command_encoder();

// Rebuilds the shared command encoder (after the runtime protocol values changed).
void refresh_runtime_config();

// The whole road of one command: the processor of its member (ValueError when none), the
// encoder's source component (adopt_bind_client), the connected drone's id in place of a given
// `plane_id`, the fields, and the frame. `cmd` itself is not changed. Needs no GIL.
mavlink::Bytes encode_command(const system::Command& cmd);
// The same for the drone of `link` (orvo::EncodingFor): its id, and its component id where the
// codec takes this host's. The shared codec and the process-wide values are left alone.
mavlink::Bytes encode_command(const system::Command& cmd, const LinkDrone* link);
// The id a given plane_id becomes: the drone of the link being encoded for (encoding_for()),
// else the process-wide drone_id; None while unknown.
Value connected_drone_id();

// True for a command whose effect in the command table is `moves`. Landing, hovering,
// disarming, lights and settings do not.
bool starts_motion(SysCommand cmd) noexcept;

// --- time ------------------------------------------------------------------------------------

// Seconds since the Unix epoch, as the processors that carry the host's time read it.
using CommandClock = std::function<double()>;
// Replaces the clock (tests); an empty function restores the system clock.
void set_command_clock(CommandClock clock);
double command_clock_now();

// State of one gather: the reader, and what one step leaves for a later one.
struct EvalContext {
  DataReader& data;
  const ProcessorRow& row;
  Value scratch;
};

}  // namespace tarvik::orvo
