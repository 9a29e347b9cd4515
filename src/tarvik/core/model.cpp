/*
 * Checks values against tables of fields and turns a mapping into a record. Builder calls shape
 * each Field; validate then walks a schema's fields, sends present values to validate_value and
 * fills absent ones from default_value, both of which recurse into nested models. A refused value
 * is thrown as a ValidationError, collected per field, given its path on the way out and the
 * model's name at the end. Values quoted in messages are masked under secret names, and an error
 * masks its issues again whenever its path or issues change.
 */
#include "tarvik/core/model.hpp"

#include "tarvik/core/secret_text.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <optional>

namespace tarvik::model {

// Like the other builders, edits a copy, so calls chain and the original field stays as it was.
// The factory is cleared because default_value looks at it before the literal.
Field Field::value(Value v) const {
  Field f = *this;
  f.required = false;
  f.factory = Factory::None;
  f.literal = std::move(v);
  return f;
}

// Setting optional as well lets a caller pass None explicitly; the default alone would only cover
// an absent key.
Field Field::none() const {
  Field f = value(Value());
  f.optional = true;
  return f;
}

Field Field::nullable() const {
  Field f = *this;
  f.optional = true;
  return f;
}

Field Field::make(Factory how) const {
  Field f = *this;
  f.required = false;
  f.factory = how;
  f.literal = Value();
  return f;
}

Field Field::bounds(std::optional<double> lo, std::optional<double> hi) const {
  Field f = *this;
  f.ge = lo;
  f.le = hi;
  return f;
}

Field Field::rule(std::string (*text_rule_fn)(std::string_view)) const {
  Field f = *this;
  f.text_rule = text_rule_fn;
  return f;
}

// The rule is consulted for Kind::Str only; one set on a Path or PathOrStr field has no effect
// here.
std::string text_problem(const Field& f, std::string_view text) {
  return f.kind == Kind::Str && f.text_rule ? f.text_rule(text) : std::string();
}

Field Field::describe(std::string text) const {
  Field f = *this;
  f.description = std::move(text);
  return f;
}

Field field(std::string name, Kind kind) {
  Field f;
  f.name = std::move(name);
  f.kind = kind;
  return f;
}

// Keeps the address of the table entry, so the storage behind public_enums() must outlive the
// field. An unknown name throws RuntimeError while the table is being built.
Field enum_field(std::string name, std::string_view enum_name) {
  Field f = field(std::move(name), Kind::Enum);
  f.enumeration = &find_enum(enum_name);
  return f;
}

// Stores a pointer, not a copy: the nested schema must outlive each field that names it.
Field model_field(std::string name, const Schema& model) {
  Field f = field(std::move(name), Kind::Model);
  f.model = &model;
  return f;
}

const Field* Schema::find(std::string_view field_name) const noexcept {
  for (const Field& f : fields)
    if (f.name == field_name) return &f;
  return nullptr;
}

const EnumInfo& find_enum(std::string_view name) {
  for (const EnumInfo& e : public_enums())
    if (e.name == name) return e;
  throw RuntimeError("no enumeration named " + std::string(name));
}

// The base gets no text because what() returns text_, which update() builds. Each change to the
// issues or the model name must therefore end with update().
ValidationError::ValidationError(std::vector<std::string> loc, std::string problem, std::string model)
    : ValueError(), issues_{Issue{std::move(loc), std::move(problem)}}, model_(std::move(model)) {
  update();
}

std::string ValidationError::dotted(const std::vector<std::string>& loc) {
  std::string out;
  for (const std::string& part : loc) {
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

void ValidationError::add(const ValidationError& other) {
  issues_.insert(issues_.end(), other.issues_.begin(), other.issues_.end());
  update();
}

void ValidationError::set_model(std::string model) {
  model_ = std::move(model);
  update();
}

// Used as an error climbs out of a nested model: the path {"x"} becomes {"position", "x"}.
void ValidationError::prepend(std::string name) {
  for (Issue& i : issues_) i.loc.insert(i.loc.begin(), name);
  update();
}

// Finds the span of the message that shows the value, then replaces it if a part of the path hides
// it. In "expected an integer, got str 'abc'" the span is 'abc'; in "'x' is not a valid Mode" it
// is 'x'. A message with neither phrase comes back unchanged.
std::string masked_problem(const std::vector<std::string>& loc, std::string problem) {
  static constexpr std::string_view kGot = ", got ", kInvalid = " is not a valid ";
  std::size_t from = 0, to = problem.size();
  if (const std::size_t g = problem.find(kGot); g != std::string::npos) {
    from = g + kGot.size();
    // "<type> <repr>": the type is kept.
    if (const std::size_t sp = problem.find(' ', from); sp != std::string::npos &&
        std::all_of(problem.begin() + static_cast<std::ptrdiff_t>(from), problem.begin() + static_cast<std::ptrdiff_t>(sp),
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; }))
      from = sp + 1;
  } else if (const std::size_t v = problem.rfind(kInvalid); v != std::string::npos) {
    // Searched from the end, since the quoted value may itself contain the phrase.
    to = v;
  } else {
    return problem;
  }
  const std::string_view shown = std::string_view(problem).substr(from, to - from);
  // An already masked value is left alone, which lets update() run repeatedly over the same issue.
  if (shown == secrets::kRedacted) return problem;
  for (const std::string& part : loc)
    if (secrets::hidden_under(part, shown)) return problem.replace(from, to - from, secrets::kRedacted);
  return problem;
}

// "Model.a.b: problem", one part per issue, joined by "; ".
void ValidationError::update() {
  text_.clear();
  for (Issue& i : issues_) {
    // Masked on every update because prepend may add a secret name that was not in the path when
    // the problem was written.
    i.problem = masked_problem(i.loc, std::move(i.problem));
    std::string where = model_;
    std::string path = dotted(i.loc);
    if (!path.empty()) where += where.empty() ? path : "." + path;
    if (!text_.empty()) text_ += "; ";
    text_ += where.empty() ? i.problem : where + ": " + i.problem;
  }
}

std::string expected(const Field& f) {
  std::string text;
  switch (f.kind) {
    case Kind::Bool: text = "expected a bool"; break;
    case Kind::Int: text = "expected an integer"; break;
    case Kind::Float: text = "expected a number"; break;
    case Kind::Str: text = "expected a text"; break;
    case Kind::Path: text = "expected a path or a text"; break;
    case Kind::PathOrStr: text = "expected a path or a text"; break;
    case Kind::Enum: text = "expected a member or value of " + std::string(f.enumeration->name); break;
    case Kind::Model: text = "expected a " + f.model->name + " or a mapping"; break;
    case Kind::DateTime: text = "expected a date-time"; break;
    case Kind::Dict: text = "expected a dict with text keys"; break;
    case Kind::List: text = "expected a list"; break;
    case Kind::Any: text = "expected a value"; break;
    case Kind::Bytes: text = "expected bytes"; break;
  }
  if (f.optional) text += " or None";
  return text;
}

// For a text, masking precedes repr, so the masker sees the characters before any quoting or
// escaping. Results over 60 characters keep 57 and gain "...".
std::string describe(const Value& v) {
  // A text masked as it came, then written as its repr (one reading); other values' reprs masked.
  std::optional<std::string> masked = v.is_str() ? secrets::masked_secrets(v.as_str()) : std::nullopt;
  std::string r = masked ? Value(std::move(*masked)).repr() : secrets::masked_repr(v.repr());
  if (r.size() > 60) r = r.substr(0, 57) + "...";
  return std::string(v.type_name()) + " " + r;
}

namespace {

// The field's name and the value are judged together: a text by its content, a number by its repr.
// Other kinds pass an empty text.
bool hidden(const Field& f, const Value& v) {
  if (v.is_str()) return secrets::hidden_under(f.name, v.as_str());
  return secrets::hidden_under(f.name, v.is_number() ? v.repr() : std::string());
}

}  // namespace

std::string shown_for(const Field& f, const Value& v) {
  return hidden(f, v) ? std::string(secrets::kRedacted) : v.repr();
}

namespace {

// Where the entry that holds `at` begins: after the last "{", "[", "(" or ", " before it.
std::size_t entry_start(std::string_view r, std::size_t at) {
  // Walks backwards, with p as the candidate start and r[p - 1] the character before it. In "{'a':
  // 1, 'b': 2}" with at = 12 it stops at 9, the quote opening 'b'.
  for (std::size_t p = at; p > 0; --p) {
    const char c = r[p - 1];
    if (c == '{' || c == '[' || c == '(') return p;
    // A space counts only after a comma, so the one in "'a': 1" does not split a key from its
    // value.
    if (c == ' ' && p >= 2 && r[p - 2] == ',') return p;
  }
  return 0;
}

// Whether a piece of a description begins with a quoted secret name ("'password': ",
// "('api_key', "): a key whose value follows it.
bool secret_key_piece(std::string_view piece) {
  // Drops opening brackets and a bytes prefix, so "(b'password'" is read like "'password'".
  while (!piece.empty() && (piece.front() == '(' || piece.front() == '[' || piece.front() == '{' || piece.front() == 'b'))
    piece.remove_prefix(1);
  if (piece.size() < 2 || (piece.front() != '\'' && piece.front() != '"')) return false;
  const std::size_t close = piece.find(piece.front(), 1);
  return close != std::string_view::npos && secrets::is_secret_name(trimmed_name(piece.substr(1, close - 1)));
}

}  // namespace

std::string_view trimmed_name(std::string_view n) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const std::size_t b = n.find_first_not_of(kBlanks);
  return b == std::string_view::npos ? std::string_view() : n.substr(b, n.find_last_not_of(kBlanks) - b + 1);
}

// Starts from a cut at 57 and only ever moves it back, so the result, "..." included, never
// exceeds 60.
std::string cut_description(std::string_view r) {
  constexpr std::size_t kMax = 60, kCut = 57;
  if (r.size() <= kMax) return std::string(r);
  std::size_t at = kCut;
  const std::size_t b = entry_start(r, at);
  std::size_t e = r.find(", ", at);
  if (e == std::string_view::npos) e = r.size();
  const std::string_view entry = r.substr(b, e - b);
  // An entry that holds a '*' or starts with a secret key is dropped whole. With b at 0 there is
  // no earlier entry to fall back to, so the cut stays.
  if (b > 0 && (entry.find('*') != std::string_view::npos || secret_key_piece(entry))) at = b;
  // Cut at an entry's start: the key before it goes too when the entry is its value.
  if (at == b && at >= 2) {
    // Starting two back skips the ", " separator and reaches the previous entry. For a pair such
    // as ('api_key', ***) the first move lands before the stars, and this one takes the key away
    // too.
    const std::size_t k = entry_start(r, at - 2);
    if (k < at && secret_key_piece(r.substr(k, at - k))) at = k;
  }
  return std::string(r.substr(0, at)) + "...";
}

std::string describe(const Field& f, const Value& v) {
  if (hidden(f, v)) return std::string(v.type_name()) + " " + std::string(secrets::kRedacted);
  return describe(v);
}

namespace {

// The path holds just this field's name; enclosing models add theirs as the error passes through
// them.
[[noreturn]] void fail(const Field& f, std::string problem) { throw ValidationError({f.name}, std::move(problem)); }

[[noreturn]] void fail_type(const Field& f, const Value& v) { fail(f, expected(f) + ", got " + describe(f, v)); }

// Sign of a comparison between a number and a bound: <0, 0, >0.
int compare(const Value& v, double bound) {
  if (v.kind() == Value::Kind::BigInt) return v.int_text()[0] == '-' ? -1 : 1;  // beyond any bound
  if (v.is_float()) {
    double d = v.as_float();
    return d < bound ? -1 : (d > bound ? 1 : 0);
  }
  std::int64_t i = v.as_int();
  // Bounds are whole numbers well inside the exact range of a double.
  double d = static_cast<double>(i);
  return d < bound ? -1 : (d > bound ? 1 : 0);
}

// Whole bounds print without a fraction: 255.0 gives "255", 0.5 stays "0.5". The 9e15 limit lies
// below 2^53 and keeps the cast to long long in range; infinities go to repr_float.
std::string bound_text(double b) {
  if (std::trunc(b) == b && std::fabs(b) < 9e15) return std::to_string(static_cast<long long>(b));
  return repr_float(b);
}

void check_bounds(const Field& f, const Value& v) {
  std::string problem = out_of_bounds(f, v);
  if (!problem.empty()) fail(f, std::move(problem));
}

}  // namespace

std::string out_of_bounds(const Field& f, const Value& v) {
  // nan is neither below nor above a bound, so compare would return 0 and let it through. A field
  // without bounds accepts it.
  if (v.is_float() && std::isnan(v.as_float()) && (f.ge || f.le)) return "nan is outside the bounds";
  if (f.ge && compare(v, *f.ge) < 0) return "must be >= " + bound_text(*f.ge) + ", got " + shown_for(f, v);
  if (f.le && compare(v, *f.le) > 0) return "must be <= " + bound_text(*f.le) + ", got " + shown_for(f, v);
  return {};
}

// None is settled before the switch, so the cases below deal with actual values only. fail and
// fail_type never return, which is why a case ending in one does not run into the next.
Value validate_value(const Field& f, const Value& v) {
  if (v.is_none()) {
    if (f.optional || f.kind == Kind::Any) return v;  // Any takes every value
    fail_type(f, v);
  }
  switch (f.kind) {
    case Kind::Bool:
      if (v.is_bool()) return v;
      // Only the integers 0 and 1 convert; 2 is refused. The kind test comes first so that as_int
      // is not asked for a BigInt.
      if (v.kind() == Value::Kind::Int && (v.as_int() == 0 || v.as_int() == 1)) return Value(v.as_int() == 1);
      fail_type(f, v);
    // Bounds are checked on the converted value: true becomes 1 and 3.0 becomes 3 beforehand,
    // while 3.5, nan and infinity are refused as the wrong type.
    case Kind::Int: {
      Value out;
      if (v.is_bool()) out = Value(static_cast<long long>(v.as_int()));
      else if (v.is_int()) out = v;
      else if (v.is_float() && std::isfinite(v.as_float()) && std::trunc(v.as_float()) == v.as_float())
        out = v.to_int();
      else fail_type(f, v);
      check_bounds(f, out);
      return out;
    }
    case Kind::Float: {
      Value out;
      if (v.is_float()) out = v;
      else if (v.is_int()) {
        // An integer beyond a double's range is reported as this field's ValidationError, so
        // validate can collect it with the others.
        try {
          out = Value(v.as_float());
        } catch (const OverflowError&) {
          fail(f, "integer too large for a float, got " + describe(f, v));
        }
      } else fail_type(f, v);
      check_bounds(f, out);
      return out;
    }
    case Kind::Str:
    case Kind::Path:
    case Kind::PathOrStr:
      if (v.is_str()) {
        if (std::string problem = text_problem(f, v.as_str()); !problem.empty()) fail(f, std::move(problem));
        return v;
      }
      fail_type(f, v);
    case Kind::Enum: {
      // Matching is by number, so a member's name given as text fails. A BigInt gets the "not a
      // valid" message, since its type is right but its value cannot match.
      if (!v.is_int() || v.kind() == Value::Kind::BigInt) {
        if (v.kind() == Value::Kind::BigInt) fail(f, shown_for(f, v) + " is not a valid " + std::string(f.enumeration->name));
        fail_type(f, v);
      }
      std::int64_t n = v.as_int();
      for (const EnumMemberInfo& m : f.enumeration->members)
        if (m.value == n) return Value(static_cast<long long>(n));
      fail(f, shown_for(f, v) + " is not a valid " + std::string(f.enumeration->name));
    }
    case Kind::Model: {
      if (!v.is_map()) fail_type(f, v);
      try {
        return Value(validate(*f.model, v.as_map()).values);
      } catch (ValidationError& e) {
        // Swaps the nested model's name for the field's: "Vector3.x: field required" becomes
        // "position.x: field required", and the outer validate puts its own model name in front.
        // The error is edited in place, so the bare throw carries the changes.
        e.set_model({});
        e.prepend(f.name);
        throw;
      }
    }
    // Any value other than an accepted None is refused here.
    case Kind::DateTime: fail_type(f, v);
    case Kind::Dict:
      if (!v.is_map()) fail_type(f, v);
      // Only this level's keys are checked; the items pass as they are.
      for (const auto& [key, item] : v.as_map())
        if (!key.is_str()) fail(f, "dict keys must be text, got " + describe(key));
      return v;
    case Kind::List:
      if (v.is_list()) return v;
      fail_type(f, v);
    case Kind::Any: return v;
    case Kind::Bytes:
      if (v.is_bytes()) return v;
      fail_type(f, v);
  }
  fail_type(f, v);
}

// The result is not run through validate_value, so a literal outside the field's own bounds would
// not be noticed.
Value default_value(const Field& f) {
  switch (f.factory) {
    case Factory::None: return f.literal;
    case Factory::Now: return Value();
    case Factory::EmptyDict: return Value(Map{});
    case Factory::EmptyList: return Value(List{});
    case Factory::WallClock:
      return Value(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    case Factory::Monotonic:
      return Value(std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count());
    // A RuntimeError is not caught by IssueList::check, so it ends the whole validation at once.
    case Factory::Custom: throw RuntimeError("field " + f.name + " has a default made only by its Python class");
    case Factory::Model: {
      Map values;
      for (const Field& sub : f.model->fields) {
        // A nested default exists only if each sub-field has one; a required one is reported under
        // both names, such as "position.x".
        if (sub.required) throw ValidationError({f.name, sub.name}, "field required");
        values.set(sub.name, default_value(sub));
      }
      return Value(std::move(values));
    }
  }
  return f.literal;
}

// Walking the schema and not the input gives declaration order and skips unknown keys. fields_set
// lists only the fields the input supplied, and the record points at the schema, which must
// outlive it.
Record validate(const Schema& schema, const Map& input) {
  Record r;
  r.schema = &schema;
  IssueList issues;
  for (const Field& f : schema.fields) {
    // Each field is checked separately, so one failure does not hide those after it.
    issues.check([&] {
      if (const Value* v = input.find(Value(f.name))) {
        r.values.set(f.name, validate_value(f, *v));
        r.fields_set.push_back(f.name);
      } else if (f.required) {
        fail(f, "field required");
      } else {
        r.values.set(f.name, default_value(f));
      }
    });
  }
  try {
    // Throws a copy of the collected error; the handler names the model once all paths are
    // complete.
    issues.throw_if_any();
  } catch (ValidationError& e) {
    e.set_model(schema.name);
    throw;
  }
  return r;
}

}  // namespace tarvik::model
