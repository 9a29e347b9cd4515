#!/usr/bin/env bash
# AsyncVelkiron's streams against a simulated drone in a process of its own: CPU per delivered sample
# of 100 and 1,000 flight-data consumers against an asyncio.Condition fan-out (ratios and aims), the CPU of 1,000
# streams awaited while their reports come once a second (beside none), and the latency from a
# report's storing to the consumer awaiting it. Extra arguments go to bench/async_streams_bench.py
# (for example --streams 200 --seconds 5).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage:$PWD/tools:$PWD/bench" exec "$PY" bench/async_streams_bench.py "$@"
