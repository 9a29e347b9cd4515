#!/usr/bin/env bash
# Each shared mechanism of src/ has one source; this lists and fails on a second one. One section
# per mechanism: the files allowed, the pattern of a use, and the fix named. Comments are not
# looked at. Add a section with `section NAME ALLOWED PATTERN FIX`.
set -euo pipefail
cd "$(dirname "$0")/.."

rc=0

# The lines of src/ (path:line:text, comments left out) that match the extended regex $1, outside
# the files whose paths match the extended regex $2.
uses() {
  local pattern=$1 allowed=$2
  grep -rnE "$pattern" src --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' \
    | grep -vE "^($allowed):" \
    | awk -v pat="$pattern" '{
        split($0, part, ":"); prefix = part[1] ":" part[2] ":";
        code = substr($0, length(prefix) + 1);
        sub(/^[ \t]*\/\/.*/, "", code); sub(/[ \t]\/\/ .*$/, "", code);
        if (code ~ pat) print $0 }' || true
}

# section NAME ALLOWED PATTERN FIX
section() {
  local name=$1 allowed=$2 pattern=$3 fix=$4 found
  found=$(uses "$pattern" "$allowed")
  if [ -n "$found" ]; then
    echo "$name: outside its one source ($fix):"
    echo "$found"
    rc=1
  else
    echo "$name: one source"
  fi
}

# Exit steps: registered only by the exit registry (Python's phases) and the core's runner (the C
# runtime's exit).
section "exit registration" \
  'src/bind/ending/exit_registry\.(hpp|cpp)|src/tarvik/core/exit_steps\.(hpp|cpp)' \
  'import\("atexit"\)|(^|[^_[:alnum:]])(std::|::)?atexit[[:space:]]*\(|__cxa_atexit|at_quick_exit|(^|[^_[:alnum:]])on_exit[[:space:]]*\(|Py_AtExit[[:space:]]*\(|"Finalize"|_flush_std_streams|"_exit_function"|_register_atexit' \
  'add a row to the table in src/tarvik/core/exit_steps.hpp and set it with bind::at_exit (velkiron: TarvikApi::set_exit_step; the core: exit_steps::set)'

exit "$rc"
