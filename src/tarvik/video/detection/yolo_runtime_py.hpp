// The YOLO runtime of the YOLO detectors: current YOLO detection and segmentation exports in
// ONNX form, run by ONNX Runtime through its Python package. Its Python face is
// tarvik.video._yolo.YOLOModel; the detectors call predict() directly.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <vector>

#include "tarvik/video/detection/detect_core.hpp"

namespace tarvik::video::yolo {

namespace py = pybind11;

struct Model {
  std::string path;        // the ONNX file read
  py::object session;      // onnxruntime.InferenceSession
  py::object input_name;
  int input_w = 0, input_h = 0;  // fixed by the model; 0 where the model takes any size
  bool half_input = false;       // the model reads float16
  py::dict names;                // class id -> name, from the model's metadata
  std::string device = "cpu";
};

struct PredictOptions {
  float confidence = 0.25f;
  float iou = 0.45f;
  std::optional<std::vector<int>> classes;
  bool verbose = false;
  int imgsz = 640;
  bool masks = false;  // compute instance masks (segmentation models only)
};

struct Prediction {
  std::vector<detect::YoloBox> boxes;  // picture pixels, highest score first
  bool segmentation = false;           // the model gives masks
  py::object masks;                    // with `masks` on a segmentation model: uint8 N x H x W, 0 or 1
};

// One prediction on a frame image (uint8 rows x columns x 3, B, G, R).
Prediction predict(Model& model, py::handle image, const PredictOptions& options);

}  // namespace tarvik::video::yolo
