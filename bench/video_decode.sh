#!/usr/bin/env bash
# Video receive path benchmark: builds the library and compares the receivers with the ffmpeg
# program on the same streams (decode throughput, live latency, time the GIL is held). Extra
# arguments go to bench/video_decode_bench.py (for example --frames 300).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/video_decode_bench.py "$@"
