#!/usr/bin/env bash
# Receive-path benchmark: builds the library and the native bench program, installs the outside
# reference (pymavlink) and compares decoding speed and results. Extra arguments go to
# bench/mavlink_decode_bench.py (for example --frames 50000).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
bash scripts/setup.sh > /dev/null
"$PY" -m pip install -q -r bench/requirements.txt
B=build/bench
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON > /dev/null
cmake --build "$B" -j "${JOBS:-$(nproc)}" > /dev/null
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/mavlink_decode_bench.py --native "$B/bench/mavlink_decode_bench" "$@"
