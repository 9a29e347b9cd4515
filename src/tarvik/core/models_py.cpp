// tarvik.core.models: the data models, made from their tables by the generic model layer,
// with the methods and class-level builders of each.
#include <cmath>

#include "bind/model/model.hpp"
#include "bind/module.hpp"
#include "bind/typed.hpp"
#include "bind/truth.hpp"
#include "tarvik/core/models.hpp"

namespace py = pybind11;

namespace {

namespace bm = tarvik::bind::model;
namespace md = tarvik::models;
using tarvik::bind::Typed;

py::object number(PyObject* r) {
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}
py::object binop(PyObject* (*op)(PyObject*, PyObject*), py::handle a, py::handle b) {
  return number(op(a.ptr(), b.ptr()));
}
py::object to_float(py::handle v) { return number(PyNumber_Float(v.ptr())); }
py::object to_int(py::handle v) { return number(PyNumber_Long(v.ptr())); }

using tarvik::bind::truthy;

// The host's format(value, ""), as an f-string renders a value.
std::string format_text(py::handle v) {
  py::str empty("");
  return number(PyObject_Format(v.ptr(), empty.ptr())).cast<std::string>();
}

double as_double(py::handle v) {
  double d = PyFloat_AsDouble(v.ptr());
  if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return d;
}

// One part of the LED word: an integer too large for 64 bits (a copy's update is not validated)
// is out of range like any other, not a failed cast.
std::int64_t led_part(py::handle v) {
  py::object n = number(PyNumber_Index(v.ptr()));
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) {
    PyObject* text = PyObject_Str(n.ptr());  // fails past the host's digit limit
    std::string shown = text && PyUnicode_Check(text) ? py::reinterpret_steal<py::str>(text).cast<std::string>() : "a number beyond 64 bits";
    if (!text) PyErr_Clear();
    throw py::value_error("LED word part out of range 0-255: " + shown);
  }
  return x;
}

// An exact int that fits 64 bits, as one.
bool small_int(py::handle v, std::int64_t& out) {
  if (!PyLong_Check(v.ptr())) return false;
  int overflow = 0;
  long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
  if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow) return false;
  out = x;
  return true;
}

std::string version_text(py::handle value) {
  std::int64_t v = 0;
  if (small_int(value, v)) return md::version_text(v);
  // Any other number: the same floor division and modulo, with the host's arithmetic.
  auto fdiv = [](py::handle a, int b) { return number(PyNumber_FloorDivide(a.ptr(), py::int_(b).ptr())); };
  auto fmod = [](py::handle a, int b) { return number(PyNumber_Remainder(a.ptr(), py::int_(b).ptr())); };
  return format_text(fdiv(value, 1000)) + "." + format_text(fdiv(fmod(value, 1000), 100)) + "." +
         format_text(fdiv(fmod(value, 100), 10)) + "." + format_text(fmod(value, 10));
}

std::string utf8(py::handle text) {
  if (!PyUnicode_Check(text.ptr()))
    throw py::type_error("media path must be str, not " + std::string(Py_TYPE(text.ptr())->tp_name));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
  if (!s) throw py::error_already_set();
  return std::string(s, static_cast<std::size_t>(n));
}

std::string media_url(py::handle drone_ip, py::handle port, py::handle path) {
  return md::media_url(format_text(drone_ip), format_text(port), utf8(path));
}

}  // namespace

TARVIK_PY_MODULE(core_models, "tarvik.core.models", m) {
  py::module_ types = py::module_::import("tarvik.core.types");
  py::object base = bm::base_model();
  bm::ClassFactory factory(m, types);

  py::module_ builtins = py::module_::import("builtins");
  py::tuple ignored = bm::ignored_member_kinds();
  m.attr("IGNORED_MODEL_TYPES") = ignored;
  m.attr("LEDMode") = types.attr("LEDMode");
  m.attr("DroneStatus") = types.attr("DroneStatus");
  m.attr("MediaType") = types.attr("MediaType");
  m.attr("ValidationError") = bm::validation_error();

  py::dict mutable_config;
  mutable_config["ignored_types"] = ignored;
  py::dict frozen_config;
  frozen_config["frozen"] = true;
  frozen_config["ignored_types"] = ignored;

  py::object sdk = factory.make(md::sdk_model(), base, mutable_config);
  py::object frozen = factory.make(md::frozen_sdk_model(), sdk, frozen_config);

  // Vector3
  py::object vector3 = factory.make(md::vector3(), frozen, frozen_config);
  // The coordinates of `self` through `op` with `other`'s, or with `other` itself (a scalar).
  auto each = [vector3](PyObject* (*op)(PyObject*, PyObject*), py::handle self, py::handle other,
                        bool scalar) -> Typed<"Vector3"> {
    auto part = [&](const char* c) { return binop(op, self.attr(c), scalar ? other : other.attr(c)); };
    return vector3(py::arg("x") = part("x"), py::arg("y") = part("y"), py::arg("z") = part("z"));
  };
  bm::def_method(vector3, "__add__",
                 [each](py::object self, Typed<"Vector3"> other) { return each(PyNumber_Add, self, other, false); });
  bm::def_method(vector3, "__sub__",
                 [each](py::object self, Typed<"Vector3"> other) { return each(PyNumber_Subtract, self, other, false); });
  bm::def_method(vector3, "__mul__",
                 [each](py::object self, Typed<"float"> scalar) { return each(PyNumber_Multiply, self, scalar, true); });
  bm::def_method(vector3, "magnitude", [](py::object self) {
    double x = as_double(self.attr("x")), y = as_double(self.attr("y")), z = as_double(self.attr("z"));
    return std::pow(x * x + y * y + z * z, 0.5);
  });

  py::object orientation = factory.make(md::orientation(), frozen, frozen_config);

  // LEDConfig and the named colours
  py::object led_mode = types.attr("LEDMode");
  py::object led_config = factory.make(md::led_config(), frozen, frozen_config);
  bm::def_method(led_config, "to_param4", [](py::object self) {
    return md::led_word(led_part(self.attr("r")), led_part(self.attr("g")), led_part(self.attr("b")),
                        led_part(self.attr("mode")));
  });
  bm::def_method(
      led_config, "with_mode",
      [led_config](py::object self, Typed<"tarvik.core.types.LEDMode"> mode) -> Typed<"LEDConfig"> {
        return led_config(py::arg("r") = self.attr("r"), py::arg("g") = self.attr("g"), py::arg("b") = self.attr("b"),
                          py::arg("mode") = mode);
      },
      py::arg("mode"));
  bm::def_classmethod(
      led_config, "off",
      [led_mode](py::object cls) -> Typed<"Self"> {
        return cls(py::arg("r") = 0, py::arg("g") = 0, py::arg("b") = 0, py::arg("mode") = led_mode.attr("OFF"));
      },
      py::arg("cls"));
  bm::def_classmethod(
      led_config, "rgb",
      [](py::object cls, Typed<"int"> r, Typed<"int"> g, Typed<"int"> b,
         Typed<"tarvik.core.types.LEDMode"> mode) -> Typed<"Self"> {
        return cls(py::arg("r") = r, py::arg("g") = g, py::arg("b") = b, py::arg("mode") = mode);
      },
      py::arg("cls"), py::arg("r"), py::arg("g"), py::arg("b"), py::arg("mode") = led_mode.attr("CONSTANT"));

  py::dict colors;
  colors["__module__"] = m.attr("__name__");
  colors["__qualname__"] = "LEDColor";
  colors["__doc__"] = "Named LED colours.";
  for (const md::LedColor& c : md::led_colors()) {
    py::object value = c.mode == tarvik::LEDMode::CONSTANT
                           ? led_config(py::arg("r") = c.r, py::arg("g") = c.g, py::arg("b") = c.b)
                           : led_config(py::arg("r") = c.r, py::arg("g") = c.g, py::arg("b") = c.b,
                                        py::arg("mode") = led_mode(static_cast<int>(c.mode)));
    colors[py::str(std::string(c.name))] = value;
  }
  m.attr("LEDColor") = builtins.attr("type")("LEDColor", py::make_tuple(builtins.attr("object")), colors);

  // FlightData
  py::object flight_data = factory.make(md::flight_data(), sdk, mutable_config);
  bm::def_classmethod(
      flight_data, "from_mavlink",
      [vector3, orientation](py::object cls, py::object msg) -> Typed<"Self"> {
        auto vec_of = [&](const char* a, const char* b, const char* c) {
          py::object x = to_float(msg.attr(a));
          py::object y = to_float(msg.attr(b));
          py::object z = to_float(msg.attr(c));
          return vector3(py::arg("x") = x, py::arg("y") = y, py::arg("z") = z);
        };
        py::object position = vec_of("x", "y", "z");
        py::object velocity = vec_of("vel_x", "vel_y", "vel_z");
        py::object acceleration = vec_of("accx", "accy", "accz");
        py::float_ hundred(100.0);
        py::object yaw = number(PyNumber_TrueDivide(msg.attr("yaw").ptr(), hundred.ptr()));
        py::object pitch = number(PyNumber_TrueDivide(msg.attr("pitch").ptr(), hundred.ptr()));
        py::object roll = number(PyNumber_TrueDivide(msg.attr("roll").ptr(), hundred.ptr()));
        py::object attitude = orientation(py::arg("yaw") = yaw, py::arg("pitch") = pitch, py::arg("roll") = roll);
        py::object altitude_tof = to_float(msg.attr("distance"));
        py::object altitude_baro = to_float(msg.attr("baro_alt"));
        py::object battery = to_int(msg.attr("battery_volumn"));
        py::object barrier = to_int(msg.attr("barrier"));
        return cls(py::arg("position") = position, py::arg("velocity") = velocity,
                   py::arg("acceleration") = acceleration, py::arg("orientation") = attitude,
                   py::arg("altitude_tof") = altitude_tof, py::arg("altitude_baro") = altitude_baro,
                   py::arg("battery_percent") = battery, py::arg("barrier") = barrier);
      },
      py::arg("cls"), py::arg("msg"));

  // Obstacles
  py::object obstacles = factory.make(md::obstacles(), frozen, frozen_config);
  static const char* const kFlags[] = {"forward", "back", "left", "right", "down"};
  bm::def_classmethod(
      obstacles, "from_bitmask",
      [](py::object cls, Typed<"int"> barrier) -> Typed<"Self"> {
        bool flags[5];
        std::int64_t bits = 0;
        if (small_int(barrier, bits)) {
          md::ObstacleFlags f = md::obstacle_flags(bits);
          bool v[5] = {f.forward, f.back, f.left, f.right, f.down};
          std::copy(v, v + 5, flags);
        } else {
          for (int i = 0; i < 5; ++i) {
            py::int_ bit(1 << i);
            flags[i] = binop(PyNumber_And, barrier, bit).equal(bit);
          }
        }
        static PyObject* names = nullptr;  // the flags' keyword names, kept for the process
        if (!names) {
          py::tuple t(5);
          for (int i = 0; i < 5; ++i) t[i] = py::reinterpret_steal<py::object>(PyUnicode_InternFromString(kFlags[i]));
          names = t.release().ptr();
        }
        PyObject* args[6] = {nullptr};
        for (int i = 0; i < 5; ++i) args[i + 1] = flags[i] ? Py_True : Py_False;
        PyObject* r = PyObject_Vectorcall(cls.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names);
        if (!r) throw py::error_already_set();
        return py::reinterpret_steal<Typed<"Self">>(r);
      },
      py::arg("cls"), py::arg("barrier"));
  bm::def_method(obstacles, "any_obstacle", [](py::object self) {
    for (const char* flag : kFlags)
      if (truthy(self.attr(flag))) return true;
    return false;
  });

  factory.make(md::drone_state(), sdk, mutable_config);

  // AIResult
  py::object ai_result = factory.make(md::ai_result(), sdk, mutable_config);
  bm::def_classmethod(
      ai_result, "from_dict",
      [vector3](py::object cls, Typed<"collections.abc.Mapping[str, Any]"> data) -> Typed<"Self"> {
        py::object get = data.attr("get");
        py::object position = py::none();
        if (truthy(get("result"))) {
          py::object x = to_float(get("x", 0));
          py::object y = to_float(get("y", 0));
          py::object z = to_float(get("z", 0));
          position = vector3(py::arg("x") = x, py::arg("y") = y, py::arg("z") = z);
        }
        bool success = truthy(get("result", false));
        py::object target_type = to_int(get("type", 0));
        py::object angle = py::none();
        if (truthy(get("angle"))) angle = to_float(get("angle", 0));
        py::object qr_id = py::none();
        if (truthy(get("qr_id"))) qr_id = to_int(get("qr_id"));
        return cls(py::arg("success") = success, py::arg("target_type") = target_type,
                   py::arg("position") = position, py::arg("angle") = angle, py::arg("qr_id") = qr_id);
      },
      py::arg("cls"), py::arg("data"));

  // ColorResult
  py::object color_result = factory.make(md::color_result(), frozen, frozen_config);
  bm::def_classmethod(
      color_result, "from_response",
      [](py::object cls, Typed<"int"> r, Typed<"int"> g, Typed<"int"> b, Typed<"int | bool"> state) -> Typed<"Self"> {
        bool success = state.equal(py::int_(1));
        return cls(py::arg("success") = success, py::arg("r") = r, py::arg("g") = g, py::arg("b") = b);
      },
      py::arg("cls"), py::arg("r"), py::arg("g"), py::arg("b"), py::arg("state"));

  // SystemStats
  py::object system_stats = factory.make(md::system_stats(), sdk, mutable_config);
  bm::def_staticmethod(system_stats, "parse_version", [](py::object value) { return version_text(value); },
                       py::arg("value"));
  bm::def_property(system_stats, "firmware_version_str",
                   [](py::object self) { return version_text(self.attr("firmware_version")); });
  bm::def_property(system_stats, "system_version_str",
                   [](py::object self) { return version_text(self.attr("system_version")); });
  bm::def_property(system_stats, "full_version_str", [](py::object self) {
    return version_text(self.attr("system_version")) + "." + version_text(self.attr("firmware_version"));
  });

  // MediaFile
  py::object media_file = factory.make(md::media_file(), sdk, mutable_config);
  bm::def_classmethod(
      media_file, "from_snap_info",
      [](py::object cls, Typed<"collections.abc.Mapping[str, Any]"> data,
         Typed<"tarvik.core.types.MediaType"> media_type) -> Typed<"Self"> {
        py::object get = data.attr("get");
        py::object name = get("name", "");
        py::object path = get("path", "");
        py::object thumb = get("thumb_path");
        py::object date = get("date", "");
        py::object size = get("size", "");
        return cls(py::arg("name") = name, py::arg("path") = path, py::arg("thumb_path") = thumb,
                   py::arg("date") = date, py::arg("size") = size, py::arg("media_type") = media_type);
      },
      py::arg("cls"), py::arg("data"), py::arg("media_type") = types.attr("MediaType").attr("PHOTO"));
  bm::def_method(
      media_file, "get_download_url",
      [](py::object self, Typed<"str"> drone_ip, Typed<"int"> port) { return media_url(drone_ip, port, self.attr("path")); },
      py::arg("drone_ip"), py::arg("port") = md::kDefaultMediaPort);
  bm::def_method(
      media_file, "get_thumb_url",
      [](py::object self, Typed<"str"> drone_ip, Typed<"int"> port) -> Typed<"str | None"> {
        py::object thumb = self.attr("thumb_path");
        if (!truthy(thumb)) return py::none();
        return py::str(media_url(drone_ip, port, thumb));
      },
      py::arg("drone_ip"), py::arg("port") = md::kDefaultMediaPort);
}
