// AsyncVelkiron's streams (`async for data in drone.flight_data()`), woken by the link's store
// as it stores a report and by the facade as it connects or disconnects (bind/aio/poll_stream.hpp): telemetry samples, latest wins (`skipped` counts the reports the
// consumer did not take); the drone's texts, a bounded queue (`dropped` counts what a slow
// consumer lost). Every stream ends when the drone is disconnected, raises DroneConnectionError
// when the link was lost, and TelemetryUnavailable when the drone went silent with the link open.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bind/aio/poll_stream.hpp"
#include "bind/typed.hpp"
#include "tarvik/control/pd_control.hpp"
#include "velkiron/async_face.hpp"
#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {

using tarvik::bind::PollSource;
using tarvik::bind::PollStream;
using tarvik::bind::Typed;


// Telemetry older than this is lost for the blocking face (its flight controller no longer
// steers on it); a stream whose reports come slower waits three of their intervals.
constexpr double kQuietAfterS = tarvik::control::kStaleAfterSec;
constexpr double kQuietIntervals = 3.0;
// The interval assumed until two reports were seen: the slowest regular report (the 1 Hz status).
constexpr double kAssumedIntervalS = 1.0;

// time.monotonic()'s clock (CLOCK_MONOTONIC), read without calling into Python.
double monotonic_now() { return PollStream::now_s(); }

// Whether the drone went silent while the link stays open: no report of the entries for the
// longer of kQuietAfterS and kQuietIntervals of their interval, counted from the stream's start
// (or its first look at a new link's store: the old link's reports say nothing of the new one).
// An entry's interval is the longest of its latest gaps between reports (a lost report lengthens
// it, a late one is no silence), seeded with the gap the store measured before the stream began.
struct Quiet {
  static constexpr std::size_t kGapsKept = 8;
  struct Watch {
    const Name* entry = nullptr;
    double newest = -1;
    long long count = -1;
    std::deque<double> gaps;

    double interval() const {
      return gaps.empty() ? kAssumedIntervalS : *std::max_element(gaps.begin(), gaps.end());
    }
  };
  std::vector<Watch> watches;
  py::object store;  // the link's store watched (a reconnect makes a new one)
  std::string what;  // "flight data", "status", "telemetry"
  bool was_connected = false;  // the drone was connected (or connecting) since the stream was made
  double since = 0;  // newest report seen, or the start of the watch when later

  void start(py::handle drone, std::initializer_list<const Name*> entries) {
    was_connected = truthy(connected_now(drone)) || connecting(drone) > 0;
    for (const Name* e : entries) {
      Watch w;
      w.entry = e;
      watches.push_back(std::move(w));
    }
    watch(datacenter(drone));
  }

  // Watches `dc` from now on, as a stream made now would.
  void watch(py::handle dc) {
    store = py::reinterpret_borrow<py::object>(dc);
    for (Watch& w : watches) {
      py::object r = received_time(dc, *w.entry);
      w.newest = r.is_none() ? -1 : r.cast<double>();
      w.count = received_count_of(dc, *w.entry);
      w.gaps.clear();
      py::object gap = received_interval(dc, *w.entry);
      if (!gap.is_none() && gap.cast<double>() > 0) w.gaps.push_back(gap.cast<double>());
    }
    since = monotonic_now();
  }

  // The store `dc` watched from now on when it is a new link's.
  void follow(py::handle dc) {
    if (!store.is(dc)) watch(dc);
  }

  double bound() const {
    double interval = 0;
    for (const Watch& w : watches) interval = std::max(interval, w.interval());
    return std::max(kQuietAfterS, kQuietIntervals * interval);
  }

  // Seconds until the silence would end the stream if no report came meanwhile (a little after).
  double due_in() const { return std::max(0.0, bound() - (monotonic_now() - since)) + 0.02; }

  // The entry's store count `n` and newest receive time `r` (None: none), as read: its gaps learnt.
  void note(Watch& w, long long n, py::handle r) {
    if (n == w.count) return;
    const double t = r.is_none() ? -1 : r.cast<double>();
    if (n > w.count && w.newest >= 0 && t > w.newest) {
      w.gaps.push_back((t - w.newest) / static_cast<double>(n - w.count));
      if (w.gaps.size() > kGapsKept) w.gaps.pop_front();
    }
    w.newest = t;
    w.count = n;
    since = std::max(since, t);
  }

  // None, or the TelemetryUnavailable that ends the stream.
  py::object check(py::handle dc) {
    follow(dc);
    double interval = 0;
    for (Watch& w : watches) {
      const long long n = received_count_of(dc, *w.entry);
      if (n != w.count) note(w, n, received_time(dc, *w.entry));
      interval = std::max(interval, w.interval());
    }
    const double bound = std::max(kQuietAfterS, kQuietIntervals * interval);
    if (monotonic_now() - since <= bound) return py::none();
    py::object err = global(kTelemetryUnavailable)(what);
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f", bound);
    err.attr("args") = py::make_tuple("no " + what + " report from the drone for " + secs +
                                      " s while the link stays open: the stream ended (the drone went silent)");
    return err;
  }
};

// How a drone's stream ends: None while it goes on.
py::object connection_end(py::handle drone, Quiet& quiet) {
  if (link_lost(drone))
    return global(kConnectionError)("the link to the drone was lost: the telemetry stream ended",
                                    py::arg("ip") = field(drone, Name("_config")).attr("network").attr("drone_ip"));
  if (!truthy(connected_now(drone))) {
    // A connect under way: the stream waits for it (the new link's silence counts from its first look at it).
    if (connecting(drone) > 0) {
      quiet.was_connected = true;
      quiet.since = monotonic_now();
      return py::none();
    }
    if (!quiet.was_connected)
      return global(kNotReady)("Not connected to drone: a stream gives nothing before connect()");
    return py::bool_(true);
  }
  quiet.was_connected = true;
  return quiet.check(datacenter(drone));
}

// The bells a drone's stream waits on: its entry's in the link's store (a report stored; none for
// the texts), the store's (the link's texts, its end) and the facade's (connected, disconnected, a
// connect ended). None for a stand-in store without them.
py::object drone_bells(py::handle drone, const Name* entry) {
  static const Name kSampleBell("_sample_bell"), kKindBell("_kind_bell");
  py::object dc = datacenter(drone);
  py::object store = py::getattr(dc, kSampleBell.ptr(), py::none());
  if (store.is_none()) return py::none();  // a stand-in rings nothing: the stream looks every so often
  if (!entry) return py::make_tuple(store, state_bell(drone));
  return py::make_tuple(dc.attr(kKindBell.ptr())(py::handle(entry->ptr())), store, state_bell(drone));
}

// When to look again though no bell rang: at the silence's limit while connected.
double recheck_after(py::handle drone, const Quiet& quiet) {
  if (!truthy(connected_now(drone))) return -1.0;  // a connect's end or a disconnect rings
  return quiet.due_in();
}

// How a consumer gets the newest sample read once for all the streams of its kind: the object
// itself (immutable: a frozen model, a number), or a copy of its own (a model whose fields may be
// set), deep when it holds such a model itself.
enum class Handing { shared, copy, deep_copy };

// Builds a stream's sample from its drone and the entry its count counts (one store's).
using Build = py::object (*)(py::handle drone, py::handle raw);

// The newest sample of one kind of one drone, built once per report for every stream of that kind
// (each consumer building its own would cost that per consumer). Touched with the GIL held.
struct NewestSample {
  py::object store;  // the link's store it was read from (a reconnect makes a new one)
  long long count = -1;
  py::object value;
  py::object time;
};

// The shared newest sample of `drone`'s kind `build` (one per drone and kind while a stream holds it).
std::shared_ptr<NewestSample> newest_of(py::handle drone, Build build) {
  static auto* shares = new std::map<std::pair<PyObject*, Build>, std::weak_ptr<NewestSample>>();
  std::erase_if(*shares, [](const auto& e) { return e.second.expired(); });
  // The streams hold the drone: its address is its own while the entry lives.
  auto& slot = (*shares)[{drone.ptr(), build}];
  std::shared_ptr<NewestSample> s = slot.lock();
  if (!s) slot = s = std::make_shared<NewestSample>();
  return s;
}

py::object handed(const py::object& value, Handing handing) {
  static const Name kModelCopy("model_copy"), kDeep("deep");
  if (handing == Handing::shared || value.is_none()) return value;
  // The class's model_copy, called with the model (no bound method made per sample); kept per class.
  static PyTypeObject* known_type = nullptr;
  static PyObject* known_fn = nullptr;
  if (Py_TYPE(value.ptr()) != known_type) {
    PyObject* fn = PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), kModelCopy.ptr());
    if (!fn) throw py::error_already_set();
    Py_XDECREF(known_fn);
    Py_XDECREF(reinterpret_cast<PyObject*>(known_type));
    known_fn = fn;
    known_type = Py_TYPE(value.ptr());
    Py_INCREF(reinterpret_cast<PyObject*>(known_type));  // held: its address names it
  }
  static PyObject* deep_kw = Py_BuildValue("(O)", kDeep.ptr());  // kept for the process
  PyObject* args[] = {value.ptr(), Py_True};
  PyObject* copy = handing == Handing::copy ? PyObject_Vectorcall(known_fn, args, 1, nullptr)
                                            : PyObject_Vectorcall(known_fn, args, 1, deep_kw);
  if (!copy) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(copy);
}

// What a stream's step reads of its drone, read once per step (tarvik::bind::g_poll_step): the
// store of its link, whether that link was lost, and whether the facade is connected.
struct DroneNow {
  std::uint64_t step = 0;
  bool read = false;
  py::object store;
  bool lost = false;
  bool connected = false;

  DroneNow& of(py::handle drone) {
    if (read && step == tarvik::bind::g_poll_step) return *this;
    static const Name kConnected("_connected");
    py::object srv = server(drone);
    if (!read_server(srv, store, lost)) {
      store = datacenter(drone);
      lost = link_lost(drone);
    }
    connected = truthy(field(drone, kConnected)) && !lost;
    step = tarvik::bind::g_poll_step;
    read = true;
    return *this;
  }
};

PollSource telemetry_source(py::object drone, Build build, const Name* entry, const char* what, Handing handing) {
  auto quiet = std::make_shared<Quiet>();
  quiet->what = what;
  quiet->start(drone, {entry});
  auto now = std::make_shared<DroneNow>();
  PollSource src;
  src.count = [drone, entry, now] { return received_count_of(now->of(drone).store, *entry); };
  // The sample is built from the very report its count counts (entry, count and time read as one):
  // a report stored meanwhile is never taken as given, nor one given twice.
  // A lost link's store still holds its last report (the stream's tail, given before its end).
  auto newest = newest_of(drone, build);
  // Each sample read teaches the stream its drone's pace (a ring of the entry's bell asks no end).
  src.latest = [drone, build, entry, newest, handing, quiet, now]() -> py::tuple {
    const DroneNow& d = now->of(drone);
    if (!d.connected && !d.lost) return py::make_tuple(0, py::none(), py::none());  // a connect under way
    py::object dc = d.store;
    // The report the count counts is read (and built) only when no stream of the kind read it yet.
    const long long seen = received_count_of(dc, *entry);
    if (!(seen != 0 && newest->store && newest->store.is(dc) && newest->count == seen)) {
      py::tuple unit = plane_unit(dc, *entry);
      // A new link's store before its first report (a connect that replaced a lost link): nothing yet.
      const long long n = unit[1].cast<long long>();
      if (n == 0) return py::make_tuple(0, py::none(), py::none());
      if (!(newest->store && newest->store.is(dc) && newest->count == n)) {
        newest->value = build(drone, unit[0]);
        newest->count = n;
        newest->time = unit[2];
        newest->store = dc;
      }
    }
    if (quiet->was_connected && !newest->time.is_none()) {
      quiet->follow(dc);
      quiet->note(quiet->watches.front(), newest->count, newest->time);
    }
    return py::make_tuple(newest->count, handed(newest->value, handing), newest->time);
  };
  src.ended = [drone, quiet]() -> py::object { return connection_end(drone, *quiet); };
  // Made again only for another store (a new link) or state bell.
  auto bells = std::make_shared<std::pair<py::object, py::object>>();  // (store, bells)
  src.bells = [drone, entry, bells, now]() {
    static const Name kStateBell("_state_bell");
    py::object dc = now->of(drone).store;
    py::object made = bells->second;
    if (made && bells->first.is(dc) && !made.is_none() &&
        PyTuple_GET_ITEM(made.ptr(), 2) == py::getattr(drone, kStateBell.ptr(), py::none()).ptr())
      return made;
    made = drone_bells(drone, entry);
    *bells = {dc, made};
    return made;
  };
  src.recheck_s = [drone, quiet, now]() { return now->of(drone).connected ? quiet->due_in() : -1.0; };
  src.item_bells = 1;  // the entry's bell: a report stored
  return src;
}

// One stream class per item type, so the stubs type what `async for` gives.
enum class StreamKind { FlightData, Position, Battery, State, Texts };

template <StreamKind K>
struct Stream : PollStream {};

struct StreamKindRow {
  Build build;
  const Name* entry;  // the entry counted
  const char* what;
  Handing handing;
};

StreamKindRow kind_row(StreamKind k) {
  switch (k) {
    // A FlightData's own fields are frozen values; a DroneState holds a FlightData.
    case StreamKind::FlightData:
      return {[](py::handle, py::handle fd) { return flight_data_model(fd); }, &kFlightDataEntry, "flight data",
              Handing::copy};
    case StreamKind::Position:
      return {[](py::handle, py::handle fd) { return position_model(fd); }, &kFlightDataEntry, "flight data",
              Handing::shared};
    case StreamKind::Battery:
      // Paced by the report that carries the charge: a drone whose flight data stops while its
      // status goes on leaves the stream silent, not repeating a stale charge.
      return {[](py::handle drone, py::handle) { return battery_now(drone); }, &kFlightDataEntry, "flight data",
              Handing::shared};
    case StreamKind::State:
      return {[](py::handle drone, py::handle hb) { return state_model(drone, hb); }, &kHeartbeatEntry, "status",
              Handing::deep_copy};
    case StreamKind::Texts: break;
  }
  return {nullptr, nullptr, "", Handing::shared};
}

template <StreamKind K>
py::object new_stream(py::handle self) {
  Stream<K> s;
  const StreamKindRow row = kind_row(K);
  s.source = telemetry_source(field(self, kDroneField), row.build, row.entry, row.what, row.handing);
  s.start();
  return py::cast(std::move(s));
}

// --- the drone's texts ------------------------------------------------------------------------

// One text of the drone: its number on the link (consecutive; a gap is what the link no longer
// kept), severity (0 emergency to 7 debug), the text with its secrets masked, its receive time.
struct StatusText {
  std::int64_t number = 0;
  std::int64_t severity = 0;
  std::string text;
  double received_time = 0;
};

py::object link_of(py::handle drone) {
  return py::getattr(field(drone, kServerField), "_taskcontroller", py::none());
}

// Where a texts stream is in the link's numbering of its drone's texts.
struct TextCursor {
  py::object link = py::none();
  std::uint64_t next = 0;

  // From now on on the drone's link in force; texts of a link made later count from its first.
  void start(py::handle drone) {
    link = link_of(drone);
    if (!link.is_none()) next = link.attr("_texts_since")(UINT64_MAX)[py::int_(0)].cast<std::uint64_t>();
  }

  py::list take(py::handle drone, long long& lost) {
    py::list out;
    py::object now = link_of(drone);
    if (now.is_none() || !py::hasattr(now, "_texts_since")) return out;
    if (!now.is(link)) {
      link = now;
      next = 0;
    }
    py::tuple got = link.attr("_texts_since")(next);
    for (py::handle item : got[1].cast<py::list>()) {
      py::tuple t = py::reinterpret_borrow<py::tuple>(item);
      const auto number = t[0].cast<std::uint64_t>();
      if (number > next) lost += static_cast<long long>(number - next);
      next = number + 1;
      out.append(py::cast(StatusText{static_cast<std::int64_t>(number), t[1].cast<std::int64_t>(),
                                     t[2].cast<std::string>(), t[3].cast<double>()}));
    }
    return out;
  }
};

// An int from 1 to kMaxQueued (an index: not a bool, a float or a text); ValueError naming it otherwise.
constexpr long long kMaxQueued = 1'000'000;
long long queue_bound(py::handle v) {
  auto refuse = [v]() {
    throw py::value_error("max_queued must be an int from 1 to " + std::to_string(kMaxQueued) +
                          " (texts held for a slow consumer), not " + std::string(py::repr(v)));
  };
  if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) refuse();
  py::object i = py::reinterpret_steal<py::object>(PyNumber_Index(v.ptr()));
  if (!i) throw py::error_already_set();
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow != 0 || n < 1 || n > kMaxQueued) refuse();
  return n;
}

py::object new_texts_stream(py::handle self, py::handle max_queued) {
  const long long size = queue_bound(max_queued);
  py::object drone = field(self, kDroneField);
  Stream<StreamKind::Texts> s;
  s.max_events = static_cast<std::size_t>(size);
  auto cursor = std::make_shared<TextCursor>();
  cursor->start(drone);
  auto quiet = std::make_shared<Quiet>();
  quiet->what = "telemetry";
  quiet->start(drone, {&kFlightDataEntry, &kHeartbeatEntry});
  s.source.take = [drone, cursor](long long& lost) { return cursor->take(drone, lost); };
  s.source.ended = [drone, quiet]() -> py::object { return connection_end(drone, *quiet); };
  s.source.bells = [drone]() { return drone_bells(drone, nullptr); };
  s.source.recheck_s = [drone, quiet]() { return recheck_after(drone, *quiet); };
  return py::cast(std::move(s));
}

struct NextTag {};

template <StreamKind K, tarvik::bind::TypeText Item>
void add_stream(py::module_& m, const char* name, const char* doc) {
  py::class_<Stream<K>, PollStream> cls(m, name, tarvik::bind::gc_tracked<Stream<K>>(), doc);
  cls.def("__aiter__", [](py::object self) -> Typed<"Self"> { return py::reinterpret_borrow<Typed<"Self">>(self); })
      .def("__anext__", [](py::object self) -> Typed<Item> {
        return py::reinterpret_steal<Typed<Item>>(tarvik::bind::poll_anext<NextTag, Stream<K>>(self, "stream").release());
      });
  // `async for` takes the next await through the type's own slot (no pybind11 call per await);
  // set after __anext__ is defined, whose definition set the slot to look the method up.
  reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_as_async->am_anext = [](PyObject* self) -> PyObject* {
    return tarvik::bind::c_entry([self]() -> PyObject* {
      return tarvik::bind::poll_anext<NextTag, Stream<K>>(py::reinterpret_borrow<py::object>(self), "stream")
          .release()
          .ptr();
    });
  };
}

}  // namespace

std::vector<MethodSpec> stream_methods() {
  auto row = [](const char* name, const char* type, py::object (*make)(py::handle), std::string doc) {
    MethodSpec spec;
    spec.name = name;
    spec.result = type;
    spec.impl = [make](py::handle self, const Args&) { return make(self); };
    spec.doc = std::move(doc);
    return spec;
  };
  // What ends a telemetry stream's iteration, as its help says it.
  const std::string ends =
      " Its `async for` ends when the drone is disconnected; raises DroneConnectionError when the link was lost, "
      "TelemetryUnavailable when no report came for the telemetry time-out, NotReady when the facade was never "
      "connected since the stream was made.";
  auto help = [&ends](const char* what, const char* returns) {
    return help_text(what, {}, std::string(returns) + ends);
  };
  std::vector<MethodSpec> rows{
      row("flight_data", "FlightDataStream", new_stream<StreamKind::FlightData>,
          help("The drone's flight-data reports as an async iterator (latest wins: a slow consumer gets the newest).",
               "FlightDataStream: a FlightData per new report.")),
      row("position", "PositionStream", new_stream<StreamKind::Position>,
          help("The drone's position at each new flight-data report, as an async iterator (latest wins).",
               "PositionStream: a Vector3 in centimetres per new report.")),
      row("battery", "BatteryStream", new_stream<StreamKind::Battery>,
          help("The battery charge at each new flight-data report, as an async iterator (latest wins).",
               "BatteryStream: an int (percent) per new report.")),
      row("state", "StateStream", new_stream<StreamKind::State>,
          help("The drone's state at each new status report, as an async iterator (latest wins).",
               "StateStream: a DroneState per new report.")),
  };
  rows.push_back({"status_texts",
                  {{"max_queued", "int", "100"}},
                  "StatusTextStream",
                  [](py::handle self, const Args& a) { return new_texts_stream(self, a[0]); },
                  help_lines("Each text the drone sends (STATUSTEXT) from now on, in order, as an async iterator of "
                             "StatusText (secrets masked). Texts are events, not samples: none is skipped for a newer "
                             "one.",
                             {"max_queued: texts held for a slow consumer, 1 to 1000000; past that the oldest is let "
                              "go and counted in the stream's `dropped`."},
                             "StatusTextStream: a StatusText per text." + ends,
                             {"ValueError: max_queued is no int from 1 to 1000000."})});
  return rows;
}

void add_stream_classes(py::module_& m) {
  py::class_<StatusText>(m, "StatusText", "A text the drone sent (see AsyncVelkiron.status_texts).")
      .def_readonly("number", &StatusText::number,
                    "Its number among the drone's texts on this link (consecutive; a gap: texts dropped).")
      .def_readonly("severity", &StatusText::severity, "0 (emergency) to 7 (debug), as the drone gave it.")
      .def_readonly("text", &StatusText::text, "The text, its secrets masked.")
      .def_readonly("received_time", &StatusText::received_time,
                    "When it came, on the clock of time.monotonic().")
      .def("__repr__", [](const StatusText& t) {
        return "StatusText(number=" + std::to_string(t.number) + ", severity=" + std::to_string(t.severity) +
               ", text=" + std::string(py::repr(py::str(t.text))) + ")";
      })
      .def("__eq__", [](const StatusText& a, py::object b) -> py::object {
        if (!py::isinstance<StatusText>(b)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        const auto& o = b.cast<const StatusText&>();
        return py::bool_(a.number == o.number && a.severity == o.severity && a.text == o.text &&
                         a.received_time == o.received_time);
      }, py::arg("other"))
      .def("__hash__", [](const StatusText& t) {
        return py::hash(py::make_tuple(t.number, t.severity, t.text, t.received_time));
      });

  tarvik::bind::PollNext<NextTag>::add_class(m, "_StreamNext");
  py::class_<PollStream> base(m, "TelemetryStream", tarvik::bind::gc_tracked<PollStream>(),
                              "A stream of one drone: `async for` yields the newest sample once a new report came "
                              "(latest wins, one sample held; `skipped` counts the reports the consumer did not "
                              "take), or each text in turn (status_texts: `dropped` counts those lost). It ends "
                              "when the drone is disconnected, raises DroneConnectionError when the link was lost "
                              "and TelemetryUnavailable when no report came for the telemetry time-out (1 s, or "
                              "three report intervals when they are longer) while the link stays open; `aclose()` "
                              "ends it at once.");
  base.def_property_readonly("skipped", [](const PollStream& s) { return s.skipped; },
                             "Reports that came while the consumer was busy and were never given to it.")
      .def_property_readonly("dropped", [](const PollStream& s) { return s.dropped; },
                             "Texts lost to a slow consumer (the queue was full) or no longer kept by the link.")
      .def_property_readonly("received_time", [](const PollStream& s) -> Typed<"float | None"> {
        return py::reinterpret_borrow<Typed<"float | None">>(s.received);
      }, "The receive time (on the clock of time.monotonic()) of the report the last sample came from; None before the first.")
      .def("aclose", [](PollStream& s) -> Typed<"collections.abc.Coroutine[typing.Any, typing.Any, None]"> {
        return py::reinterpret_steal<Typed<"collections.abc.Coroutine[typing.Any, typing.Any, None]">>(
            tarvik::bind::poll_aclose(s, "TelemetryStream.aclose").release());
      }, "Ends the stream: a waiting consumer's iteration ends.");

  const char* doc = "A telemetry stream of one drone (see TelemetryStream).";
  add_stream<StreamKind::FlightData, "collections.abc.Awaitable[FlightData]">(m, "FlightDataStream", doc);
  add_stream<StreamKind::Position, "collections.abc.Awaitable[Vector3]">(m, "PositionStream", doc);
  add_stream<StreamKind::Battery, "collections.abc.Awaitable[int]">(m, "BatteryStream", doc);
  add_stream<StreamKind::State, "collections.abc.Awaitable[DroneState]">(m, "StateStream", doc);
  add_stream<StreamKind::Texts, "collections.abc.Awaitable[StatusText]">(
      m, "StatusTextStream", "The drone's texts, in order, queued for a slow consumer (see TelemetryStream).");
}

py::object frame_stream(py::object receiver) { return receiver.attr("__aiter__")(); }

}  // namespace velkiron
