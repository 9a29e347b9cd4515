// Plain records: Python classes made from a field table with no base class, built by
// position or by name, mutable, unvalidated, equal field by field (see ClassFactory::make_record).
#include <memory>
#include <string>
#include <vector>

#include "bind/model.hpp"
#include "bind/model_detail.hpp"
#include "bind/plain_init.hpp"

namespace tarvik::bind::model {

namespace tm = tarvik::model;

namespace {

using detail::FieldSetup;
using detail::type_of;

// ClassFactory::make_record turns a schema into a Python class at run time: it gathers the fields
// into one RecordInfo, creates the class with type() and attaches methods whose lambdas share that
// info through a shared_ptr. Construction goes through init_record, which binds arguments to
// slots, fills in defaults and stores each value with set_field. Repr, equality and hash read the
// attributes back from the instance. Slot order therefore fixes the positional parameters, the
// printed text and the compared tuples alike.
struct RecordSlot {
  py::object name;  // interned
  std::string text;
  bool required = true;
  // Used when there is no factory; the same object goes into each instance that omits the
  // argument.
  py::object literal;
  py::object factory;
};

struct RecordInfo {
  std::vector<RecordSlot> slots;
  bool frozen = false;
};

// "'a'", "'a' and 'b'", "'a', 'b' and 'c'", as the host lists missing arguments.
std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 adds ", " and i = 2 adds ", and ", giving 'a', 'b', and 'c'; with
    // two, i = 1 adds a bare " and ".
    if (i > 0) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
    out += "'" + names[i] + "'";
  }
  return out;
}

void set_field(py::handle self, const RecordSlot& s, py::handle value) {
  // Straight into the instance: a frozen record's own __setattr__ refuses.
  if (PyObject_GenericSetAttr(self.ptr(), s.name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// Nothing is stored on the instance until all arguments are bound and checked, so a wrong call
// raises before a field is set.
void init_record(const RecordInfo& info, py::handle self, const py::args& args, const py::kwargs& kwargs) {
  const std::size_t n = info.slots.size();
  std::string where = detail::qualified_name(type_of(self)) + ".__init__()";
  // Both counts include self: two slots and three positional values read "takes 3 positional
  // arguments but 4 were given".
  if (args.size() > n)
    throw py::type_error(where + " takes " + std::to_string(n + 1) + " positional argument" + (n ? "s" : "") +
                         " but " + std::to_string(args.size() + 1) + " were given");
  // A null entry means "not given"; a passed None is a real object and counts as given.
  std::vector<py::object> values(n);
  for (std::size_t i = 0; i < args.size(); ++i) values[i] = args[i];
  for (auto item : kwargs) {
    // The search ends at i == n when no slot has the name, so that test must come before values[i]
    // is read.
    std::size_t i = 0;
    while (i < n && !py::reinterpret_borrow<py::object>(item.first).equal(info.slots[i].name)) ++i;
    std::string key = py::str(item.first).cast<std::string>();
    if (i == n) throw py::type_error(where + " got an unexpected keyword argument '" + key + "'");
    if (values[i]) throw py::type_error(where + " got multiple values for argument '" + key + "'");
    values[i] = py::reinterpret_borrow<py::object>(item.second);
  }
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < n; ++i)
    if (!values[i] && info.slots[i].required) missing.push_back(info.slots[i].text);
  if (!missing.empty())
    throw py::type_error(where + " missing " + std::to_string(missing.size()) + " required positional argument" +
                         (missing.size() > 1 ? "s" : "") + ": " + name_list(missing));
  for (std::size_t i = 0; i < n; ++i) {
    const RecordSlot& s = info.slots[i];
    // A factory runs once per instance that needs it, in slot order, so a mutable default is not
    // shared.
    if (!values[i]) values[i] = s.factory ? s.factory() : s.literal;
    set_field(self, s, values[i]);
  }
  // Runs last, so the hook finds every field set.
  if (py::hasattr(type_of(self), "__post_init__")) self.attr("__post_init__")();
}

py::tuple field_values(const RecordInfo& info, py::handle self) {
  py::tuple t(info.slots.size());
  for (std::size_t i = 0; i < info.slots.size(); ++i) t[i] = self.attr(info.slots[i].name);
  return t;
}

std::string record_repr(const RecordInfo& info, py::handle self) {
  int busy = Py_ReprEnter(self.ptr());
  if (busy < 0) throw py::error_already_set();
  // Returns before the guard exists: only a Py_ReprEnter result of 0 may be paired with
  // Py_ReprLeave.
  if (busy > 0) return "...";
  // The destructor also runs when a field's repr throws, so the object does not stay marked as
  // being written.
  struct Leave {
    PyObject* o;
    ~Leave() { Py_ReprLeave(o); }
  } leave{self.ptr()};
  std::string out = detail::qualified_name(type_of(self)) + "(";
  for (std::size_t i = 0; i < info.slots.size(); ++i) {
    if (i) out += ", ";
    out += info.slots[i].text + "=" + py::repr(self.attr(info.slots[i].name)).cast<std::string>();
  }
  return out + ")";
}

}  // namespace

py::object ClassFactory::make_record(const tm::Schema& schema, const Defaults& defaults) {
  auto info = std::make_shared<RecordInfo>();
  info->frozen = schema.frozen;
  py::dict fields;
  py::list names;
  for (const tm::Field& f : schema.fields) {
    FieldSetup setup = detail::setup_field(f, enums_, defaults, true);
    RecordSlot s{setup.name, f.name, setup.required, setup.literal, setup.factory};
    fields[setup.name] = py::cast(std::move(setup.info));
    names.append(setup.name);
    info->slots.push_back(std::move(s));
  }

  py::dict ns;
  ns["__module__"] = module_.attr("__name__");
  ns["__qualname__"] = schema.name;
  ns["__doc__"] = schema.doc.empty() ? py::object(py::none()) : py::object(py::str(schema.doc));
  ns["__match_args__"] = py::tuple(names);
  ns["__record_fields__"] = fields;
  py::object cls = py::module_::import("builtins").attr("type")(schema.name, py::make_tuple(), ns);

  bind::def_init(cls, [info](py::handle self, const py::args& args, const py::kwargs& kwargs) {
    init_record(*info, self, args, kwargs);
  });
  def_method(cls, "__repr__", [info](py::object self) { return record_repr(*info, self); });
  if (schema.compare) {
    def_method(cls, "__eq__", [info](py::object self, py::object other) -> py::object {
      // Exact types only: a subclass instance gets NotImplemented, and Python then tries the other
      // operand.
      if (type_of(other).ptr() != type_of(self).ptr()) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
      PyObject* r = PyObject_RichCompare(field_values(*info, self).ptr(), field_values(*info, other).ptr(), Py_EQ);
      if (!r) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(r);
    });
    // A mutable record is made unhashable, since its hash would change with its fields. It is done
    // by hand because __eq__ is added after type() ran, too late for Python to clear __hash__
    // itself.
    if (schema.frozen) def_method(cls, "__hash__", [info](py::object self) { return py::hash(field_values(*info, self)); });
    else cls.attr("__hash__") = py::none();
  }
  if (schema.frozen) {
    auto refuse = [](py::object, py::object name) -> void {
      throw py::attribute_error("cannot assign to field '" + py::str(name).cast<std::string>() + "'");
    };
    def_method(cls, "__setattr__", [refuse](py::object self, py::object name, py::object) { refuse(self, name); });
    def_method(cls, "__delattr__", refuse);
  }
  detail::register_class(&schema, cls);
  module_.attr(schema.name.c_str()) = cls;
  return cls;
}

}  // namespace tarvik::bind::model
