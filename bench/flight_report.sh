#!/usr/bin/env bash
# Flight report benchmark: builds the library and times tarvik.report.write_report on a SQLite
# session store holding an hour at 20 Hz (72,000 samples) and on the same flight as a journals
# folder. Extra arguments go to bench/flight_report_bench.py (for example --samples 144000).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/flight_report_bench.py "$@"
