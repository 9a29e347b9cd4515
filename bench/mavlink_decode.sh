#!/usr/bin/env bash
# Receive-path benchmark: builds the library and the native bench program, installs the outside
# reference (pymavlink) and compares decoding speed and results. Extra arguments go to
# bench/mavlink_decode_bench.py (for example --frames 50000).
source "$(dirname "$0")/build.sh"
"$PY" -m pip install -q -r bench/requirements.txt
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/mavlink_decode_bench.py --native "$B/bench/mavlink_decode_bench" "$@"
