#!/usr/bin/env bash
# One benchmark: bash bench/run.sh <name> [its options]. Sets up the machine, builds the library
# and the native bench programs into build/bench (Release), installs the outside references
# (bench/requirements.txt) and runs bench/<name>_bench.py (given its native program, when there
# is one, as --native) or, with no Python part, the native program itself.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
name="${1:?usage: bash bench/run.sh <name> [options]; names: $(cd bench && ls -- *_bench.py *_bench.cpp | sed 's/_bench\..*//' | sort -u | tr '\n' ' ')}"
shift
PY="${PYTHON:-python3}"
if [[ ! "$name" =~ ^[a-z_]+$ ]] || { [ ! -e "bench/${name}_bench.py" ] && [ ! -e "bench/${name}_bench.cpp" ]; }; then
  echo "bench/run.sh: no benchmark named '$name'" >&2
  exit 2
fi
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
bash scripts/setup.sh > /dev/null
B=build/bench
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$(command -v "$PY")" \
  -DTARVIK_TESTS=OFF -DTARVIK_BENCH=ON > /dev/null
cmake --build "$B" -j "${JOBS:-$(nproc)}" > /dev/null
native="$B/bench/${name}_bench"
if [ ! -e "bench/${name}_bench.py" ]; then
  exec "$native" "$@"
fi
"$PY" -m pip install -q -r bench/requirements.txt
args=()
[ -e "bench/${name}_bench.cpp" ] && args=(--native "$native")
PYTHONPATH="$PWD/$B/stage:$PWD/tools:$PWD/bench" TARVIK_STAGE="$PWD/$B/stage" \
  exec "$PY" "bench/${name}_bench.py" "${args[@]}" "$@"
