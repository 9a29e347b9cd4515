#!/usr/bin/env bash
# Models and records benchmark: builds the library, installs the outside reference (pydantic)
# and times construction, model_validate and failed validation beside it. Extra arguments go to
# bench/models_bench.py (for example --calls 100000).
source "$(dirname "$0")/build.sh"
"$PY" -m pip install -q -r bench/requirements.txt
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/models_bench.py "$@"
