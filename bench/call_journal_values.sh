#!/usr/bin/env bash
# Call-journal values benchmark: builds the library and times the journal on the values that used
# to cost it most (texts with many secrets, a small shared object graph, journalled Python
# callables). Extra arguments go to bench/call_journal_values_bench.py.
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/call_journal_values_bench.py "$@"
