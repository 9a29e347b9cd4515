#!/usr/bin/env bash
# Sets up the machine, builds and installs both packages, and flies a short mission through the
# facade against the simulated drone on loopback (tools/mission.py), printing each step.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
bash scripts/setup.sh
"$PY" -m pip install --no-build-isolation --no-deps -q .
TOOLS="$PWD/tools"
cd "$(mktemp -d)"
"$PY" -c 'import tarvik, velkiron; print(f"tarvik {tarvik.__version__}, velkiron {velkiron.__version__}")'
# The main job: a short mission through the facade against the simulated drone on loopback.
exec "$PY" "$TOOLS/mission.py" --workdir "$PWD"
