#!/usr/bin/env bash
# Facade overhead benchmark: builds the library and times a telemetry getter and a manual-control
# send through Velkiron beside the same calls on the control server, against the simulated drone
# on loopback. Extra arguments go to bench/facade_overhead_bench.py (for example --calls 50000).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/facade_overhead_bench.py "$@"
