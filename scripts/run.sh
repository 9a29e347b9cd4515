#!/usr/bin/env bash
# Sets up the machine, builds and installs both packages, and shows them working.
set -euo pipefail
cd "$(dirname "$0")/.."
PY="${PYTHON:-python3}"
export PIP_ROOT_USER_ACTION=ignore PIP_DISABLE_PIP_VERSION_CHECK=1
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
bash scripts/setup.sh
"$PY" -m pip install --no-build-isolation --no-deps -q .
cd /tmp
"$PY" - <<'PYEOF'
import tarvik, velkiron
import tarvik.core.types as types
print(f"tarvik {tarvik.__version__}, velkiron {velkiron.__version__}")
print("shared process state:", velkiron._tarvik_process_state() is tarvik._process_state())
print("enumerations:", ", ".join(n for n in dir(types) if not n.startswith("_")))
PYEOF
