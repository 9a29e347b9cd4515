#!/usr/bin/env bash
# Whole builds compile each target in batches of files (TARVIK_UNITY); which files share a batch
# moves as files come and go. This compiles every batched target as one batch (syntax only), so a
# name two files of one target both define (an anonymous namespace's, a `static`, a file-scope
# `using` that makes a later file's call ambiguous) fails here, whatever the batches are now.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD="$ROOT/build/batch-check"
JOBS="${JOBS:-$(nproc)}"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVIK_UNITY=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=0 \
  -DTARVIK_TESTS=ON > "$BUILD.log" 2>&1 || { cat "$BUILD.log"; exit 1; }
# Each batch's compile command, made syntax only (no object, no link-time optimization).
"${PYTHON:-python3}" - "$BUILD" > "$BUILD/commands.txt" <<'PYEOF'
import json, shlex, sys
for e in json.load(open(sys.argv[1] + "/compile_commands.json")):
    if "/Unity/" not in e["file"]:
        continue
    a = shlex.split(e["command"])
    i = a.index("-o")
    del a[i:i + 2]
    a = [x for x in a if x not in ("-c", "-flto=auto", "-fno-fat-lto-objects")]
    # the precompiled header as the header itself (it is not built here)
    a = [x[:-4] if x.endswith("cmake_pch.hxx.gch") else x for x in a]
    a[1:1] = ["-fsyntax-only", "-fmax-errors=20"]
    print("cd " + shlex.quote(e["directory"]) + " && " + " ".join(shlex.quote(x) for x in a))
PYEOF
rc=0
tr '\n' '\0' < "$BUILD/commands.txt" | xargs -0 -P "$JOBS" -I{} bash -c '{}' > "$BUILD/errors.log" 2>&1 || rc=$?
if [ "$rc" -ne 0 ] || grep -q "error:" "$BUILD/errors.log"; then
  grep -E "error:" "$BUILD/errors.log" | head -n 40
  echo "batch check: two files of one target clash (all of it in $BUILD/errors.log)"
  exit 1
fi
echo "batch check: every batched target compiles as one batch ($(wc -l < "$BUILD/commands.txt") targets)"
