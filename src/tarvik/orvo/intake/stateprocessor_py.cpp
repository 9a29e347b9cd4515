// tarvik.orvo.stateprocessor: the state processor classes (one per row of the C++ table),
// their two dispatch lists, the factory and refresh_runtime_config. A Python processor runs
// the same C++ row as the intake does, on the Python message object it was built with.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/model/record_py.hpp"
#include "bind/model/value_cast.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/orvo/intake/stateprocessor.hpp"
#include "tarvik/system/datacenter/datacenter_bind.hpp"

namespace py = pybind11;
using tarvik::Value;
using tarvik::orvo::ProcessorKey;
using tarvik::orvo::StateProcessorRow;

namespace {

// A Python message object as the processors read it.
class PyReceived final : public tarvik::orvo::ReceivedMessage {
 public:
  // Holds its own reference to the message. drone() and reply_wanted() keep the base class's
  // answers, so a processor run from Python has no link and builds every reply its row provides.
  explicit PyReceived(py::object msg) : msg_(std::move(msg)) {}
  Value field(std::string_view name) const override {
    // The length goes along because a string_view need not end in a zero byte. A missing attribute
    // surfaces here as Python's AttributeError, whereas find_field() asks first and answers
    // nullopt.
    return tarvik::bind::to_value(msg_.attr(py::str(name.data(), name.size())));
  }
  std::optional<Value> find_field(std::string_view name) const override {
    py::str key(name.data(), name.size());
    if (!py::hasattr(msg_, key)) return std::nullopt;
    return tarvik::bind::to_value(msg_.attr(key));
  }
  std::string text() const override { return py::str(msg_); }
  void store(std::string_view kind) const override {
    namespace ds = tarvik::system;
    ds::bind::store_python(ds::DataCenter::instance(), ds::DataKey(ds::DataCenter::kPlane), ds::DataKey(kind),
                           ds::DataKey(0), msg_);
  }

 private:
  py::object msg_;
};

py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// The battery thresholds of a configuration, each read at its own step: a failure leaves the
// later one as it was.
void take_thresholds(py::handle config) {
  auto& w = tarvik::orvo::battery_watch();
  w.set_warning_threshold(tarvik::bind::to_value(config.attr("battery").attr("warning_threshold")));
  w.set_critical_threshold(tarvik::bind::to_value(config.attr("battery").attr("critical_threshold")));
}

// The battery watch as class attributes of the flight-data processor: a property of its
// metaclass for class access, and one of the class for access through an instance.
void add_battery_attributes(py::dict& ns, py::dict& meta_ns) {
  using tarvik::orvo::battery_watch;
  // Each getter and setter ignores the object it is accessed on, since the values live in the one
  // process-wide battery_watch(). The same pair can therefore serve both properties: the metaclass
  // one passes it the class, the class one an instance.
  struct Attr {
    const char* name;
    py::cpp_function get;
    py::cpp_function set;
  };
  // The flag's setter goes by Python truthiness, so 0 or None clears it too, and each clearing
  // also raises the watch's arming count.
  Attr attrs[] = {
      {"BATTERY_WARNING_THRESHOLD",
       py::cpp_function([](py::handle) { return battery_watch().warning_threshold(); }),
       py::cpp_function([](py::handle, py::object v) { battery_watch().set_warning_threshold(tarvik::bind::to_value(v)); })},
      {"BATTERY_CRITICAL_THRESHOLD",
       py::cpp_function([](py::handle) { return battery_watch().critical_threshold(); }),
       py::cpp_function([](py::handle, py::object v) { battery_watch().set_critical_threshold(tarvik::bind::to_value(v)); })},
      {"_battery_warning_emitted",
       py::cpp_function([](py::handle) { return battery_watch().warning_emitted(); }),
       py::cpp_function([](py::handle, py::object v) { battery_watch().set_warning_emitted(py::bool_(v)); })},
  };
  py::object property = builtin("property");
  for (Attr& a : attrs) {
    // Python looks at a metaclass's data descriptors before the class's own attributes, so this
    // property answers class access. Without it, an assignment on the class would replace the
    // property with a plain value and never reach the watch.
    meta_ns[a.name] = property(a.get, a.set);
    // Instance lookup does not consult the metaclass, hence a second property on the class itself.
    ns[a.name] = property(a.get, a.set);
  }
}

}  // namespace

// The order of the steps counts: MsgType must exist before the lambdas that capture it, the base
// class before the row classes, and the row classes before the two lists that collect them.
TARVIK_PY_MODULE(orvo_stateprocessor, "tarvik.orvo.stateprocessor", m) {
  m.doc() = "State processors: what the library does with each message the drone sends.";
  m.attr("mavlink") = py::module_::import("tarvik.orvo.mavlink");
  m.attr("state") = py::module_::import("tarvik.system.state");
  py::module_ datacenter = py::module_::import("tarvik.system.datacenter");
  for (auto item : datacenter.attr("__dict__").cast<py::dict>()) {
    std::string name = py::str(item.first);
    // Passes on the data center module's public names. A name assigned further down replaces one
    // copied here.
    if (!name.starts_with("_")) m.attr(name.c_str()) = item.second;
  }
  m.attr("config") = py::module_::import("tarvik.orvo.config");
  py::module_ config_pkg = py::module_::import("tarvik.config");
  m.attr("DroneConfig") = config_pkg.attr("DroneConfig");
  m.attr("get_config") = config_pkg.attr("get_config");
  py::object cfg = config_pkg.attr("get_config")();
  m.attr("_cfg") = cfg;

  // The functional Enum call would otherwise derive the module from the calling Python frame,
  // which is not this module's. The explicit names let pickle find the members again.
  py::object msg_type = py::module_::import("enum").attr("Enum")(
      "MsgType", py::make_tuple(py::make_tuple("UwbMsg", 1), py::make_tuple("MavlinkMsg", 2)),
      py::arg("module") = m.attr("__name__"), py::arg("qualname") = "MsgType");
  m.attr("MsgType") = msg_type;
  m.attr("_datacenter") = datacenter.attr("DataCenter")();

  take_thresholds(cfg);  // the default configuration's, until a control server applies its own
  // The flag is cleared last: if reading a threshold raises, the exception leaves before the
  // warning is armed again.
  m.def("refresh_runtime_config", [](py::object runtime_config) {
    take_thresholds(runtime_config);
    tarvik::orvo::battery_watch().set_warning_emitted(false);
  }, py::arg("runtime_config"),
  "Takes the battery thresholds of a resolved configuration and arms the battery warning again.");

  // The base class.
  py::dict base_ns;
  // Class-level defaults, so both ids can be read on every processor. A row class overrides the
  // one of its own key and inherits None for the other.
  base_ns["mavlink_msg_id"] = py::none();
  base_ns["uwb_msg_id"] = py::none();
  base_ns["__doc__"] = "Base of the state processors: built for one received message, get_state() returns a State or None.";
  py::object base = tarvik::bind::new_class(m, "StateProcessor", tarvik::bind::object_base(), base_ns);
  tarvik::bind::def_method(base, "__init__", [msg_type](py::object self, py::object msg, py::object kind) {
    py::object uwb = msg_type.attr("UwbMsg"), mav = msg_type.attr("MavlinkMsg");
    // The id read from the message becomes an instance attribute and hides the class's value. A
    // kind equal to neither member leaves both ids as the class has them.
    if (kind.equal(uwb)) self.attr("uwb_msg_id") = msg.attr("get_msg_id")();
    else if (kind.equal(mav)) self.attr("mavlink_msg_id") = msg.attr("get_msg_id")();
    self.attr("_msg") = msg;
  }, py::arg("self"), py::arg("msg"), py::arg("msg_type"));
  tarvik::bind::def_method(base, "get_state", [](py::object) { return py::none(); }, py::arg("self"));

  // One class per row, in declaration order.
  py::object type_cls = builtin("type");
  py::dict meta_ns;
  py::dict flight_ns;
  add_battery_attributes(flight_ns, meta_ns);
  meta_ns["__module__"] = m.attr("__name__");
  py::object battery_meta = type_cls("StateProcessorType", py::make_tuple(type_cls), meta_ns);

  std::vector<std::pair<int, py::object>> mav_list, uwb_list;
  for (const StateProcessorRow& row : tarvik::orvo::processor_rows()) {
    std::string name(row.name);
    py::dict ns = row.action == tarvik::orvo::ProcessorAction::FlightData ? flight_ns : py::dict();
    ns[row.key == ProcessorKey::Mavlink ? "mavlink_msg_id" : "uwb_msg_id"] = row.id;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    // Calling the metaclass is what a class statement does. Only flight-data rows get the one
    // carrying the battery properties; the others use plain type.
    py::object meta = row.action == tarvik::orvo::ProcessorAction::FlightData ? battery_meta : type_cls;
    py::object cls = meta(name, py::make_tuple(base), ns);
    m.attr(name.c_str()) = cls;
    // The method outlives this loop, so it keeps a pointer into the row table, which must stay in
    // place as long as the class can be called.
    const StateProcessorRow* r = &row;
    tarvik::bind::def_method(cls, "get_state", [r](py::object self) -> py::object {
      // Read at every call, so the processor works on whatever _msg holds at that moment, normally
      // the object given to __init__.
      py::object message = self.attr("_msg");
      PyReceived msg(message);
      std::optional<tarvik::system::State> s = tarvik::orvo::run_processor(*r, msg);
      if (!s) return py::none();
      tarvik::bind::PyState face = tarvik::bind::from_cpp(*s);
      // Payload entries that stand for the message hold the very message object.
      for (const tarvik::orvo::PayloadField& p : r->payload)
        if (p.is_message()) face.data[py::str(p.key.data(), p.key.size())] = message;
      return py::cast(std::move(face));
    }, py::arg("self"));
    // A row with place 0 still becomes a class of the module but enters neither list, so the
    // factory does not find it through them.
    if (row.list_place > 0) (row.key == ProcessorKey::Mavlink ? mav_list : uwb_list).emplace_back(row.list_place, cls);
  }
  // Looks the class up by name, so it must come after the loop that creates it. Each call returns
  // a fresh dict.
  tarvik::bind::def_method(m.attr("FormationRequestInfoSP"), "get_pack_info", [](py::object) {
    py::dict d;
    d["state_id"] = py::module_::import("tarvik.system.state").attr("SysState").attr("M_Dance_GetFormationRequest");
    return d;
  }, py::arg("self"));

  auto as_list = [](std::vector<std::pair<int, py::object>>& v) {
    // Rows arrive in declaration order, while the lists follow list_place. Only the place is
    // compared, never the class objects; std::sort promises no order between equal places, so
    // places within one list should differ.
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    py::list out;
    for (auto& [place, cls] : v) out.append(cls);
    return out;
  };
  m.attr("mavlink_state_processor_list") = as_list(mav_list);
  m.attr("uwb_state_process_list") = as_list(uwb_list);

  py::dict factory_ns;
  factory_ns["__doc__"] = "Finds the state processor of a received message.";
  py::object factory = tarvik::bind::new_class(m, "StateProcessorFactory", tarvik::bind::object_base(), factory_ns);
  // A handle owns no reference, so the factory function does not keep the module alive and relies
  // on it staying loaded.
  py::handle module = m;
  tarvik::bind::def_static(factory, "get_state_processor", [module, msg_type](py::object msg) -> py::object {
    if (!py::isinstance(msg, module.attr("mavlink").attr("MAVLink_message"))) return py::none();
    // The list is fetched from the module at each call, so one replaced from Python takes effect
    // at once. The first class with the message's id wins, as in the C++ table; an id that no
    // listed class has gives None.
    for (py::handle cls : module.attr("mavlink_state_processor_list")) {
      py::object key = cls.attr("mavlink_msg_id");
      if (key.equal(msg.attr("get_msg_id")())) return cls(msg, msg_type.attr("MavlinkMsg"));
    }
    return py::none();
  }, py::arg("msg"));
}
