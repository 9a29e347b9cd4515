#!/usr/bin/env bash
# Longer fuzzing than the test command's deterministic runs: each target (all, or those named)
# for FUZZ_SECONDS (default 300) from a random seed, starting from its corpus. Inputs that add
# coverage are merged into tests/native/fuzz/corpus/<target>/ (commit them); an input that fails
# a target is kept there too, and the script exits non-zero naming it.
#   scripts/fuzz.sh                       # every target
#   FUZZ_SECONDS=60 scripts/fuzz.sh secret_text_fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
JOBS="${JOBS:-$(nproc)}"
SECONDS_EACH="${FUZZ_SECONDS:-300}"
B=build/native
export CCACHE_DIR="${CCACHE_DIR:-$ROOT/.ccache}"
if [ ! -f "$B/build.ninja" ] || ! grep -q '^TARVIK_FUZZ:BOOL=ON' "$B/CMakeCache.txt"; then
  CC=clang CXX=clang++ cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DTARVIK_PYTHON=OFF -DTARVIK_TESTS=ON -DTARVIK_SANITIZE=ON -DTARVIK_FUZZ=ON > /dev/null
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in tests/native/fuzz/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$B" -j "$JOBS" --target "${targets[@]}"
failed=()
for t in "${targets[@]}"; do
  corpus="tests/native/fuzz/corpus/$t"
  work="$B/fuzz_long/$t"
  rm -rf "$work"
  mkdir -p "$work/found" "$corpus"
  seed=$(( (RANDOM << 15 | RANDOM) + 1 ))
  echo "== $t: $SECONDS_EACH s, seed $seed"
  rc=0
  "$B/tests/native/$t" -seed="$seed" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$work/" "$work/found" "$corpus" > "$work/log" 2>&1 || rc=$?
  tail -n 3 "$work/log"
  for crash in "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-*; do
    [ -e "$crash" ] || continue
    cp "$crash" "$corpus/"
    echo "$t failed on $corpus/$(basename "$crash") (log: $work/log)"
    failed+=("$t")
  done
  [ "$rc" -eq 0 ] || [ ${#failed[@]} -gt 0 ] || { echo "$t exited $rc (log: $work/log)"; failed+=("$t"); }
  # Only what adds coverage goes into the corpus: a small set covering it where libFuzzer can choose one.
  merge=-merge=1
  if "$B/tests/native/$t" -help=1 2>&1 | grep -q set_cover_merge; then merge=-set_cover_merge=1; fi
  "$B/tests/native/$t" "$merge" -timeout=10 -rss_limit_mb=2048 "$corpus" "$work/found" > "$work/merge.log" 2>&1 ||
    { echo "$t: merge failed (log: $work/merge.log)"; failed+=("$t"); }
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "fuzzing found nothing new that fails; corpus changes: git status tests/native/fuzz/corpus"
