#!/usr/bin/env bash
# Command round-trip benchmark: builds the library, then times take-off to acknowledgement
# through the link beside a raw socket sending the same frame to the same simulated drone
# (answering at once), the two alternating in the same run, with 1 and with 8 drones flying (in a
# process of their own, 20 Hz telemetry each, one link each). Prints medians, 90th percentiles and
# the ratios per run and their spread. Extra arguments go to bench/link_roundtrip_bench.py (for
# example --rounds 5000 --runs 5); `taskset -c 2-5 bash bench/link_roundtrip.sh` pins it.
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage:$PWD/tools" exec "$PY" bench/link_roundtrip_bench.py "$@"
