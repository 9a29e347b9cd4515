#!/usr/bin/env bash
# Message-journal benchmark: builds the library and the native bench program and measures what
# journalling every received message costs the intake. Extra arguments go to
# bench/journal_bench.py (for example --frames 50000).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/journal_bench.py --native "$B/bench/journal_bench" "$@"
