#!/usr/bin/env bash
# Fleet benchmark: builds the library, then flies 1, 8 and 32 simulated drones (20 Hz flight data
# each, one link per drone, one shared status port) and prints per row the library's threads, CPU
# per second of flight per drone, telemetry delay and the command round trip beside a raw socket,
# then the time velkiron.Fleet takes to connect each fleet and to leave its block (landing all).
# Extra arguments go to bench/fleet_bench.py (for example --drones 1 8 --seconds 10).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage:$PWD/tools" exec "$PY" bench/fleet_bench.py "$@"
