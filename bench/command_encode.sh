#!/usr/bin/env bash
# Command-encoding benchmark: builds the library and the native bench program, then times the
# C++ road and the Python processor classes against the bare codec on the same messages.
# Extra arguments go to bench/command_encode_bench.py (for example --frames 50000).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/command_encode_bench.py --native "$B/bench/command_encode_bench" "$@"
