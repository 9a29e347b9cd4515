#!/usr/bin/env bash
# Command round-trip benchmark: builds the library, then times take-off to acknowledgement
# through the link against the simulated drone answering at once, beside a raw loopback socket
# echo of the same frame in the same run. Extra arguments go to bench/link_roundtrip_bench.py
# (for example --rounds 5000).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage:$PWD/tools" exec "$PY" bench/link_roundtrip_bench.py "$@"
