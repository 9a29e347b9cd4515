#!/usr/bin/env bash
# Frame stage benchmark: MJPEG encoding (MJPEGStreamer) and H.264 recording (VideoRecorder)
# against the ffmpeg program encoding the same raw frames. Extra arguments go to
# bench/display_stages_bench.py (for example --frames 300).
source "$(dirname "$0")/build.sh"
PYTHONPATH="$PWD/$B/stage" exec "$PY" bench/display_stages_bench.py "$@"
