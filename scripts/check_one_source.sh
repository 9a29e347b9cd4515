#!/usr/bin/env bash
# Each shared mechanism exists once in src/; a copy is where one gets a mend and the other does
# not. Each section lists the lines that break its rule, names the fix, and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
rc=0

# Lines of src/ C++ matching the extended regex $1, comment lines left out, files matching $2
# (a regex of paths) allowed.
offending() {
  { grep -rnE "$1" src --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' || true; } \
    | { grep -vE '^[^:]+:[0-9]+:[[:space:]]*//' || true; } \
    | { if [ -n "$2" ]; then grep -vE "^($2):" || true; else cat; fi; }
}

# check <what the rule is> <regex> <allowed paths regex> <the fix>
check() {
  local found
  found=$(offending "$2" "$3")
  if [ -n "$found" ]; then
    echo "$1: broken here ($4):"
    echo "$found"
    rc=1
  else
    echo "$1: holds"
  fi
}

# One writer to a standard descriptor: tarvik::diag::DescriptorOut (src/tarvik/core/diag_writer.cpp)
# writes without ever blocking a thread and through the one description of its own.
std_fd='(1|2|STDOUT_FILENO|STDERR_FILENO)'
check "one standard-descriptor writer" \
  "(^|[^a-z_])(write|send|writev|pwrite)\(\s*$std_fd\s*,|fcntl\(\s*$std_fd\s*,\s*F_SETFL|\"/proc/(self|thread-self)/fd/|std::(cout|cerr|clog)|(^|[^a-z_])(printf|puts|perror)\(|(fprintf|fputs|fwrite|fputc|putc|fflush)\(.*(stdout|stderr)" \
  'src/tarvik/core/diag_writer\.cpp' \
  "write through tarvik::diag::write_now / DescriptorOut (src/tarvik/core/diag.hpp), or say a line with diag::line"

# One SQLite opener: tarvik::logging::sqlite::Connection (src/tarvik/logging/store/sqlite_db.cpp),
# with its busy wait, stop checks and read-only mode; the report reads stores through it.
check "one SQLite opener" \
  'sqlite3_open(_v2|16)?\(' \
  'src/tarvik/logging/store/sqlite_db\.cpp' \
  "open through tarvik::logging::sqlite::Connection (Access::read_only for a reader)"

exit "$rc"
