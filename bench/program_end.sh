#!/usr/bin/env bash
# The program's end while a drone moves: from a killed program's death to the first neutral stick
# frame at the simulated drone (median and worst of 20 programs), and the cost of a moving stick
# frame with the guardian, without it, and in any --compare-stage build (the programs taking
# turns in the same run). Extra arguments go to bench/program_end_bench.py (for example
# --signal TERM, --runs 50, --compare-stage /path/to/other/build/stage).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage:$PWD/tools" TARVIK_STAGE="$PWD/$B/stage" exec "$PY" bench/program_end_bench.py "$@"
