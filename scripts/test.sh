#!/usr/bin/env bash
# Sets up the machine, builds, and runs every test suite: the package check (a wheel built with
# pip's build isolation, installed into a fresh virtual environment), native (CTest, under
# ASan/UBSan, fuzz targets included) and Python (pytest against the installed package, in parallel
# workers: see "Tests in parallel" in docs/dev/testing.md).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
PY="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
JOBS="${JOBS:-$(nproc)}"
export CCACHE_DIR="${CCACHE_DIR:-$ROOT/.ccache}"

bash scripts/setup.sh
# Every process started from here on (not a service the set-up started) carries this command's pid
# in its environment, however it was reparented since: at the end, any such process still running
# fails the command, named (and killed by its id). The Python tests check their own the same way
# (tests/python/process_support.py).
export TARVIK_TEST_OWNERS="${TARVIK_TEST_OWNERS:+$TARVIK_TEST_OWNERS:}$$"

echo "== native build (ASan/UBSan) and its tests, beside the rest"
# The sanitized build starts now, beside the package check, at the normal priority like every
# other part: a part that yields to everything else is starved on a machine that stays busy (two
# busy loops on the same cores held a lowest-priority build back for most of an hour), while at
# the same priority each part gets its share, so the whole is bounded under load as on a quiet
# machine. Its tests follow it at once (beside the Python tests when these still run).
mkdir -p build
rm -f build/native.test.log build/native.build.log
# The sanitized build at -O1 with line tables only (what a sanitizer's report needs: the file and
# line of each frame): most of its compile time is the optimizer's and the debug information's;
# -O2 -g took 11% to 23% more processor time a batch (native tests, video runtime, core).
native_start=$SECONDS
(
  CC=clang CXX=clang++ cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DTARVIK_PYTHON=OFF -DTARVIK_TESTS=ON -DTARVIK_SANITIZE=ON -DTARVIK_FUZZ=ON -DTARVIK_UNITY=ON \
    > build/native.build.log 2>&1 || exit 10
  cmake --build build/native -j "$JOBS" >> build/native.build.log 2>&1 || exit 10
  echo "native build: done after $((SECONDS - native_start)) s" >> build/native.build.log
  cd build/native && exec ctest --output-on-failure -j "$JOBS" > ../native.test.log 2>&1
) &
native_job=$!
# Where the native build is, in one line: its last ninja step of build/native.build.log, or its
# end with the warning count.
native_progress() {
  local done_line step
  done_line=$(grep -m1 '^native build: done' build/native.build.log 2>/dev/null || true)
  if [ -n "$done_line" ]; then
    echo "$done_line; compiler warnings: $(grep -c 'warning:' build/native.build.log || true) (build/native.build.log)"
    return
  fi
  step=$(grep -o '^\[[0-9]*/[0-9]*\]' build/native.build.log 2>/dev/null | tail -n 1 || true)
  echo "native build: ${step:-configuring} after $((SECONDS - native_start)) s (build/native.build.log)"
}
# Leaving early stops the whole job (the compilers, the tests), each process by its id.
stop_tree() {
  local child
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do stop_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
# Every job still running (a job's variable is cleared once it has been waited for: its id
# may belong to another process by then).
stop_jobs() {
  local job
  for job in "${native_job:-}" "${venv_job:-}" "${warm_job:-}" "${pkg_job:-}"; do
    [ -z "$job" ] || stop_tree "$job"
  done
}
trap stop_jobs EXIT

# A virtual environment of this checkout's own for the Python tests (seeing the system's
# packages), so that two checkouts testing at once never replace each other's installed build;
# made while the wheel builds.
VENV="$ROOT/build/venv"
venv_job=
if [ ! -x "$VENV/bin/python" ]; then
  "$PY" -m venv --system-site-packages "$VENV" &
  venv_job=$!
fi

# pytest rewrites the asserts of each test module it imports, some 12 s of processor time per
# process (each worker, the run of the `alone` tests, a test's own pytest): the rewritten modules
# are kept under build/pycache (whatever PYTHONDONTWRITEBYTECODE says) and made once while the
# wheel builds, by a collection without conftest.py that rewrites each module before its import of
# tarvik fails.
PYTEST_ENV=(env -u PYTHONDONTWRITEBYTECODE PYTHONPYCACHEPREFIX="$ROOT/build/pycache")
(cd "$ROOT/tests/python" && exec "${PYTEST_ENV[@]}" "$PY" -m pytest -q -p no:cacheprovider -p no:benchmark \
   --noconftest --collect-only "$ROOT/tests/python" > /dev/null 2>&1) &
warm_job=$!

echo "== package check (isolated wheel build, fresh virtual environment)"
# The wheel a user's `pip install .` builds; the Python tests then run against that same wheel.
# The second half (that wheel installed into a fresh environment, pip resolving its dependencies,
# and imported) runs beside the tests.
pkg_rc=0
bash scripts/check_package.sh build || pkg_rc=$?
pkg_job=
if [ "$pkg_rc" -eq 0 ]; then
  bash scripts/check_package.sh install > build/package-install.log 2>&1 &
  pkg_job=$!
fi

echo "== installing the Python packages"
if [ -n "$venv_job" ]; then wait "$venv_job"; venv_job=; fi
wheels=("$ROOT"/build/package-check/dist/tarvik-*.whl)
if [ "$pkg_rc" -eq 0 ] && [ -f "${wheels[0]}" ]; then
  "$VENV/bin/python" -m pip install --no-deps --force-reinstall -q "${wheels[0]}"
else
  "$VENV/bin/python" -m pip install --no-build-isolation --no-deps -v . 2>&1 \
    | bash scripts/build_progress.sh build/install.build.log build \
    || { tail -n 40 build/install.build.log; echo "build: failed (all of its output in build/install.build.log)"; exit 1; }
fi

native_progress
echo "== GIL check"
gil_rc=0
bash scripts/check_gil.sh || gil_rc=$?
echo "== one-source check"
one_rc=0
bash scripts/check_one_source.sh || one_rc=$?
echo "== batch check"
batch_rc=0
bash scripts/check_batches.sh || batch_rc=$?

echo "== Python tests"
# `-n auto`: the worker count of tests/python/conftest.py (three per core this process may run on,
# at least 4; TARVIK_TEST_WORKERS overrides it); tests that share a server or a display run in one
# worker. Tests marked `alone` (a peer that must keep pace with a flood) run after them with
# nothing beside.
wait "$warm_job" || true
warm_job=
py_rc=0
(cd "$ROOT/tests/python" && "${PYTEST_ENV[@]}" "$VENV/bin/python" -m pytest -q -p no:cacheprovider -p no:benchmark -n auto --dist loadgroup \
   --timeout 600 -m "not alone" --durations=15 "$ROOT/tests/python" 2>&1 | tee "$ROOT/build/python.test.log"; exit "${PIPESTATUS[0]}") || py_rc=$?
if [ "$py_rc" -eq 5 ]; then py_rc=0; fi

echo "== package check: install and import"
if [ -n "$pkg_job" ]; then
  wait "$pkg_job" || pkg_rc=$?
  pkg_job=
  cat build/package-install.log
fi

echo "== native tests (ASan/UBSan)"
native_progress
# While the native build still runs: where it is, once a minute.
shown=$SECONDS
while ! grep -q '^native build: done' build/native.build.log 2>/dev/null && kill -0 "$native_job" 2>/dev/null; do
  sleep 2
  if [ $((SECONDS - shown)) -ge 60 ]; then native_progress; shown=$SECONDS; fi
done
native_rc=0
wait "$native_job" || native_rc=$?
native_progress
trap - EXIT
if [ ! -f build/native.test.log ]; then
  tail -n 60 build/native.build.log
  [ "$native_rc" -ne 0 ] || native_rc=1
else
  cat build/native.test.log
fi

echo "== tests alone"
alone_rc=0
(cd "$ROOT/tests/python" && "${PYTEST_ENV[@]}" "$VENV/bin/python" -m pytest -q -p no:cacheprovider -p no:benchmark --timeout 600 -m alone \
   "$ROOT/tests/python") || alone_rc=$?
if [ "$alone_rc" -eq 5 ]; then alone_rc=0; fi
if [ "$py_rc" -eq 0 ]; then py_rc=$alone_rc; fi

echo "== processes left running"
left_rc=0
"$PY" tests/python/process_support.py $$ 15 || left_rc=$?
[ "$left_rc" -ne 0 ] || echo "none"

if [ "$pkg_rc" -ne 0 ] || [ "$gil_rc" -ne 0 ] || [ "$one_rc" -ne 0 ] || [ "$batch_rc" -ne 0 ] || [ "$native_rc" -ne 0 ] || [ "$py_rc" -ne 0 ] || [ "$left_rc" -ne 0 ]; then
  # the failures' names again at the end, where a log's tail shows them
  grep -E "^(FAILED|ERROR) " "$ROOT/build/python.test.log" 2>/dev/null | cut -c1-300 || true
  echo "FAILED: package=$pkg_rc gil=$gil_rc one-source=$one_rc batches=$batch_rc native=$native_rc python=$py_rc left=$left_rc (after $((SECONDS / 60)) min $((SECONDS % 60)) s)"
  exit 1
fi
echo "all suites passed in $((SECONDS / 60)) min $((SECONDS % 60)) s"
