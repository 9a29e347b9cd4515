/*
 * Builds the MAVLink frame for a command from its parameter map. A table made on first use gives
 * each command a row of steps, each step telling where one message field gets its value.
 * encode_command finds the row and lets the connected drone's id stand in for a given plane_id,
 * gather runs the steps into field values, and CommandEncoder packs those with a shared codec. The
 * encoder's mutex guards the codec pointer and the adoption mark, and the codec's own lock is
 * taken inside it. The time values come from a clock that can be swapped while commands are being
 * encoded.
 */
#include "tarvik/orvo/commands/commandprocessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <type_traits>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/orvo/commands/cmd_params.hpp"
#include "tarvik/orvo/intake/link_drone.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"
#include "tarvik/system/link/system.hpp"

namespace tarvik::orvo {

namespace mv = mavlink;

// --- reading the parameters -----------------------------------------------------------------

ValueReader::ValueReader(const Value& data, const Value* plane_id) : data_(data), plane_id_(plane_id) {
  // A value that is not a map is let through here; the TypeError comes from find, at the first
  // read of a key.
  if (!data_.is_map()) return;
  for (const auto& [k, v] : data_.as_map()) {
    if (!k.is_str()) continue;
    // The bound is tested before the write, so a map with exactly kIndexed string keys still
    // counts as complete. One more string key clears complete_ and makes find fall back to
    // scanning the map.
    if (indexed_ == kIndexed) {
      complete_ = false;
      break;
    }
    keys_[indexed_] = k.as_str();
    values_[indexed_++] = &v;
  }
}

// The pointer returned is borrowed from the parameter map or from the plane_id given to the
// constructor, so both must outlive the reader. Null means the key is missing; a key holding None
// gives a pointer to that None.
const Value* ValueReader::find(std::string_view key) const {
  if (!data_.is_map()) {
    throw TypeError(std::string("command parameters must be a dict, not '") + data_.type_name() + "'");
  }
  // The substitute is tested before the index, since the index still holds the plane_id that came
  // with the parameters.
  if (plane_id_ && key == "plane_id") return plane_id_;
  for (std::size_t i = 0; i < indexed_; ++i)
    if (keys_[i] == key) return values_[i];
  // With every string key indexed, a miss is final and the map need not be walked again.
  if (complete_) return nullptr;
  for (const auto& [k, v] : data_.as_map()) {
    if (k.is_str() && k.as_str() == key) return &v;
  }
  return nullptr;
}

std::optional<Value> ValueReader::raw(std::string_view key) {
  if (const Value* v = find(key)) return *v;
  return std::nullopt;
}

Value ValueReader::required(std::string_view key) {
  if (const Value* v = find(key)) return *v;
  throw KeyError(Value(key));
}

std::optional<Value> ValueReader::integer(std::string_view key) {
  if (const Value* v = find(key)) return v->to_int();
  return std::nullopt;
}

// No value means the key is missing, which callers keep apart from a given false value:
// curve_velocity and avoidance_code take a missing key as true.
std::optional<bool> ValueReader::truth(std::string_view key) {
  if (const Value* v = find(key)) return v->truthy();
  return std::nullopt;
}

std::optional<Value> ValueReader::led_word(std::string_view key) {
  if (const Value* v = find(key)) return set_rgb(*v);
  return std::nullopt;
}

std::string ValueReader::text() {
  if (!plane_id_ || !data_.is_map()) return data_.repr();
  // Works on a copy, so the text shows the plane_id that will be sent while the caller's map keeps
  // its own.
  Value shown = data_;
  shown.set(Value("plane_id"), *plane_id_);
  return shown.repr();
}

// A missing key reads the same as one holding None, so the diagnostic lines can ask for keys that
// were not given.
std::string ValueReader::type_name(std::string_view key) {
  const Value* v = find(key);
  return v ? v->type_name() : "NoneType";
}

std::string ValueReader::value_text(std::string_view key) {
  const Value* v = find(key);
  return v ? v->str() : "None";
}

// Makes the LED colour word. An integer is taken as a finished word; a map is packed with red in
// the lowest byte, so r=1, g=2, b=3, mode=4 gives 1 + 512 + 196608 + 67108864 = 67305985.
Value set_rgb(const Value& data) {
  if (data == Value(0)) return Value(0);
  if (data.is_int()) return data;
  // Each refusal carries the text Python gives when such a value is subscripted with a string key.
  switch (data.kind()) {
    case Value::Kind::Map: break;
    case Value::Kind::Str: throw TypeError("string indices must be integers, not 'str'");
    case Value::Kind::List: throw TypeError("list indices must be integers or slices, not str");
    case Value::Kind::Bytes: throw TypeError("byte indices must be integers or slices, not str");
    default: throw TypeError(std::string("'") + data.type_name() + "' object is not subscriptable");
  }
  // r | g << 8 | b << 16 | mode << 24, evaluated in the host's order.
  Value word = data.at(Value("r"));
  word = bit_or(word, lshift(data.at(Value("g")), Value(8)));
  word = bit_or(word, lshift(data.at(Value("b")), Value(16)));
  return bit_or(word, lshift(data.at(Value("mode")), Value(24)));
}

// --- sources --------------------------------------------------------------------------------

Source fixed(Value v) {
  Source s;
  s.kind = Source::Kind::Fixed;
  s.value = std::move(v);
  return s;
}

Source get(std::string_view key, Value fallback, Conv conv) {
  Source s;
  s.kind = Source::Kind::Get;
  s.key = key;
  s.value = std::move(fallback);
  s.conv = conv;
  return s;
}

Source need(std::string_view key) {
  Source s;
  s.kind = Source::Kind::Required;
  s.key = key;
  return s;
}

Source special(SpecialFn fn) {
  Source s;
  s.kind = Source::Kind::Special;
  s.special = fn;
  return s;
}

namespace {

// Fetches an optional key and converts it. For Int, Flag and Led the fallback goes through the
// same conversion as a given value, so a row may state it in unconverted form.
template <class Reader>
Value convert_get(const Source& s, Reader& data) {
  switch (s.conv) {
    case Conv::Raw:
      if (auto v = data.raw(s.key)) return std::move(*v);
      return s.value;
    case Conv::Int:
      if (auto v = data.integer(s.key)) return std::move(*v);
      return s.value.to_int();
    case Conv::Flag: {
      auto t = data.truth(s.key);
      return Value((t ? *t : s.value.truthy()) ? 1 : 0);
    }
    case Conv::Led:
      if (auto v = data.led_word(s.key)) return std::move(*v);
      return set_rgb(s.value);
    // Just a float is turned into an integer here; every other kind goes on unchanged and is left
    // for the packing to judge.
    case Conv::WholeSeconds: {
      Value v = data.raw(s.key).value_or(s.value);
      return v.is_float() ? v.to_int() : v;
    }
  }
  return s.value;
}

template <class Reader>
Value evaluate(const Source& s, EvalContext& ctx, Reader& data) {
  switch (s.kind) {
    case Source::Kind::Fixed: return s.value;
    case Source::Kind::Get: return convert_get(s, data);
    case Source::Kind::Required: return data.required(s.key);
    case Source::Kind::Special: return s.special(ctx);
  }
  return Value();
}

// Runs a row's steps and returns the values in the message's field order, which need not be the
// order of the steps. A field that no step names keeps a default Value.
template <class Reader>
std::vector<Value> gather_with(const ProcessorRow& row, Reader& data) {
  EvalContext ctx{data, row, Value()};
  std::vector<Value> fields(row.message->fields.size());
  // Step order can be observed: when several parameters are bad, the earliest step decides which
  // error is thrown.
  for (const Step& step : row.steps) {
    if (step.field < 0) {
      // The result is dropped because the step is there for its effects, such as the text left in
      // ctx.scratch for a later step.
      evaluate(step.source, ctx, data);
      continue;
    }
    Value& out = fields[static_cast<std::size_t>(step.field)];
    const Source& s = step.source;
    if (s.kind == Source::Kind::Fixed) {
      out = s.value;
    } else if constexpr (std::is_same_v<Reader, ValueReader>) {
      // Values taken as they are go straight into their field.
      if (s.kind == Source::Kind::Get && s.conv == Conv::Raw) {
        // Using find directly saves the extra optional that raw would build. The outcome has to
        // stay equal to that of evaluate, which serves the other reader.
        const Value* v = data.find(s.key);
        out = v ? *v : s.value;
      } else if (s.kind == Source::Kind::Required) {
        const Value* v = data.find(s.key);
        if (!v) throw KeyError(Value(s.key));
        out = *v;
      } else {
        out = evaluate(s, ctx, data);
      }
    } else {
      out = evaluate(s, ctx, data);
    }
  }
  return fields;
}

Value raw_or(DataReader& data, std::string_view key, Value fallback) {
  if (auto v = data.raw(key)) return std::move(*v);
  return fallback;
}

// --- values that more than one key makes ----------------------------------------------------

// Obstacle-avoidance direction in the high byte, the direction mask in the low byte.
Value avoidance_word(EvalContext& c) {
  Value direction = raw_or(c.data, "direction", 0);
  Value mask = raw_or(c.data, "barrier_mask", 63);
  return bit_or(lshift(direction, Value(8)), mask);
}

// Velocity in byte 0 and yaw rate in byte 1 of the 16-bit field, as its two's-complement
// pattern; the brightness byte has no room in it.
Value parameter_speed_word(EvalContext& c) {
  Value velocity = bit_and(raw_or(c.data, "velocity", 0), Value(255));
  Value yaw_rate = bit_and(raw_or(c.data, "yaw_rate", 0), Value(255));
  Value brightness_given = raw_or(c.data, "brightness", 0);
  Value brightness = bit_and(brightness_given, Value(255));
  if (brightness.as_int() != 0) {
    throw ValueError(std::string(c.row.class_name) + ": brightness " + brightness_given.shown() +
                     " cannot be sent: param1 is a 16-bit field and has no byte for it (only 0 is accepted)");
  }
  std::int64_t word = velocity.as_int() | (yaw_rate.as_int() << 8);
  // Patterns from 32768 up are moved into the signed 16-bit range: velocity 0 with yaw rate 200
  // gives 51200, which is sent as -14336.
  return Value(word >= 32768 ? word - 65536 : word);
}

// Avoidance in bit 0 and the battery fail-safe in bit 8; fast landing has no bit in the field.
Value parameter_switch_word(EvalContext& c) {
  bool avoidance = c.data.truth("avoidance").value_or(false);
  bool battery_failsafe = c.data.truth("battery_failsafe").value_or(false);
  bool fast_land = c.data.truth("fast_land").value_or(false);
  if (fast_land) {
    throw ValueError(std::string(c.row.class_name) +
                     ": fast_land cannot be sent: param2 is a 16-bit field and has no bit for it (only a false value is accepted)");
  }
  // Both switches on give 1 | 256 = 257.
  return Value((avoidance ? 1 : 0) | (battery_failsafe ? 1 << 8 : 0));
}

// The light command's own colour word: blue, red, green, mode from the lowest byte.
Value lamplight_word(EvalContext& c) {
  Value r = raw_or(c.data, "r", 0);
  Value red = lshift(r, Value(8));
  Value g = raw_or(c.data, "g", 0);
  Value word = bit_or(red, lshift(g, Value(16)));
  word = bit_or(word, raw_or(c.data, "b", 0));
  return bit_or(word, lshift(raw_or(c.data, "mode", 0), Value(24)));
}

// The curve's signed velocity; `direction` picks only the default.
Value curve_velocity(EvalContext& c) {
  bool counter_clockwise = c.data.truth("direction").value_or(true);
  // A given velocity keeps its own sign whatever direction says. Without one, a missing or true
  // direction gives 100 and a false one -100.
  return raw_or(c.data, "velocity", Value(counter_clockwise ? 100 : -100));
}

Value avoidance_code(EvalContext& c) {
  return Value(c.data.truth("mode").value_or(true) ? FormationCmd::ENABLE_AVOIDANCE : FormationCmd::DISABLE_AVOIDANCE);
}

Value utc_now(EvalContext&) { return Value(static_cast<long long>(std::trunc(command_clock_now()))); }

// Time synchronisation: the host's local time as text, and three diagnostic lines.
Value plane_time_prelude(EvalContext& c) {
  // Has to run before plane_time_text, which returns the text this step leaves in c.scratch;
  // with_prelude puts it at the front of the row.
  auto secs = static_cast<std::time_t>(std::floor(command_clock_now()));
  std::tm local{};
  localtime_r(&secs, &local);
  char text[64];
  std::size_t n = std::strftime(text, sizeof text, "%Y.%m.%d %H:%M:%S", &local);
  // strftime's count leaves out the terminating null, so the bytes hold the text alone.
  c.scratch = Value::bytes(std::string(text, n));
  diag::line("[DEBUG] SF_Plane_time data: " + c.data.text());
  diag::line("[DEBUG] token type: " + c.data.type_name("token") + ", value: " + c.data.value_text("token"));
  diag::line("[DEBUG] plane_id type: " + c.data.type_name("plane_id") + ", value: " + c.data.value_text("plane_id"));
  return Value();
}

Value plane_time_text(EvalContext& c) { return c.scratch; }

// --- the rows -------------------------------------------------------------------------------

// The builders of the table's encoding column (core/commands.hpp), in a namespace of their own
// so that the task column's builders of the same name never meet them in a batch.
namespace encoding_rows {

// A row whose steps fill the message's encoder arguments in the encoder's order; the step at
// `first` (when given) is read before all others.
ProcessorRow make_row(std::string_view cls, std::string_view message, std::vector<Source> args, int first = -1) {
  const mv::MessageDef* def = mv::find_message(message);
  // The argument list is matched to the encoder by position, so a count that differs would put
  // values into the wrong fields. The check runs while the table is being built, before any
  // command is encoded from it.
  if (!def || def->encoder_params.size() != args.size()) {
    throw RuntimeError("command processor " + std::string(cls) + " does not match " + std::string(message));
  }
  ProcessorRow row{cls, SysCommand::_first, def, {}, false};
  // The position i follows the encoder's argument order, while ctor_index says which slot of the
  // field vector the value belongs to.
  for (std::size_t i = 0; i < args.size(); ++i) row.steps.push_back({def->encoder_params[i].ctor_index, std::move(args[i])});
  // Moves one step to the front and keeps the others in order: first = 10 gives 10, 0, 1, up to 9,
  // then 11 onwards. The field indices travel with the steps, so the message stays the same.
  if (first >= 0) std::rotate(row.steps.begin(), row.steps.begin() + first, row.steps.begin() + first + 1);
  return row;
}

// Flight-motion processors: the shared field rules, each row naming what differs.
struct Motion {
  Source code;
  Source p1 = get("param1");
  Source p2 = get("param2");
  Source p3 = get("mode_flag", ModeFlag::NORMAL);
  Source p4 = get("led", 0, Conv::Led);
  Source x = get("x", 0, Conv::Int);
  Source y = get("y", 0, Conv::Int);
  Source z = get("z", 0, Conv::Int);
  Source yaw = get("yaw");
  Source ack = get("option", Defaults::OPTION);
  Source type = get("index", Defaults::INDEX);
  bool code_first = false;
};

// Position 10 in this list is the command code; code_first relies on that, so inserting an
// argument before it means changing the number too. The plane_id fills two fields, and it and the
// token are required.
ProcessorRow motion(std::string_view cls, Motion m) {
  return make_row(cls, "FORMATION_CMD",
                  {m.p1, m.p2, m.p3, m.p4, m.x, m.y, m.z, m.yaw, need("plane_id"), need("plane_id"), m.code, m.ack,
                   m.type, need("token")},
                  m.code_first ? 10 : -1);
}

// Linear moves pass every value but the LED word unconverted.
Motion linear(int code, std::string_view x, std::string_view y, std::string_view z) {
  // Members not named here keep Motion's defaults, which is how the LED word still gets its
  // conversion.
  return {.code = fixed(code), .p1 = get("speed", Defaults::SPEED_CMS), .x = get(x), .y = get(y), .z = get(z)};
}

Motion flip(FlipDirection direction, int mode_flag) {
  return {.code = fixed(FormationCmd::FLIP), .p1 = get("direction", static_cast<int>(direction)),
          .p3 = get("mode_flag", mode_flag)};
}

// Literal-code settings: ack and message type 0, every field the row does not name 0.
struct Setting {
  Source p1 = fixed(0);
  Source p2 = fixed(0);
  Source p3 = fixed(0);
  Source x = fixed(0);
  Source y = fixed(0);
};

ProcessorRow setting(std::string_view cls, int code, Setting s = {}) {
  return make_row(cls, "FORMATION_CMD",
                  {s.p1, s.p2, s.p3, fixed(0), s.x, s.y, fixed(0), fixed(0), need("plane_id"), need("plane_id"),
                   fixed(code), fixed(0), fixed(0), need("token")});
}

// A step that runs before all others and fills no field.
ProcessorRow with_prelude(ProcessorRow row, SpecialFn fn) {
  // The field index -1 is what gather_with takes as a step without a field. Inserting at the front
  // also places it ahead of a step that make_row has already moved there.
  row.steps.insert(row.steps.begin(), Step{-1, special(fn)});
  return row;
}

// Lets emit report a value that does not fit as a ValueError naming the row's class and the field;
// other rows pass the PackError on unchanged.
ProcessorRow named_pack_errors(ProcessorRow row) {
  row.named_pack_errors = true;
  return row;
}

ProcessorRow for_command(SysCommand cmd, ProcessorRow row) {
  row.cmd = cmd;
  return row;
}

// The table's encoding expressions are expanded inside this function, so the using directive and
// kOneKey are in scope for them. for_command then replaces the placeholder command that make_row
// put into the row.
std::vector<ProcessorRow> build_rows() {
  using namespace FormationCmd;
  [[maybe_unused]] const int kOneKey = ModeFlag::ONE_KEY_FUNCTION;
  std::vector<ProcessorRow> rows;
#define TARVIK_ENCODING_ROW(name, command, task, effect, encoding, ...) \
  rows.push_back(for_command(SysCommand::name, encoding));
  TARVIK_COMMANDS(TARVIK_ENCODING_ROW)
#undef TARVIK_ENCODING_ROW
  return rows;
}

}  // namespace encoding_rows

}  // namespace

std::span<const ProcessorRow> command_processors() {
  // Never destroyed: a link thread left running at the process's end may still encode.
  static const std::vector<ProcessorRow>* rows = new std::vector<ProcessorRow>(encoding_rows::build_rows());
  return *rows;
}

bool starts_motion(SysCommand cmd) noexcept { return effect_of(cmd) == commands::Effect::moves; }

// Returns the first row for the command, or null if the table has none. The pointer stays valid
// for the life of the process, as the table is neither changed nor destroyed.
const ProcessorRow* find_processor(SysCommand cmd) noexcept {
  for (const ProcessorRow& row : command_processors())
    if (row.cmd == cmd) return &row;
  return nullptr;
}

std::vector<Value> gather(const ProcessorRow& row, DataReader& data) { return gather_with(row, data); }
std::vector<Value> gather(const ProcessorRow& row, ValueReader& data) { return gather_with(row, data); }

// --- the shared encoder ---------------------------------------------------------------------

namespace {
std::shared_ptr<mv::Codec> codec_from_system_constants() {
  return std::make_shared<mv::Codec>(system::mavlink_system_id(), system::mavlink_component_id());
}
}  // namespace

// The caller must hold mutex_. The codec is made on first need, and the reference is good while
// the lock is held, since replace and rebuild can drop the codec afterwards.
mv::Codec& CommandEncoder::current_locked() {
  if (!codec_) codec_ = codec_from_system_constants();
  return *codec_;
}

std::shared_ptr<mv::Codec> CommandEncoder::current() {
  std::lock_guard<std::mutex> lock(mutex_);
  current_locked();
  // A shared pointer is handed out so that the codec outlives a later replace or rebuild for
  // whoever still uses it.
  return codec_;
}

void CommandEncoder::replace(std::shared_ptr<mv::Codec> codec) {
  if (!codec) throw TypeError("the command encoder needs a codec");
  std::lock_guard<std::mutex> lock(mutex_);
  codec_ = std::move(codec);
  // The mark is a bare address, so it is cleared with every change of codec; otherwise it could
  // match a new codec placed at the same address.
  adopted_ = nullptr;
}

void CommandEncoder::rebuild() {
  // Built before the mutex is taken, so the lock covers just the exchange.
  std::shared_ptr<mv::Codec> fresh = codec_from_system_constants();
  std::lock_guard<std::mutex> lock(mutex_);
  codec_ = std::move(fresh);
  adopted_ = nullptr;
}

// The caller must hold mutex_. Called from emit, it locks a codec which that thread has already
// locked, so it relies on the codec lock being re-entrant.
void CommandEncoder::adopt_locked(mv::Codec& codec) {
  mv::Codec::Lock codec_lock = codec.lock();
  if (codec.src_component() == 2) {
    codec.set_src_component(bind_client());
    // Once the component is no longer 2, this mark is the sole record that its value came from the
    // runtime setting, and emit needs that to decide whether a link's id may replace it.
    adopted_ = &codec;
  }
}

void CommandEncoder::adopt_bind_client() {
  std::lock_guard<std::mutex> lock(mutex_);
  adopt_locked(current_locked());
}

mv::Bytes CommandEncoder::emit(const ProcessorRow& row, std::vector<Value> fields, bool adopt) {
  mv::Message msg(*row.message, std::move(fields));
  std::lock_guard<std::mutex> lock(mutex_);
  mv::Codec& codec = current_locked();
  // A link's frame carries the component id its own drone gave, where the codec takes this
  // host's (its component 2, or taken from 2); the shared codec is left as it was.
  const LinkDrone* link = encoding_for();
  // Held until the frame is packed, so that a thread using the same codec through current() cannot
  // pack with a link's temporary component id.
  mv::Codec::Lock codec_lock = codec.lock();
  const std::int64_t own = codec.src_component();
  const bool per_link = link && (own == 2 || adopted_ == &codec);
  if (adopt && !link) adopt_locked(codec);
  // Restores the component on both return and throw. Being declared after the two locks, it is
  // destroyed before they are released. It acts for a link's frame alone, where no adoption takes
  // place, so it cannot undo one.
  struct Restore {
    mv::Codec& c;
    std::int64_t v;
    bool on;
    ~Restore() {
      if (on) c.set_src_component(v);
    }
  } restore{codec, own, per_link};
  if (per_link) codec.set_src_component(link->bind_client());
  try {
    return codec.send_and_pack(msg);
  } catch (const mv::PackError& e) {
    if (!row.named_pack_errors) throw;
    // A negative field index means the value that did not fit belongs to the frame header and not
    // to a message field.
    std::string what = e.field() >= 0 ? row.message->fields[static_cast<std::size_t>(e.field())].name : "frame header";
    throw ValueError(std::string(row.class_name) + ": " + what + " does not fit its field (" + e.what() + ")");
  }
}

CommandEncoder& command_encoder() {
  static CommandEncoder* encoder = new CommandEncoder;  // lives as long as the process
  return *encoder;
}

// Puts a codec built from the system constants in place of the current one, including one set
// through replace. Adoption starts over with the next command.
void refresh_runtime_config() { command_encoder().rebuild(); }

Value connected_drone_id() {
  if (const LinkDrone* link = encoding_for()) {
    // A link whose drone id is not known yet gives None and does not fall back to the runtime
    // value, which could belong to another drone.
    const std::optional<std::int64_t> id = link->drone_id();
    return id ? Value(*id) : Value();
  }
  return runtime_values().get("drone_id");
}

mv::Bytes encode_command(const system::Command& cmd, const LinkDrone* link) {
  // A null link keeps the one already in effect. The scope object has to live through the call
  // below, because emit and connected_drone_id look the link up again.
  EncodingFor scope(link ? link : encoding_for());
  return encode_command(cmd);
}

mv::Bytes encode_command(const system::Command& cmd) {
  const ProcessorRow* row = find_processor(cmd.command);
  if (!row) throw ValueError("no command processor for command " + std::to_string(static_cast<int>(cmd.command)));
  CommandEncoder& encoder = command_encoder();
  if (!cmd.data.is_map()) {
    // Outside a link, the component id is adopted even when the command is refused, so a failed
    // command leaves the shared codec as a successful one would.
    if (!encoding_for()) encoder.adopt_bind_client();
    throw TypeError(std::string("command parameters must be a dict, not '") + cmd.data.type_name() + "'");
  }
  // The connected drone's id replaces a given plane_id once it is known: a link's own drone's.
  Value drone;
  for (const auto& [k, v] : cmd.data.as_map()) {
    if (k.is_str() && k.as_str() == "plane_id") {
      // A plane_id of None is left alone, and a missing one is not filled in, so rows that require
      // it still raise a KeyError. With plane_id 3 given and drone 7 connected, the fields carry
      // 7.
      if (!v.is_none()) drone = connected_drone_id();
      break;
    }
  }
  // The reader keeps a pointer to drone, which is declared before it and so outlives it.
  ValueReader reader(cmd.data, drone.is_none() ? nullptr : &drone);
  std::vector<Value> fields;
  try {
    fields = gather(*row, reader);
  } catch (...) {
    if (!encoding_for()) encoder.adopt_bind_client();   // the processor's construction has taken place
    throw;
  }
  // The source component is settled in the same lock hold that builds the frame.
  return encoder.emit(*row, std::move(fields), /*adopt=*/true);
}

// --- time -----------------------------------------------------------------------------------

namespace {
std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
CommandClock& clock_slot() {
  static CommandClock* c = new CommandClock;
  return *c;
}
}  // namespace

void set_command_clock(CommandClock clock) {
  std::lock_guard<std::mutex> lock(clock_mutex());
  // An empty clock brings back the system clock.
  clock_slot() = std::move(clock);
}

double command_clock_now() {
  CommandClock clock;
  {
    std::lock_guard<std::mutex> lock(clock_mutex());
    // The clock is copied under the lock and called after its release, so a slow clock holds up no
    // one and may itself call set_command_clock.
    clock = clock_slot();
  }
  if (clock) return clock();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace tarvik::orvo
