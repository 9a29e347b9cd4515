// tarvik.orvo.commandprocessor: CommandProcessor, the processor classes generated from the
// processor rows (one a command), command_processor_list, CommandProcessorFactory, set_rgb, the shared encoder
// `_mavlink` (the Python face of the C++ one) and refresh_runtime_config.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unordered_map>

#include "bind/gil.hpp"
#include "bind/live_module.hpp"
#include "bind/interned_key.hpp"
#include "bind/module.hpp"
#include "bind/model/plain_init.hpp"
#include "bind/model/record_py.hpp"
#include "bind/model/value_cast.hpp"
#include "tarvik/core/thread.hpp"
#include "tarvik/orvo/commands/commandprocessor.hpp"
#include "tarvik/orvo/intake/link_drone.hpp"
#include "tarvik/orvo/mavlink/mavlink_bind.hpp"
#include "tarvik/orvo/commands/runtime_config.hpp"
#include "tarvik/core/forced_unwind.hpp"

namespace py = pybind11;
namespace co = tarvik::orvo;
namespace mv = tarvik::orvo::mavlink;
using tarvik::Value;

namespace {

// Objects kept for the process's life (released at exit would run after finalisation).
struct State {
  PyObject* sentinel = nullptr;
  PyObject* face = nullptr;              // Python object of the shared codec last handed out
  const mv::Codec* face_codec = nullptr;
  std::vector<std::pair<PyObject*, PyObject*>> scan; // (class, cmd) in list order
};

State& st() {
  static State* s = new State;
  return *s;
}

PyObject* key_object(std::string_view key) { return tarvik::bind::interned_key(key); }

// A plain value of a Python object, or None for an object that has none (its field then
// refuses it when the frame is packed).
Value plain_value(py::handle obj) {
  try {
    return tarvik::bind::to_value(obj);
  } catch (const py::type_error&) {
    return Value();
  }
}

// set_rgb with the host's own operations for objects that have no plain value.
Value led_word_of(py::handle obj) {
  Value v;
  try {
    v = tarvik::bind::to_value(obj);
  } catch (const py::type_error&) {
    auto o = py::reinterpret_borrow<py::object>(obj);
    if (o.equal(py::int_(0))) return Value(0);
    auto item = [&o](const char* key) { return py::object(o[py::str(key)]); };
    py::object word = item("r");
    word = word | (item("g") << py::int_(8));
    word = word | (item("b") << py::int_(16));
    return plain_value(word | (item("mode") << py::int_(24)));
  }
  return co::set_rgb(v);
}

// The command's parameters as the Python dictionary itself: lookups, int(), truth tests and
// texts are the host's own. The GIL is held throughout.
class PyReader final : public co::DataReader {
 public:
  explicit PyReader(py::object data) : data_(std::move(data)) {}

  std::optional<Value> raw(std::string_view key) override {
    py::object v = lookup(key);
    if (!v) return std::nullopt;
    return plain_value(v);
  }
  Value required(std::string_view key) override {
    PyObject* k = key_object(key);
    if (PyDict_CheckExact(data_.ptr())) {
      // Owned: the value's own conversion may change the dict.
      PyObject* v = PyDict_GetItemWithError(data_.ptr(), k);
      if (v) return plain_value(py::reinterpret_borrow<py::object>(v));
      if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k);
      throw py::error_already_set();
    }
    PyObject* v = PyObject_GetItem(data_.ptr(), k);
    if (!v) throw py::error_already_set();
    return plain_value(py::reinterpret_steal<py::object>(v));
  }
  std::optional<Value> integer(std::string_view key) override {
    py::object v = lookup(key);
    if (!v) return std::nullopt;
    PyObject* i = PyNumber_Long(v.ptr());
    if (!i) throw py::error_already_set();
    return tarvik::bind::to_value(py::reinterpret_steal<py::object>(i));
  }
  std::optional<bool> truth(std::string_view key) override {
    py::object v = lookup(key);
    if (!v) return std::nullopt;
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw py::error_already_set();
    return t != 0;
  }
  std::optional<Value> led_word(std::string_view key) override {
    py::object v = lookup(key);
    if (!v) return std::nullopt;
    return led_word_of(v);
  }
  std::string text() override { return py::str(data_); }
  std::string type_name(std::string_view key) override {
    py::object v = lookup(key);
    return v ? std::string(py::str(py::type::handle_of(v).attr("__name__"))) : std::string("NoneType");
  }
  std::string value_text(std::string_view key) override {
    py::object v = lookup(key);
    return v ? std::string(py::str(v)) : std::string("None");
  }

 private:
  // The value under `key`, or a null object when the key is absent.
  py::object lookup(std::string_view key) {
    PyObject* k = key_object(key);
    if (PyDict_CheckExact(data_.ptr())) {
      PyObject* v = PyDict_GetItemWithError(data_.ptr(), k);
      if (!v && PyErr_Occurred()) throw py::error_already_set();
      return py::reinterpret_borrow<py::object>(v);
    }
    py::handle sentinel(st().sentinel);
    py::object v = data_.attr("get")(py::handle(k), sentinel);
    return v.is(sentinel) ? py::object() : v;
  }

  py::object data_;
};

// --- the shared encoder's Python face -------------------------------------------------------------

void keep_face(py::object face, const mv::Codec* codec) {
  State& s = st();
  PyObject* old = s.face;
  s.face = face.release().ptr();
  s.face_codec = codec;
  Py_XDECREF(old);
}

py::object current_face() {
  std::shared_ptr<mv::Codec> codec;
  {
    tarvik::bind::GilRelease release;
    codec = co::command_encoder().current();
  }
  if (st().face && st().face_codec == codec.get()) return py::reinterpret_borrow<py::object>(st().face);
  const mv::Codec* raw = codec.get();
  py::object face = mv::bind::codec_object(std::move(codec));
  keep_face(face, raw);
  return face;
}

void set_face(py::object face) {
  if (!py::isinstance<mv::Codec>(face)) throw py::type_error("the shared command encoder must be a MAVLink object");
  auto codec = py::cast<std::shared_ptr<mv::Codec>>(face);
  const mv::Codec* raw = codec.get();
  {
    tarvik::bind::GilRelease release;
    co::command_encoder().replace(std::move(codec));
  }
  keep_face(std::move(face), raw);
}

// --- the processors ------------------------------------------------------------------------

// CommandProcessor(cmd): keeps the command, lets the shared encoder take this host's component
// id, and puts the connected drone's id in place of a given plane_id.
void init_processor(py::handle self, const py::args& args, const py::kwargs& kwargs) {
  py::object cmd;
  if (args.size() == 1 && kwargs.empty()) cmd = args[0];
  else if (args.empty() && kwargs.size() == 1 && kwargs.contains("cmd")) cmd = kwargs["cmd"];
  else throw py::type_error("CommandProcessor.__init__() takes exactly one argument, the command");
  self.attr("_cmd") = cmd;
  if (!co::encoding_for()) {  // a link's command takes its drone's component id as it is built
    tarvik::bind::GilRelease release;
    co::command_encoder().adopt_bind_client();
  }
  py::object data = cmd.attr("_data");
  if (data.attr("get")("plane_id").is_none()) return;
  Value drone = co::connected_drone_id();
  if (!drone.is_none()) data[py::str("plane_id")] = tarvik::bind::from_value(drone);
}

py::object get_buf(py::handle self, const co::ProcessorRow& row) {
  PyReader reader(self.attr("_cmd").attr("get_data")());
  std::vector<Value> fields = co::gather(row, reader);
  mv::Bytes frame;
  {
    tarvik::bind::GilRelease release;
    frame = co::command_encoder().emit(row, std::move(fields));
  }
  return py::bytes(reinterpret_cast<const char*>(frame.data()), static_cast<py::ssize_t>(frame.size()));
}

// A plain class of the module with the given class attributes.
py::object make_class(py::module_& m, const std::string& name, py::handle base, py::dict ns) {
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  py::tuple bases = base ? py::make_tuple(base) : py::tuple();
  return py::module_::import("builtins").attr("type")(py::str(name), bases, ns);
}

py::object get_command_processor(py::object ucmd) {
  py::object member = ucmd.attr("get_command")();
  for (const auto& [cls, cmd] : st().scan) {
    int eq = PyObject_RichCompareBool(cmd, member.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    if (eq) return py::reinterpret_borrow<py::object>(cls)(ucmd);
  }
  return py::none();
}

}  // namespace

TARVIK_PY_MODULE(orvo_commandprocessor, "tarvik.orvo.commandprocessor", m) {
  m.attr("mavlink") = py::module_::import("tarvik.orvo.mavlink");
  py::module_ params = py::module_::import("tarvik.orvo.cmd_params");
  for (const char* name : {"FormationCmd", "Defaults", "ModeFlag"}) m.attr(name) = params.attr(name);
  m.attr("FlipDirection") = py::module_::import("tarvik.core.types").attr("FlipDirection");
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  m.attr("system") = py::module_::import("tarvik.system.system");
  m.attr("SysCommand") = py::module_::import("tarvik.system.command").attr("SysCommand");
  m.attr("config") = py::module_::import("tarvik.orvo.config");
  m.attr("_data_center") = py::module_::import("tarvik.system.datacenter").attr("DataCenter")();  // the process's one store
  st().sentinel = py::object(py::module_::import("builtins").attr("object")()).release().ptr();

  {
    tarvik::bind::GilRelease release;
    co::command_encoder().current();  // built from the system constants
  }
  tarvik::bind::bind_module_property(m, "_mavlink", &current_face, &set_face);

  m.def("refresh_runtime_config", [] {
    tarvik::bind::GilRelease release;
    co::refresh_runtime_config();
  }, "Rebuilds the shared command encoder from the system constants' MAVLink ids.");

  py::dict base_ns;
  base_ns["cmd"] = py::none();
  py::object base = make_class(m, "CommandProcessor", py::handle(), base_ns);
  tarvik::bind::def_init(base, &init_processor, "__init__(self, cmd)\n--\n\n");
  py::setattr(base, "get_buf", py::cpp_function([](py::handle) { return py::none(); }, py::name("get_buf"),
                                                py::is_method(base)));
  m.attr("CommandProcessor") = base;

  m.def("set_rgb", [](py::handle data) { return tarvik::bind::from_value(led_word_of(data)); }, py::arg("data"),
        "The LED colour word of an LED argument: 0, an integer as it is, or a mapping's r, g, b and mode bytes.");

  py::list list;
  for (const co::ProcessorRow& row : co::command_processors()) {
    std::string name(row.class_name);
    py::dict ns;
    ns["cmd"] = py::cast(row.cmd);
    py::object cls = make_class(m, name, base, ns);
    const co::ProcessorRow* r = &row;
    py::setattr(cls, "get_buf", py::cpp_function([r](py::handle self) { return get_buf(self, *r); },
                                                 py::name("get_buf"), py::is_method(cls)));
    m.attr(name.c_str()) = cls;
    list.append(cls);
    st().scan.emplace_back(cls.inc_ref().ptr(), py::object(cls.attr("cmd")).release().ptr());
  }
  m.attr("command_processor_list") = list;

  py::object factory = make_class(m, "CommandProcessorFactory", py::handle(), py::dict());
  py::setattr(factory, "get_command_processor",
              py::module_::import("builtins").attr("staticmethod")(
                  py::cpp_function(&get_command_processor, py::name("get_command_processor"), py::arg("ucmd"))));
  m.attr("CommandProcessorFactory") = factory;
}

// Hooks for the tests: a fixed clock for the processors that carry the host's time, and the
// C++ road of a command on a thread of its own, without the GIL.
TARVIK_PY_MODULE_EXTENSION(orvo_commandprocessor_testing, "tarvik._testing", m) {
  m.def("set_command_clock", [](std::optional<double> seconds) {
    if (seconds) co::set_command_clock([s = *seconds] { return s; });
    else co::set_command_clock({});
  }, py::arg("seconds"));
  m.def("encode_command_cpp", [](py::object member, tarvik::Value data) {
    tarvik::system::Command cmd{static_cast<tarvik::SysCommand>(tarvik::bind::member_number(member)), std::move(data)};
    mv::Bytes frame;
    std::exception_ptr error;
    {
      tarvik::bind::GilRelease release;
      tarvik::OwnedThread t;
      t.start("encode-command", [&] {
        try {
          frame = co::encode_command(cmd);
        } catch (const tarvik::ForcedUnwind&) {
          throw;
        } catch (...) {
          error = std::current_exception();
        }
      });
      t.join();
    }
    if (error) std::rethrow_exception(error);
    return py::bytes(reinterpret_cast<const char*>(frame.data()), static_cast<py::ssize_t>(frame.size()));
  }, py::arg("cmd"), py::arg("data"));
}
