// Entry point of the tarvik extension (PyInit_tarvik) and the import hook that builds the
// package's modules on first import.
#include <pybind11/pybind11.h>
#include <arpa/inet.h>

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "bind/api.hpp"
#include "bind/aio/coroutine.hpp"
#include "bind/ending/exit_registry.hpp"
#include "bind/ending/line_writer.hpp"
#include "bind/gil.hpp"
#include "bind/host_lookup_py.hpp"
#include "bind/main_interpreter.hpp"
#include "bind/model/class_signature.hpp"
#include "bind/model/model.hpp"
#include "bind/model/value_cast.hpp"
#include "bind/module.hpp"
#include "bind/new_guard.hpp"
#include "bind/program_stop.hpp"
#include "bind/pyclass.hpp"
#include "bind/server_link.hpp"
#include "tarvik/core/call_order.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/core/sample_bell.hpp"
#include "tarvik/core/secret_text.hpp"
#include "tarvik/system/datacenter/datacenter_bind.hpp"

namespace py = pybind11;

namespace tarvik::bind {

// Starts the extension and serves the package's modules from tables held in memory. The module
// init installs the exit steps, the C++ exception translator and an Importer object placed first
// in sys.meta_path. Importing a name under "tarvik." then goes through find_spec, create_module
// and exec_module, which runs the registered init functions on the new module. The api_ functions
// form a table of C function pointers, published as a capsule, so that another extension can call
// in with plain C types and Python's error conventions.
std::vector<ModuleEntry>& module_registry() {
  static std::vector<ModuleEntry> registry;
  return registry;
}

// Names of the modules that get_code can run as programs. The function-local static is built at
// the first call, so a static initialiser elsewhere can add to it whatever the initialisation
// order.
std::vector<const char*>& main_registry() {
  static std::vector<const char*> registry;
  return registry;
}

namespace {

// Set once during module init from the extension's __file__; it stays empty when there is none,
// and get_resource_reader then answers None.
std::string g_package_dir;

// Extension entries are skipped because they add to a module rather than define it. The pointer
// refers into the registry vector, so it is valid only until an entry is added.
const ModuleEntry* find_entry(std::string_view name) {
  for (const auto& e : module_registry())
    if (!e.extension && name == e.name) return &e;
  return nullptr;
}

// A dotted name the hook serves: a registered module, or a prefix of one (a package).
bool is_known(std::string_view name, bool* package) {
  // An exact entry decides by its own package flag, even if other names lie below it. On a false
  // return *package is untouched, so callers set it beforehand.
  if (const ModuleEntry* e = find_entry(name)) {
    *package = e->package;
    return true;
  }
  // The added dot keeps the match to whole name parts: "tarvik.sys" does not match
  // "tarvik.system.datacenter", while "tarvik.system" does and counts as a package.
  std::string prefix = std::string(name) + ".";
  for (const auto& e : module_registry()) {
    if (std::string_view(e.name).starts_with(prefix)) {
      *package = true;
      return true;
    }
  }
  return false;
}

// Meta-path finder and loader for "tarvik.*".
struct Importer {
  py::object find_spec(const std::string& fullname, py::object /*path*/, py::object /*target*/) {
    // None tells the import system to ask the next finder. The dot in the prefix also leaves
    // "tarvik" itself to the others.
    if (!fullname.starts_with("tarvik.")) return py::none();
    bool package = false;
    if (!is_known(fullname, &package)) return py::none();
    py::object machinery = py::module_::import("importlib.machinery");
    // The object names itself as loader. is_package gives the spec a submodule search list,
    // without which Python refuses to import anything below the module.
    py::object spec = machinery.attr("ModuleSpec")(fullname, self_ref, py::arg("is_package") = package);
    spec.attr("has_location") = false;
    return spec;
  }
  // None asks the import system to create an ordinary module object, which exec_module then fills.
  py::object create_module(py::object /*spec*/) { return py::none(); }
  // The data files beside a package (tarvik.config: <package dir>/config), for
  // importlib.resources; None for a module without a folder of its own.
  py::object get_resource_reader(const std::string& fullname) {
    if (!fullname.starts_with("tarvik.") || package_dir().empty()) return py::none();
    // Drops the 7 characters of "tarvik.", so "tarvik.a.b" becomes "a/b" below the package folder.
    std::string rel = fullname.substr(7);
    for (char& c : rel)
      if (c == '.') c = '/';
    py::object path = py::module_::import("pathlib").attr("Path")(package_dir() + "/" + rel);
    if (!py::bool_(path.attr("is_dir")())) return py::none();
    // Made with __new__ alone; the reader's only state is _path, which its files() method returns.
    py::object reader = reader_cls.attr("__new__")(reader_cls);
    reader.attr("_path") = path;
    return reader;
  }
  // runpy (`python -m`) asks the loader for the module's code: a program module answers with a
  // code object that imports it and exits with what its `_main()` returns; others have none.
  py::object get_code(const std::string& fullname) {
    for (const char* name : main_registry()) {
      if (fullname != name) continue;
      std::string text = "import sys\nfrom " + fullname + " import _main\nsys.exit(_main())\n";
      std::string file = "<" + fullname + ">";
      // Only compiles the text; runpy runs the code later. The name in angle brackets is what
      // tracebacks show as the file.
      PyObject* code = Py_CompileString(text.c_str(), file.c_str(), Py_file_input);
      if (!code) throw py::error_already_set();
      return py::reinterpret_steal<py::object>(code);
    }
    return py::none();
  }
  py::object get_source(const std::string& /*fullname*/) { return py::none(); }
  bool is_package(const std::string& fullname) {
    bool package = false;
    return is_known(fullname, &package) && package;
  }
  void exec_module(py::module_ module) {
    std::string name = py::str(module.attr("__name__"));
    // A module whose execution was cut short is not run a second time. refuse_after_interrupt must
    // leave a Python error set, since the throw below picks it up.
    if (interrupted.contains(name)) {
      tarvik::bind::refuse_after_interrupt(name.c_str());
      throw py::error_already_set();
    }
    try {
      exec_entries(module, name);
    } catch (py::error_already_set& e) {
      // Only exceptions outside Exception, such as KeyboardInterrupt and SystemExit, are
      // remembered. After an ordinary error the name stays free and a later import runs the module
      // again.
      if (!e.matches(PyExc_Exception)) interrupted.insert(name);
      throw;
    }
  }
  void exec_entries(py::module_ module, const std::string& name) {
    // The order matters: the module's own init, then the extensions that are not marked ready,
    // then the checks and signatures, and last the ready extensions. A package known only as a
    // prefix has no entry here and starts empty.
    if (const ModuleEntry* e = find_entry(name)) e->init(module);
    for (const auto& e : module_registry())
      if (e.extension && !e.ready && name == e.name) e.init(module);
    refuse_bare_new(module, name);
    try {
      // Comes after the inits above, so that the functions they define are already in the module.
      annotate_module(module);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;  // Ctrl-C or sys.exit reach the program
      // Signatures serve introspection only: reported, never a failed import.
      e.discard_as_unraisable(module.attr("__name__"));
    }
    // These entries see the module after annotate_module, so what they add is not covered by that
    // call.
    for (const auto& e : module_registry())
      if (e.ready && name == e.name) e.init(module);
  }
  py::object self_ref;
  py::object reader_cls;  // a TraversableResources whose files() is the folder
  std::set<std::string> interrupted;  // submodules whose execution a Ctrl-C or sys.exit ended
};


// What `module`.`fn`() gives (new reference), or nullptr with the error set.
PyObject* api_call(const char* module, const char* fn) {
  // Takes the GIL itself, so the caller need not hold it. release() hands the reference over to
  // the caller.
  GilAcquire gil;
  return c_entry([&] { return py::module_::import(module).attr(fn)().release().ptr(); });
}

PyObject* api_process_state() { return api_call("tarvik", "_process_state"); }
PyObject* api_datacenter() { return api_call("tarvik.system.datacenter", "DataCenter"); }
PyObject* api_token() { return api_call("tarvik.orvo.taskprocessor", "Token"); }

PyObject* api_masked_text(PyObject* text) {
  if (!PyUnicode_Check(text)) {
    PyErr_SetString(PyExc_TypeError, "masked_text takes a str");
    return nullptr;
  }
  // surrogatepass, used here and in the decoding below, lets a str with lone surrogates make the
  // round trip instead of raising.
  PyObject* bytes = PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass");
  if (!bytes) return nullptr;
  std::optional<std::string> masked = tarvik::secrets::masked_secrets(
      std::string_view(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))));
  // Must follow the masking, which reads the bytes object's buffer through a view; the result is a
  // string of its own.
  Py_DECREF(bytes);
  if (!masked) {
    // Nothing was masked, so the same object goes back with a new reference; both paths give the
    // caller one reference to drop.
    Py_INCREF(text);
    return text;
  }
  return PyUnicode_DecodeUTF8(masked->data(), static_cast<Py_ssize_t>(masked->size()), "surrogatepass");
}

void api_print_line(const char* text, Py_ssize_t size) {
  diag::line(std::string_view(text, static_cast<std::size_t>(size)));
}

int api_plane_ready(PyObject* datacenter, PyObject* since, int check_flying, PyObject* threshold) {
  // No C++ exception may reach the C caller. error_already_set is itself a std::exception, so its
  // handler stands first; otherwise a Python error would come back as 0 instead of -1 with the
  // error set.
  try {
    return tarvik::system::bind::plane_ready(datacenter, since, check_flying != 0, threshold);
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  } catch (const std::exception&) {
    return 0;  // read through Python, which says what went wrong
  }
}

// The caller owns the handle and must pass it to api_kept_lines exactly once, which takes the
// lines and deletes it.
void* api_keep_lines() { return new diag::KeptLines; }

PyObject* api_kept_lines(void* handle) {
  auto* kept = static_cast<diag::KeptLines*>(handle);
  std::vector<diag::KeptLine> lines = kept->take();
  delete kept;
  // The lines move into the returned Python callable, so they outlive the deleted handle and are
  // written when it is called.
  return c_entry(
      [&] { return py::cpp_function([lines = std::move(lines)] { diag::say_kept(lines); }).release().ptr(); });
}

long api_write_now(int fd, const char* text, Py_ssize_t size) {
  return diag::write_now(fd, std::string_view(text, static_cast<std::size_t>(size)));
}

// Returns 1 with the address written, 0 when none was found and dotted is left as it was, or -1
// with a Python error set. The buffer must hold INET_ADDRSTRLEN bytes.
int api_look_up_host(const char* host, Py_ssize_t size, char* dotted) {
  try {
    const system::net::HostAddress found = look_up_host(std::string(host, static_cast<std::size_t>(size)));
    if (!found.addr) return 0;
    inet_ntop(AF_INET, &*found.addr, dotted, INET_ADDRSTRLEN);
    return 1;
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  }
}

std::uint64_t api_call_place() { return call_place(); }

// The scope lives on the heap because it spans two C calls; each handle needs one api_close_call
// to end it.
void* api_open_call(int carried, std::uint64_t place) {
  return new CallScope(carried ? CallScope::Kind::Carried : CallScope::Kind::Made, place);
}

void api_close_call(void* handle) { delete static_cast<CallScope*>(handle); }

void api_set_exit_step(int step, void (*run)()) {
  // An unknown step or a null function is ignored without an error. The range is checked before
  // the cast, so only existing steps reach at_exit.
  if (step < 0 || step >= static_cast<int>(tarvik::exit_steps::kStepCount) || !run) return;
  at_exit(static_cast<tarvik::exit_steps::Step>(step), run);
}

int api_plane_read(PyObject* datacenter, const char* kind, long long* count, PyObject** value, double* time) {
  try {
    return tarvik::system::bind::plane_read(datacenter, kind, count, value, time);
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  } catch (const std::exception&) {
    return 0;  // read through Python, which says what went wrong
  }
}

int api_arm_bell(PyObject* bell, PyObject* fn, PyObject* loop) {
  try {
    // A bell of the class itself: its holder read from the instance (no type lookup per arm).
    static PyTypeObject* const bell_type = reinterpret_cast<PyTypeObject*>(py::type::of<SampleBell>().ptr());
    std::shared_ptr<SampleBell> held;
    // Only the exact class takes the short way; a subclass instance, or a bell whose holder is not
    // built yet, goes through the normal cast below.
    if (Py_TYPE(bell) == bell_type) {
      py::detail::value_and_holder v = reinterpret_cast<py::detail::instance*>(bell)->get_value_and_holder();
      if (v.holder_constructed()) held = v.holder<std::shared_ptr<SampleBell>>();
    }
    if (!held) held = py::handle(bell).cast<std::shared_ptr<SampleBell>>();
    return arm_bell(held, py::reinterpret_borrow<py::object>(fn), py::reinterpret_borrow<py::object>(loop))
               ? 1
               : 0;
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  } catch (const py::cast_error&) {
    // A failed cast is a C++ exception with no Python error behind it, so the error is set here
    // for the -1 result.
    PyErr_SetString(PyExc_TypeError, "arm_bell: not a SampleBell");
    return -1;
  }
}

PyObject* api_wait_future(PyObject* loop) {
  return c_entry([&] { return new_wait_future(py::reinterpret_borrow<py::object>(loop)).release().ptr(); });
}

int api_complete_wait_future(PyObject* future) {
  try {
    complete_wait_future(py::reinterpret_borrow<py::object>(future));
    return 0;
  } catch (py::error_already_set& e) {
    e.restore();
    return -1;
  }
}

int api_server_link(PyObject* server, PyObject** store, int* lost) { return server_link(server, store, lost); }

// Filled by position, so the order must follow the members of TarvikApi. Several functions share a
// signature, such as api_process_state and api_datacenter, and swapping those would still compile.
TarvikApi g_api{kTarvikApiVersion, &api_process_state, &api_datacenter, &api_token,        &api_masked_text,
                &api_print_line,   &api_plane_ready,   &api_keep_lines, &api_kept_lines,   &api_write_now,
                &api_look_up_host, &api_call_place,    &api_open_call,  &api_close_call,   &api_set_exit_step,
                &api_plane_read,   &api_arm_bell,      &api_wait_future, &api_complete_wait_future,
                &api_server_link};

}  // namespace

std::string package_dir() { return g_package_dir; }

}  // namespace tarvik::bind

// Process-wide state shared with velkiron; later components hang their singletons here.
struct ProcessState {};

#define PyInit_tarvik tarvik_pybind11_entry  // wrapped below: the main interpreter only
PYBIND11_MODULE(tarvik, m) {
  using namespace tarvik::bind;
  m.attr("__version__") = TARVIK_VERSION;
  publish_program_stop(m);
  gil::install_exit_gate();
  install_exit_steps();
  at_exit(tarvik::exit_steps::Step::exit_gate, &gil::note_finalizer);
  at_exit(tarvik::exit_steps::Step::tarvik_finalized, [] { extension_finalized() = true; });
  gil::hold_threads_ended_at_exit();
  if (py::hasattr(m, "__file__")) {
    py::object os_path = py::module_::import("os.path");
    // Made absolute at load time, so a later change of working directory does not move the package
    // folder.
    g_package_dir = py::str(os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__"))));
  }

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      // The first matching handler wins, so KeyError and OSError, which carry more than a text,
      // stand before the general Error. Other exceptions leave the lambda and pybind11 offers them
      // to the translators registered earlier.
      if (p) std::rethrow_exception(p);
    } catch (const tarvik::KeyError& e) {
      py::object key = from_value(e.key());
      // Sets the key object itself, not its text, so Python code finds the original value in
      // args[0].
      PyErr_SetObject(PyExc_KeyError, key.ptr());
    } catch (const tarvik::OSError& e) {
      // OSError(errno, text) becomes the subclass that the errno selects.
      py::tuple args = py::make_tuple(e.code(), tarvik::OSError::strerror_text(e.code()));
      if (e.filename()) args = py::make_tuple(e.code(), tarvik::OSError::strerror_text(e.code()), *e.filename());
      PyErr_SetObject(PyExc_OSError, args.ptr());
    } catch (const tarvik::Error& e) {
      // Stays in force for a kind that has no case below.
      PyObject* type = PyExc_RuntimeError;
      switch (e.kind()) {
        case tarvik::ErrorKind::Value: type = PyExc_ValueError; break;
        case tarvik::ErrorKind::Type: type = PyExc_TypeError; break;
        case tarvik::ErrorKind::Key: type = PyExc_KeyError; break;
        case tarvik::ErrorKind::Overflow: type = PyExc_OverflowError; break;
        case tarvik::ErrorKind::Index: type = PyExc_IndexError; break;
        case tarvik::ErrorKind::Runtime: type = PyExc_RuntimeError; break;
        case tarvik::ErrorKind::OS: type = PyExc_OSError; break;
        case tarvik::ErrorKind::Timeout: type = PyExc_TimeoutError; break;
      }
      // The text leaves the process: masked (an argument's repr may stand in it, its escapes read).
      if (e.what()[0] == '\0') PyErr_SetNone(type);
      else PyErr_SetString(type, tarvik::secrets::masked_repr(e.what()).c_str());
    }
  });

  install_line_writer(m);

  py::class_<ProcessState>(m, "_ProcessState");
  // One object, made here and captured by the function below, so every call returns the same
  // instance.
  py::object state = py::cast(ProcessState{});
  m.attr("_state_singleton") = state;
  m.def("_process_state", [state]() { return state; }, "The process-wide state shared with velkiron.");

  py::class_<Importer>(m, "_Importer")
      .def("find_spec", &Importer::find_spec, py::arg("fullname"), py::arg("path") = py::none(),
           py::arg("target") = py::none())
      .def("create_module", &Importer::create_module)
      .def("get_resource_reader", &Importer::get_resource_reader, py::arg("fullname"))
      .def("get_code", &Importer::get_code, py::arg("fullname"))
      .def("get_source", &Importer::get_source, py::arg("fullname"))
      .def("is_package", &Importer::is_package, py::arg("fullname"))
      .def("exec_module", &Importer::exec_module);
  py::object importer = py::cast(Importer{});
  // Set after py::cast because the Python object must exist first. The cast to a reference reaches
  // the instance Python holds, not the temporary it was made from.
  importer.cast<Importer&>().self_ref = importer;  // a loader that is its own finder
  {
    py::dict ns;
    ns["__module__"] = "tarvik";
    ns["__qualname__"] = "_ResourceReader";
    py::object reader_cls = py::module_::import("builtins").attr("type")(
        "_ResourceReader", py::make_tuple(py::module_::import("importlib.resources.abc").attr("TraversableResources")), ns);
    tarvik::bind::model::def_method(reader_cls, "files", [](py::object self) { return self.attr("_path"); });
    // abc: the class was made before its abstract method was supplied.
    reader_cls.attr("__abstractmethods__") = py::module_::import("builtins").attr("frozenset")();
    importer.cast<Importer&>().reader_cls = reader_cls;
    m.attr("_ResourceReader") = reader_cls;
  }
  py::list meta_path = py::module_::import("sys").attr("meta_path");
  // Ahead of the standard finders, so names under "tarvik." are looked up in the registry before
  // the file system.
  meta_path.insert(0, importer);
  m.attr("_importer") = importer;

  // tarvik.<sub> works as an attribute without an explicit import of the submodule.
  m.def("__getattr__", [](const std::string& name) -> py::object {
    bool package = false;
    std::string full = "tarvik." + name;
    // Python calls a module's __getattr__ only when normal lookup fails. The import binds the
    // submodule on its parent, so later reads of the name do not come back here.
    if (is_known(full, &package)) return py::module_::import("importlib").attr("import_module")(full);
    throw py::attribute_error("module 'tarvik' has no attribute '" + name + "'");
  });

  // Every module the import hook serves (packages included), for tooling such as the stub
  // generator.
  m.def("_served_modules", []() {
    py::list out;
    std::vector<std::string> names;
    auto add = [&](const std::string& n) {
      for (const auto& have : names)
        if (have == n) return;
      names.push_back(n);
    };
    for (const auto& e : module_registry()) {
      std::string n = e.name;
      // The search starts at 7, past "tarvik.": "tarvik.system.datacenter" first adds
      // "tarvik.system", then itself. With repeats dropped, a package always stands before its
      // submodules.
      for (std::size_t dot = n.find('.', 7); dot != std::string::npos; dot = n.find('.', dot + 1)) add(n.substr(0, dot));
      add(n);
    }
    for (const auto& n : names) out.append(n);
    return out;
  });

  // A multiprocessing child that imports the library itself ('forkserver', 'spawn'): while it is
  // prepared (its bootstrap's after-fork callbacks arm it) or from its target.
  arm_line_writer_in_children();

  // The capsule holds a plain pointer to g_api, which is static and so lives as long as the
  // extension is loaded.
  m.attr("_C_API") = py::capsule(&g_api, kTarvikApiCapsule);
  define_class_signature(m);
  // Follows the definitions above, so that the module's own functions are there to be annotated.
  annotate_module(m);
}
#undef PyInit_tarvik
TARVIK_MAIN_INTERPRETER_ENTRY(tarvik, tarvik_pybind11_entry)
