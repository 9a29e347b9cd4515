#!/usr/bin/env bash
# Session store benchmark: builds the library and times telemetry through both stores against
# the databases' own bulk paths (a throwaway PostgreSQL server is started for the run). Extra
# arguments go to bench/session_store_bench.py (for example --rows 50000).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/session_store_bench.py "$@"
