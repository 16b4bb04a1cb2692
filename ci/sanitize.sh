#!/usr/bin/env bash
# Builds filmox with AddressSanitizer and UndefinedBehaviorSanitizer in a fresh virtual environment
# and runs the test suite in an interpreter that has the sanitizer runtimes preloaded. Any report
# (invalid access, undefined behaviour, a leak not suppressed by ci/lsan.supp) fails the run.
#
# Usage: ci/sanitize.sh [pytest arguments...]
#   FILMOX_SANITIZE_WORKDIR  directory for the venv and the build tree (default: a new temp dir;
#                            an existing one is reused, which makes rebuilds incremental)
#
# The tests marked `slow` are deselected: under the sanitizer the soak tests take many times their
# normal run time, and ASan's quarantine of freed memory makes a resident-memory bound meaningless.
# tests/test_typing.py is left out too: it runs mypy over the sources and stubs, no native code,
# and is the slowest part of the suite here (the main test run has it).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"

workdir="${FILMOX_SANITIZE_WORKDIR:-$(mktemp -d)}"
venv="$workdir/venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
python="$venv/bin/python"

echo "sanitize: building filmox with FILMOX_SANITIZE=ON in $workdir"
# With debug information, so that reports name our functions and lines.
if ! FILMOX_SANITIZE=ON "$python" -m pip install -q --disable-pip-version-check \
  -Cbuild-dir="$workdir/build" -Ccmake.build-type=RelWithDebInfo "$root[test]" \
  >"$workdir/pip.log" 2>&1; then
  cat "$workdir/pip.log"
  exit 1
fi

# The runtimes the module was linked against: libasan must come first in the process, so it is
# preloaded into the (uninstrumented) interpreter; libubsan with it.
module="$("$python" -c 'import importlib.util as u; print(u.find_spec("filmox").origin)' 2>/dev/null ||
  true)"
if [ -z "$module" ]; then
  # Importing without the preloaded runtime fails; find the file instead.
  module="$(ls "$venv"/lib/python3*/site-packages/filmox*.so)"
fi
runtime() {
  ldd "$module" | awk -v lib="$1" '$1 ~ "^"lib"\\.so" { print $3 }'
}
libasan="$(runtime libasan)"
libubsan="$(runtime libubsan)"
[ -n "$libasan" ] || libasan="$(gcc -print-file-name=libasan.so)"
[ -n "$libubsan" ] || libubsan="$(gcc -print-file-name=libubsan.so)"
echo "sanitize: preloading $libasan $libubsan into Python processes"

reports="$workdir/reports"
rm -rf "$reports"
mkdir -p "$reports"

# The runtimes go into Python processes only: a wrapper interpreter preloads them, and is what
# sys.executable names, so test subprocesses that start sys.executable get them too; a start-up
# hook drops LD_PRELOAD from the environment again, so that other programs the tests run (the C++
# compiler, for one) start without them.
wrapper="$venv/bin/python-sanitized"
cat >"$wrapper" <<WRAPPER
#!/usr/bin/env bash
LD_PRELOAD="$libasan $libubsan" exec -a "\$0" "$venv/bin/python" "\$@"
WRAPPER
chmod +x "$wrapper"
site_packages="$("$python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
echo 'import os; os.environ.pop("LD_PRELOAD", None)' >"$site_packages/filmox_sanitizer_preload.pth"

# Every allocation is a malloc, so that ASan sees each object and LSan can trace references
# through interpreter objects (pymalloc's arenas are mmap'ed and not scanned).
export PYTHONMALLOC=malloc
# allocator_may_return_null: an impossible request becomes MemoryError, as without the sanitizer.
asan_options=(
  detect_leaks=1 halt_on_error=1 abort_on_error=0 exitcode=86 allocator_may_return_null=1
  detect_stack_use_after_return=1 check_initialization_order=1 strict_string_checks=1
  log_path="$reports/asan"
)
export ASAN_OPTIONS="$(IFS=:; echo "${asan_options[*]}")"
# A leak report does not change a process's exit status (subprocess tests would fail for the
# wrong reason); it lands in $reports like every other report and fails the run below.
export LSAN_OPTIONS="suppressions=$root/ci/lsan.supp:print_suppressions=0:exitcode=0"
# UBSan reports go to the process's standard error and end it with status 86.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86"
# Symbolised reports: the suppressions match function names.
if command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer)"
fi

status=0
(cd "$root" && "$wrapper" -m pytest -q -p no:cacheprovider -m "not slow" \
  --ignore=tests/test_typing.py --durations=15 "$@") || status=$?

# ASan and LSan reports of every process of the run (forked children and subprocess interpreters
# included) are in $reports, one file per process that reported. A refused impossible allocation
# (allocator_may_return_null) leaves only a warning there; everything else is an error.
errors=0
for report in "$reports"/*; do
  [ -e "$report" ] || continue
  if grep -qE "ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:" "$report"; then
    echo "===== $report"
    cat "$report"
    errors=$((errors + 1))
  fi
done
if [ "$errors" -ne 0 ]; then
  echo "sanitize: $errors process(es) with sanitizer reports"
  status=1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize: FAILED (status $status)"
else
  echo "sanitize: clean"
fi
exit "$status"
