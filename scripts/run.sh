#!/usr/bin/env bash
# Sets up the machine, builds and installs both packages, and flies a short mission through the
# facade against the simulated drone on loopback (tools/mission.py), printing each step.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
bash scripts/setup.sh
# pip -v for the build's own lines; scripts/build_progress.sh shows its stages and steps.
mkdir -p build
echo "build: building and installing tarvik and velkiron (the first build takes some minutes)"
"$PY" -m pip install --no-build-isolation --no-deps -v . 2>&1 | bash scripts/build_progress.sh build/run.build.log build \
  || { tail -n 40 build/run.build.log; echo "build: failed (all of its output in build/run.build.log)"; exit 1; }
TOOLS="$PWD/tools"
cd "$(mktemp -d)"
"$PY" -c 'import tarvik, velkiron; print(f"tarvik {tarvik.__version__}, velkiron {velkiron.__version__}")'
# The main job: a short mission through the facade against the simulated drone on loopback.
exec "$PY" "$TOOLS/mission.py" --workdir "$PWD"
