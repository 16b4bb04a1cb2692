import subprocess
import sys

import numpy as np
import pytest


@pytest.fixture
def stack():
    """A valid stack: air | one 100 nm layer | glass, at four wavelengths (nm)."""
    wl = np.linspace(400.0, 700.0, 4)
    n = np.empty((3, wl.size), dtype=np.complex128)
    n[0] = 1.0
    n[1] = 2.1 + 0.01j
    n[2] = 1.52
    d = np.array([100.0])
    return d, n, wl


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter; returns the completed process (text output)."""

    def run(script, **kwargs):
        return subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, **kwargs
        )

    return run


@pytest.fixture(scope="session")
def engine_driver(tmp_path_factory):
    """Builds a C++ driver of tests/engine (once per session); skips when there is no compiler."""
    from helpers import build_engine_driver

    built = {}

    def build(name):
        if name not in built:
            built[name] = build_engine_driver(name, tmp_path_factory.mktemp(name))
        if built[name] is None:
            pytest.skip("no C++ compiler")
        return built[name]

    return build
