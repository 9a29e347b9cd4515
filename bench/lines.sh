#!/usr/bin/env bash
# The line thread's pace against print(flush=True) from a Python thread, to the null device and to
# a pipe read at once: lines per second of each, their ratio, and the lines the line thread dropped.
# Extra arguments go to bench/lines_bench.py (for example --lines 4000, --runs 5).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/lines_bench.py "$@"
