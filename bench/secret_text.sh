#!/usr/bin/env bash
# Masking speed: builds the native bench program and times the masker on 1 MiB and 2 MiB of each
# kind of text (log lines, and texts made of the characters that begin or continue a secret).
# An extra argument is the size in MiB.
source "$(dirname "$0")/build.sh"
exec "$B/bench/secret_text_bench" "$@"
