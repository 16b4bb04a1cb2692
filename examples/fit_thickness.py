"""Fit the layer thicknesses of an anti-reflection coating to a measured reflectance spectrum.

    python examples/fit_thickness.py [--noise 0.0002] [--seed 1]

Needs SciPy: pip install "filmox[fit]".

A four-layer anti-reflection coating (MgF2 / Ta2O5 / SiO2 / Ta2O5 on N-BK7) was designed with
the thicknesses DESIGN_NM, but a deposition run never hits them exactly. Here the "measurement"
is synthetic: the reflectance of a coating whose layers came out a few per cent off
(AS_DEPOSITED_NM), at 8 degrees incidence in unpolarised light as a spectrophotometer's
reflectance accessory measures it, with photometric noise added. The fit starts from the design
and recovers the deposited thicknesses; the script prints them with their standard uncertainty
(from the noise left in the residual) and exits with status 1 if any is more than 0.5 nm off.
"""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING

import numpy as np

from filmox_tools import Stack, fit_thicknesses, materials

if TYPE_CHECKING:
    from collections.abc import Sequence

DESIGN_NM = [92.0, 118.0, 58.0, 16.0]
AS_DEPOSITED_NM = [95.1, 112.4, 60.9, 15.2]
ANGLE_DEG = 8.0


def coating(thicknesses: Sequence[float]) -> Stack:
    films = [materials.MGF2, materials.TA2O5, materials.SIO2, materials.TA2O5]
    return Stack(list(zip(films, thicknesses)), exit=materials.BK7)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--noise", type=float, default=2e-4, help="absolute noise of R (2e-4)")
    parser.add_argument("--seed", type=int, default=1, help="seed of the noise (1)")
    options = parser.parse_args(argv)

    wl = np.linspace(380.0, 1000.0, 311)
    true_r, _ = coating(AS_DEPOSITED_NM).spectrum(wl, ANGLE_DEG, "u")
    rng = np.random.default_rng(options.seed)
    measured = true_r + rng.normal(0.0, options.noise, wl.size)

    result = fit_thicknesses(coating(DESIGN_NM), wl, measured, ANGLE_DEG, "u", quantity="R")
    fitted, rms = result

    print(f"Reflectance at {ANGLE_DEG:g} degrees, unpolarised, {wl.size} wavelengths")
    print(f"noise {options.noise:.1e}, residual of the fit (rms) {rms:.2e}")
    print(f"  {'layer':8}{'design':>10}{'deposited':>12}{'fitted':>10}{'+/-':>8}{'error':>9}")
    errors = fitted.thicknesses - np.array(AS_DEPOSITED_NM)
    names = ["MgF2", "Ta2O5", "SiO2", "Ta2O5"]
    for name, design, true, found, sigma, error in zip(
        names, DESIGN_NM, AS_DEPOSITED_NM, fitted.thicknesses, result.uncertainty, errors
    ):
        print(f"  {name:8}{design:10.1f}{true:12.1f}{found:10.2f}{sigma:8.2f}{error:9.2f}")
    worst = float(np.max(np.abs(errors)))
    if worst > 0.5:
        print(f"FAILED: a fitted thickness is {worst:.2f} nm off")
        return 1
    print(f"all thicknesses recovered within {worst:.2f} nm")
    return 0


if __name__ == "__main__":
    sys.exit(main())
