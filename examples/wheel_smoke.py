"""Smoke test of an installed filmox: python examples/wheel_smoke.py (exit 0 when all is well).

Meant for a freshly installed wheel: it needs nothing but filmox and NumPy, touches no file of the
source tree and checks that the module loads, computes correct spectra on the calling thread and
on the worker pool, reports a broken stack as filmox.InternalFailure, and that the wheel carries
the type stubs.
"""

from __future__ import annotations

import math
import sys

import filmox
import numpy as np


def require(condition: object, detail: object) -> None:
    """Like assert, but also active under python -O."""
    if not condition:
        raise AssertionError(detail)


def fresnel_interface() -> None:
    """Bare interface air -> glass: R and T from the Fresnel formulas, both polarisations."""
    n0, n1, theta = 1.0, 1.5, 0.6
    wl = np.array([500.0, 600.0])
    n = np.array([[n0, n0], [n1, n1]], dtype=np.complex128)
    cos0 = math.cos(theta)
    cos1 = math.sqrt(1.0 - (n0 * math.sin(theta) / n1) ** 2)
    expected = {
        0.0: ((n0 * cos0 - n1 * cos1) / (n0 * cos0 + n1 * cos1)) ** 2,  # s
        math.pi / 2: ((n1 * cos0 - n0 * cos1) / (n1 * cos0 + n0 * cos1)) ** 2,  # p
    }
    for phi, r_expected in expected.items():
        simulation = filmox.DataPy(np.empty(0), n, wl, theta, phi).simulate()
        r, t = simulation.r, simulation.t
        require(r.dtype == np.float64 and r.shape == (2,), (r.dtype, r.shape))
        require(np.allclose(r, r_expected, rtol=0, atol=1e-14), (phi, r, r_expected))
        require(np.allclose(r + t, 1.0, rtol=0, atol=1e-14), (phi, r + t))


def pooled_spectrum() -> None:
    """A spectrum of more than 100 wavelengths runs on the worker pool; R + T = 1 (lossless)."""
    wl = np.linspace(400.0, 800.0, 257)
    indices = [1.0, 2.3, 1.45, 2.3, 1.52]
    n = np.repeat(np.array(indices, dtype=np.complex128)[:, None], wl.size, axis=1)
    d = np.array([60.0, 95.0, 60.0])
    simulation = filmox.DataPy(d, n, wl, 0.3, math.pi / 4).simulate()
    r, t = simulation.r, simulation.t
    require(r.shape == t.shape == wl.shape, (r.shape, t.shape))
    require(np.all((r > 0) & (r < 1)), r)
    require(np.max(np.abs(r + t - 1.0)) < 1e-12, np.max(np.abs(r + t - 1.0)))
    # The first 100 wavelengths evaluated on the calling thread give the same bits.
    head = filmox.DataPy(d, n[:, :100], wl[:100], 0.3, math.pi / 4).simulate()
    require(np.array_equal(head.r, r[:100]) and np.array_equal(head.t, t[:100]), "pool differs")


def internal_failure() -> None:
    """An index matrix with fewer columns than wavelengths is an internal failure.

    filmox reports it on standard error before raising; that one line is expected.
    """
    stack = filmox.DataPy(np.empty(0), np.ones((2, 1), np.complex128), np.ones(2), 0.0, 0.0)
    try:
        stack.simulate()
    except Exception as error:  # InternalFailure must not be caught here
        raise AssertionError(f"InternalFailure expected, got {error!r}") from error
    except BaseException as error:
        require(type(error).__name__ == "InternalFailure", repr(error))
        require(type(error).__bases__ == (BaseException,), type(error).__bases__)
    else:
        raise AssertionError("simulate() of a broken stack returned")


def stubs_installed() -> None:
    """The wheel ships the stub-only package filmox-stubs next to the module."""
    from importlib import metadata

    files = [str(path) for path in metadata.files("filmox") or []]
    require("filmox-stubs/__init__.pyi" in files, files)


def main() -> int:
    print(f"filmox {filmox.__file__} on Python {sys.version.split()[0]}, NumPy {np.__version__}")
    require(filmox.__all__ == ["DataPy", "Simulation"], filmox.__all__)
    for check in (fresnel_interface, pooled_spectrum, internal_failure, stubs_installed):
        check()
        print(f"  {check.__name__}: ok")
    print("filmox smoke test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
