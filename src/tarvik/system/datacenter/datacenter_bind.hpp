// Binding-layer services of tarvik.system.datacenter for the other binding files: the
// Python face of keys and stored values. Every function needs the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include "tarvik/system/datacenter/datacenter.hpp"

namespace tarvik::system::bind {

namespace py = pybind11;

// A Python key: text and integers (bools, integer enumeration members and integral floats
// included) by value; any other hashable object by equality, through one canonical object
// per equal group, made only for a key that is stored (`store`: under a KeysScope); a lookup
// with an object no stored key equals adds nothing (a key that matches no entry). TypeError for
// an unhashable object.
DataKey key_from_python(py::handle obj, bool store = false);
py::object key_to_python(const DataKey& key);

// Held while object keys are made and stored, or dropped (waits without the GIL; the same thread
// may hold it again).
class KeysScope {
 public:
  KeysScope();
  ~KeysScope();
  KeysScope(const KeysScope&) = delete;
  KeysScope& operator=(const KeysScope&) = delete;
};

// Stores a Python value as the latest of its kind, received now. A message object is kept
// as itself and, for C++ readers, as its C++ message.
void store_python(DataCenter& dc, const DataKey& device, const DataKey& kind, const DataKey& id, py::object value);

// The stored value as Python sees it: the stored object, or the face of the stored message
// (made on the first request and kept with the entry); None when absent.
py::object value_python(DataCenter& dc, const DataKey& device, const DataKey& kind, const DataKey& id);
// The same of an entry read earlier (`e`, a copy of the store's entry under those keys).
py::object value_python(DataCenter& dc, const DataKey& device, const DataKey& kind, const DataKey& id,
                        const DataEntry& e);

// Lets go of the objects the store dropped (call without the store's lock, GIL held).
void release_retired(DataCenter& dc);

// A command's readiness read in C++ (GIL held), for the facade's guard: 1 when `datacenter` is
// tarvik's own DataCenter and the plane's entries show, as its Python reads would, a heartbeat
// (received at or after `since`, a float, when `since` is not None) and, with `check_flying`, no
// flight data whose battery_volumn is below `threshold`; 0 when that is not known so (anything
// else, a refusal too: the caller reads through Python then); -1 with the error set.
int plane_ready(PyObject* datacenter, PyObject* since, bool check_flying, PyObject* threshold);

// The plane's entry `kind` (UTF-8) of `datacenter` read in C++ (GIL held), as `_entry_read` and
// `get_received_count` read it: 1 with its count in `count` and, when `value` is not null, its
// value (new reference; None without the entry) and receive time (negative without one) read with
// it as one; 0 when `datacenter` is not tarvik's own DataCenter (read through Python then); -1
// with the error set.
int plane_read(PyObject* datacenter, const char* kind, long long* count, PyObject** value, double* time);

// A DataCenter object over `store` (a link's own store of its drone's data): the same methods
// as the process's one, reading and writing that store; it keeps the store alive.
py::object store_face(std::shared_ptr<DataCenter> store);

}  // namespace tarvik::system::bind
