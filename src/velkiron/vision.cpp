// Velkiron: the on-board vision functions (target recognition, QR alignment, tracking and
// detection, colour recognition, line following) and the laser-hit test. Each sends one request
// through the control server, which arms its wait before the request goes out, and turns the
// drone's reply into a result. Every wait is bounded (the time-out argument where the method has
// one, else kVisionWaitS); a missing reply, and a reply whose coordinates are not finite numbers,
// give the failed result and never raise.
#include <cmath>

#include "velkiron/facade.hpp"
#include "velkiron/names.hpp"

namespace velkiron {

namespace {

using namespace pybind11::literals;

constexpr double kVisionWaitS = 10.0;
constexpr long long kUint32Max = 4294967295LL;
constexpr long long kInt32Min = -2147483648LL, kInt32Max = 2147483647LL;

namespace queries = tarvik::commands;
const Name kAskTarget(queries::kTargetQuery.data()), kAskQrAlign(queries::kQrAlignQuery.data()),
    kAskQrTracking(queries::kQrTrackingQuery.data()), kAskColor(queries::kColorQuery.data()),
    kAskLine(queries::kLineQuery.data());

const Name kAIResult("AIResult"), kColorResult("ColorResult"), kVisionMode("VisionMode"),
    kLineColor("LineColor"), kLineFollowResult("LineFollowResult");

py::object entry(py::handle reply, const char* key, py::handle fallback = py::none()) {
  return reply.attr("get")(key, fallback);
}

py::object real(py::handle v) {
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(f);
}

// False when one of the reply's coordinates or angles is a real number that is not finite.
bool finite_reply(py::handle reply) {
  for (const char* key : {"x", "y", "z", "angle", "yaw"}) {
    py::object v = entry(reply, key);
    if (!PyFloat_Check(v.ptr())) continue;
    if (!std::isfinite(PyFloat_AS_DOUBLE(v.ptr()))) return false;
  }
  return true;
}

bool usable(py::handle reply) { return PyDict_Check(reply.ptr()) && finite_reply(reply); }

py::object failed_result() { return global(kAIResult)("success"_a = false); }

// Target recognition and tracking: AIResult.from_dict.
py::object from_dict(py::handle reply) {
  if (!usable(reply)) return failed_result();
  return global(kAIResult).attr("from_dict")(reply);
}

// QR alignment and detection: the position when the result is true, the angle from "yaw" when
// it is given and not zero, the QR id as it came.
py::object qr_result(py::handle reply) {
  if (!usable(reply)) return failed_result();
  py::object result = entry(reply, "result");
  bool success = truthy(result);
  py::object position = py::none();
  if (success) {
    py::object zero = py::int_(0);
    position = global(kVector3)("x"_a = real(entry(reply, "x", zero)), "y"_a = real(entry(reply, "y", zero)),
                                "z"_a = real(entry(reply, "z", zero)));
  }
  py::object yaw = entry(reply, "yaw");
  py::object angle = !yaw.is_none() && truthy(yaw) ? real(yaw) : py::object(py::none());
  return global(kAIResult)("success"_a = success, "position"_a = position, "angle"_a = angle,
                           "qr_id"_a = entry(reply, "qr_id"));
}

py::object bound(double seconds) { return py::float_(seconds); }

py::object recognize_target(py::handle self, const Args& a) {
  py::handle target = a[0];
  require_link(self);
  py::object t = whole_number(target, "target", range::kByte);  // the request's mode byte
  return from_dict(server(self).attr(kAskTarget.ptr())(t, "timeout"_a = bound(kVisionWaitS)));
}

py::object recognize_qr(py::handle self, const Args& a) {
  auto [qr_id, mode, timeout, search_radius] = a.unpack<4>();
  refuse_motion_at_exit();  // the drone moves to align, track or follow
  require_link(self);
  py::object v = member_value(mode, kVisionMode, "mode");
  // Read once: the request's search time and the wait for its answer are the same number.
  std::optional<Number> t = number_of(timeout);
  if (!t || !std::isfinite(t->value) || t->value < 0)
    raise(kInvalidParameter, "timeout", timeout, "a finite number of seconds, 0 or more");
  py::object id = whole_number(qr_id, "qr_id", kInt32Min, kInt32Max);
  py::object radius = float32_number(search_radius, "search_radius");  // the request's 32-bit float, read once
  return qr_result(
      server(self).attr(kAskQrAlign.ptr())(v, t->plain, radius, id, "timeout"_a = bound(t->value)));
}

py::object track_qr(py::handle self, const Args& a) {
  auto [qr_id, duration, mode] = a.unpack<3>();
  refuse_motion_at_exit();  // the drone moves to align, track or follow
  require_link(self);
  py::object v = member_value(mode, kVisionMode, "mode");
  // The request carries the id in its type byte and the duration in 16 bits.
  py::object id = whole_number(qr_id, "qr_id", range::kByte);
  py::object d = whole_number(duration, "duration", range::kWord);
  return from_dict(server(self).attr(kAskQrTracking.ptr())(v, id, d, "timeout"_a = bound(kVisionWaitS)));
}

py::object detect_qr(py::handle self, const Args& a) {
  auto [qr_id, mode] = a.unpack<2>();
  refuse_motion_at_exit();  // the drone moves to align, track or follow
  require_link(self);
  py::object srv = server(self);
  if (mode.equal(global(kVisionMode).attr("OPTICAL_FLOW"))) {
    py::object id = whole_number(qr_id, "qr_id", kInt32Min, kInt32Max);
    return qr_result(srv.attr(kAskQrAlign.ptr())(2, 0, 0, id, "timeout"_a = bound(kVisionWaitS)));
  }
  py::object id = whole_number(qr_id, "qr_id", range::kByte);  // here the request's mode byte
  return qr_result(srv.attr(kAskQrTracking.ptr())(id, 2, 0, "timeout"_a = bound(kVisionWaitS)));
}

py::object get_color(py::handle self, const Args& a) {
  require_link(self);
  py::object reply = server(self).attr(kAskColor.ptr())(whole_number(a[0], "mode", range::kByte));
  py::object cls = global(kColorResult);
  if (reply.is_none()) return cls("success"_a = false, "r"_a = 0, "g"_a = 0, "b"_a = 0);
  py::object zero = py::int_(0);
  return cls.attr("from_response")(entry(reply, "r", zero), entry(reply, "g", zero), entry(reply, "b", zero),
                                   entry(reply, "state", zero));
}

py::object follow_line(py::handle self, const Args& a) {
  auto [distance_cm, line_color] = a.unpack<2>();
  refuse_motion_at_exit();
  check_ready(self, true);
  py::object d = truncated(distance_cm, "distance_cm", 0, kUint32Max);
  py::object c = member_value(line_color, kLineColor, "line_color");
  py::object reply = server(self).attr(kAskLine.ptr())(0, d, 0, c, "timeout"_a = bound(kVisionWaitS));
  py::object results = global(kLineFollowResult);
  if (reply.is_none()) return results.attr("FAILED");
  try {
    return results(entry(reply, "result", py::int_(0)));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return results.attr("FAILED");
  }
}

py::object is_laser_hit(py::handle self, const Args&) {
  require_connection(self);
  return server(self).attr("get_laser_receiving")();
}

}  // namespace

std::vector<MethodSpec> vision_methods() {
  const Param optical{"mode", "VisionMode", "VisionMode.OPTICAL_FLOW"};
  const char* link = "NotReady: before the first connect(), or when the link to the drone was lost.";
  const char* moving_link =
      "NotReady: before the first connect(), when the link to the drone was lost, or once the program is ending.";
  const char* checked = "InvalidParameter: an argument out of its range (TypeError: one that is no number); nothing is sent.";
  const char* mode = "mode: a VisionMode (or its number): OPTICAL_FLOW aligns by the downward camera.";
  return {
      {"recognize_target", {{"target", "AIRecognitionTarget | int"}}, "AIResult", recognize_target,
       help_text("Has the drone look for a target with its on-board recognition and waits up to 10 s for the answer.",
                 {"target: an AIRecognitionTarget (or its number, 0 to 255)."},
                 "AIResult: what the drone found; success False when no usable answer came within 10 s.",
                 {link, checked})},
      {"recognize_qr", {{"qr_id", "int"}, optical, {"timeout", "float", "10.0"}, {"search_radius", "float", "0"}}, "AIResult",
       recognize_qr,
       help_text("Has the drone search for QR code qr_id and align over it (the drone moves).",
                 {"qr_id: the code's number, a whole number of 32 bits.", mode,
                  "timeout: seconds the drone searches and the call waits for the answer (finite, 0 or more).",
                  "search_radius: how far the drone searches, a number a 32-bit float holds."},
                 "AIResult: success, the code's position and angle; success False when no usable answer came "
                 "within timeout.",
                 {moving_link, checked})},
      {"track_qr", {{"qr_id", "int"}, {"duration", "int"}, optical}, "AIResult", track_qr,
       help_text("Has the drone follow QR code qr_id for a while (the drone moves).",
                 {"qr_id: the code's number, a whole number from 0 to 255.",
                  "duration: seconds, a whole number from 0 to 65535.", mode},
                 "AIResult: the drone's answer; success False when no usable answer came within 10 s.",
                 {moving_link, checked})},
      {"detect_qr", {{"qr_id", "int"}, optical}, "AIResult", detect_qr,
       help_text("Looks for QR code qr_id: aligning by the downward camera with OPTICAL_FLOW, else by the front camera.",
                 {"qr_id: the code's number (a whole number of 32 bits with OPTICAL_FLOW, else 0 to 255).", mode},
                 "AIResult: success, position and angle; success False when no usable answer came within 10 s.",
                 {moving_link, checked})},
      {"get_color", {{"mode", "int", "1"}}, "ColorResult", get_color,
       help_text("Has the drone recognise the colour in front of its camera and waits for the answer.",
                 {"mode: the recognition mode, a whole number from 0 to 255."},
                 "ColorResult: the colour's r, g, b and the drone's state; success False when no answer came.",
                 {link, checked})},
      {"follow_line", {{"distance_cm", "float"}, {"line_color", "LineColor", "LineColor.BLACK"}}, "LineFollowResult",
       follow_line,
       help_text("Has the drone follow a line on the floor for a distance (the drone moves).",
                 {"distance_cm: centimetres, truncated to a whole number from 0 to 4294967295.",
                  "line_color: a LineColor (or its number)."},
                 "LineFollowResult: the drone's answer; FAILED when none came within 10 s.",
                 {"NotReady: when not connected, when the link was lost, when no heartbeat came since connecting, "
                  "or once the program is ending.",
                  "LowBattery: when the battery is below the facade's battery_threshold.", checked})},
      {"is_laser_hit", {}, "bool", is_laser_hit,
       help_text("Waits up to 1 s for the drone's laser receiver to report a hit.", {},
                 "bool: True when a hit was reported within the second.", {"NotReady: when not connected, or the link was lost."})},
  };
}

}  // namespace velkiron
