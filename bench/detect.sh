#!/usr/bin/env bash
# Detector benchmark: builds the library and measures ONNXDetector and YOLODetector against the
# bare ONNX Runtime session on a small model. Extra arguments go to bench/detect_bench.py (for
# example --frames 100 --sizes 1280x720).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
bash scripts/setup.sh > /dev/null
B=build/bench
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON > /dev/null
cmake --build "$B" -j "${JOBS:-$(nproc)}" > /dev/null
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/detect_bench.py "$@"
