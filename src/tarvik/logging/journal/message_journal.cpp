/*
 * Turns drone messages into one-line JSON records with their secrets masked and passes them to a
 * daily file. MessageJournal::record builds the text; write_at adds the newline, hands the line
 * over and reports exceptions as diagnostic lines instead of letting them out. LinkJournal sits in
 * front of it: records that arrive before the drone's id is known wait in held_, then go out under
 * the first id, or with a null id once the wait ends. Its state is guarded by mutex_, which
 * give_up and write_held expect their caller to hold.
 */
#include "tarvik/logging/journal/message_journal.hpp"

#include <exception>
#include <optional>

#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/json_writer.hpp"
#include "tarvik/core/value.hpp"
#include "tarvik/core/secret_text.hpp"

namespace tarvik::logging {
namespace {

using json::kCompact;
namespace mav = orvo::mavlink;

// Text with the secrets it holds masked (drone texts: STATUSTEXT, CONSOLE).
void append_text(std::string& out, std::string_view text) {
  if (std::optional<std::string> m = secrets::masked_secrets(text)) json::append_string(out, *m);
  else json::append_string(out, text);
}

// Whether the value under a name is written as kRedacted: a secret name over anything but a
// number (a numeric wire field, such as the tokens of a status report, is a protocol value; an
// array of bytes under a secret name is still a secret).
bool masks(std::string_view name, const Value& v) {
  return !v.is_number() && is_secret_name(name) && !(v.is_str() && plain_about(name, v.as_str()));
}

// A journal value as JSON: numbers, text, None and booleans as they are; bytes as their text
// (trailing NULs dropped) or, when not UTF-8, as hexadecimal of their masked bytes; lists and maps element by element.
void value_json(std::string& out, const Value& v, int depth) {
  switch (v.kind()) {
    case Value::Kind::Bytes: {
      // Kept as a named local because b may refer to its text until the value is written.
      const std::optional<std::string> utf16 = secrets::masked_utf16(v.as_bytes());
      const std::string& b = utf16 ? *utf16 : v.as_bytes();
      if (json::valid_utf8(b)) {
        std::size_t n = b.size();
        while (n > 0 && b[n - 1] == '\0') --n;
        append_text(out, std::string_view(b.data(), n));
      } else {
        out += '"';
        out += secrets::masked_hex(b);
        out += '"';
      }
      return;
    }
    case Value::Kind::List: {
      // The exception leaves record() before anything reaches the file, so a value nested too
      // deeply costs the whole record and not half a line.
      if (depth + 1 > json::kMaxDepth) throw ValueError(json::too_deep_text());
      out += '[';
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ',';
        first = false;
        value_json(out, e, depth + 1);
      }
      out += ']';
      return;
    }
    case Value::Kind::Map: {
      if (depth + 1 > json::kMaxDepth) throw ValueError(json::too_deep_text());
      json::ObjectWriter o(out, kCompact);
      for (const auto& [k, e] : v.as_map()) {
        o.key(json::key_text(k));
        // A value under a secret key is replaced whole and not walked, so nothing nested in it is
        // written. Maps inside lists get the same test through the recursion.
        if (k.is_str() && masks(k.as_str(), e)) json::append_string(out, kRedacted);
        else value_json(out, e, depth + 1);
      }
      o.close();
      return;
    }
    case Value::Kind::Str: append_text(out, v.as_str()); return;
    default:
      json::append_value(out, v, kCompact);
      return;
  }
}

// value / 100.0 with the host's rules: numbers only.
double centidegrees(const Value& v) {
  if (!v.is_number())
    throw TypeError(std::string("unsupported operand type(s) for /: '") + v.type_name() + "' and 'float'");
  // A yaw of 4500 is written as 45.0.
  return v.to_float() / 100.0;
}

}  // namespace

bool is_centidegree_field(std::string_view name) noexcept {
  return name == "roll" || name == "pitch" || name == "yaw";
}

MessageJournal::MessageJournal(std::string log_dir)
    : file_(std::string(kMessageJournalTag), std::move(log_dir), "drone_") {}

std::string MessageJournal::record(const mav::Message& m, const LocalTime& t, std::optional<std::int64_t> drone_id,
                                   bool null_id, std::string_view drone_address) {
  std::string out;
  out.reserve(256);
  json::ObjectWriter rec(out, kCompact);
  rec.plain_key("timestamp");
  out += '"';
  append_iso_timestamp(out, t);
  out += '"';
  rec.plain_key("msg_type");
  json::append_string(out, m.def ? std::string_view(m.def->class_name) : std::string_view("MAVLink_unknown"));
  rec.plain_key("msg_id");
  json::append_int(out, m.msg_id());
  rec.plain_key("data");
  json::ObjectWriter data(out, kCompact);
  if (m.def) {
    const auto& fields = m.def->fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const mav::FieldDef& f = fields[i];
      data.key(f.name);
      // Stands in for fields the message has no value for, so each field of the definition still
      // gets its key. It is static because v refers to it.
      static const Value kNone;
      const Value& v = i < m.fields.size() ? m.fields[i] : kNone;
      // f.secret hides the value whatever its type, while masks lets numbers through. Both come
      // before the angle conversion, so a hidden field is never converted.
      if (f.secret || masks(f.name, v)) json::append_string(out, kRedacted);
      else if (is_centidegree_field(f.name) && !v.is_none()) json::append_float(out, centidegrees(v));
      else value_json(out, v, 1);
    }
  } else {
    // The unknown-message object: its one public value is the whole frame, as a bytearray.
    std::string frame;
    // The raw frame is preferred, then a first field holding bytes; with neither, the record shows
    // an empty frame.
    if (m.msgbuf) frame.assign(m.msgbuf->begin(), m.msgbuf->end());
    else if (!m.fields.empty() && m.fields[0].is_bytes()) frame = m.fields[0].as_bytes();
    data.plain_key("data");
    json::append_string(out, secrets::masked_bytearray_repr(frame));  // as the Python road writes a bytearray
  }
  data.close();
  // Three outcomes: the id when there is one, null when the caller asks for it, and otherwise no
  // drone_id key at all. MessageJournal::write uses the last form, LinkJournal the null.
  if (drone_id) {
    rec.plain_key("drone_id");
    json::append_int(out, *drone_id);
  } else if (null_id) {
    rec.plain_key("drone_id");
    out += "null";
  }
  if (!drone_address.empty()) {
    rec.plain_key("drone_address");
    json::append_string(out, drone_address);
  }
  rec.close();
  return out;
}

void MessageJournal::write(const mav::Message& m, std::optional<std::int64_t> drone_id,
                           std::string_view drone_address) noexcept {
  write_at(m, now(), drone_id, false, drone_address);
}

void MessageJournal::write_at(const mav::Message& m, const LocalTime& t, std::optional<std::int64_t> drone_id,
                              bool null_id, std::string_view drone_address) noexcept {
  try {
    std::string line = record(m, t, drone_id, null_id, drone_address);
    line += '\n';
    // The record's own date is passed along, because a held record may be written after midnight
    // of the day it was taken.
    file_.write_line(line, t.date);
  } catch (const std::exception& e) {
    diag::library_error_line(std::string(kMessageJournalTag) + "Error logging message: " + e.what());
  } catch (...) {
    diag::library_error_line(std::string(kMessageJournalTag) + "Error logging message: unknown error");
  }
}

DailyFile::Outcome MessageJournal::write_text(std::string text) noexcept {
  try {
    text += '\n';
    return file_.write_line(text);
  } catch (const std::exception& e) {
    diag::library_error_line(std::string(kMessageJournalTag) + "Write error: " + e.what());
    return DailyFile::Outcome::Failed;
  }
}

// Answers only for a PLANE_STATUS whose plane_id is present and of integer kind; a negative index
// or a field list that is too short gives nullopt.
std::optional<std::int64_t> carried_drone_id(const mav::Message& m) noexcept {
  if (!m.def || m.def->name != "PLANE_STATUS") return std::nullopt;
  const int i = m.def->field_index("plane_id");
  if (i < 0 || static_cast<std::size_t>(i) >= m.fields.size()) return std::nullopt;
  const Value& v = m.fields[static_cast<std::size_t>(i)];
  if (v.kind() != Value::Kind::Int) return std::nullopt;
  return v.as_int();
}

void LinkJournal::write(const MessagePtr& m, std::optional<std::int64_t> drone_id) noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread of the link may journal the report that tells the id before this one's
  // drone has learned it.
  if (!drone_id) drone_id = last_id_;
  // An id, given or remembered, first releases the held records under that id and then writes this
  // one, which keeps the order of arrival.
  if (drone_id) {
    last_id_ = drone_id;
    write_held(drone_id);
    journal_->write(*m, drone_id, drone_address_);
    return;
  }
  // Once the wait has been given up, records without an id are no longer held. An id that arrives
  // later is still used, since the branch above comes first.
  if (given_up_) {
    ++unnamed_;
    journal_->write_at(*m, now(), std::nullopt, true, drone_address_);
    return;
  }
  // The wait is measured on the steady clock, so setting the system clock neither shortens nor
  // lengthens it; the wall time from now() is what the record shows.
  const auto at = std::chrono::steady_clock::now();
  try {
    held_.push_back(Held{now(), at, m});
  } catch (...) {  // no room: this one goes out at once
    ++unnamed_;
    journal_->write_at(*m, now(), std::nullopt, true, drone_address_);
    return;
  }
  // New records go to the back, so the front is the oldest. Reaching either limit, the count or
  // the age, ends the wait for all of them.
  if (held_.size() < kHeldRecords && at - held_.front().at < kHeldFor) return;
  give_up();
}

void LinkJournal::give_up() {
  given_up_ = true;
  // Counted before write_held empties the list, as the diagnostic line below needs the number.
  const std::size_t n = held_.size();
  write_held(std::nullopt);
  diag::library_line(std::string(kMessageJournalTag) + std::to_string(n) +
             " records journalled with \"drone_id\": null: the drone has not told its id");
}

// The moment from which expire() will act on the oldest held record; nullopt while none is
// waiting.
std::optional<std::chrono::steady_clock::time_point> LinkJournal::due() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (held_.empty()) return std::nullopt;
  return held_.front().at + kHeldFor;
}

void LinkJournal::expire() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // The age is tested again under the lock, so a call that comes too early, or after an id has
  // released the records, does nothing.
  if (held_.empty() || std::chrono::steady_clock::now() - held_.front().at < kHeldFor) return;
  give_up();
}

// Takes no lock itself: the callers already hold mutex_, and a std::mutex must not be locked twice
// by one thread. Each record keeps the time it was taken, and without an id it is written as null
// and counted in unnamed_.
void LinkJournal::write_held(std::optional<std::int64_t> drone_id) {
  for (const Held& h : held_) {
    if (!drone_id) ++unnamed_;
    journal_->write_at(*h.m, h.t, drone_id, !drone_id, drone_address_);
  }
  held_.clear();
}

void LinkJournal::flush() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  // Unlike give_up, this leaves given_up_ as it is, so after an early flush later records without
  // an id are held again.
  write_held(std::nullopt);
}

std::uint64_t LinkJournal::unnamed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return unnamed_;
}

std::size_t LinkJournal::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

}  // namespace tarvik::logging
