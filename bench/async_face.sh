#!/usr/bin/env bash
# The asyncio face against asyncio itself and the blocking face, each simulated drone in a process of
# its own (answering at once, 20 Hz flight data): the awaited command round trip (rotate: sent,
# acknowledged) beside a raw asyncio client's (its own asyncio.open_connection per drone, the
# library's frame, the drone's acknowledgement) and the blocking one in the same run, alternating
# (ratios and aims), the 8 drones in asyncio.gather beside the raw client's 8, 8 drones commanded at once from one event loop against one drone, 1,000 awaits
# pending with the thread count, and a consumer taking 0.5 s per flight-data sample (the age of what
# it gets), and where the loop's CPU per command goes (the kernel's send, asyncio's own await, the
# library). Extra arguments go to bench/async_face_bench.py (for example --rounds 2000; --journal:
# the call journal in its default state, on; --in-process: the simulated drones in this process,
# sharing the loop's GIL, for comparison).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage:$PWD/tools:$PWD/bench" exec "$PY" bench/async_face_bench.py "$@"
