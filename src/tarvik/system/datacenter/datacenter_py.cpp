// tarvik.system.datacenter: the process-wide DataCenter (one Python object over the one C++
// store), its queries and telemetry views, and the four enumerations of data kinds.
#include <pybind11/pybind11.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/payload_py.hpp"
#include "bind/pyclass.hpp"
#include "tarvik/core/diag.hpp"
#include "tarvik/core/errors.hpp"
#include "tarvik/orvo/mavlink/mavlink_bind.hpp"
#include "tarvik/system/datacenter/datacenter_bind.hpp"

namespace py = pybind11;
using tarvik::bind::PyRef;
using tarvik::system::DataCenter;
using tarvik::system::DataClock;
using tarvik::system::DataEntry;
using tarvik::system::DataKey;

namespace tarvik::system::bind {

namespace {

// Canonical objects of the keys compared by equality that the store uses: kept while a level of
// the store holds them (forget_unused_keys), so a stored key's identity stays valid.
py::dict& object_keys() {
  // The dict is allocated once and never deleted, so no static destructor drops Python references
  // after the interpreter has shut down. Each entry maps an object to itself.
  static py::dict* keys = new py::dict();
  return *keys;
}

std::recursive_mutex& keys_mutex() {
  // Recursive because hashing or comparing a key can run Python code that calls the store again on
  // the same thread while the lock is held.
  static auto* mu = new std::recursive_mutex();
  return *mu;
}

// The cast is unchecked: it holds only because the object pointers put into entries here come from
// hold(), which wraps a PyRef. A pointer of another origin must not reach this function.
py::object object_of(const std::shared_ptr<const void>& p) {
  return std::static_pointer_cast<const PyRef>(p)->get();
}

std::shared_ptr<const void> hold(py::object obj) { return std::make_shared<const PyRef>(std::move(obj)); }

// The int that `o` stands for as a dict key (equal to it and hashing like it, as
// np.int64(0), Fraction(0) or Decimal(0) do), or nothing. Errors of the conversion itself are
// no answer; others (a KeyboardInterrupt inside __int__) propagate.
std::optional<long long> integer_twin(PyObject* o, Py_hash_t hash) {
  if (PyComplex_Check(o)) {  // 0j is 0 to a dict: the real part taken as a float would be
    const double re = PyComplex_RealAsDouble(o), im = PyComplex_ImagAsDouble(o);
    // A real part with a fraction, an infinity or a NaN can equal no integer, so it ends here.
    // 3+0j goes on with 3.0.
    if (im != 0.0 || !std::isfinite(re) || re != std::trunc(re)) return std::nullopt;
    py::object real = py::reinterpret_steal<py::object>(PyFloat_FromDouble(re));
    if (!real) throw py::error_already_set();
    // The hash handed on is still that of the original key, so the final hash test compares the
    // integer with the key itself and not with its real part.
    return integer_twin(real.ptr(), hash);
  }
  // Tuples, texts and plain enumeration members stop here, before any import or conversion; they
  // stay keys compared by equality.
  if (!PyNumber_Check(o)) return std::nullopt;
  py::object numbers = py::module_::import("numbers");
  py::handle obj(o);
  if (py::isinstance(obj, numbers.attr("Complex")) && !py::isinstance(obj, numbers.attr("Real"))) {
    // A complex of another kind (np.complex64): its real part when it has no imaginary one,
    // never a cast that drops the imaginary part.
    py::object imag = obj.attr("imag");
    if (!imag.equal(py::int_(0))) return std::nullopt;
    py::object re = obj.attr("real");
    if (!py::isinstance(re, numbers.attr("Real"))) return std::nullopt;
    return integer_twin(re.ptr(), hash);
  }
  // This conversion may truncate: Decimal("2.5") gives 2. The hash and equality tests further down
  // reject such a result, so it must not be used before them.
  py::object n = py::reinterpret_steal<py::object>(PyNumber_Long(o));
  if (!n) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
        !PyErr_ExceptionMatches(PyExc_OverflowError))
      throw py::error_already_set();
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(n.ptr(), &overflow);
  // -1 is both a legal value and the error mark, so it counts as a failure only with an error set.
  // An integer beyond 64 bits gets no twin and stays an object key.
  if (overflow || (v == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_hash_t int_hash = PyObject_Hash(n.ptr());
  if (int_hash == -1) throw py::error_already_set();
  // A dict finds equal keys only when their hashes agree too, so both are required. For
  // Fraction(5, 2) the integer is 2, whose hash differs, and the answer is nothing.
  if (int_hash != hash) return std::nullopt;
  // Equal hashes alone prove nothing: in CPython -1 and -2 both hash to -2.
  const int equal = PyObject_RichCompareBool(o, n.ptr(), Py_EQ);
  if (equal < 0) throw py::error_already_set();
  return equal ? std::optional<long long>(v) : std::nullopt;
}

}  // namespace

KeysScope::KeysScope() {
  // Taken without giving up the GIL when the mutex is free or already held by this thread.
  if (keys_mutex().try_lock()) return;
  // The owner of the mutex may need the GIL to finish, so blocking on the mutex with the GIL held
  // would deadlock. The GIL is taken back when this object goes out of scope, after the mutex has
  // been locked.
  tarvik::bind::GilRelease nogil;
  keys_mutex().lock();
}

KeysScope::~KeysScope() { keys_mutex().unlock(); }

namespace {

// Lets go of the canonical objects of keys no level of the store uses any more.
void forget_unused_keys(DataCenter& dc) {
  // The caller must hold a KeysScope. Otherwise a canonical object just made by another thread,
  // but not yet stored under its key, would look unused and be dropped.
  const std::unordered_set<const void*> used = dc.object_keys();
  // Collected first, because the dict must not change size during PyDict_Next. The list also keeps
  // each key alive until its deletion is over.
  py::list gone;
  PyObject *key = nullptr, *canonical = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(object_keys().ptr(), &pos, &key, &canonical))
    if (!used.count(canonical)) gone.append(py::handle(key));
  for (py::handle k : gone)
    if (PyDict_DelItem(object_keys().ptr(), k.ptr()) != 0) throw py::error_already_set();
}

}  // namespace

DataKey key_from_python(py::handle obj, bool store) {
  PyObject* o = obj.ptr();
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    // The length is passed along, so a text with a zero byte inside is kept whole.
    if (const char* s = PyUnicode_AsUTF8AndSize(o, &n)) return DataKey(std::string(s, static_cast<std::size_t>(n)));
    PyErr_Clear();  // lone surrogates: kept as an object key
  } else if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // True arrives here as well, since bool is a subclass of int, and becomes the integer key 1. A
    // value such as 2**70 overflows and ends up as an object key.
    if (!overflow && !(v == -1 && PyErr_Occurred())) return DataKey(v);
    PyErr_Clear();
  } else if (PyFloat_Check(o)) {
    // An integral float is the same key as its integer, as in a dict.
    double d = PyFloat_AS_DOUBLE(o);
    // The bound lies below 2**63, which keeps the cast defined. 3.0 becomes the key 3 here. An
    // integral float between the bound and 2**63, such as 9.1e18, falls through and gets its
    // integer from integer_twin, while 2.5 becomes an object key.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e18) return DataKey(static_cast<long long>(d));
  }
  // An unhashable object, such as a list, raises its TypeError here. -1 is the error mark and is
  // not a possible hash.
  const Py_hash_t hash = PyObject_Hash(o);
  if (hash == -1) throw py::error_already_set();
  // Tried before the table of canonical objects, so np.int64(0) and 0 reach the same entry
  // whichever of them was stored first.
  if (auto n = integer_twin(o, hash)) return DataKey(*n);
  if (!store) {
    // A lookup: the canonical object of an equal stored key, or this object itself, alive for the
    // call and equal to no canonical one, so it matches nothing.
    PyObject* canonical = PyDict_GetItemWithError(object_keys().ptr(), o);  // borrowed
    // A null result means either no such key or an error raised by a comparison; only the error
    // indicator tells them apart.
    if (!canonical && PyErr_Occurred()) throw py::error_already_set();
    // The key carries a bare address and no reference, so when no canonical object is found it is
    // valid only as long as the caller keeps the object alive.
    return DataKey::object(canonical ? canonical : o);
  }
  // The first of a group of equal objects becomes the canonical one, and later equals get its
  // address: two separate tuples ("a", 1) give one identity. The caller's KeysScope must last
  // until the key is in the store, or forget_unused_keys could drop the object in between.
  PyObject* canonical = PyDict_SetDefault(object_keys().ptr(), o, o);  // borrowed
  if (!canonical) throw py::error_already_set();
  return DataKey::object(canonical);
}

py::object key_to_python(const DataKey& key) {
  switch (key.kind()) {
    case DataKey::Kind::Text: return py::str(key.text());
    case DataKey::Kind::Int: return py::int_(key.integer());
    case DataKey::Kind::Object:
      // Valid because the canonical table keeps the object of a stored key alive; the result takes
      // a reference of its own.
      return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(const_cast<void*>(key.identity())));
  }
  return py::none();
}

void store_python(DataCenter& dc, const DataKey& device, const DataKey& kind, const DataKey& id, py::object value) {
  DataEntry e;
  // Taken before the conversion below, so the time spent converting does not make the value look
  // newer.
  e.received = DataClock::now();
  // None leaves both pointers empty, and entry_python turns such an entry back into None.
  if (!value.is_none()) {
    if (py::isinstance(value, orvo::mavlink::bind::message_base_class())) {
      try {
        e.message = std::make_shared<const orvo::mavlink::Message>(orvo::mavlink::bind::from_python_message(value));
      } catch (py::error_already_set&) {
        // An object too odd for the C++ side is still stored for Python.
      } catch (const std::exception&) {
      }
    }
    // This moves the value away, so the message has to be built before it. Python readers get this
    // very object back, while C++ readers use the message.
    e.object = hold(std::move(value));
  }
  dc.set_entry(device, kind, std::move(e), id);
  // The replaced value may be the last reference to a Python object; its finalizer runs here,
  // after set_entry has returned.
  release_retired(dc);
}

namespace {

py::object entry_python(const DataEntry& e) {
  // The object comes first because an entry stored from Python can hold a message too, and the
  // caller expects the object that was stored.
  if (e.object) return object_of(e.object);
  // A face made here is not attached to the entry, so each call builds a new one; value_python is
  // the way to get a lasting face.
  if (e.message) return orvo::mavlink::bind::decoded_message(*e.message);
  return py::none();
}

}  // namespace

py::object value_python(DataCenter& dc, const DataKey& device, const DataKey& kind, const DataKey& id) {
  std::optional<DataEntry> e = dc.entry(device, kind, id);
  if (!e) return py::none();
  return value_python(dc, device, kind, id, *e);
}

py::object value_python(DataCenter& dc, const DataKey& device, const DataKey& kind, const DataKey& id,
                        const DataEntry& e) {
  // Nothing is left to make when an object is already there, or when the entry is a stored None.
  if (e.object || !e.message) return entry_python(e);
  // The first request of a stored message makes its face, kept so that every later request
  // returns the very same object.
  py::object face = orvo::mavlink::bind::decoded_message(*e.message);
  // Another thread may have attached a face, or a new report may have arrived, while this one was
  // built. The store then hands back the face already attached, or this one for the older message.
  // The entry copy keeps the message alive meanwhile, so its address cannot be reused by a newer
  // message and match by mistake.
  return object_of(dc.attach_face(device, kind, id, e.message.get(), hold(std::move(face))));
}

void release_retired(DataCenter& dc) {
  // The list is moved out first and dropped afterwards, so a finalizer that calls back into the
  // store does not find its lock held.
  auto retired = dc.take_retired();
  retired.clear();
}

}  // namespace tarvik::system::bind

namespace {

namespace dbind = tarvik::system::bind;

// The Python object's C++ part. For the process's store `keep` stays null, as that store is never
// destroyed; for a link's store it is what keeps `dc` valid.
struct DataCenterFace {
  DataCenter* dc;
  std::shared_ptr<const void> keep;  // owns a store other than the process's one
};

}  // namespace

py::object dbind::store_face(std::shared_ptr<DataCenter> store) {
  // Importing the module registers DataCenterFace with pybind11; the cast below fails for an
  // unregistered type.
  py::module_::import("tarvik.system.datacenter");
  // Read before the move in the next statement empties `store`.
  DataCenter* dc = store.get();
  return py::cast(DataCenterFace{dc, std::move(store)});
}

namespace {

// Releases what the store dropped once a call from Python is done with it.
struct RetiredScope {
  // Reads use this too: a C++ store can replace a message whose face Python has seen, and that
  // face waits for a later call that holds the GIL. The destructor runs after the return value has
  // been built.
  DataCenter& dc;
  ~RetiredScope() { dbind::release_retired(dc); }
};

// An empty or a deletion: the store's dropped objects and unused keys let go afterwards.
template <class Op>
void drop(DataCenterFace& f, Op&& op) {
  // Declared before the key lock so that it is destroyed after it: finalizers of the dropped
  // values run once this scope has let go of the keys.
  RetiredScope scope{*f.dc};
  dbind::KeysScope keys;
  op();
  // Has to follow the deletion, under the same lock, since only then does the store show which
  // object keys remain in use.
  dbind::forget_unused_keys(*f.dc);
}

PyTypeObject* g_face_type = nullptr;  // DataCenter, set when its module is made

}  // namespace

int dbind::plane_ready(PyObject* datacenter, PyObject* since, bool check_flying, PyObject* threshold) {
  // The exact type is required: a subclass could override the read methods, so it is left to the
  // Python path. Before the module is loaded the type is null and the answer is 0 as well.
  if (!g_face_type || Py_TYPE(datacenter) != g_face_type) return 0;
  if (since != Py_None && !PyFloat_CheckExact(since)) return 0;
  DataCenter& dc = *py::handle(datacenter).cast<DataCenterFace&>().dc;
  RetiredScope scope{dc};
  // Only a plain number is compared here: its comparison neither fails nor runs Python code.
  if (check_flying && !PyLong_CheckExact(threshold) && !PyFloat_CheckExact(threshold)) return 0;
  const tarvik::system::PlaneReadiness r = tarvik::system::plane_readiness(
      dc, since == Py_None ? std::nullopt : std::optional<double>(PyFloat_AS_DOUBLE(since)), check_flying);
  // A refusal gives 0 and not an error, which sends the caller to the Python reads for the final
  // word.
  if (r.kind != tarvik::system::PlaneReadiness::battery) return r.kind == tarvik::system::PlaneReadiness::ready;
  py::object b = py::reinterpret_steal<py::object>(PyLong_FromLongLong(r.battery_value));
  if (!b) return -1;
  // Strictly below counts as low: with a threshold of 30, a battery of 30 gives 1 and 29 gives 0.
  const int low = PyObject_RichCompareBool(b.ptr(), threshold, Py_LT);
  if (low < 0) return -1;
  return low == 0 ? 1 : 0;
}

int dbind::plane_read(PyObject* datacenter, const char* kind, long long* count, PyObject** value, double* time) {
  if (!g_face_type || Py_TYPE(datacenter) != g_face_type) return 0;
  DataCenter& dc = *py::handle(datacenter).cast<DataCenterFace&>().dc;
  // Built once and shared by later calls; being text and integer keys, they depend on no Python
  // object.
  static const DataKey plane(DataCenter::kPlane), id(0), flight_data(DataCenter::kFlightData),
      heartbeat(DataCenter::kHeartbeat);
  const std::string_view k(kind);
  // Must outlive `key`, which refers to the key constructed inside it when the kind is neither of
  // the two fixed ones.
  std::optional<DataKey> made;  // a kind other than the two the intake stores
  const DataKey& key = k == DataCenter::kFlightData ? flight_data
                       : k == DataCenter::kHeartbeat ? heartbeat
                                                     : made.emplace(k);
  // The count-only read makes no Python object and leaves `time` untouched. When `value` is given,
  // `time` is written unchecked and must not be null.
  if (!value) {
    *count = static_cast<long long>(dc.store_count(plane, key, id));
    return 1;
  }
  try {
    RetiredScope scope{dc};
    std::optional<DataEntry> e = dc.entry(plane, key, id);  // value, count and time of one store
    if (!e) {
      *count = 0;
      *time = -1;
      *value = Py_NewRef(Py_None);
      return 1;
    }
    *value = dbind::value_python(dc, plane, key, id, *e).release().ptr();
    *count = static_cast<long long>(e->stores);
    *time = std::chrono::duration<double>(e->received.time_since_epoch()).count();
    return 1;
  } catch (py::error_already_set& e) {
    // The scope has already released the retired objects during unwinding, so their finalizers do
    // not run with this error pending. The C caller then gets a Python error and no C++ exception.
    e.restore();
    return -1;
  }
}

namespace {

// Numbers the members from 1 in list order, so Battery, the eighth name of PlaneType, has the
// value 8; a name inserted in the middle shifts those after it. The members are plain Enum objects
// and therefore object keys: Device.Plane and the text "Plane" name different devices.
py::object enum_class(py::module_& m, const char* name, std::initializer_list<const char*> members) {
  py::list items;
  int value = 1;
  for (const char* member : members) items.append(py::make_tuple(member, value++));
  py::object cls = py::module_::import("enum").attr("Enum")(name, items, py::arg("module") = m.attr("__name__"),
                                                             py::arg("qualname") = name);
  m.attr(name) = cls;
  return cls;
}

// The id goes through a lookup key, so asking for an unknown drone leaves nothing behind in the
// canonical table.
py::object plane_entry(DataCenter& dc, const char* kind, py::handle drone_id) {
  return dbind::value_python(dc, DataKey(DataCenter::kPlane), DataKey(kind), dbind::key_from_python(drone_id));
}

// An empty list becomes None, so callers cannot tell a level that is missing from one that is
// empty.
py::object list_or_none(py::list l) { return l.empty() ? py::object(py::none()) : py::object(std::move(l)); }

// Raises when the two cannot be ordered, for instance a text against an integer.
bool compare_to_int(py::handle a, int b, int op) {
  py::int_ bb(b);
  int r = PyObject_RichCompareBool(a.ptr(), bb.ptr(), op);
  if (r < 0) throw py::error_already_set();
  return r != 0;
}

py::object drone_status(DataCenter& dc, py::handle drone_id) {
  py::object hb = plane_entry(dc, "heartbeat", drone_id);
  if (hb.is_none()) return py::none();
  return py::int_(hb.attr("drone_status"));
}

}  // namespace

TARVIK_PY_MODULE(system_datacenter, "tarvik.system.datacenter", m) {
  m.doc() = "The process-wide store of the latest data the drone reported.";
  // Storing tests values against the message classes, which must exist before the first store.
  py::module_::import("tarvik.orvo.mavlink");
  enum_class(m, "Device", {"Uwb", "Plane", "Sys"});
  enum_class(m, "PlaneType", {"Height", "Yaw", "PlaneX", "PlaneY", "PlaneZ", "TimeToken", "AuxToken", "Battery",
                              "RangeSafe", "TakeoffAllow", "LocationSensor", "DanceX", "DanceY", "DanceZ",
                              "RealDanceMD5", "DanceName", "Time", "Rgb_status", "Socket", "Address"});
  enum_class(m, "UwbType", {"DemarcateState", "Station0_X", "Station0_Y", "Station0_Z", "Station1_X", "Station1_Y",
                            "Station1_Z", "Station2_X", "Station2_Y", "Station2_Z", "Station3_X", "Station3_Y",
                            "Station3_Z"});
  enum_class(m, "SysType", {"Delta_T", "TimeToken", "AuxToken", "DanceMD5", "AuxSetupYaw"});

  using Face = DataCenterFace;
  // For lookups and deletions: it makes no canonical object. Only set_data makes keys with `store`
  // set.
  auto dk = [](py::handle o) { return dbind::key_from_python(o); };

  py::class_<Face> cls(m, "DataCenter",
                       "The latest data of each kind the drone reported, by device, id and data kind. Every "
                       "construction gives the one instance of the process.");
  g_face_type = reinterpret_cast<PyTypeObject*>(cls.ptr());  // the class is kept by its module
  cls.def("empty_datacenter", [](Face& f) { drop(f, [&] { f.dc->clear(); }); })
      .def("set_data", [](Face& f, py::object device, py::object datatype, py::object value, py::object id) {
        // Spans both the making of the keys and the store, so a deletion on another thread cannot
        // forget a new canonical object before a level uses it.
        dbind::KeysScope keys;
        auto sk = [](py::handle o) { return dbind::key_from_python(o, true); };
        dbind::store_python(*f.dc, sk(device), sk(datatype), sk(id), std::move(value));
      }, py::arg("device"), py::arg("datatype"), py::arg("value"), py::arg("id") = 0)
      .def("get_data", [dk](Face& f, py::object device, py::object datatype, py::object id) {
        RetiredScope scope{*f.dc};
        return dbind::value_python(*f.dc, dk(device), dk(datatype), dk(id));
      }, py::arg("device"), py::arg("datatype"), py::arg("id") = 0)
      .def("get_received_time", [dk](Face& f, py::object device, py::object datatype, py::object id) -> py::object {
        auto t = f.dc->received_at(dk(device), dk(datatype), dk(id));
        if (!t) return py::none();
        return py::float_(std::chrono::duration<double>(t->time_since_epoch()).count());
      }, py::arg("device"), py::arg("datatype"), py::arg("id") = 0,
      "When the entry was stored, in seconds on the clock of time.monotonic(); None without the entry.")
      .def("get_received_count", [dk](Face& f, py::object device, py::object datatype, py::object id) {
        return f.dc->store_count(dk(device), dk(datatype), dk(id));
      }, py::arg("device"), py::arg("datatype"), py::arg("id") = 0,
      "How many values the entry has held (each report stored counts); 0 without the entry.")
      .def("_entry_read", [dk](Face& f, py::object device, py::object datatype, py::object id) -> py::tuple {
        RetiredScope scope{*f.dc};
        // Made once and used for both the read and the face, so a key object's own hash and
        // comparison code is not run a second time.
        const DataKey d = dk(device), k = dk(datatype), i = dk(id);
        std::optional<DataEntry> e = f.dc->entry(d, k, i);  // value, count and time of one store
        if (!e) return py::make_tuple(py::none(), 0, py::none());
        // Count and time come from the same copy as the value. If a sixth report arrives while the
        // face of the fifth is made, the tuple still describes the fifth.
        return py::make_tuple(dbind::value_python(*f.dc, d, k, i, *e), e->stores,
                              std::chrono::duration<double>(e->received.time_since_epoch()).count());
      }, py::arg("device"), py::arg("datatype"), py::arg("id") = 0,
      "(value, count, receive time) of the entry as one store left it; (None, 0, None) without the entry.")
      .def_property_readonly("_sample_bell", [](Face& f) {
        py::module_::import("tarvik._coroutine");  // the bell's type
        return py::cast(f.dc->bell());
      }, "Rung when the owner of the store has news (the link's texts, its end).")
      .def("_kind_bell", [dk](Face& f, py::object datatype) {
        py::module_::import("tarvik._coroutine");  // the bell's type
        return py::cast(f.dc->kind_bell(dk(datatype)));
      }, py::arg("datatype"), "Rung after each value of the kind stored.")
      .def("get_received_interval", [dk](Face& f, py::object device, py::object datatype, py::object id) -> py::object {
        auto d = f.dc->store_interval(dk(device), dk(datatype), dk(id));
        if (!d) return py::none();
        return py::float_(std::chrono::duration<double>(*d).count());
      }, py::arg("device"), py::arg("datatype"), py::arg("id") = 0,
      "Seconds between the entry's two latest values; None without the entry or before its second.")
      .def("device_exist", [dk](Face& f, py::object device) { return f.dc->device_exist(dk(device)); },
           py::arg("device"))
      .def("id_exist", [dk](Face& f, py::object device, py::object id) { return f.dc->id_exist(dk(device), dk(id)); },
           py::arg("device"), py::arg("id"))
      .def("datatype_exist", [dk](Face& f, py::object device, py::object id, py::object datatype) {
        // The id comes before the data kind here and in del_datatype, the reverse of get_data and
        // set_data.
        return f.dc->datatype_exist(dk(device), dk(id), dk(datatype));
      }, py::arg("device"), py::arg("id"), py::arg("datatype"))
      .def("get_device_list", [](Face& f) {
        py::list out;
        for (const DataKey& k : f.dc->devices()) out.append(dbind::key_to_python(k));
        return list_or_none(out);
      })
      .def("get_id_list", [dk](Face& f, py::object device) -> py::object {
        auto ids = f.dc->ids(dk(device));
        if (!ids) return py::none();
        py::list out;
        for (const DataKey& k : *ids) out.append(dbind::key_to_python(k));
        // Sorting puts the ids out of range at the two ends, where the loops below remove them:
        // [300, -1, 3, 0] becomes [-1, 0, 3, 300] and then [0, 3]. Ids that cannot be ordered,
        // such as a text beside an integer, raise TypeError.
        out.attr("sort")();
        // Ids 0 to 254 only.
        while (!out.empty() && compare_to_int(out[out.size() - 1], 254, Py_GT)) out.attr("pop")();
        while (!out.empty() && compare_to_int(out[0], 0, Py_LT)) out.attr("pop")(0);
        return list_or_none(out);
      }, py::arg("device"))
      .def("get_datatype_list", [dk](Face& f, py::object device, py::object id) -> py::object {
        auto kinds = f.dc->kinds(dk(device), dk(id));
        if (!kinds) return py::none();
        py::list out;
        for (const DataKey& k : *kinds) out.append(dbind::key_to_python(k));
        return list_or_none(out);
      }, py::arg("device"), py::arg("id"))
      .def("del_device", [dk](Face& f, py::object device) { drop(f, [&] { f.dc->del_device(dk(device)); }); },
           py::arg("device"))
      .def("del_id", [dk](Face& f, py::object device, py::object id) {
        // The keys are made inside the operation, so drop() already holds the key lock and no
        // other thread can forget a canonical object between the lookup and the deletion.
        drop(f, [&] { f.dc->del_id(dk(device), dk(id)); });
      }, py::arg("device"), py::arg("id"))
      .def("del_datatype", [dk](Face& f, py::object device, py::object id, py::object datatype) {
        drop(f, [&] { f.dc->del_datatype(dk(device), dk(id), dk(datatype)); });
      }, py::arg("device"), py::arg("id"), py::arg("datatype"))
      .def("show_data", [](Face& f) {
        RetiredScope scope{*f.dc};
        // Works on a copy of the rows, so the Python code that str() may run for a key or value
        // does not run under the store's lock.
        for (const DataCenter::Row& row : f.dc->snapshot()) {
          std::string line = "device: " + py::str(dbind::key_to_python(row.device)).cast<std::string>() +
                             "  id: " + py::str(dbind::key_to_python(row.id)).cast<std::string>() +
                             "  datatype: " + py::str(dbind::key_to_python(row.kind)).cast<std::string>() +
                             "  value " + py::str(dbind::entry_python(row.entry)).cast<std::string>();
          tarvik::diag::line(line);
        }
      })
      .def("get_flight_data", [](Face& f, py::object drone_id) -> py::object {
        RetiredScope scope{*f.dc};
        py::object flight_data = py::module_::import("tarvik.core.models").attr("FlightData");
        py::object msg = plane_entry(*f.dc, "flight_data", drone_id);
        if (msg.is_none()) return py::none();
        return flight_data.attr("from_mavlink")(msg);
      }, py::arg("drone_id") = 0)
      .def("get_battery_percent", [](Face& f, py::object drone_id) -> py::object {
        RetiredScope scope{*f.dc};
        py::object msg = plane_entry(*f.dc, "flight_data", drone_id);
        if (msg.is_none()) return py::none();
        return py::int_(msg.attr("battery_volumn"));
      }, py::arg("drone_id") = 0)
      .def("get_obstacles", [](Face& f, py::object drone_id) -> py::object {
        RetiredScope scope{*f.dc};
        py::object obstacles = py::module_::import("tarvik.core.models").attr("Obstacles");
        py::object msg = plane_entry(*f.dc, "flight_data", drone_id);
        // Without flight data the result is a default Obstacles object, not None as in the
        // neighbouring getters.
        if (msg.is_none()) return obstacles();
        return obstacles.attr("from_bitmask")(msg.attr("barrier"));
      }, py::arg("drone_id") = 0)
      .def("get_drone_status", [](Face& f, py::object drone_id) {
        RetiredScope scope{*f.dc};
        return drone_status(*f.dc, drone_id);
      }, py::arg("drone_id") = 0)
      .def("is_drone_ready", [](Face& f, py::object drone_id) {
        RetiredScope scope{*f.dc};
        py::object status = drone_status(*f.dc, drone_id);
        // Only the status 2 counts as ready. Without a heartbeat the first test ends it with
        // False, before None is compared.
        return !status.is_none() && compare_to_int(status, 2, Py_EQ);
      }, py::arg("drone_id") = 0)
      .def("has_telemetry", [](Face& f, py::object drone_id) {
        RetiredScope scope{*f.dc};
        // Tests presence, not age: an old report still counts until it is deleted or None is
        // stored over it.
        return !plane_entry(*f.dc, "flight_data", drone_id).is_none();
      }, py::arg("drone_id") = 0)
      .def("has_heartbeat", [](Face& f, py::object drone_id) {
        RetiredScope scope{*f.dc};
        return !plane_entry(*f.dc, "heartbeat", drone_id).is_none();
      }, py::arg("drone_id") = 0)
      .def_property_readonly("_flag", [](const Face&) { return 0; });

  // One Python object for the one store: construction returns it, __init__ leaves it alone.
  py::object instance = py::cast(Face{&DataCenter::instance(), nullptr});
  // The class argument is ignored, so constructing a subclass also returns this one object. The
  // lambda's copy holds a reference to it.
  tarvik::bind::def_static(cls, "__new__", [instance](py::handle /*cls*/) { return instance; }, py::arg("cls"));
  // Python calls __init__ after each construction, because __new__ returns an instance of the
  // class. The class defines no pybind11 constructor, so without this method the call would raise
  // TypeError.
  tarvik::bind::def_method(cls, "__init__", [](py::handle /*self*/) {}, py::arg("self"));
  // The name Python's mangling gives to `__instance` when it is used inside a class body called
  // DataCenter.
  cls.attr("_DataCenter__instance") = instance;
}
