#!/usr/bin/env bash
# Shows a build's progress in a few lines: reads the build's output on stdin (pip -v, CMake,
# ninja), keeps all of it in LOG and prints, each prefixed with LABEL:
#   - the stages (scikit-build-core's "*** ..." lines, pip's wheel and install lines),
#   - ninja's "[n/N]" steps at each further tenth of N, or after a minute without a line,
#   - every compiler warning or error line, and at the end how long it took.
#   build_progress.sh LOG [LABEL]      e.g.  pip install -v . 2>&1 | build_progress.sh build.log build
# Only what is shown: the build's exit status is the pipeline's (set -o pipefail).
set -uo pipefail
LOG="$1"
LABEL="${2:-build}"
: > "$LOG"
start=$SECONDS
last_shown=$SECONDS
next_tenth=1
step=0
total=0

elapsed() {
  local s=$((SECONDS - start))
  if [ "$s" -ge 60 ]; then echo "$((s / 60)) min $((s % 60)) s"; else echo "$s s"; fi
}
say() {
  echo "$LABEL: $*"
  last_shown=$SECONDS
}
# The last ninja step seen, when it was not shown (before a stage line and at the end).
step_line=""
show_last_step() {
  if [ -n "$step_line" ]; then say "$step_line"; fi
  step_line=""
}

esc=$'\e'
while IFS= read -r line || [ -n "$line" ]; do
  printf '%s\n' "$line" >> "$LOG"
  line="${line//$esc\[[0-9;]*m/}"   # colours, when a tool forced them
  line="${line%$'\r'}"
  if [[ "$line" =~ \[([0-9]+)/([0-9]+)\]\ (.*) ]]; then
    step=${BASH_REMATCH[1]}
    total=${BASH_REMATCH[2]}
    # A new ninja run (CMake's own re-run, the next build) starts counting again.
    if [ "$step" -le 1 ]; then next_tenth=1; fi
    what="${BASH_REMATCH[3]}"
    [ "${#what}" -le 90 ] || what="${what:0:87}..."
    step_line="[$step/$total] $((step * 100 / total))% after $(elapsed): $what"
    if [ "$total" -gt 0 ] && { [ $((step * 10)) -ge $((next_tenth * total)) ] || [ "$step" -eq "$total" ] \
         || [ $((SECONDS - last_shown)) -ge 60 ]; }; then
      while [ "$next_tenth" -le 10 ] && [ $((step * 10)) -ge $((next_tenth * total)) ]; do next_tenth=$((next_tenth + 1)); done
      show_last_step
    fi
  elif [[ "$line" =~ ^[[:space:]]*\*\*\*\ (.*) ]]; then
    show_last_step
    say "${BASH_REMATCH[1]}"
  elif [[ "$line" =~ (warning|error):\ |^FAILED:\ |^ninja:\ build\ stopped ]]; then
    echo "$line"
  elif [[ "$line" =~ ^(Building\ wheels\ for|Created\ wheel\ for|Successfully\ installed|Successfully\ built|Processing\ ) ]]; then
    [ "${#line}" -le 100 ] || line="${line:0:97}..."
    say "$line"
  fi
done
show_last_step
say "output ended after $(elapsed) (all of it in $LOG)"
