#!/usr/bin/env bash
# Telemetry intake benchmark: builds the library and the native bench program, then measures
# the intake against the codec's bare stream parser and checks that it leaves the GIL alone.
# Extra arguments go to bench/telemetry_intake_bench.py (for example --frames 50000).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/telemetry_intake_bench.py --native "$B/bench/telemetry_intake_bench" "$@"
