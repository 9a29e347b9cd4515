// Velkiron: shared helpers, construction, media folders, properties, context manager and the
// attribute hook that hands every public callable to the call journal.
#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

#include "bind/gil.hpp"

namespace velkiron {

namespace {

// Null until set_module() runs. global() and module() dereference it without a test, so the
// module's init has to call set_module() before any other helper here. As a bare pointer it has no
// destructor that would drop a Python reference at process exit.
py::module_* g_module = nullptr;

// Name's constructor is constexpr and only keeps the text, so these constants need no running
// interpreter when the library is loaded. The Python string comes with the first ptr().
const Name kServer("_server"), kFlightLogger("_flight_logger"), kMediaDir("_media_dir"),
    kDatacenter("_datacenter");
const Name kResolveConfig("resolve_config"), kControlserver("Controlserver"), kCommandLoggerCls("CommandLogger"),
    kPathCls("Path"), kLoggerGlobal("logger");

py::object path_of(py::handle v) { return global(kPathCls)(v); }

// ---- construction -------------------------------------------------------------------------------

py::object init(py::handle self, const Args& a) {
  // The nine values come in the order of the __init__ row in lifecycle_methods(). A parameter
  // added, removed or moved there has to change here too.
  auto [config, enable_logging, flight_logger, battery_threshold, media_dir, enable_file_logging, file_log_dir,
        enable_command_logging, command_log_dir] = a.unpack<9>();
  // The configuration is resolved first because the server, the battery threshold, the drone
  // address and the media folders below all read this one object.
  py::object cfg = global(kResolveConfig)(config);
  set_field(self, kConfig, cfg);
  set_field(self, kServer, global(kControlserver)(py::arg("runtime_config") = cfg));
  set_field(self, kConnected, py::bool_(false));
  set_field(self, kConnectedSince, py::none());
  set_field(self, kFlightLogger, flight_logger);
  // The test is for None and not for truth, so a threshold of 0 is kept as 0 and does not fall
  // back to the configured value.
  set_field(self, kBatteryThreshold,
            battery_threshold.is_none() ? py::object(cfg.attr("battery").attr("critical_threshold"))
                                        : py::reinterpret_borrow<py::object>(battery_threshold));
  set_field(self, kDroneIp, cfg.attr("network").attr("drone_ip"));
  set_field(self, kEnableFileLogging, enable_file_logging);
  set_field(self, kFileLogDir, file_log_dir);
  // The field exists even with command logging off: hooked_attribute() reads it for every public
  // callable and takes None as no journal.
  set_field(self, kCommandLogger, py::none());
  if (truthy(enable_command_logging))
    set_field(self, kCommandLogger,
              global(kCommandLoggerCls)(py::arg("log_dir") = command_log_dir, py::arg("prefix") = "commands"));
  // This needs kConfig, which the method reads when there is no override, and has to precede the
  // three subfolders, since resolve_media_subdir() reads kMediaDir. The lookup goes through the
  // instance, so a subclass's own version is used, and the leading underscore keeps it out of the
  // call journal.
  set_field(self, kMediaDir, self.attr("_resolve_base_media_dir")(media_dir));
  py::object media = cfg.attr("media");
  py::object subdir = self.attr("_resolve_media_subdir");
  // With the base folder media, an unset photo_dir gives media/photos, a relative one such as
  // shots gives media/shots, and an absolute one stays as it is.
  set_field(self, kPhotoDir, subdir(media.attr("photo_dir"), py::arg("default_name") = "photos"));
  set_field(self, kVideoDir, subdir(media.attr("video_dir"), py::arg("default_name") = "videos"));
  set_field(self, kLogDir, subdir(media.attr("log_dir"), py::arg("default_name") = "logs"));
  // log() reads this field at each call and writes nothing when it is None.
  set_field(self, kLog, truthy(enable_logging) ? global(kLoggerGlobal) : py::none());
  return py::none();
}

py::object resolve_base_media_dir(py::handle self, const Args& a) {
  py::handle override_dir = a[0];
  if (!override_dir.is_none()) return path_of(override_dir);
  return path_of(field(self, kConfig).attr("media").attr("base_dir"));
}

py::object resolve_media_subdir(py::handle self, const Args& a) {
  auto [configured, default_name] = a.unpack<2>();
  py::object base = field(self, kMediaDir);
  if (configured.is_none()) return base.attr("__truediv__")(default_name);
  py::object p = path_of(configured);
  // The absolute case returns early, so a configured folder may lie wholly outside the base media
  // folder.
  if (truthy(p.attr("is_absolute")())) return p;
  return base.attr("__truediv__")(p);
}

// ---- the attribute hook ---------------------------------------------------------------------------

// Whether the stock journal would let this call through unrecorded (its excluded methods): then
// it needs no wrapper. Any other journal class gets every public callable, and so does anything
// this test cannot answer (the wrapper then deals with it as always).
// Whether the journal is of the class this module names as its stock journal.
bool stock_journal(py::handle logger) {
  // The reference is borrowed and must not be released. A null result means either a missing name
  // or a failed lookup. Both count as not the stock journal, and any error is cleared so that it
  // cannot surface in an unrelated attribute read.
  PyObject* stock = PyDict_GetItemWithError(PyModule_GetDict(module().ptr()), kCommandLoggerCls.ptr());
  if (!stock) PyErr_Clear();
  // The types are compared for identity, so an instance of a subclass does not count as stock and
  // is asked through its own log().
  return stock && Py_TYPE(logger.ptr()) == reinterpret_cast<PyTypeObject*>(stock);
}

// True only for a bound method whose function's __name__ is in the stock journal's
// exclude_methods. False also covers a failed test, so in doubt the call is wrapped and not
// silently left out of the journal.
bool journal_lets_through(py::handle logger, py::handle value) {
  if (!PyMethod_Check(value.ptr()) || !stock_journal(logger)) return false;
  static const Name name_attr("__name__"), excluded_attr("exclude_methods");
  PyObject* name = PyObject_GetAttr(PyMethod_GET_FUNCTION(value.ptr()), name_attr.ptr());
  PyObject* excluded = name ? PyObject_GetAttr(logger.ptr(), excluded_attr.ptr()) : nullptr;
  // A missing attribute or a __name__ that is not a str gives -1, the same as a failed containment
  // test. Short-circuiting keeps null pointers out of both calls.
  int r = excluded && PyUnicode_Check(name) ? PySequence_Contains(excluded, name) : -1;
  Py_XDECREF(name);
  Py_XDECREF(excluded);
  if (r < 0) PyErr_Clear();
  return r == 1;
}

// The attribute hook: a public callable comes back through the call journal's log().
py::object hooked_attribute(py::handle self, py::handle name) {
  // The generic lookup does not come back through the class's attribute slot. An ordinary getattr
  // here would recurse without end.
  PyObject* found = PyObject_GenericGetAttr(self.ptr(), name.ptr());
  if (!found) throw py::error_already_set();
  py::object value = py::reinterpret_steal<py::object>(found);
  // Private and special names are returned unwrapped, before the journal field is read. The length
  // test comes first because an empty name has no character 0. The generic lookup above has
  // already raised TypeError for a name that is not a str.
  if (PyUnicode_GET_LENGTH(name.ptr()) > 0 && PyUnicode_READ_CHAR(name.ptr(), 0) == '_') return value;
  if (!PyCallable_Check(value.ptr())) return value;
  PyObject* journal = PyObject_GenericGetAttr(self.ptr(), kCommandLogger.ptr());
  if (!journal) {
    // Before __init__ has stored the journal field, a missing attribute just means that nothing is
    // journalled yet. Any other error is real and goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return value;
  }
  py::object logger = py::reinterpret_steal<py::object>(journal);
  if (logger.is_none()) return value;
  if (stock_journal(logger)) {
    // The journal's own C entry: the exclusion test and the wrapper without two Python-level reads.
    using Wrap = PyObject* (*)(PyObject*, PyObject*);
    // The capsule is imported at the first lookup that needs it. If the import throws, the static
    // stays uninitialised and the next such lookup tries again.
    static Wrap wrap = [] {
      void* p = PyCapsule_Import("tarvik.logging.command_logger._facade_wrap", 0);
      if (!p) throw py::error_already_set();
      return reinterpret_cast<Wrap>(p);
    }();
    // There are three outcomes: an object is the answer, null with an error set is raised, and
    // null without an error falls through to the Python-level path below.
    if (PyObject* w = wrap(logger.ptr(), value.ptr())) return py::reinterpret_steal<py::object>(w);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  if (journal_lets_through(logger, value)) return value;
  static const Name log_name("log");
  // The lookup calls log() with the callable and returns what log() gives back, so the caller
  // receives that object in place of the bound method.
  PyObject* wrapped = PyObject_CallMethodOneArg(logger.ptr(), log_name.ptr(), value.ptr());
  if (!wrapped) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(wrapped);
}

py::object getattribute(py::handle self, const Args& a) { return hooked_attribute(self, a[0]); }

// The same hook as the class's attribute slot, without binding __getattribute__ per lookup.
PyObject* getattro_slot(PyObject* self, PyObject* name) {
  // The interpreter calls this slot from C, which a C++ exception must not cross, so the hook runs
  // inside guarded().
  return guarded([&] { return hooked_attribute(self, name); });
}

py::object enter(py::handle self, const Args&) { return py::reinterpret_borrow<py::object>(self); }

py::object exit(py::handle self, const Args&) {
  // Through the instance, so the call is journalled like any other.
  self.attr("disconnect")();
  // A false value lets an exception from the with block go on. If disconnect() itself raises, this
  // line is not reached and that error leaves the block.
  return py::bool_(false);
}

}  // namespace

// Python recomputes this slot whenever __getattribute__ is assigned on the class, so call this
// after the methods have been put on it.
void install_attribute_hook(py::handle cls) {
  // A subclass made in Python inherits __getattribute__ from the dict, and with it the same hook.
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_getattro = &getattro_slot;
}

PyObject* Name::ptr() const {
  // The returned pointer is borrowed, so callers must not release it. When the string cannot be
  // made, str_ stays null and the next call tries again. There is no lock, which is why the GIL
  // has to be held.
  if (!str_) {
    str_ = PyUnicode_InternFromString(text_);
    if (!str_) throw py::error_already_set();
  }
  return str_;
}

void set_module(py::module_ m) { g_module = new py::module_(std::move(m)); }  // kept for the life of the process
py::module_& module() { return *g_module; }

// The dictionary is read at each call, so a name rebound in the module takes effect at the next
// use. Builtins are not searched.
py::object global(const Name& name) {
  PyObject* dict = PyModule_GetDict(g_module->ptr());
  PyObject* v = PyDict_GetItemWithError(dict, name.ptr());
  if (!v) {
    // A null result without an error means the name is absent, and only then is NameError made. An
    // error from the lookup itself is passed on unchanged.
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.text());
    throw py::error_already_set();
  }
  return py::reinterpret_borrow<py::object>(v);
}

py::object field(py::handle self, const Name& name) {
  // Reading past the slot keeps the helpers from journalling their own reads. The result is a new
  // reference, hence the steal below, whereas global() borrows from the dictionary.
  PyObject* v = PyObject_GenericGetAttr(self.ptr(), name.ptr());
  if (!v) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(v);
}

void set_field(py::handle self, const Name& name, py::handle value) {
  if (PyObject_GenericSetAttr(self.ptr(), name.ptr(), value.ptr()) != 0) throw py::error_already_set();
}

bool truthy(py::handle v) {
  // The result is 1, 0 or -1. The last means that the object's own truth test raised, and without
  // this check it would pass as true.
  int r = PyObject_IsTrue(v.ptr());
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

void log(py::handle self, const char* level, const std::string& text) {
  py::object logger = field(self, kLog);
  // Python's logging (handlers, locks, a stream's write) may let go of the GIL: at the
  // interpreter's end a thread is parked there, as in any user code.
  if (!logger.is_none()) tarvik::bind::call_user_method(logger, level, {py::str(masked_line(text))});
}

py::object server(py::handle self) { return field(self, kServer); }

py::object datacenter(py::handle self) {
  py::object srv = field(self, kServer);
  py::object store;
  bool lost = false;
  // The quick path applies to tarvik's own server. The lost flag is filled but not used here, so
  // the store is returned even after the link was lost. Any other server is asked for its
  // _datacenter attribute.
  if (read_server(srv, store, lost)) return store;
  PyObject* dc = PyObject_GetAttr(srv.ptr(), kDatacenter.ptr());
  if (!dc) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(dc);
}

const Name kFlightDataEntry("flight_data"), kHeartbeatEntry("heartbeat");

namespace {

const Name kPlane("Plane"), kGetData("get_data"), kGetReceivedTime("get_received_time"),
    kGetReceivedCount("get_received_count"), kGetReceivedInterval("get_received_interval");

py::object plane_call(py::handle datacenter, const Name& method, const Name& kind) {
  PyObject* args[] = {datacenter.ptr(), kPlane.ptr(), kind.ptr()};
  // The count of 3 includes the receiver in args[0]; the method sees two arguments, for example
  // "Plane" and "heartbeat". The offset flag lets the call change args[0] for a moment, which is
  // allowed because the array is local.
  PyObject* r = PyObject_VectorcallMethod(method.ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (!r) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object plane_entry(py::handle datacenter, const Name& kind) { return plane_call(datacenter, kGetData, kind); }

py::object received_time(py::handle datacenter, const Name& kind) {
  return plane_call(datacenter, kGetReceivedTime, kind);
}

py::object received_count(py::handle datacenter, const Name& kind) {
  return plane_call(datacenter, kGetReceivedCount, kind);
}

py::tuple plane_unit(py::handle datacenter, const Name& kind) {
  static const Name kEntryRead("_entry_read");
  long long count = 0;
  PyObject* value = nullptr;
  // A negative time stands for no receive time and becomes None in the tuple; 12.5 would come back
  // as the float 12.5.
  double time = -1;
  // Count, entry and time are taken in one read. Three separate getter calls could straddle a new
  // report and pair one report's entry with another's count.
  const int r = read_plane(datacenter, kind, &count, &value, &time);
  if (r < 0) throw py::error_already_set();
  if (r == 0) return py::tuple(plane_call(datacenter, kEntryRead, kind));
  // read_plane hands over a reference to the entry, and v now owns it.
  py::object v = py::reinterpret_steal<py::object>(value);
  return py::make_tuple(v, count, time < 0 ? py::object(py::none()) : py::object(py::float_(time)));
}

long long received_count_of(py::handle datacenter, const Name& kind) {
  long long count = 0;
  // The null pointers ask for the count alone, so there is no entry reference to release.
  const int r = read_plane(datacenter, kind, &count, nullptr, nullptr);
  if (r < 0) throw py::error_already_set();
  if (r == 1) return count;
  return received_count(datacenter, kind).cast<long long>();
}

py::object received_interval(py::handle datacenter, const Name& kind) {
  // A store without this getter gives None here, while the other getters raise AttributeError for
  // a missing method.
  if (!PyObject_HasAttr(datacenter.ptr(), kGetReceivedInterval.ptr())) return py::none();
  return plane_call(datacenter, kGetReceivedInterval, kind);
}

void add_properties(py::handle cls) {
  py::object property = py::module_::import("builtins").attr("property");
  // The getter is a plain function pointer, so the lambdas passed below must not capture anything.
  auto add = [&](const char* name, const char* type, const char* doc, py::object (*get)(py::handle)) {
    MethodImpl impl = [get](py::handle self, const Args&) { return get(self); };
    py::object fget = make_function(cls, module(), {name, {}, type, impl, doc});
    // No setter or deleter is given, so assigning to or deleting one of these properties raises
    // AttributeError.
    py::setattr(cls, name, property(fget, py::none(), py::none(), doc));
  };
  add("is_connected", "bool",
      "Whether the facade is connected to the drone: True after connect() until disconnect(),\n"
      "False once the link was lost.\n\nReturns:\n    bool: the connection's state (nothing is sent).",
      [](py::handle self) { return connected_now(self); });
  add("config", "DroneConfig",
      "The configuration in force: the defaults with the constructor's config merged over them.\n\nReturns:\n"
      "    DroneConfig: the resolved configuration (the object itself, not a copy).",
      [](py::handle self) { return field(self, kConfig); });
  add("default_ip", "str",
      "The configured drone address, that connect() uses without an ip.\n\nReturns:\n    str: the configuration's "
      "network.drone_ip.",
      [](py::handle self) { return py::object(field(self, kConfig).attr("network").attr("drone_ip")); });

  // These constants are set once on the class and do not follow the configuration. The folders of
  // an instance are the fields that init() works out.
  py::object media = global(kPathCls)("media");
  py::setattr(cls, "DEFAULT_MEDIA_DIR", media);
  py::setattr(cls, "DEFAULT_PHOTO_DIR", media.attr("__truediv__")("photos"));
  py::setattr(cls, "DEFAULT_VIDEO_DIR", media.attr("__truediv__")("videos"));
  py::setattr(cls, "DEFAULT_LOG_DIR", media.attr("__truediv__")("logs"));
}

std::vector<MethodSpec> lifecycle_methods() {
  return {
      {"__init__",
       {{"config", "DroneConfig | None", "None"},
        {"enable_logging", "bool", "True"},
        {"flight_logger", "tarvik.logging.FlightLogger | None", "None"},
        {"battery_threshold", "int | None", "None"},
        {"media_dir", "Path | str | None", "None"},
        {"enable_file_logging", "bool", "True"},
        {"file_log_dir", "Path | str", "'logs'"},
        {"enable_command_logging", "bool", "True"},
        {"command_log_dir", "Path | str", "'logs'"}},
       "None", init,
       help_text("Builds the facade for one drone: resolves the configuration, makes the control server and the "
                 "call journal and works out the media folders. Opens no connection and creates no file.",
                 {"config: a DroneConfig whose explicit values go over the defaults (None: the defaults).",
                  "enable_logging: log lines (connected, downloaded, ...) to the velkiron logger.",
                  "flight_logger: a session store that keeps the telemetry and commands (None: none).",
                  "battery_threshold: percent below which moving commands raise LowBattery (None: the "
                  "configured critical threshold).",
                  "media_dir: the base folder of downloads (None: the configured media.base_dir).",
                  "enable_file_logging, file_log_dir: the link's journal files, and their folder.",
                  "enable_command_logging, command_log_dir: the call journal (every public call), and its folder."},
                 "None.",
                 {"TypeError, ValueError: a configuration the library cannot take."})},
      {"__enter__", {}, "Velkiron", enter,
       help_text("Enters a with block: `with Velkiron() as drone:` (connect inside it).", {},
                 "Velkiron: the facade itself (nothing is connected).")},
      {"__exit__",
       {{"exc_type", "type[BaseException] | None"}, {"exc_val", "BaseException | None"},
        {"exc_tb", "types.TracebackType | None"}},
       "bool", exit,
       help_text("Leaves the with block: disconnects as disconnect() does (it does not land the drone).",
                 {"exc_type, exc_val, exc_tb: the block's exception, if any."},
                 "bool: False, so an exception of the block propagates.")},
      {"__getattribute__", {{"name", "str"}}, "Any", getattribute,
       "Attribute lookup; a public callable comes back wrapped by the call journal."},
      {"_resolve_base_media_dir", {{"media_dir_override", "Path | str | None"}}, "Path", resolve_base_media_dir,
       "The base media folder: the override, or the configured media.base_dir."},
      {"_resolve_media_subdir", {{"configured_path", "Path | str | None"}, kw_only("default_name", "str")}, "Path",
       resolve_media_subdir,
       "A media subfolder: an absolute configured path as it is, else inside the base media folder."},
  };
}

std::vector<MethodSpec> facade_methods() {
  std::vector<MethodSpec> all;
  // The order of this list is the order of the resulting table. Each function returns a fresh
  // vector, so moving its specs out leaves nothing shared behind.
  for (auto part : {lifecycle_methods, connection_methods, readiness_methods, flight_methods, telemetry_methods,
                    manual_methods, device_methods, vision_methods, media_methods, video_methods})
    for (MethodSpec& spec : part()) all.push_back(std::move(spec));
  return all;
}

py::object plain_class(py::module_& m, const char* name, const char* doc) {
  py::dict ns;
  // Without this entry, type() would take the module name from whichever Python frame is running
  // at the time.
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = name;
  ns["__doc__"] = doc;
  py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type(name, py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type))), ns);
  // Storing the class in the module is what lets global() find it by name later.
  m.attr(name) = cls;
  return cls;
}

void signature_from_init(py::handle cls) {
  py::object signature = py::module_::import("inspect").attr("signature")(cls.attr("__init__"));
  py::list params(signature.attr("parameters").attr("values")());
  // Drops self, the first parameter. The class must already have its __init__ with self in front,
  // or a real parameter would be lost.
  params.attr("pop")(0);
  // A Signature cannot be changed in place, so replace() makes a copy with the shorter list.
  // inspect.signature() then reads it from __signature__.
  cls.attr("__signature__") = signature.attr("replace")(py::arg("parameters") = params);
}

}  // namespace velkiron
