#!/usr/bin/env bash
# Runs ci/valgrind_tour.py under valgrind memcheck and fails on any error: invalid reads and
# writes, uses of uninitialised memory, bad frees, and definite leaks. Suppressions
# (ci/valgrind.supp) cover only the dynamic loader, the interpreter and NumPy.
#
# Two runs: the whole tour with leak checking, then the fork scenario without it (a forked child
# inherits its parent's heap, including the worker pool it deliberately abandons, so its leak
# report says nothing about leaks).
#
# Usage: ci/valgrind.sh   (checks the filmox installed for $PYTHON, default python3)
# Takes about half a minute, most of it the interpreter and NumPy starting up under valgrind.
set -euo pipefail
cd "$(dirname "$0")/.."
python="${PYTHON:-python3}"

if ! command -v valgrind >/dev/null; then
  echo "valgrind.sh: valgrind is not installed" >&2
  exit 2
fi
"$python" -c 'import filmox' # fails early and plainly if the module is not installed

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
status=0

memcheck() {
  local name="$1"
  shift
  # Every object is a malloc, so memcheck sees each one (pymalloc's arenas would hide them).
  PYTHONMALLOC=malloc valgrind \
    --tool=memcheck \
    --error-exitcode=99 \
    --num-callers=40 \
    --suppressions=ci/valgrind.supp \
    --log-file="$logs/$name.%p.log" \
    "$@" || status=$?
}

memcheck tour --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
  "$python" ci/valgrind_tour.py
memcheck fork --leak-check=no "$python" ci/valgrind_tour.py --fork

# One log per process.
for log in "$logs"/*.log; do
  if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
    echo "===== $log"
    cat "$log"
    status=1
  fi
done
if [ "$status" -ne 0 ]; then
  echo "valgrind.sh: FAILED (status $status)"
else
  echo "valgrind.sh: clean ($(find "$logs" -name '*.log' | wc -l) processes checked)"
fi
exit "$status"
