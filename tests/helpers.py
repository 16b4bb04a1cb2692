"""Helpers shared by several test files: probes of the module's behaviour, argument stand-ins,
process measurements and the build of engine drivers."""

import contextlib
import os
import sys

import filmox
import numpy as np
from drivers import DriverBuild, compiler_available

# ---------------------------------------------------------------------------------------------
# The module


@contextlib.contextmanager
def stderr_discarded():
    """Sends the process's standard error (file descriptor 2) to /dev/null for a while."""
    sys.stderr.flush()
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def internal_failure_class():
    """The exception class of internal failures. It is no module attribute, so it is taken from
    a failure (a one-dimensional n), whose report on standard error is discarded."""
    with stderr_discarded():
        try:
            filmox.DataPy(np.zeros(0), np.zeros(1, complex), np.zeros(0), 0.0, 0.0)
        except BaseException as error:  # noqa: BLE001 - the class is what we want
            return type(error)
    raise AssertionError("a one-dimensional n was accepted")


class FloatReturns:
    """An argument whose __float__ returns `result`, whatever that is."""

    def __init__(self, result):
        self.result = result

    def __float__(self):
        return self.result


def thread_count():
    """The threads of this process. (The pool's workers name themselves filmox-worker, but only
    once they run, so counting names right after a pool started would miss some.)"""
    return len(os.listdir("/proc/self/task"))


def reference_counts(objects):
    """Reference counts, taken outside assert statements (pytest's rewriting of an assert would
    hold extra references)."""
    return [sys.getrefcount(o) for o in objects]


# Views over a single element that describe far more memory than the machine has: a copy of them
# cannot be allocated. NumPy itself refuses views whose byte size exceeds its index range, so the
# largest complex view it accepts stands for the overflow case.
HUGE_VECTOR = np.broadcast_to(np.float64(0.0), (2**40,))
HUGE_MATRIX = np.broadcast_to(np.complex128(0.0), (2**29, 2**29))


def under_address_sanitizer():
    """Whether this process runs with AddressSanitizer loaded (the sanitizer build of CI)."""
    with open("/proc/self/maps") as maps:
        return "libasan" in maps.read()


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---------------------------------------------------------------------------------------------
# Engine drivers: C++ programs in tests/engine, built as targets of the project's CMakeLists.txt
# (tests/drivers.py), so with the engine's own objects and compiler options.

_driver_build = None


def build_engine_driver(name, directory):
    """Builds tests/engine/<name>.cpp; returns the executable, or None when there is no C++
    compiler. The first call configures the build tree of every driver in `directory`; later
    calls build their driver in that tree, so the engine is compiled once per session."""
    global _driver_build
    if not compiler_available():
        return None
    if _driver_build is None:
        _driver_build = DriverBuild(directory)
    (binary,) = _driver_build.build(name)
    return binary
