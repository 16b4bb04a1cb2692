"""Spectra do not depend on the floating-point environment of the calling thread.

Every evaluation runs in the IEEE default environment (round to nearest, subnormal numbers kept,
exceptions masked), on the calling thread and on every worker, and the caller gets its own
environment back when simulate returns. Each case runs in a fresh interpreter that changes its
own environment: a rounding mode set through the C library's fesetround, flush-to-zero and
denormals-are-zero set in the SSE control register (MXCSR, through a tiny C helper built here;
x86-64 only), or trapping floating-point exceptions enabled. The spectra it computes must equal,
bit for bit, those computed here in the default environment, and its environment must read the
same after each call as before.

Pool sizes 1, 2 and 3 cover the calling thread alone and the caller with workers; W = 60 runs on
the calling thread, W = 4000 on the pool. The pool is either started by the first evaluation in
the changed environment (new threads inherit their creator's mode) or before the change. One of
the stacks has an exit medium of index around 1e-160 at normal incidence: n * n is then subnormal,
and flushing it to zero changes every r and t; another overflows to NaN, so that trapping
exceptions would stop the process.
"""

import ctypes.util
import os
import platform
import shutil
import subprocess
import sys

import filmox
import numpy as np
import pytest
from stacks import assert_same_bits, random_stack

MACHINE = platform.machine()
if not sys.platform.startswith("linux") or MACHINE not in ("x86_64", "aarch64"):
    pytest.skip(
        "floating-point control is tested on Linux x86-64 and aarch64", allow_module_level=True
    )

# <fenv.h> constants of the C library.
FE_ROUNDING = {
    "x86_64": {"upward": 0x800, "downward": 0x400, "toward zero": 0xC00},
    "aarch64": {"upward": 0x400000, "downward": 0x800000, "toward zero": 0xC00000},
}[MACHINE]
# x86-64: invalid, divide-by-zero, overflow and underflow (not inexact, raised by almost anything).
FE_TRAPS = 0x01 | 0x04 | 0x08 | 0x10
# MXCSR bits.
FLUSH_TO_ZERO = 1 << 15
DENORMALS_ARE_ZERO = 1 << 6

# id: (how the caller's environment is changed, value)
MODES = {
    "upward": ("rounding", FE_ROUNDING["upward"]),
    "downward": ("rounding", FE_ROUNDING["downward"]),
    "toward zero": ("rounding", FE_ROUNDING["toward zero"]),
    "flush to zero": ("mxcsr", FLUSH_TO_ZERO),
    "denormals are zero": ("mxcsr", DENORMALS_ARE_ZERO),
    "flush and denormals": ("mxcsr", FLUSH_TO_ZERO | DENORMALS_ARE_ZERO),
    "exceptions trap": ("traps", FE_TRAPS),
}
COUNTS = (60, 4000)

MXCSR_HELPER = r"""
#include <xmmintrin.h>
unsigned int get_mxcsr(void) { return _mm_getcsr(); }
void set_mxcsr(unsigned int value) { _mm_setcsr(value); }
"""

# Runs in a fresh interpreter: the stacks of INPUTS at each count, twice each, in the changed
# environment; saves the spectra to OUTPUT and prints every environment that a call changed.
SCRIPT = """
import ctypes
import numpy as np
import filmox

KIND, VALUE = {kind!r}, {value}
libm = ctypes.CDLL({libm!r})
helper = ctypes.CDLL({helper!r}) if {helper!r} else None
if helper:
    helper.get_mxcsr.restype = ctypes.c_uint
    helper.set_mxcsr.argtypes = [ctypes.c_uint]

def environment():
    return libm.fegetround(), libm.fegetexcept(), helper.get_mxcsr() if helper else None

def change():
    if KIND == "rounding":
        assert libm.fesetround(VALUE) == 0
    elif KIND == "mxcsr":
        helper.set_mxcsr(helper.get_mxcsr() | VALUE)
    else:
        assert libm.feenableexcept(VALUE) != -1

def restore():
    if KIND == "rounding":
        libm.fesetround(0)
    elif KIND == "mxcsr":
        helper.set_mxcsr(helper.get_mxcsr() & ~VALUE)
    else:
        libm.fedisableexcept(VALUE)

inputs = np.load({inputs!r})
names = sorted({{key.split(":")[0] for key in inputs.files}})
stacks = {{name: [inputs[name + ":" + part] for part in ("d", "n", "wl", "angles")]
          for name in names}}
if {pool_started_clean}:
    for d, n, wl, (theta, phi) in stacks.values():
        filmox.DataPy(d, n, wl, theta, phi).simulate()
clean = environment()
results, changed = {{}}, []
change()
for name, (d, n, wl, (theta, phi)) in stacks.items():
    for count in {counts}:
        for run in range(2):
            before = environment()
            sim = filmox.DataPy(d, n[:, :count], wl[:count], theta, phi).simulate()
            after = environment()
            if after != before:
                changed.append((name, count, run, before, after))
            results[f"{{name}}:{{count}}:{{run}}"] = np.stack([sim.r, sim.t])
restore()
mode_bits = lambda state: state[:2] + (state[2] and state[2] & ~0x3F,)  # without MXCSR's flags
assert mode_bits(environment()) == mode_bits(clean)
np.savez({output!r}, **results)
print(changed)
"""


def stacks():
    """(d, n, wl, (theta, phi)) of the stacks evaluated, by name."""
    count = max(COUNTS)
    d, n, wl, theta = random_stack(np.random.default_rng(11), "absorbing", 6, count)
    absorbing = (d, n, wl, (theta, 0.6))
    wl = np.linspace(300.0, 1000.0, count)
    n = np.empty((3, count), complex)
    n[0], n[1], n[2] = 1.0, 1.8 + 0.05j, np.linspace(1.0, 3.0, count) * 1e-160
    tiny = (np.array([100.0]), n, wl, (0.0, 0.6))
    n = np.empty((3, count), complex)
    n[0], n[1], n[2] = 1.0, np.linspace(0.1, 0.5, count) + 10j, 1.0
    metal = (np.array([1e4]), n, wl, (0.2, 0.3))
    return {"absorbing": absorbing, "tiny exit index": tiny, "thick metal": metal}


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """The stacks, saved for the scripts, and their spectra in the default environment."""
    path = tmp_path_factory.mktemp("stacks") / "inputs.npz"
    arrays, expected = {}, {}
    for name, (d, n, wl, angles) in stacks().items():
        arrays.update({f"{name}:d": d, f"{name}:n": n, f"{name}:wl": wl})
        arrays[f"{name}:angles"] = np.array(angles)
        sim = filmox.DataPy(d, n, wl, *angles).simulate()
        expected[name] = np.stack([sim.r, sim.t])
    np.savez(path, **arrays)
    return path, expected


@pytest.fixture(scope="module")
def mxcsr_helper(tmp_path_factory):
    """A shared library that reads and writes MXCSR, or None off x86-64 or without a compiler."""
    compiler = shutil.which("cc") or shutil.which("gcc")
    if MACHINE != "x86_64" or compiler is None:
        return None
    directory = tmp_path_factory.mktemp("mxcsr")
    (directory / "mxcsr.c").write_text(MXCSR_HELPER)
    library = directory / "libmxcsr.so"
    command = [compiler, "-shared", "-fPIC", "-O1", str(directory / "mxcsr.c"), "-o", str(library)]
    subprocess.run(command, check=True)
    return str(library)


# (pool size, whether the pool is started before the caller changes its environment)
THREAD_SETTINGS = [pytest.param(1, False, id="1 thread")] + [
    pytest.param(threads, clean, id=f"{threads} threads, pool started {when}")
    for threads in (2, 3)
    for clean, when in ((False, "in the mode"), (True, "before"))
]


@pytest.mark.parametrize(("threads", "pool_started_clean"), THREAD_SETTINGS)
@pytest.mark.parametrize(("kind", "value"), MODES.values(), ids=MODES)
def test_spectra_ignore_the_callers_environment(
    run_python, inputs, mxcsr_helper, tmp_path, kind, value, threads, pool_started_clean
):
    if kind != "rounding" and MACHINE != "x86_64":
        pytest.skip("MXCSR and trap control are tested on x86-64")
    if kind == "mxcsr" and mxcsr_helper is None:
        pytest.skip("no C compiler for the MXCSR helper")
    input_path, expected = inputs
    output = tmp_path / "spectra.npz"
    script = SCRIPT.format(
        kind=kind,
        value=value,
        libm=ctypes.util.find_library("m") or "libm.so.6",
        helper=mxcsr_helper or "",
        inputs=str(input_path),
        pool_started_clean=pool_started_clean,
        counts=COUNTS,
        output=str(output),
    )
    env = {**os.environ, "FILMOX_NUM_THREADS": str(threads)}
    result = run_python(script, env=env)
    assert result.returncode == 0, result.stderr
    spectra = np.load(output)
    for name, spectrum in expected.items():
        for count in COUNTS:
            for run in range(2):
                got = spectra[f"{name}:{count}:{run}"]
                label = f"{name}, {count} wavelengths, run {run}"
                assert_same_bits(got[0], spectrum[0, :count], f"r of {label}")
                assert_same_bits(got[1], spectrum[1, :count], f"t of {label}")
    # (rounding mode, trapping exceptions, MXCSR) before and after each call that changed them
    assert result.stdout.strip() == "[]", f"environment changed by simulate: {result.stdout}"
