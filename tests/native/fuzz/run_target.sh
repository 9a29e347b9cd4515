#!/bin/sh
# One fuzz target as a test: the same answer on every run. It starts from its corpus alone (a
# scratch directory, emptied first, takes what it finds), with a fixed seed, a bounded number of
# runs, no timed reloads of the corpus and, where the system allows it, without address-space
# randomisation (addresses reach the fuzzer's choices): two runs make the same inputs. scripts/fuzz.sh fuzzes for longer with random
# seeds and grows the corpus.
#   run_target.sh BINARY SCRATCH CORPUS RUNS
set -eu
binary=$1 scratch=$2 corpus=$3 runs=$4
rm -rf "$scratch"
mkdir -p "$scratch"
fixed=""
if setarch "$(uname -m)" -R true 2> /dev/null; then
  fixed="setarch $(uname -m) -R"
else
  echo "run_target.sh: warning: cannot turn off address randomisation here (setarch -R failed);" \
    "two runs of $(basename "$binary") may try different inputs" >&2
fi
exec $fixed "$binary" -seed=1 -runs="$runs" -reload=0 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch" "$corpus"
