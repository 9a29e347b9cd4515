/*
 * Builds inspect.Signature objects, either from a class (its field table or its __init__) or from
 * the text of a call line. A single descriptor object stands as `__signature__` on classes;
 * reading it from a class runs class_signature() on that class, so nothing is computed until
 * someone asks. define_class_signature() has to run before annotate_module(): while g_descriptor
 * is null, annotate_module() still gives the text signatures but sets no descriptor.
 */
#include "bind/model/class_signature.hpp"

#include <string>

#include "bind/signatures.hpp"

namespace tarvik::bind {

namespace {

// The descriptor read as `cls.__signature__`; from an instance it is absent, as on any class.
struct SignatureDescriptor {};

// One stateless instance serves every class, since the class in question arrives with each read.
py::object* g_descriptor = nullptr;

// Made at the first call and never deleted, so no Python object is released by a static destructor
// after the interpreter has ended. A signature prints a default by its repr, hence the class with
// its own __repr__.
py::object factory_marker() {
  static py::object* marker = nullptr;
  if (!marker) {
    py::dict ns;
    ns["__module__"] = "tarvik";
    ns["__qualname__"] = "_Factory";
    ns["__slots__"] = py::tuple();
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "_Factory", py::make_tuple(), ns);
    // A bare C function does not bind as a method; without this wrapper repr() would call it with
    // no argument.
    cls.attr("__repr__") = py::reinterpret_steal<py::object>(
        PyInstanceMethod_New(py::cpp_function([](py::handle) { return "<factory>"; }, py::name("repr")).ptr()));
    marker = new py::object(cls());
  }
  return *marker;
}

// A C function (pybind11's or a raw one) rather than a slot of the host's own types.
bool is_cpp_function(py::handle f) {
  // A function read from a class's own __dict__ still has its instance-method wrapper, which
  // PyCFunction_Check would refuse. Slot wrappers such as object.__init__ are another type and
  // give false.
  if (f && PyInstanceMethod_Check(f.ptr())) f = PyInstanceMethod_GET_FUNCTION(f.ptr());
  return f && PyCFunction_Check(f.ptr());
}

// A `model_fields` dict wins over `__record_fields__`; None means that neither is a dict, and the
// caller then turns to __init__.
py::object fields_of(py::handle cls, bool* keyword_only) {
  py::object fields = py::getattr(cls, "model_fields", py::none());
  if (py::isinstance<py::dict>(fields)) {
    *keyword_only = true;
    return fields;
  }
  *keyword_only = false;
  fields = py::getattr(cls, "__record_fields__", py::none());
  return py::isinstance<py::dict>(fields) ? fields : py::object(py::none());
}

}  // namespace

py::object class_signature(py::handle cls) {
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object signature = inspect.attr("Signature");
  bool keyword_only = false;
  py::object fields = fields_of(cls, &keyword_only);
  // A subclass that replaces the initializer is called as its initializer says.
  if (fields.is_none() || !is_cpp_function(cls.attr("__init__"))) {
    py::object sig = inspect.attr("signature")(cls.attr("__init__"));
    py::list params(sig.attr("parameters").attr("values")());
    // Read from the class, __init__ still lists self first; the slice drops it.
    params = py::list(params[py::slice(1, static_cast<Py_ssize_t>(py::len(params)), 1)]);
    // Calling the class gives an instance, so the initializer's own "-> None" must not show.
    return sig.attr("replace")(py::arg("parameters") = params, py::arg("return_annotation") = signature.attr("empty"));
  }
  py::object kind = parameter.attr(keyword_only ? "KEYWORD_ONLY" : "POSITIONAL_OR_KEYWORD");
  py::object empty = parameter.attr("empty");
  py::list params;
  for (auto item : py::reinterpret_borrow<py::dict>(fields)) {
    py::handle info = item.second;
    py::object def = empty;
    // The factory is tested first; a required field keeps `empty`, which inspect reads as no
    // default.
    if (!info.attr("default_factory").is_none()) def = factory_marker();
    else if (!py::bool_(info.attr("is_required")())) def = info.attr("default");
    params.append(parameter(item.first, kind, py::arg("default") = def,
                            py::arg("annotation") = info.attr("annotation")));
  }
  // inspect refuses positional parameters such as (a=1, b) with ValueError; the second call skips
  // that check. Keyword-only parameters may come in such an order.
  try {
    return signature(params);
  } catch (py::error_already_set& e) {
    // A required field after one with a default: show them as they are.
    if (!e.matches(PyExc_ValueError)) throw;
    return signature(params, py::arg("__validate_parameters__") = false);
  }
}

// The text from the first parenthesis on becomes a function header: "f(a: int, b=1) -> str" is
// parsed as "def _(a: int, b=1) -> str: pass". It is only parsed, never executed, and the name
// before the parenthesis is ignored.
py::object signature_from_line(const std::string& line) {
  auto open = line.find('(');
  if (open == std::string::npos) return py::none();
  py::module_ ast = py::module_::import("ast");
  py::module_ inspect = py::module_::import("inspect");
  py::object parameter = inspect.attr("Parameter");
  py::object fn;
  try {
    fn = ast.attr("parse")("def _" + line.substr(open) + ": pass").attr("body")[py::int_(0)];
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C or sys.exit reach the program
    return py::none();
  }
  py::object a = fn.attr("args");
  py::object empty = parameter.attr("empty");
  auto text_of = [&](py::handle node) -> py::object {
    return node.is_none() ? empty : ast.attr("unparse")(node);
  };
  // A literal default such as -1 or 'x' becomes its value; any other expression, such as a name,
  // becomes Ellipsis and shows as "...".
  auto value_of = [&](py::handle node) -> py::object {
    try {
      return ast.attr("literal_eval")(node);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C or sys.exit reach the program
      return py::ellipsis();
    }
  };
  py::list params;
  py::list positional = py::list(a.attr("posonlyargs")) + py::list(a.attr("args"));
  py::list defaults = a.attr("defaults");
  std::size_t n_pos_only = py::len(a.attr("posonlyargs"));
  // The syntax tree keeps one defaults list for both positional kinds, matched to the last
  // parameters. For (a, b, /, c=1) there are 3 parameters and 1 default, so first_default is 2 and
  // c takes defaults[0].
  std::size_t first_default = py::len(positional) - py::len(defaults);
  for (std::size_t i = 0; i < py::len(positional); ++i) {
    py::handle arg = positional[i];
    py::object def = i >= first_default ? value_of(defaults[i - first_default]) : empty;
    params.append(parameter(arg.attr("arg"), parameter.attr(i < n_pos_only ? "POSITIONAL_ONLY" : "POSITIONAL_OR_KEYWORD"),
                            py::arg("default") = def, py::arg("annotation") = text_of(arg.attr("annotation"))));
  }
  // Signature accepts the kinds only in this order: positional, *args, keyword-only, **kwargs.
  if (!a.attr("vararg").is_none())
    params.append(parameter(a.attr("vararg").attr("arg"), parameter.attr("VAR_POSITIONAL"),
                            py::arg("annotation") = text_of(a.attr("vararg").attr("annotation"))));
  py::list kw = a.attr("kwonlyargs");
  // Runs parallel to kwonlyargs, with None where there is no default; a written "=None" is a node
  // and so stays a default.
  py::list kw_defaults = a.attr("kw_defaults");
  for (std::size_t i = 0; i < py::len(kw); ++i) {
    py::handle d = kw_defaults[i];
    params.append(parameter(kw[i].attr("arg"), parameter.attr("KEYWORD_ONLY"),
                            py::arg("default") = d.is_none() ? empty : value_of(d),
                            py::arg("annotation") = text_of(kw[i].attr("annotation"))));
  }
  if (!a.attr("kwarg").is_none())
    params.append(parameter(a.attr("kwarg").attr("arg"), parameter.attr("VAR_KEYWORD"),
                            py::arg("annotation") = text_of(a.attr("kwarg").attr("annotation"))));
  return inspect.attr("Signature")(params, py::arg("return_annotation") = text_of(fn.attr("returns")));
}

// Python passes None as `instance` when the attribute is read from a class, and `owner` is then
// the class it was read from, so a subclass that inherits the descriptor gets its own signature.
void define_class_signature(py::module_ m) {
  py::class_<SignatureDescriptor>(m, "_ClassSignature", "The signature of a class made in C++, computed when read.")
      .def(py::init<>())
      .def("__get__", [](const SignatureDescriptor&, py::object instance, py::object owner) -> py::object {
        if (!instance.is_none()) throw py::attribute_error("__signature__");
        return class_signature(owner);
      }, py::arg("instance"), py::arg("owner") = py::none());
  g_descriptor = new py::object(m.attr("_ClassSignature")());  // kept for the life of the process
}

void annotate_module(py::module_ m) {
  give_text_signatures(m);
  std::string name = py::str(m.attr("__name__"));
  py::dict ns = m.attr("__dict__");
  for (auto item : ns) {
    py::handle cls = item.second;
    if (!PyType_Check(cls.ptr())) continue;
    py::object mod = py::getattr(cls, "__module__", py::none());
    // Classes merely imported into the module carry another __module__ and are left alone.
    if (mod.is_none() || py::str(mod).cast<std::string>() != name) continue;
    // A copy of the names the class itself defines, without inherited ones. A `__signature__`
    // already there is kept, so a second run changes nothing.
    py::dict own = py::dict(cls.attr("__dict__"));
    if (!g_descriptor || own.contains("__signature__")) continue;
    // Set where the table or the initializer is; subclasses inherit it, and it reads theirs.
    if (own.contains("model_fields") || own.contains("__record_fields__") ||
        (own.contains("__init__") && is_cpp_function(own["__init__"])))
      cls.attr("__signature__") = *g_descriptor;
  }
}

}  // namespace tarvik::bind
