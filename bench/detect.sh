#!/usr/bin/env bash
# Detector benchmark: builds the library and measures ONNXDetector and YOLODetector against the
# bare ONNX Runtime session on a small model. Extra arguments go to bench/detect_bench.py (for
# example --frames 100 --sizes 1280x720).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/detect_bench.py "$@"
