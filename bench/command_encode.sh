#!/usr/bin/env bash
# Command-encoding benchmark: builds the library and the native bench program, then times the
# C++ road and the Python processor classes against the bare codec on the same messages.
# Extra arguments go to bench/command_encode_bench.py (for example --frames 50000).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
B=build/bench
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON > /dev/null
cmake --build "$B" -j "${JOBS:-$(nproc)}" > /dev/null
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/command_encode_bench.py --native "$B/bench/command_encode_bench" "$@"
