// tarvik.config: the configuration models, the default configuration read once from the
// package's JSON files, and the merge of an application's explicit values over it.
#include <memory>

#include "bind/model/model.hpp"
#include "bind/model/model_config.hpp"
#include "bind/model/value_cast.hpp"
#include "bind/module.hpp"
#include "bind/typed.hpp"
#include "tarvik/config/config.hpp"

namespace py = pybind11;

namespace {

namespace bm = tarvik::bind::model;
namespace cfg = tarvik::config;

// Runs a file read without the GIL; a file that cannot be read becomes the host's OSError
// for its errno (FileNotFoundError, IsADirectoryError, ...).
template <class F>
auto read_files(F&& f) -> decltype(f()) {
  try {
    // The release lives inside the try block, so unwinding takes the GIL back before the handler
    // below touches Python. The callable itself runs without the GIL and must not use Python
    // objects.
    tarvik::bind::GilRelease nogil;
    return f();
  } catch (const cfg::FileError& e) {
    // Called with an errno, OSError builds the matching subclass: ENOENT gives FileNotFoundError.
    // The "N" format hands over the reference to the decoded path, so it is not released here.
    PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isN", e.error_number(), std::strerror(e.error_number()),
                                          PyUnicode_DecodeFSDefault(e.path().c_str()));
    if (exc) {
      // The type is read from the object because the constructor may have chosen a subclass. When
      // the construction failed, exc is null and the error that Python already set is thrown
      // instead.
      PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
      Py_DECREF(exc);
    }
    throw py::error_already_set();
  }
}

// Recursive overlay that returns a copy and leaves both arguments as they were. If the override
// sets only network.tcp_port to 9999, the outer pass finds "network", the inner pass finds
// "tcp_port", and every other network field keeps the base's value.
py::object merge(py::handle base, py::handle override_model) {
  py::dict updates;
  for (py::handle name : override_model.attr("model_fields_set")) {
    py::object value = override_model.attr(name);
    py::object current = base.attr(name);
    // Only a pair of models is merged field by field. Any other explicit value replaces the base's
    // value whole, including an explicit None.
    updates[name] = bm::is_model(value) && bm::is_model(current) ? merge(current, value) : value;
  }
  return base.attr("model_copy")(py::arg("update") = updates);
}

}  // namespace

TARVIK_PY_PACKAGE(config, "tarvik.config", m) {
  py::tuple ignored = bm::ignored_member_kinds();
  m.attr("IGNORED_MODEL_TYPES") = ignored;
  m.attr("ValidationError") = bm::validation_error();

  py::dict settings;
  settings["frozen"] = true;
  settings["ignored_types"] = ignored;
  bm::ClassFactory factory(m);
  // The base has to exist first, since it is passed as the parent of each section model and of the
  // whole configuration.
  py::object config_model = factory.make(cfg::config_model(), bm::base_model(), settings);
  py::dict section_models;
  for (const cfg::Section& s : cfg::sections())
    section_models[py::str(std::string(s.key))] = factory.make(*s.schema, config_model, settings);
  py::object drone_config = factory.make(cfg::drone_config(), config_model, settings);
  m.attr("CONFIG_SECTION_MODELS") = section_models;

  const std::string dir = tarvik::bind::package_dir() + "/config";

  m.def(
      "_load_section_defaults",
      [dir](const std::string& section_name) {
        // The file is parsed into a C++ value without the GIL; the Python objects are made only
        // after read_files has taken it back.
        tarvik::Value content = read_files([&] { return cfg::read_section_file(dir, section_name); });
        return tarvik::bind::from_value(content);
      },
      py::arg("section_name"), "The parsed content of one section's default file.");

  // A cache of one entry: only a successful load is kept.
  auto cache = std::make_shared<py::object>();
  // The copies of this lambda in the functions below share one cache through the shared pointer,
  // so they return the same object.
  auto load = [cache, dir, drone_config]() -> py::object {
    if (*cache) return *cache;
    tarvik::Map sections = read_files([&] { return cfg::read_section_files(dir); });
    // The files' contents are still unchecked here. If validation raises, the cache stays empty
    // and the next call reads the files again.
    py::object config = drone_config.attr("model_validate")(tarvik::bind::from_value(tarvik::Value(std::move(sections))));
    *cache = config;
    return config;
  };
  using ConfigType = tarvik::bind::Typed<"DroneConfig">;
  m.def("load_default_config", [load]() -> ConfigType { return load(); },
        "The default configuration: model defaults overlaid by the section files.");
  m.def(
      "merge_config",
      [](ConfigType base_config, ConfigType override_config) -> ConfigType { return merge(base_config, override_config); },
      py::arg("base_config"), py::arg("override_config"),
      "A copy of base_config with every field that override_config set explicitly.");
  m.def(
      "_merge_model", [](py::object base_model, py::object override_model) { return merge(base_model, override_model); },
      py::arg("base_model"), py::arg("override_model"));

  // Loading during import means that an unreadable or invalid section file makes the import itself
  // fail.
  m.attr("DEFAULT_CONFIG") = load();

  m.def(
      "_typed_values",
      [](py::object config) {
        return tarvik::bind::from_value(tarvik::Value(cfg::to_values(tarvik::bind::to_cpp_config(config))));
      },
      py::arg("config"), "The values of a configuration as the library's native code reads them.");

  m.def("get_config", [load]() -> ConfigType { return load(); }, "The shared default configuration.");
  m.def(
      "resolve_config",
      [load](tarvik::bind::Typed<"DroneConfig | None"> config) -> ConfigType {
        // Without a configuration the caller gets the shared object itself; with one, a merged
        // copy.
        py::object defaults = load();
        if (config.is_none()) return defaults;
        return merge(defaults, config);
      },
      py::arg("config") = py::none(), "The default configuration with the explicit values of `config` merged over it.");
}
