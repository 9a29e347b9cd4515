// Field tables of the video records: the frame data model and the stream configuration.
// Their Python classes are plain records (tarvik.video.types).
#pragma once

#include "tarvik/core/model.hpp"

namespace tarvik::video {

const model::Schema& bounding_box_schema();
const model::Schema& detection_schema();
const model::Schema& frame_schema();
// drone_ip, timeout and buffer_size default to the process-wide configuration's values,
// read anew for each record (custom factories that the binding supplies).
const model::Schema& stream_config_schema();

}  // namespace tarvik::video
