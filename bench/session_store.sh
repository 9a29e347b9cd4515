#!/usr/bin/env bash
# Session store benchmark: builds the library and times telemetry through both stores against
# the databases' own bulk paths (a throwaway PostgreSQL server is started for the run). Extra
# arguments go to bench/session_store_bench.py (for example --rows 50000).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
bash scripts/setup.sh > /dev/null
B=build/bench
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON > /dev/null
cmake --build "$B" -j "${JOBS:-$(nproc)}" > /dev/null
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/session_store_bench.py "$@"
