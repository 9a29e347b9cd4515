// Field tables of the session records (FlightSession, TelemetryRecord, CommandRecord) and of
// their base LoggingModel. Each record's fields match its table's columns, in name and order.
#pragma once

#include "tarvik/core/model.hpp"

namespace tarvik::logging::records {

const model::Schema& logging_model();
const model::Schema& flight_session();
const model::Schema& telemetry_record();
const model::Schema& command_record();

}  // namespace tarvik::logging::records
