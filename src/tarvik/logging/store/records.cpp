/*
 * Each accessor builds its table once, in a function-local static, and hands out a const reference
 * to that one object. The first call does the building, which C++ makes safe when several threads
 * arrive together, and the reference stays good until static objects are destroyed at exit. The
 * tables hold descriptions of fields, not session data.
 */
#include "tarvik/logging/store/records.hpp"

namespace tarvik::logging::records {

using model::field;
using model::Kind;
using model::Schema;

// The field list is empty and the other three tables do not refer to this one, so a field meant
// for all records has to be written into each list.
const Schema& logging_model() {
  static const Schema s{"LoggingModel", false, {}, "Base of the session store's records."};
  return s;
}

// The none() fields are the columns the sessions table leaves nullable. insert_session() names no
// end_time, so it stays null until end_session() sets it. drone_address comes last because ALTER
// TABLE ADD COLUMN appends, which gives upgraded and new stores the same column order.
const Schema& flight_session() {
  static const Schema s{"FlightSession",
                        false,
                        {field("session_id", Kind::Str).describe("Unique session identifier (UUID)"),
                         field("drone_id", Kind::Int).describe("Drone ID"),
                         field("start_time", Kind::DateTime).describe("Session start time"),
                         field("end_time", Kind::DateTime).none().describe("Session end time"),
                         field("notes", Kind::Str).none().describe("Session notes"),
                         field("drone_address", Kind::Str).none().describe("The drone's IP address, as text")},
                        "One flight session."};
  return s;
}

// The id is none() because the database assigns it on insert. The fourteen fields after it follow
// the column list of the telemetry insert, so a change here needs the same change there. The
// barrier default of 0 mirrors the column's DEFAULT 0.
const Schema& telemetry_record() {
  static const Schema s{"TelemetryRecord",
                        false,
                        {field("id", Kind::Int).none().describe("Database record ID"),
                         field("session_id", Kind::Str).describe("Parent session ID"),
                         field("timestamp", Kind::DateTime).describe("Record timestamp"),
                         field("pos_x", Kind::Float).describe("X position (cm)"),
                         field("pos_y", Kind::Float).describe("Y position (cm)"),
                         field("pos_z", Kind::Float).describe("Z position (cm)"),
                         field("vel_x", Kind::Float).describe("X velocity (cm/s)"),
                         field("vel_y", Kind::Float).describe("Y velocity (cm/s)"),
                         field("vel_z", Kind::Float).describe("Z velocity (cm/s)"),
                         field("yaw", Kind::Float).describe("Yaw angle (degrees)"),
                         field("pitch", Kind::Float).describe("Pitch angle (degrees)"),
                         field("roll", Kind::Float).describe("Roll angle (degrees)"),
                         field("altitude", Kind::Float).describe("ToF altitude (cm)"),
                         field("battery", Kind::Int).describe("Battery percentage"),
                         field("barrier", Kind::Int).value(0).describe("Obstacle detection bitmask")},
                        "One telemetry sample of a session."};
  return s;
}

// A dictionary in the record, params is a TEXT column in SQLite and JSONB in PostgreSQL, so it has
// to be converted on the way in and out.
const Schema& command_record() {
  static const Schema s{"CommandRecord",
                        false,
                        {field("id", Kind::Int).none().describe("Database record ID"),
                         field("session_id", Kind::Str).describe("Parent session ID"),
                         field("timestamp", Kind::DateTime).describe("Command timestamp"),
                         field("command", Kind::Str).describe("Command name"),
                         field("params", Kind::Dict).make(model::Factory::EmptyDict).describe("Command parameters"),
                         field("result", Kind::Int).describe("Result code"),
                         field("duration_ms", Kind::Float).describe("Command duration in milliseconds")},
                        "One command sent during a session."};
  return s;
}

}  // namespace tarvik::logging::records
