// The generic typed-model layer: a model is a table of fields (name, type, default or
// default factory, inclusive bounds, optional-ness, description). One set of rules validates
// every value, whether it comes from the JSON default files (here, on plain values) or from
// Python (the binding converts scalars to Value and applies the same rules).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/core/errors.hpp"
#include "tarvik/core/types.hpp"
#include "tarvik/core/value.hpp"

namespace tarvik::model {

enum class Kind : std::uint8_t {
  Bool,
  Int,
  Float,
  Str,
  Path,       // a filesystem path; text is accepted and becomes a path
  PathOrStr,  // a filesystem path or text, each kept as given
  Enum,       // a member of a public enumeration, or the value of one
  Model,      // a nested model, or a mapping validated into one
  DateTime,   // a host date-time (Python side only)
  Dict,       // a mapping with text keys and values of any kind
  List,       // a list of values of any kind
  Any,        // anything, unchecked
  Bytes,      // bytes (a bytearray becomes bytes)
};

// How a default is made anew for each instance: the clock (Now: a host date-time, WallClock:
// seconds since the epoch, Monotonic: the monotonic clock in seconds), a nested model's
// defaults, a new empty dict or list, or a callable that the binding supplies (Custom).
enum class Factory : std::uint8_t { None, Now, Model, EmptyDict, EmptyList, WallClock, Monotonic, Custom };

struct Schema;

struct Field {
  std::string name;
  Kind kind = Kind::Int;
  bool required = true;  // no default and no factory
  bool optional = false;  // None is accepted
  Value literal;         // the default when neither required nor a factory
  Factory factory = Factory::None;
  std::optional<double> ge, le;
  std::string description;            // empty: none
  const Schema* model = nullptr;        // Kind::Model
  const EnumInfo* enumeration = nullptr;  // Kind::Enum
  // Kind::Str: what is wrong with a text the field refuses ("" when it takes it).
  std::string (*text_rule)(std::string_view) = nullptr;

  // Table builders: field("r", Kind::Int).value(0).bounds(0, 255).describe("...").
  Field value(Value v) const;
  Field none() const;  // optional, default None
  Field nullable() const;  // optional, no change to the default
  Field make(Factory f) const;
  Field bounds(std::optional<double> lo, std::optional<double> hi) const;
  Field describe(std::string text) const;
  Field rule(std::string (*text_rule)(std::string_view)) const;
};

Field field(std::string name, Kind kind);
Field enum_field(std::string name, std::string_view enum_name);
Field model_field(std::string name, const Schema& model);

struct Schema {
  std::string name;
  bool frozen = false;
  std::vector<Field> fields;
  std::string doc;
  // Plain records only: equality (and, when frozen, hashing) over the fields in order.
  // Without it instances compare and hash by identity.
  bool compare = true;

  const Field* find(std::string_view field_name) const noexcept;
};

const EnumInfo& find_enum(std::string_view name);

// Values that broke fields' rules: one issue per failed field. `loc` is the path of field
// names from the model that was being built; `model` names that model once known. The
// accessors loc(), problem() and field() describe the first issue.
class ValidationError : public ValueError {
 public:
  struct Issue {
    std::vector<std::string> loc;
    std::string problem;
  };

  ValidationError(std::vector<std::string> loc, std::string problem, std::string model = {});

  const std::string& model() const noexcept { return model_; }
  const std::vector<std::string>& loc() const noexcept { return issues_.front().loc; }
  const std::string& problem() const noexcept { return issues_.front().problem; }
  std::string field() const { return dotted(issues_.front().loc); }
  const std::vector<Issue>& issues() const noexcept { return issues_; }
  // Adds the issues of another error (a later field that failed too).
  void add(const ValidationError& other);
  void set_model(std::string model);
  void prepend(std::string name);  // to every issue's path
  const char* what() const noexcept override { return text_.c_str(); }

  static std::string dotted(const std::vector<std::string>& loc);

 private:
  void update();
  std::vector<Issue> issues_;
  std::string model_;
  std::string text_;
};

// Collects the failures of several fields and throws them as one error.
class IssueList {
 public:
  // Runs fn(); a ValidationError it throws is kept and the caller goes on.
  template <class F>
  void check(F&& fn) {
    try {
      fn();
    } catch (const ValidationError& e) {
      if (error_) error_->add(e);
      else error_.emplace(e);
    }
  }
  void fail(std::vector<std::string> loc, std::string problem) { check([&] { throw ValidationError(std::move(loc), std::move(problem)); }); }
  bool empty() const noexcept { return !error_; }
  void throw_if_any() const {
    if (error_) throw *error_;
  }

 private:
  std::optional<ValidationError> error_;
};

// "expected an integer" and the like, for messages.
std::string expected(const Field& f);
// "<type> <repr>" of an offending value, shortened.
std::string describe(const Value& v);
// The same for a value given to a field: under a secret name the value is shown as "***"
// (secrets::hidden_under with the field's name), its type kept.
std::string describe(const Field& f, const Value& v);
// A value's repr, or "***" under the field's secret name.
std::string shown_for(const Field& f, const Value& v);
// A masked description cut to 60 characters ("..." ending it), never inside a masked entry: a
// cut that would split a value shown as "***", or keep a secret name without its value, moves
// back to the start of that entry (and before the key that names it).
std::string cut_description(std::string_view r);
// A name as the masker reads a key: without the blanks and line breaks around it.
std::string_view trimmed_name(std::string_view n);

// A problem as its error shows it: when a part of its place is a secret name (a field, a dict's
// key at any level: "headers.Authorization"), the value it shows ("..., got bytes b'x'",
// "'x' is not a valid Mode") as "***", unless that name keeps it (secrets::hidden_under: a
// count under a name about the secret, a missing value).
std::string masked_problem(const std::vector<std::string>& loc, std::string problem);

// The problem of a number outside the field's bounds ("must be >= 0, got -1"); empty when
// the number is inside them.
std::string out_of_bounds(const Field& f, const Value& v);

// The field's text rule's problem with `text` ("" when it has no rule or the text passes).
std::string text_problem(const Field& f, std::string_view text);

// One value for one field: the conversions allowed (an integer for a float, an integral
// float for an integer, 0/1 for a bool, an enumeration value for its member's number, a map
// for a nested model) and the bounds. Throws ValidationError naming the field.
Value validate_value(const Field& f, const Value& v);

// The field's default: its literal, or its factory's value (a nested model's defaults; the
// clock factory gives None here, date-times exist only on the Python side).
Value default_value(const Field& f);

// A model built from a mapping: absent keys take defaults, unknown keys are ignored.
struct Record {
  const Schema* schema = nullptr;
  Map values;  // every field, in declaration order
  std::vector<std::string> fields_set;
};
Record validate(const Schema& schema, const Map& input);

}  // namespace tarvik::model
