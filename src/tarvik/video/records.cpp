/*
 * Describes the video record types as data: each function builds one schema of names, kinds,
 * defaults and descriptions and returns it by reference. The schemas are function-local statics,
 * built once at the first call even when threads race, and the references stay valid until the
 * program ends. A class factory turns such a schema into a Python class, as the recording module
 * does with RecordingConfig.
 */
#include "tarvik/video/records.hpp"

namespace tarvik::video {

using model::Factory;
using model::field;
using model::Kind;

// None of the four fields has a default. Right and bottom edges are sums: x 10 with width 5 covers
// columns 10 to 14.
const model::Schema& bounding_box_schema() {
  static const model::Schema s{
      "BoundingBox",
      false,
      {field("x", Kind::Int).describe("Column of the top-left corner, pixels"),
       field("y", Kind::Int).describe("Row of the top-left corner, pixels"),
       field("width", Kind::Int).describe("Extent to the right, pixels"),
       field("height", Kind::Int).describe("Extent downward, pixels")},
      "A box in image pixels: top-left corner and extent."};
  return s;
}

// The default colour is pure green, as the order is B, G, R. metadata uses a factory because one
// dict held as a plain value could be shared, and a change through one detection would then show
// in others.
const model::Schema& detection_schema() {
  static const model::Schema s{
      "Detection",
      false,
      {field("label", Kind::Str).describe("Class name"), field("confidence", Kind::Float).describe("Score"),
       field("bbox", Kind::Any).describe("BoundingBox"), field("class_id", Kind::Int).none(),
       field("color", Kind::Any).value(Value(List{0, 255, 0})).describe("Drawing colour, B, G, R"),
       field("metadata", Kind::Dict).make(Factory::EmptyDict)},
      "One detected object: label, score, box, class id, drawing colour (B, G, R) and extras."};
  return s;
}

// The timestamp default is the time the record is made, not when the picture was taken. A frame
// made without whole counts as whole, so code that knows of a loss has to pass false.
const model::Schema& frame_schema() {
  static const model::Schema s{
      "Frame",
      false,
      {field("image", Kind::Any).describe("Rows x columns x 3 uint8 samples, B, G, R"),
       field("timestamp", Kind::Float).make(Factory::WallClock).describe("Seconds since the epoch"),
       field("frame_number", Kind::Int).value(0), field("detections", Kind::List).make(Factory::EmptyList),
       field("metadata", Kind::Dict).make(Factory::EmptyDict),
       field("whole", Kind::Bool)
           .value(true)
           .describe("No packet of it, or of a picture it was decoded from, was lost or spoiled")},
      "One decoded picture with its time, number, detections, extras and whether it is whole.",
      // Frames are shared by reference and hold arrays (whose == is element-wise): they compare
      // by identity.
      false};
  return s;
}

// Only drone_id has its default written here; the other three are marked Custom and name no value
// in this table.
const model::Schema& stream_config_schema() {
  static const model::Schema s{
      "StreamConfig",
      false,
      {field("drone_ip", Kind::Str).make(Factory::Custom), field("drone_id", Kind::Int).value(1),
       field("timeout", Kind::Float).make(Factory::Custom).describe("Seconds"),
       field("buffer_size", Kind::Int).make(Factory::Custom).describe("Frames")},
      "One drone's video stream: address, number (which gives the RTP port), time-out, frame-buffer size."};
  return s;
}

// VideoRecorder passes its own values for every field but pix_fmt and container_format, so the
// defaults for codec, fps, bitrate, preset and crf stand in both places and have to be changed
// together.
const model::Schema& recording_config_schema() {
  static const model::Schema s{
      "RecordingConfig",
      false,
      {field("output_path", Kind::Str).describe("Path of the output file; its extension picks the container"),
       field("codec", Kind::Str).value("libx264").describe("FFmpeg encoder name"),
       field("fps", Kind::Float).value(30.0).describe("Frames per second"),
       field("bitrate", Kind::Int).none().describe("Bits per second; set and not 0, it replaces crf and preset"),
       field("pix_fmt", Kind::Str).value("yuv420p").describe("Pixel format of the encoded stream"),
       field("preset", Kind::Str).value("fast").describe("Encoder preset (without a bit rate)"),
       field("crf", Kind::Int).value(23).describe("Constant rate factor (without a bit rate)"),
       field("container_format", Kind::Str).none().describe("Unused: the file name picks the container")},
      "Encoding settings of one video recording."};
  return s;
}

}  // namespace tarvik::video
