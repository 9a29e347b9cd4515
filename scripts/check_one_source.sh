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

# Drone commands: each named in the table (src/tarvik/core/commands.hpp), whose columns make the
# numbers, names, encoding and task rows and the control server's methods. Elsewhere a name is
# allowed only as a typed member (SysCommand::NAME, UserTask::NAME, or their short aliases S:: and
# U::) in a file of this list, each with why:
#   src/tarvik/orvo/controlserver/controlserver_py.cpp S_Fly_Plane_time  the clock sync the server runs after
#     each connect (a task with no method of its own)
command_uses_allowed='src/tarvik/orvo/controlserver/controlserver_py.cpp S_Fly_Plane_time'
commands() {
  local table=src/tarvik/core/commands.hpp names name found file bad=""
  names=$(grep -oE '^  X\(([[:alpha:]_][[:alnum:]_]*),' "$table" | sed -E 's/^  X\(//; s/,$//')
  [ -n "$names" ] || { echo "drone commands: no rows found in $table"; rc=1; return; }
  for name in $names; do
    found=$(uses "(^|[^[:alnum:]_])$name([^[:alnum:]_]|$)" "$table")
    [ -n "$found" ] || continue
    bad+=$(printf '%s\n' "$found" | grep -vE "(SysCommand|UserTask|[^[:alnum:]_][SU])::$name([^[:alnum:]_]|$)" || true)$'\n'
    for file in $(printf '%s\n' "$found" | cut -d: -f1 | sort -u); do
      if ! printf '%s\n' "$command_uses_allowed" | grep -qxF "$file $name"; then
        bad+="$name in $file, which the list of allowed uses does not name"$'\n'
      fi
    done
  done
  bad=$(printf '%s\n' "$bad" | sed '/^$/d')
  if [ -n "$bad" ]; then
    echo "drone commands: outside the table (add or change the command's row in $table, or give the table a column for what the code asks of it; a use that must stay is a typed member, SysCommand::NAME or UserTask::NAME, named with why in command_uses_allowed of this script):"
    echo "$bad"
    rc=1
  else
    echo "drone commands: one source"
  fi
}
commands

# Control-server methods and queries: each named once, first in its command's SERVER column; the
# facade calls them by the table's name (commands::server_method_of, its rows beside the table).
server_names() {
  local table=src/tarvik/core/commands.hpp names name bad=""
  names=$(grep -oE '(server_method|led_method|move_method|flip_method|server_query)\("[^"]+"' "$table" \
    | sed -E 's/.*\("//; s/"$//' | sort -u)
  [ -n "$names" ] || { echo "control-server methods: no names found in $table"; rc=1; return; }
  for name in $names; do bad+=$(uses "\"$name\"" "$table")$'\n'; done
  bad=$(printf '%s\n' "$bad" | sed '/^$/d')
  if [ -n "$bad" ]; then
    echo "control-server methods: named outside the table (call the method by its command's row: a facade row of TARVIK_FACADE_COMMANDS, or tarvik::commands::server_method_of and the names beside it):"
    echo "$bad"
    rc=1
  else
    echo "control-server methods: one source"
  fi
}
server_names

# One writer to a standard descriptor: tarvik::diag::DescriptorOut (src/tarvik/core/descriptor_out.cpp,
# used by the line writer, src/tarvik/core/diag_writer.cpp)
# writes without ever blocking a thread and through the one description of its own.
std_fd='(1|2|STDOUT_FILENO|STDERR_FILENO)'
section "one standard-descriptor writer" \
  'src/tarvik/core/(diag_writer|descriptor_out)\.cpp' \
  "(^|[^a-z_])(write|send|writev|pwrite)\(\s*$std_fd\s*,|fcntl\(\s*$std_fd\s*,\s*F_SETFL|\"/proc/(self|thread-self)/fd/|std::(cout|cerr|clog)|(^|[^a-z_])(printf|puts|perror)\(|(fprintf|fputs|fwrite|fputc|putc|fflush)\(.*(stdout|stderr)" \
  "write through tarvik::diag::write_now / DescriptorOut (src/tarvik/core/diag.hpp), or say a line with diag::line"

# One SQLite opener: tarvik::logging::sqlite::Connection (src/tarvik/logging/store/sqlite_db.cpp),
# with its busy wait, stop checks and read-only mode; the report reads stores through it.
section "one SQLite opener" \
  'src/tarvik/logging/store/sqlite_db\.cpp' \
  'sqlite3_open(_v2|16)?\(' \
  "open through tarvik::logging::sqlite::Connection (Access::read_only for a reader)"

# Threads: every thread of the library's process starts through tarvik::OwnedThread
# (src/tarvik/core/thread.cpp), owned and joined; the two helper programs (their own processes) start
# one detached watcher each.
section "one thread starter" \
  'src/tarvik/core/thread\.cpp|src/tarvik/system/guardian/guardian_host\.cpp|src/tarvik/video/runtime/probe/display_probe\.cpp' \
  'std::j?thread[[:space:]]*[({]|std::j?thread[[:space:]]+[[:alnum:]_]+[[:space:]]*[({]|pthread_create[[:space:]]*\(|std::async[[:space:]]*\(' \
  "start it as a tarvik::OwnedThread (src/tarvik/core/thread.hpp), owned and joined"

# Ctrl-C checks: only the one wait primitive, src/bind/interruptible.hpp (check_signals and its
# parts: check_program, check_handlers, stop_heard, StopPoll), asks the interpreter for pending
# signals or reads the program's Ctrl-C count.
section "Ctrl-C checks" \
  'src/bind/interruptible\.hpp' \
  'PyErr_CheckSignals|Py_MakePendingCalls|PyOS_InterruptOccurred|program_stop\(\)\.(count|watch)\(' \
  "check through tarvik::bind (src/bind/interruptible.hpp): wait_interruptibly, check_signals, or check_handlers for work that must hear Ctrl-C but no cancel or stop"

exit "$rc"
