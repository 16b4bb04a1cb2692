#!/usr/bin/env bash
# Installs the Debian packages that CI jobs need and the machine lacks, all in one apt-get run
# (apt-get holds a lock: jobs that run side by side install nothing of their own once this ran).
#
# Usage: ci/packages.sh JOB...
#   valgrind  valgrind memcheck (ci/valgrind.sh)
#   wheels    the release wheels' emulators and binary tools (ci/wheels.sh)
set -euo pipefail

packages=()
# need COMMAND PACKAGE: PACKAGE, unless COMMAND is on the PATH.
need() {
  command -v "$1" >/dev/null || packages+=("$2")
}
for job in "$@"; do
  case "$job" in
    valgrind) need valgrind valgrind ;;
    wheels)
      need qemu-aarch64-static qemu-user-static
      need qemu-x86_64-static qemu-user-static
      need readelf binutils
      need objdump binutils
      need nm binutils
      need gcc gcc
      ;;
    *)
      echo "packages.sh: unknown job $job" >&2
      exit 2
      ;;
  esac
done
if [ "${#packages[@]}" -ne 0 ]; then
  mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)
  apt-get update -q && apt-get install -y -q --no-install-recommends "${packages[@]}"
fi
