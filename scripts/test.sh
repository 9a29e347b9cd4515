#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test suite: the package check (a wheel built with
# pip's build isolation, installed into a fresh virtual environment), native (CTest, under
# ASan/UBSan, fuzz targets included) and Python (pytest against the installed package).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
JOBS="${JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$ROOT/.ccache}"

bash scripts/setup.sh

echo "== package check (isolated wheel build, fresh virtual environment)"
# The wheel a user's `pip install .` builds; the Python tests then run against that same wheel.
pkg_rc=0
bash scripts/check_package.sh || pkg_rc=$?

echo "== installing the Python packages"
# A virtual environment of this checkout's own (seeing the system's packages), so that two
# checkouts testing at once never replace each other's installed build.
VENV="$ROOT/build/venv"
if [ ! -x "$VENV/bin/python" ]; then
  mkdir -p "$ROOT/build"
  "$PY" -m venv --system-site-packages "$VENV"
fi
wheels=("$ROOT"/build/package-check/dist/tarvik-*.whl)
if [ "$pkg_rc" -eq 0 ] && [ -f "${wheels[0]}" ]; then
  "$VENV/bin/python" -m pip install --no-deps --force-reinstall -q "${wheels[0]}"
else
  "$VENV/bin/python" -m pip install --no-build-isolation --no-deps -q .
fi

echo "== GIL check"
gil_rc=0
bash scripts/check_gil.sh || gil_rc=$?

echo "== native build (ASan/UBSan), beside the Python tests"
# The sanitized build runs at the lowest priority while the Python tests run (they mostly wait on
# peers and time-outs, and keep the processors first); its tests run after them, at full priority.
CC=clang CXX=clang++ cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTARVIK_PYTHON=OFF -DTARVIK_TESTS=ON -DTARVIK_SANITIZE=ON -DTARVIK_FUZZ=ON > build/native.configure.log \
  || { cat build/native.configure.log; exit 1; }
nice -n 19 cmake --build build/native -j "$JOBS" > build/native.build.log 2>&1 &
native_build=$!
trap 'kill "$native_build" 2>/dev/null || true' EXIT

echo "== Python tests"
py_rc=0
(cd "$ROOT/tests/python" && "$VENV/bin/python" -m pytest -q -p no:cacheprovider --durations=15 "$ROOT/tests/python") \
  || py_rc=$?
if [ "$py_rc" -eq 5 ]; then py_rc=0; fi

echo "== native tests (ASan/UBSan)"
native_rc=0
wait "$native_build" || native_rc=$?
trap - EXIT
if [ "$native_rc" -ne 0 ]; then
  tail -n 60 build/native.build.log
else
  (cd build/native && ctest --output-on-failure -j "$JOBS") || native_rc=$?
fi

if [ "$pkg_rc" -ne 0 ] || [ "$gil_rc" -ne 0 ] || [ "$native_rc" -ne 0 ] || [ "$py_rc" -ne 0 ]; then
  echo "FAILED: package=$pkg_rc gil=$gil_rc native=$native_rc python=$py_rc"
  exit 1
fi
echo "all suites passed"
