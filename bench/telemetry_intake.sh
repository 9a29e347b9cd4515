#!/usr/bin/env bash
# Telemetry intake benchmark: builds the library and the native bench program, then measures
# the intake against the codec's bare stream parser and checks that it leaves the GIL alone.
# Extra arguments go to bench/telemetry_intake_bench.py (for example --frames 50000).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
bash scripts/setup.sh > /dev/null
B=build/bench
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON > /dev/null
cmake --build "$B" -j "${JOBS:-$(nproc)}" > /dev/null
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/telemetry_intake_bench.py --native "$B/bench/telemetry_intake_bench" "$@"
