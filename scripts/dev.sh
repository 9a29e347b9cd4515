#!/usr/bin/env bash
# Fast development loop: incremental build into build/${BUILD_NAME:-dev} and pytest against
# the staged tree there (no install). Extra arguments go to pytest.
#   BUILD_NAME=mine scripts/dev.sh models/test_types.py -x      (paths from tests/python)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY="${PYTHON:-python3}"
B="build/${BUILD_NAME:-dev}"
export CCACHE_DIR="${CCACHE_DIR:-$ROOT/.ccache}"
if [ ! -f "$B/build.ninja" ]; then
  cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PY")" \
    -DTARVIK_TESTS=ON > /dev/null
fi
cmake --build "$B" -j "${JOBS:-$(nproc)}"
if [ "${NATIVE:-0}" = 1 ]; then (cd "$B" && ctest --output-on-failure -j "${JOBS:-$(nproc)}"); fi
cd "$ROOT/tests/python"
PYTHONPATH="$ROOT/$B/stage" exec "$PY" -m pytest -q -p no:cacheprovider "$@"
