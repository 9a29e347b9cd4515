#!/usr/bin/env bash
# Preview window benchmark: VideoDisplay's cost per frame on an Xvfb of its own (wall time of a
# call, and CPU time of this process and the window process). Extra arguments go to
# bench/display_window_bench.py (for example --frames 600).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/display_window_bench.py "$@"
