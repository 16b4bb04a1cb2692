#!/usr/bin/env bash
# The C and C++ compiler of the release wheels (ci/wheels.sh): zig's clang for one target
# architecture and glibc version, e.g. aarch64-linux-gnu.2.28. zig links against stubs of that
# glibc's symbol versions and against its own static libc++, so what it builds runs on every Linux
# with that glibc or a newer one and needs no C++ runtime from the system.
#
# ci/wheels.sh calls this through per-target shims (cc, c++) that set:
#   FILMOX_ZIG         the zig executable of the `ziglang` package
#   FILMOX_ZIG_TOOL    cc or c++
#   FILMOX_ZIG_TARGET  the zig target, architecture-os-abi.glibc
#   FILMOX_ZIG_LINK    optional: an archive added to every link (see x86_64 below)
#
# What it changes in the command lines of CMakeLists.txt and tests/test_kernel_agreement.py:
# - -mcpu=baseline: code for the architecture's baseline processor, never the build machine's.
#   (The engine's AVX2 and FMA variants carry their own target attributes.)
# - -O2 when no -O option is given. zig builds its runtime libraries (libc++, libunwind,
#   compiler_rt) once per optimisation mode; CMake's compiler checks come without -O and would
#   otherwise cost a second, debug build of them (with zig's UBSan runtime).
# - -Wl,--exclude-libs,ALL, which zig's linker does not know, becomes a version script
#   (ci/zig-exports.map) that keeps the static C++ runtime's definitions out of the dynamic symbol
#   table; ci/wheels.sh checks that the module exports nothing but its PyInit_ function.
# - x86_64: FILMOX_ZIG_LINK is gcc's libgcc.a, whose cpuinfo.o gives __builtin_cpu_supports its
#   __cpu_model and __cpu_indicator_init. zig 0.17's compiler_rt has only a stub of these (no
#   processor feature ever reported: the AVX2 kernels would never run), and pulling that
#   compiler_rt object into the link also brings its musl-derived sin, cos and exp, which would
#   take the place of glibc's (other last bits than the C library's: see
#   tests/reference_model.py). With libgcc's cpuinfo.o nothing is taken from compiler_rt.
set -euo pipefail

args=()
link=1
optimised=0
for arg in "$@"; do
  case "$arg" in
    -c | -S | -E) link=0 ;;
    -O*) optimised=1 ;;
    -Wl,--exclude-libs,ALL) arg="-Wl,--version-script=$(dirname "$0")/zig-exports.map" ;;
  esac
  args+=("$arg")
done
if [ "$optimised" = 0 ]; then
  args=(-O2 "${args[@]}")
fi
if [ "$link" = 1 ] && [ -n "${FILMOX_ZIG_LINK:-}" ]; then
  args+=("$FILMOX_ZIG_LINK")
fi
exec "$FILMOX_ZIG" "$FILMOX_ZIG_TOOL" -target "$FILMOX_ZIG_TARGET" -mcpu=baseline "${args[@]}"
