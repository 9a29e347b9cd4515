#!/usr/bin/env bash
# Command round-trip benchmark: builds the library and times take-off to acknowledgement through
# the link against the simulated drone answering at once, beside a raw loopback socket echo of
# the same frame in the same run. Extra arguments go to bench/link_roundtrip_bench.py (for
# example --rounds 5000).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
B=build/bench
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON > /dev/null
cmake --build "$B" -j "${JOBS:-$(nproc)}" > /dev/null
PYTHONPATH="$PWD/$B/stage:$PWD/tools" exec "$PY" bench/link_roundtrip_bench.py "$@"
