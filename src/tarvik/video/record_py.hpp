// Plain mutable records for the video types: fields in order are the constructor's parameters
// (by position or name), defaults are values or factories called anew per record, equality
// is field by field, no hash, nothing validated. Fields live in the instance __dict__.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvik::video::record {

namespace py = pybind11;

// A default is absent when its handle is null, so a default of None still counts: py::none() is a
// non-null object and passes the tests in __init__. A field with neither literal nor make has to
// be given by the caller. value() and factory() return changed copies and leave the field they are
// called on alone.
struct Field {
  std::string name;
  py::object literal;  // default value (shared), or null
  py::object make;     // default factory, or null
  Field value(py::object v) const {
    Field f = *this;
    f.literal = std::move(v);
    return f;
  }
  Field factory(py::object fn) const {
    Field f = *this;
    f.make = std::move(fn);
    return f;
  }
};
inline Field field(std::string name) { return Field{std::move(name), {}, {}}; }

struct Spec {
  std::string name;
  std::vector<Field> fields;
  std::vector<std::function<void(py::object)>> after;
};

// The capsule holds a heap-made shared_ptr, so its pointer is a shared_ptr<Spec>* and [0] copies
// that out. The copy shares the Spec that the class's methods captured, which is why after_init
// can add hooks once the class exists.
inline std::shared_ptr<Spec> spec_of(py::handle cls) {
  return py::reinterpret_borrow<py::capsule>(cls.attr("__record_spec__")).get_pointer<std::shared_ptr<Spec>>()[0];
}

inline py::object make_class(py::module_& m, const std::string& name, std::vector<Field> fields, const char* doc) {
  auto spec = std::make_shared<Spec>(Spec{name, std::move(fields), {}});
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__doc__"] = doc;
  // Needed because __eq__ is assigned after type() has run, and Python drops the inherited hash by
  // itself only when __eq__ is in the class namespace. Without it, equal records would hash by
  // identity.
  ns["__hash__"] = py::none();
  py::list names;
  for (const auto& f : spec->fields) names.append(f.name);
  ns["__match_args__"] = py::tuple(names);
  auto* holder = new std::shared_ptr<Spec>(spec);
  ns["__record_spec__"] = py::capsule(holder, [](void* p) { delete static_cast<std::shared_ptr<Spec>*>(p); });
  py::object cls = py::module_::import("builtins").attr("type")(name, py::make_tuple(py::module_::import("builtins").attr("object")), ns);

  cls.attr("__init__") = py::cpp_function(
      [spec](py::object self, py::args args, py::kwargs kwargs) {
        const auto& fs = spec->fields;
        // args leaves out self, so both counts get one added: three values for a two-field record
        // read "takes 3 positional arguments but 4 were given".
        if (args.size() > fs.size())
          throw py::type_error(spec->name + ".__init__() takes " + std::to_string(fs.size() + 1) +
                               " positional arguments but " + std::to_string(args.size() + 1) + " were given");
        py::dict d = self.attr("__dict__");
        // Keywords are checked before any field is written. i is the field's position: at
        // fs.size() the name is unknown, below args.size() the field already has a positional
        // value.
        for (auto item : kwargs) {
          std::string k = py::str(item.first);
          std::size_t i = 0;
          while (i < fs.size() && fs[i].name != k) ++i;
          if (i == fs.size()) throw py::type_error(spec->name + ".__init__() got an unexpected keyword argument '" + k + "'");
          if (i < args.size()) throw py::type_error(spec->name + ".__init__() got multiple values for argument '" + k + "'");
        }
        // The factory comes before the literal, and it runs only when the caller gave no value.
        for (std::size_t i = 0; i < fs.size(); ++i) {
          const Field& f = fs[i];
          py::str key(f.name);
          if (i < args.size()) d[key] = args[i];
          else if (kwargs.contains(key)) d[key] = kwargs[key];
          else if (f.make) d[key] = f.make();
          else if (f.literal) d[key] = f.literal;
          else throw py::type_error(spec->name + ".__init__() missing required argument: '" + f.name + "'");
        }
        for (const auto& fn : spec->after) fn(self);
      },
      // Not named "__init__": pybind11 would take it for a constructor of its own classes.
      py::name("_record_init"), py::is_method(cls));
  cls.attr("__eq__") = py::cpp_function(
      [spec](py::object self, py::object other) -> py::object {
        // Only records of exactly the same type are compared; for others NotImplemented lets
        // Python try the other operand and then fall back to identity.
        if (!py::type::of(other).is(py::type::of(self))) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        for (const auto& f : spec->fields)
          if (!self.attr(f.name.c_str()).equal(other.attr(f.name.c_str()))) return py::bool_(false);
        return py::bool_(true);
      },
      py::name("__eq__"), py::is_method(cls));
  cls.attr("__repr__") = py::cpp_function(
      [spec](py::object self) {
        std::string s = spec->name + "(";
        bool first = true;
        for (const auto& f : spec->fields) {
          if (!first) s += ", ";
          first = false;
          s += f.name + "=" + py::repr(self.attr(f.name.c_str())).cast<std::string>();
        }
        return s + ")";
      },
      py::name("__repr__"), py::is_method(cls));
  m.attr(name.c_str()) = cls;
  return cls;
}

// Runs fn(self) at the end of every construction.
inline void after_init(py::handle cls, std::function<void(py::object)> fn) { spec_of(cls)->after.push_back(std::move(fn)); }

}  // namespace tarvik::video::record
