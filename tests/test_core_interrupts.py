"""Ctrl-C during a long call of the toolkit core: KeyboardInterrupt within a second and a half,
the workers idle afterwards, and the next call's results unchanged.

Each call runs in a fresh interpreter that is sent SIGINT half a second into it. The calls would
take tens of seconds; their arrays repeat one stack through zero strides, so that they need
little memory. index_derivatives computes in the pieces of analyse (the same loop), so analyse
stands for both."""

import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent

SCRIPT = r"""
import sys, time
import numpy as np
from filmox_tools import _core

kind = sys.argv[1]
layers = 1000
rng = np.random.default_rng(1)
row = rng.uniform(50.0, 200.0, layers)
column = np.ones(layers + 2, dtype=np.complex128)
column[1:-1:2], column[2:-1:2], column[-1] = 2.2 + 0.01j, 1.46, 1.52


def repeated(values, wavelengths):
    return np.broadcast_to(values[:, None], (layers + 2, wavelengths))


def stack(wavelengths):
    wl = np.linspace(400.0, 900.0, wavelengths)
    return row, repeated(column, wavelengths), wl


def call(wavelengths, stacks=1):
    d, n, wl = stack(wavelengths)
    if kind == "amplitudes":
        d = np.broadcast_to(row, (stacks, layers))
        return _core.amplitudes(d, n, wl, np.array([0.3]), None, False, "s")
    if kind == "analyse":
        return _core.analyse(d, n, wl, 0.3, False, False)
    if kind == "needle_terms":
        candidates = np.full((1, wl.size), 1.38 + 0j)
        layer = np.array([layers // 2], dtype=np.int64)
        return _core.needle_terms(d, n, wl, 0.3, candidates, layer, np.array([10.0]))
    dn, d2n = repeated(column * 1e-4, wl.size), repeated(column * 1e-7, wl.size)
    return _core.frequency(d, n, dn, d2n, wl, 0.3, 299.792458)


def small():
    return [a.copy() for a in call(7, 2) if a is not None]


before = small()
long = {"amplitudes": (20, 100000), "analyse": (200000,), "needle_terms": (200000,),
        "frequency": (100000,)}[kind]
print("started", flush=True)
try:
    call(*long)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
busy = time.process_time()
time.sleep(0.3)
print("cpu", time.process_time() - busy, flush=True)
after = small()
same = all(np.array_equal(a, b) for a, b in zip(before, after))
print("same" if same else "changed", flush=True)
"""


@pytest.mark.parametrize("kind", ["amplitudes", "analyse", "needle_terms", "frequency"])
def test_ctrl_c_interrupts_a_long_call(kind):
    path = os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")])
    child = subprocess.Popen(
        [sys.executable, "-c", SCRIPT, kind],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env={**os.environ, "PYTHONPATH": path},
    )
    try:
        assert child.stdout.readline().strip() == "started", child.stderr.read()
        time.sleep(0.5)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        outcome = child.stdout.readline().strip()
        latency = time.monotonic() - sent
        assert outcome == "interrupted", f"{outcome!r}: {child.stderr.read()}"
        assert latency < 1.5
        # The workers stopped with the call: the process is idle while it sleeps.
        label, cpu = child.stdout.readline().split()
        assert label == "cpu" and float(cpu) < 0.1
        assert child.stdout.readline().strip() == "same"
        assert child.wait(timeout=60) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
