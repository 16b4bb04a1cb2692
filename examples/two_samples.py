"""One film deposited on silicon and on glass, characterised from both samples at once.

    python examples/two_samples.py [--wavelengths 200] [--seed 2]

Needs SciPy (pip install "filmox[fit]").

A coating run puts the same film on a silicon witness and on a glass witness, each at its own
thickness (the holders sit at different places in the chamber). Silicon is measured by
ellipsometry (Psi and Delta at 60 and 70 degrees), glass by transmittance at normal incidence
and ellipsometry at 60 degrees. The film's Tauc-Lorentz parameters are one set of `Free`
objects used in both stacks, so both samples' data determine them together; each thickness is
its own. The data are synthetic with known truth; the script prints the joint fit and, for the
film's parameters, how much narrower its limits are than those of either sample alone, and
exits with status 1 if a parameter lies more than four standard deviations from the truth.
"""

from __future__ import annotations

import argparse
import sys
import warnings
from typing import TYPE_CHECKING

import numpy as np

from filmox_tools import Free, Measurement, Stack, characterise, materials

if TYPE_CHECKING:
    from collections.abc import Sequence

    from numpy.typing import NDArray

    from filmox_tools import Characterisation
    from filmox_tools.free import FreeOr

    FloatArray = NDArray[np.float64]

SILICON = materials.SILICON.extrapolated()
GLASS = materials.BK7.extrapolated()
FILM = {"eg": 2.1, "eps_inf": 1.5, "A": 95.0, "E0": 5.2, "C": 2.8}
THICKNESS_ON_SILICON, THICKNESS_ON_GLASS = 120.0, 180.0
SIGMA_PSI, SIGMA_DELTA, SIGMA_T = 0.02, 0.05, 2e-3


def film(eg: FreeOr, eps_inf: FreeOr, a: FreeOr, e0: FreeOr, c: FreeOr) -> materials.Material:
    return materials.tauc_lorentz(eg, eps_inf, [(a, e0, c)], name="film")


def ellipsometry(
    stack: Stack, wl: FloatArray, angle: float, rng: np.random.Generator
) -> list[Measurement]:
    psi, delta = stack.ellipsometry(wl, angle)
    return [
        Measurement("psi", wl, psi + rng.normal(0.0, SIGMA_PSI, wl.size), SIGMA_PSI, angle),
        Measurement("delta", wl, delta + rng.normal(0.0, SIGMA_DELTA, wl.size), SIGMA_DELTA, angle),
    ]


def measure(wl: FloatArray, seed: int) -> tuple[list[Measurement], list[Measurement]]:
    rng = np.random.default_rng(seed)
    true_film = film(*FILM.values())
    on_silicon = Stack([(true_film, THICKNESS_ON_SILICON)], exit=SILICON)
    on_glass = Stack([(true_film, THICKNESS_ON_GLASS)], exit=GLASS)
    silicon_data = ellipsometry(on_silicon, wl, 60.0, rng) + ellipsometry(on_silicon, wl, 70.0, rng)
    t = on_glass.spectrum(wl).T + rng.normal(0.0, SIGMA_T, wl.size)
    glass_data = [Measurement("T", wl, t, SIGMA_T)] + ellipsometry(on_glass, wl, 60.0, rng)
    return silicon_data, glass_data


def samples() -> tuple[Stack, Stack]:
    """Both witnesses, sharing one film of free parameters; each thickness free on its own."""
    shared = film(
        Free(2.0, 0.5, 3.5),
        Free(1.4, 0.5, 3.0),
        Free(90.0, 20.0, 300.0),
        Free(5.0, 3.6, 8.0),
        Free(3.0, 0.5, 6.0),
    )
    return (
        Stack([(shared, Free(115.0, 60.0, 200.0))], exit=SILICON),
        Stack([(shared, Free(170.0, 100.0, 300.0))], exit=GLASS),
    )


def quiet_fit(
    stacks: Stack | list[Stack], data: list[Measurement] | list[list[Measurement]]
) -> Characterisation:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the correlations show in the report
        return characterise(stacks, data)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--wavelengths", type=int, default=200, help="points, 350-1000 nm")
    parser.add_argument("--seed", type=int, default=2, help="seed of the noise (2)")
    options = parser.parse_args(argv)

    wl = np.linspace(350.0, 1000.0, options.wavelengths)
    silicon_data, glass_data = measure(wl, options.seed)
    joint = quiet_fit(list(samples()), [silicon_data, glass_data])
    print(joint.report())
    print()
    alone = [quiet_fit(stack, data) for stack, data in zip(samples(), (silicon_data, glass_data))]
    print(f"{'parameter':26}{'true':>9}{'fitted':>11}{'sigma':>10}{'alone: Si':>11}{'glass':>9}")
    truth = {f"film.{k}" if k in ("eg", "eps_inf") else f"film.{k}_0": v for k, v in FILM.items()}
    truth["sample0.layer0.thickness"] = THICKNESS_ON_SILICON
    truth["sample1.layer0.thickness"] = THICKNESS_ON_GLASS
    worst = 0.0
    for name, true in truth.items():
        sigma = joint.uncertainty[name]
        worst = max(worst, abs(joint.values[name] - true) / sigma)
        single = ""
        for index, (fit, width) in enumerate(zip(alone, (11, 9))):
            # Alone, a sample's own thickness has no sample prefix; the other's is not there.
            prefix = f"sample{index}."
            own = name[len(prefix) :] if name.startswith(prefix) else name
            sigma_alone = fit.uncertainty.get(own)
            single += f"{'-':>{width}}" if sigma_alone is None else f"{sigma_alone:>{width}.3g}"
        print(f"{name:26}{true:9.4g}{joint.values[name]:11.6g}{sigma:10.3g}{single}")
    if not worst < 4.0:
        print(f"FAILED: a parameter lies {worst:.1f} standard deviations from the truth")
        return 1
    print(f"every parameter within {worst:.1f} standard deviations of the truth")
    return 0


if __name__ == "__main__":
    sys.exit(main())
