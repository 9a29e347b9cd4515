#!/usr/bin/env bash
# Message-journal benchmark: builds the library and the native bench program and measures what
# journalling every received message costs the intake. Extra arguments go to
# bench/journal_bench.py (for example --frames 50000).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
bash scripts/setup.sh > /dev/null
B=build/bench
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON > /dev/null
cmake --build "$B" -j "${JOBS:-$(nproc)}" > /dev/null
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/journal_bench.py --native "$B/bench/journal_bench" "$@"
