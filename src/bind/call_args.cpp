#include "bind/call_args.hpp"

namespace tarvik::bind {

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

std::vector<py::object> bind_call(const CallSignature& sig, const py::args& args, const py::kwargs& kwargs) {
  const std::size_t n = sig.names.size();
  const std::size_t given = args.size();
  const std::size_t extra = sig.counts_self ? 1 : 0;
  if (given > n) {
    std::string takes;
    if (sig.required < n)
      takes = "from " + std::to_string(sig.required + extra) + " to " + std::to_string(n + extra) +
              " positional arguments";
    else
      takes = std::to_string(n + extra) + (n + extra == 1 ? " positional argument" : " positional arguments");
    throw py::type_error(sig.where + "() takes " + takes + " but " + std::to_string(given + extra) +
                         (given + extra == 1 ? " was given" : " were given"));
  }
  std::vector<py::object> out(n);
  for (std::size_t i = 0; i < given; ++i) out[i] = args[i];
  for (auto item : kwargs) {
    std::string key = py::str(item.first);
    std::size_t i = 0;
    while (i < n && sig.names[i] != key) ++i;
    if (i == n) throw py::type_error(sig.where + "() got an unexpected keyword argument '" + key + "'");
    if (out[i]) throw py::type_error(sig.where + "() got multiple values for argument '" + key + "'");
    out[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!out[i]) missing.push_back(sig.names[i]);
  if (!missing.empty())
    throw py::type_error(sig.where + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() == 1 ? "" : "s") + ": " + quoted_names(missing));
  for (std::size_t i = sig.required; i < n; ++i)
    if (!out[i]) out[i] = sig.defaults[i - sig.required];
  return out;
}

std::string text_signature(std::string_view name, const CallSignature& sig) {
  std::string out(name);
  out += "(self";
  for (std::size_t i = 0; i < sig.names.size(); ++i) {
    out += ", " + sig.names[i];
    if (i >= sig.required) out += "=" + py::repr(sig.defaults[i - sig.required]).cast<std::string>();
  }
  return out + ")\n--\n\n";
}

}  // namespace tarvik::bind
