#!/usr/bin/env bash
# Builds the wheel as a user's `pip install .` would (default build isolation: pip installs the
# build requirements into an environment of its own), into a fresh virtual environment without
# the system's packages; installs it there (pip resolves the runtime dependencies), imports both
# modules and checks that their type stubs are installed. The build directory is new each time;
# the compiler cache (CCACHE_DIR, CCACHE_BASEDIR) keeps it quick.
#   check_package.sh            both halves
#   check_package.sh build      the wheel only (into build/package-check/dist)
#   check_package.sh install    the fresh environment's install and import of that wheel
set -euo pipefail
STEP="${1:-all}"
case "$STEP" in all|build|install) ;; *) echo "usage: $0 [build|install]" >&2; exit 2 ;; esac
cd "$(dirname "$0")/.."
ROOT=$PWD
PY="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
export CCACHE_DIR="${CCACHE_DIR:-$ROOT/.ccache}" CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
export CMAKE_BUILD_PARALLEL_LEVEL="${JOBS:-$(nproc)}"

WORK="$ROOT/build/package-check"
VPY="$WORK/venv/bin/python"
if [ "$STEP" != install ]; then
  rm -rf "$WORK"
  mkdir -p "$WORK"
  "$PY" -m venv "$WORK/venv"
  # pip -v for the build's own lines; scripts/build_progress.sh shows its stages and steps.
  "$VPY" -m pip wheel -v --no-deps -w "$WORK/dist" -C build-dir="$WORK/build" . 2>&1 \
    | bash scripts/build_progress.sh "$WORK/wheel.log" "package check" \
    || { tail -n 100 "$WORK/wheel.log"; echo "package check: the isolated wheel build failed (its output: $WORK/wheel.log)"; exit 1; }
fi
[ "$STEP" != build ] || exit 0
wheel=("$WORK"/dist/tarvik-*.whl)
[ -f "${wheel[0]}" ] && [ -x "$VPY" ] || { echo "package check: no wheel built (run the build step first)"; exit 1; }
"$VPY" -m pip install -q "${wheel[0]}"

cd "$WORK"  # away from the checkout: only the installed package can be imported
"$VPY" - <<'PYEOF'
import importlib.metadata as md
import pathlib
import sys

import numpy
import tarvik
import tarvik.video
import velkiron

site = pathlib.Path(tarvik.__file__).resolve().parent.parent
assert site == pathlib.Path(velkiron.__file__).resolve().parent, (tarvik.__file__, velkiron.__file__)
assert str(site).startswith(sys.prefix), site
need = [site / "tarvik" / "py.typed", site / "tarvik" / "__init__.pyi", site / "tarvik" / "video" / "__init__.pyi",
        site / "velkiron-stubs" / "__init__.pyi"]
missing = [str(p) for p in need if not p.is_file()]
assert not missing, f"stubs not installed: {missing}"
requires = md.requires("tarvik") or []
assert any(r.startswith("numpy") for r in requires), requires
print(f"package check: tarvik {md.version('tarvik')} and velkiron import from {site}; stubs installed; "
      f"numpy {numpy.__version__}")
PYEOF
