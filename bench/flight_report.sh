#!/usr/bin/env bash
# Flight report benchmark: builds the library and times tarvik.report.write_report on a SQLite
# session store holding an hour at 20 Hz (72,000 samples) and 10^6 samples, on the same flight as a
# journals folder and in a PostgreSQL store (a server of its own), and a call-journal line of
# 2,000,000 keys, a line of one 300 MB text (time, memory, Ctrl-C within it) and journals naming
# 20,000 to 80,000 drones, each against json.loads. Extra arguments go to bench/flight_report_bench.py (for
# example --samples 144000, --skip-postgres).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/flight_report_bench.py "$@"
