// Velkiron: the command methods, made from the facade's rows beside the command table
// (TARVIK_FACADE_COMMANDS in tarvik/core/commands.hpp). A row gives the method's signature, guard
// and help, and its one control-server call: each argument converted from a parameter as the row
// says (the LED word first, then in the row's order) and passed in order or by its keyword to the
// method the command's own row names. A special's step makes the call itself.
#include <cmath>
#include <stdexcept>

#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace rows {

namespace range = tarvik::commands::range;
using tarvik::SysCommand;
using tarvik::commands::Range;

enum class Area { flight, device };

// How an argument is made from its parameter.
enum class Conv : std::uint8_t {
  Given,       // the value as given
  LedWord,     // an LEDConfig's to_param4(), 0 for a false value
  Whole,       // a whole number in the range
  Truncated,   // a number whose int() is in the range, sent as that int
  Coordinate,  // a number whose int() is a 16-bit word, sent as read (an int, or a float)
  Member,      // a member of the enumeration `on`, or a member's value: the member's value
  Limited,     // brought into the range first, then a whole number
  Pick,        // `on` when the value is true, else `off`; a value without a truth value refused as InvalidParameter
  Fixed,       // `on`, whatever is given
  ReadyTo,     // no argument: the drone's last status report must say it is ready to `on`
};

// One argument of the call. A value text (`on`, `off`) is a whole number ("1") or a member of an
// enumeration of the velkiron module ("WiFiMode.AP_MODE"), sent as its int().
struct Arg {
  Conv conv;
  const char* param = nullptr;  // the parameter it reads
  Range range{};
  const char* on = nullptr;
  const char* off = nullptr;
  const char* key = nullptr;  // passed by this keyword (null: in order)
  std::int64_t number = 0;    // Fixed without a text: this number
  Arg as(const char* keyword) const {
    Arg a = *this;
    a.key = keyword;
    return a;
  }
};

Arg whole(const char* param, Range r) { return {Conv::Whole, param, r}; }
Arg truncated(const char* param, Range r) { return {Conv::Truncated, param, r}; }
Arg coordinate(const char* param) { return {Conv::Coordinate, param, range::kSigned16}; }
Arg member(const char* param, const char* enumeration) { return {Conv::Member, param, {}, enumeration}; }
Arg limited(const char* param, std::int64_t lo, std::int64_t hi) { return {Conv::Limited, param, {lo, hi}}; }
Arg given(const char* param) { return {Conv::Given, param}; }
Arg pick(const char* param, const char* on, const char* off) { return {Conv::Pick, param, {}, on, off}; }
Arg fixed(const char* value) { return {Conv::Fixed, nullptr, {}, value}; }
Arg fixed_number(std::int64_t n) {
  Arg a{Conv::Fixed};
  a.number = n;
  return a;
}
Arg ready_to(const char* verb) { return {Conv::ReadyTo, nullptr, {}, verb}; }
const Arg led_word{Conv::LedWord, "led"};
const Arg blocking_flag = given("blocking").as("blocking");
const Arg speed_cms = truncated("speed", range::kSigned16).as("speed");

// The parameters the flight commands share.
const Param led{"led", "LEDConfig | None", "None"}, blocking{"blocking", "bool", "True"},
    speed{"speed", "VelocityLevel | float", "VelocityLevel.ZOOM"};

struct Call {
  std::vector<Arg> args;
  Special special = nullptr;
  std::vector<SysCommand> commands;  // a special's: their methods in this order (none: the row's own)
  Send check = nullptr;              // a special's checks before the guard (CommandRow::check)
};

std::vector<Param> params(std::vector<Param> p) { return p; }
Call call(std::vector<Arg> args) {
  Call c;
  c.args = std::move(args);
  return c;
}
// A device command (PLANE_COMMAND): code, ack 1, then mode, data and reserve (0 for each not given).
Call device(std::int64_t code, std::vector<Arg> rest = {}) {
  std::vector<Arg> args{fixed_number(code), fixed("1")};
  for (Arg& a : rest) args.push_back(a);
  while (args.size() < 5) args.push_back(fixed("0"));
  return call(std::move(args));
}
Call special(Special step, std::vector<SysCommand> commands = {}, Send check = nullptr) {
  return {{}, step, std::move(commands), check};
}
CommandDoc doc(const char* what, std::vector<std::string> args = {}, std::vector<std::string> raises = {}) {
  return {what, std::move(args), std::move(raises)};
}

struct Row {
  SysCommand command;
  Area area;
  const char* name;
  Guard guard;
  Outcome outcome;
  std::vector<Param> params;
  Call call;
  CommandDoc doc;
};

// Every row names a command that has a control-server method.
#define TARVIK_FACADE_HAS_METHOD(NAME, ...)                                     \
  static_assert(!tarvik::commands::server_method_of(SysCommand::NAME).empty(), \
                "a facade row's command has no control-server method");
TARVIK_FACADE_COMMANDS(TARVIK_FACADE_HAS_METHOD)
#undef TARVIK_FACADE_HAS_METHOD

std::vector<Row> all_rows() {
#define TARVIK_FACADE_ROW(NAME, AREA, METHOD, GUARD, OUTCOME, PARAMS, CALL, DOC) \
  Row{SysCommand::NAME, Area::AREA, METHOD, Guard::GUARD, Outcome::OUTCOME, PARAMS, CALL, DOC},
  return {TARVIK_FACADE_COMMANDS(TARVIK_FACADE_ROW)};
#undef TARVIK_FACADE_ROW
}

}  // namespace rows

namespace {

py::object interned(std::string_view text) {
  PyObject* s = PyUnicode_InternFromString(std::string(text).c_str());
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

// A value text (or, without one, a number): a whole number made once, or an enumeration's member read at each call (the
// module's name at the moment of use).
struct Value {
  py::object number;
  std::string enumeration, member;
  explicit Value(const char* text, std::int64_t otherwise = 0) {
    if (!text) {
      number = py::int_(otherwise);
      return;
    }
    const std::string t(text);
    const std::size_t dot = t.find('.');
    if (dot == std::string::npos) {
      number = py::int_(std::stoll(t));
    } else {
      enumeration = t.substr(0, dot);
      member = t.substr(dot + 1);
    }
  }
  py::object get() const {
    if (number) return number;
    py::object cls = module().attr(enumeration.c_str());
    PyObject* i = PyNumber_Long(cls.attr(member.c_str()).ptr());
    if (!i) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(i);
  }
};

bool less(py::handle a, py::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
  if (r < 0) throw py::error_already_set();
  return r == 1;
}

// A value brought into [lo, hi] first (max(lo, min(hi, v)) as the host computes it), then a whole
// number; read once, so the number clamped is the number sent.
py::object limited_whole(py::handle v, const char* name, long long lo, long long hi) {
  const NumberRead r = read_number(v);
  const std::string valid = "whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
  if (!r.n) refuse_number(r, v, name, valid);
  if (std::isnan(r.n->value)) raise(kInvalidParameter, name, v, valid);  // NaN has no place in the range
  py::object upper = py::int_(hi), lower = py::int_(lo);
  py::object x = less(r.n->plain, upper) ? r.n->plain : upper;
  return whole_number(less(lower, x) ? x : lower, name, lo, hi, v);
}

// The control server takes off and arms only a drone whose last report says it is ready (status
// 2): any other status is NotReady saying so, before anything is sent (never a result code that
// would read as the drone's answer). The report of the link's own drone.
void require_ready_status(py::handle srv, const char* to) {
  py::object link = py::getattr(srv, "_taskcontroller", py::none());
  py::object store = link.is_none() ? py::object(py::none()) : py::getattr(link, "_datacenter", py::none());
  if (store.is_none()) store = srv.attr("_datacenter");
  py::object heartbeat = plane_entry(store, kHeartbeatEntry);
  if (heartbeat.is_none()) raise(kNotReady, "No heartbeat from drone");
  py::object status = heartbeat.attr("drone_status");
  if (!status.equal(py::int_(2)))
    raise(kNotReady, std::string("Drone not ready to ") + to + " (status " + py::str(status).cast<std::string>() + ")");
}

// One argument as the call uses it: the row's, its parameter's place and its values.
struct Prepared {
  rows::Arg arg;
  std::size_t param;
  Value on, off;
  std::unique_ptr<Name> enumeration;  // Member's
};

// The generic step of a row: converts the arguments and makes the one call.
class RowCall {
 public:
  RowCall(const rows::Row& row, std::string_view method) : method_(interned(method)) {
    std::vector<const char*> keys;
    for (const rows::Arg& a : row.call.args) {
      const bool values = a.conv == rows::Conv::Pick || a.conv == rows::Conv::Fixed;
      auto p = std::make_unique<Prepared>(
          Prepared{a, 0, values ? Value(a.on, a.number) : Value(nullptr), Value(values ? a.off : nullptr), nullptr});
      if (a.param) {
        while (p->param < row.params.size() && std::string_view(row.params[p->param].name) != a.param) ++p->param;
        if (p->param == row.params.size())
          throw std::logic_error(std::string("velkiron: ") + row.name + ": no parameter " + a.param);
      }
      if (a.conv == rows::Conv::Member) p->enumeration = std::make_unique<Name>(a.on);
      if (a.key) keys.push_back(a.key);
      args_.push_back(std::move(p));
    }
    if (!keys.empty()) {
      kwnames_ = py::reinterpret_steal<py::object>(PyTuple_New(static_cast<Py_ssize_t>(keys.size())));
      if (!kwnames_) throw py::error_already_set();
      for (std::size_t i = 0; i < keys.size(); ++i) {
        py::object k = interned(keys[i]);
        PyTuple_SET_ITEM(kwnames_.ptr(), static_cast<Py_ssize_t>(i), k.release().ptr());
      }
    }
  }

  py::object operator()(py::handle srv, const Args& a) const {
    const std::size_t n = args_.size();
    std::vector<py::object> values(n);
    for (std::size_t i = 0; i < n; ++i)
      if (args_[i]->arg.conv == rows::Conv::LedWord) values[i] = convert(*args_[i], srv, a);
    for (std::size_t i = 0; i < n; ++i)
      if (args_[i]->arg.conv != rows::Conv::LedWord) values[i] = convert(*args_[i], srv, a);
    std::vector<PyObject*> stack{srv.ptr()};
    for (std::size_t i = 0; i < n; ++i)
      if (values[i] && !args_[i]->arg.key) stack.push_back(values[i].ptr());
    const std::size_t positional = stack.size();
    for (std::size_t i = 0; i < n; ++i)
      if (args_[i]->arg.key) stack.push_back(values[i].ptr());
    PyObject* r = PyObject_VectorcallMethod(method_.ptr(), stack.data(), positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                            kwnames_ ? kwnames_.ptr() : nullptr);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
  }

 private:
  static py::object convert(const Prepared& p, py::handle srv, const Args& a) {
    const rows::Arg& arg = p.arg;
    py::handle v = arg.param ? a[p.param] : py::handle();
    switch (arg.conv) {
      case rows::Conv::Given:
        return py::reinterpret_borrow<py::object>(v);
      case rows::Conv::LedWord:
        return led_param(v);
      case rows::Conv::Whole:
        return whole_number(v, arg.param, arg.range);
      case rows::Conv::Truncated:
        return velkiron::truncated(v, arg.param, arg.range);
      case rows::Conv::Coordinate: {
        // Read once (an int, or a float for any other real number), checked and sent as read; what
        // gives no number is refused as truncated refuses it, without reading it again.
        std::optional<Number> n = number_of(v);
        py::object plain = n ? n->plain : py::object(py::none());
        velkiron::truncated(plain, arg.param, arg.range, v);
        return plain;
      }
      case rows::Conv::Member:
        return member_value(v, *p.enumeration, arg.param);
      case rows::Conv::Limited:
        return limited_whole(v, arg.param, arg.range.lo, arg.range.hi);
      case rows::Conv::Pick:
        return truth_arg(v, arg.param) ? p.on.get() : p.off.get();
      case rows::Conv::Fixed:
        return p.on.get();
      case rows::Conv::ReadyTo:
        require_ready_status(srv, arg.on);
        return py::object();
    }
    return py::object();
  }

  py::object method_;
  py::object kwnames_;
  std::vector<std::unique_ptr<Prepared>> args_;
};

std::vector<MethodSpec> methods_of(rows::Area area) {
  std::vector<MethodSpec> out;
  for (rows::Row& row : rows::all_rows()) {
    if (row.area != area) continue;
    const std::string_view own = tarvik::commands::server_method_of(row.command);
    Send send;
    if (row.call.special) {
      auto methods = std::make_shared<Methods>();
      if (row.call.commands.empty()) methods->push_back(interned(own));
      for (tarvik::SysCommand c : row.call.commands) methods->push_back(interned(tarvik::commands::server_method_of(c)));
      send = [step = row.call.special, methods](py::handle srv, const Args& a) { return step(srv, *methods, a); };
    } else {
      send = [call = std::make_shared<RowCall>(row, own)](py::handle srv, const Args& a) { return (*call)(srv, a); };
    }
    out.push_back(command_method(
        {row.name, std::move(row.params), row.guard, std::move(send), std::move(row.doc), row.outcome, row.call.check}));
  }
  return out;
}

}  // namespace

std::vector<MethodSpec> flight_methods() { return methods_of(rows::Area::flight); }
std::vector<MethodSpec> device_methods() { return methods_of(rows::Area::device); }

py::object led_param(py::handle led) {
  if (truth_arg(led, "led")) return led.attr("to_param4")();
  return py::int_(0);
}

}  // namespace velkiron
