#!/usr/bin/env bash
# The GIL is let go of and taken back only through src/bind/gil.hpp (GilRelease, GilAcquire),
# which parks a thread that comes back while the interpreter ends. Lists and fails on any
# other release or acquire in src/.
set -euo pipefail
cd "$(dirname "$0")/.."
forbidden=(
  'gil_scoped_(release|acquire)' 'call_guard'
  'PyEval_(SaveThread|RestoreThread|AcquireThread|ReleaseThread|AcquireLock|ReleaseLock)'
  'PyGILState_(Ensure|Release)' 'Py_(BEGIN|END)_ALLOW_THREADS' 'Py_(BLOCK|UNBLOCK)_THREADS' 'PyThreadState_Swap'
  'pybind11/functional\.h' 'pybind11/iostream\.h'   # they take the GIL on their own
)
pattern=$(IFS='|'; echo "${forbidden[*]}")
if found=$(grep -rnE "$pattern" src --include='*.cpp' --include='*.hpp' --include='*.h' --include='*.cc' \
             | grep -v '^src/bind/gil\.hpp:'); then
  echo "GIL released or taken outside src/bind/gil.hpp (use bind::GilRelease / bind::GilAcquire):"
  echo "$found"
  exit 1
fi
echo "GIL check: every release and acquire goes through src/bind/gil.hpp"
