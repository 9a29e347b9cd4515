/*
 * Turns a call's positional and keyword arguments into one value per parameter, in parameter
 * order, or throws a TypeError. Slots start null and are filled from positions, then keywords,
 * then defaults; a slot still null after that is a missing argument. The signature text is built
 * from the same parameter list.
 */
#include "bind/call_args.hpp"

namespace tarvik::bind {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the host lists missing arguments.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

std::string plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

}  // namespace

std::vector<py::object> bind_call(const std::vector<CallParam>& params, const std::string& where, const py::args& args,
                                  const py::kwargs& kwargs, bool self_counted) {
  const std::size_t n = params.size();
  const std::size_t extra = self_counted ? 1 : 0;
  // Checked before any slot is written: the positional copy below indexes values by argument
  // position and relies on this bound.
  if (args.size() > n) {
    std::size_t required = 0;
    for (const CallParam& p : params) required += p.default_value ? 0 : 1;
    // With three parameters, one of them defaulted, and self counted, this reads "from 3 to 4".
    std::string takes = required == n ? std::to_string(n + extra)
                                      : "from " + std::to_string(required + extra) + " to " + std::to_string(n + extra);
    std::size_t given = args.size() + extra;
    throw py::type_error(where + "() takes " + takes + " positional argument" + (n + extra == 1 && required == n ? "" : "s") +
                         " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given");
  }
  std::vector<py::object> values(n);
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  for (auto item : kwargs) {
    std::string key = py::str(item.first).cast<std::string>();
    std::size_t i = 0;
    while (i < n && params[i].name != key) ++i;
    if (i == n) throw py::type_error(where + "() got an unexpected keyword argument '" + key + "'");
    // A filled slot is non-null even when the caller passed None, so None counts as given here and
    // in the default pass.
    if (values[i]) throw py::type_error(where + "() got multiple values for argument '" + key + "'");
    values[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < n; ++i) {
    if (values[i]) continue;
    // The default object itself is handed out, not a copy, so a mutable one is shared between
    // calls.
    if (params[i].default_value) values[i] = params[i].default_value;
    else missing.push_back(params[i].name);
  }
  if (!missing.empty())
    throw py::type_error(where + "() missing " + plural(missing.size(), "required positional argument") + ": " +
                         quoted_list(missing));
  return values;
}

std::string text_signature(std::string_view name, const std::vector<CallParam>& params) {
  std::string out(name);
  out += "(self";
  for (const CallParam& p : params) {
    out += ", " + p.name;
    if (p.default_value) out += "=" + py::repr(p.default_value).cast<std::string>();
  }
  // CPython splits the signature from the docstring at this exact marker; help text may be
  // appended after it.
  return out + ")\n--\n\n";
}

}  // namespace tarvik::bind
