"""Characterise an amorphous film on silicon from spectroscopic ellipsometry at three angles.

    python examples/characterise_film.py [--wavelengths 300] [--seed 1] [--plot-dir DIR]

Needs SciPy (pip install "filmox[fit]"); the plots, asked for with --plot-dir, need matplotlib.

The "measurement" is synthetic: Psi and Delta of a Tauc-Lorentz film (an amorphous silicon
nitride-like absorber, Jellison and Modine's model) 85 nm thick on silicon under its 1.8 nm
native oxide, at 55, 65 and 75 degrees, with the noise of a good ellipsometer (0.02 degrees in
Psi, 0.05 in Delta). The film's band gap, eps_inf, oscillator (A, E0, C) and thickness are
free, six parameters, started 5-10 % off; the native oxide is known. The script prints the fit
(MSE, each parameter with its 90 % confidence limits, the correlation matrix) beside the truth,
and exits with status 1 if a parameter lies more than four standard deviations from it.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import warnings
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from filmox_tools import Free, Measurement, Stack, characterise, materials

if TYPE_CHECKING:
    from collections.abc import Sequence

    from numpy.typing import NDArray

    from filmox_tools import Characterisation
    from filmox_tools.free import FreeOr

    FloatArray = NDArray[np.float64]

ANGLES_DEG = (55.0, 65.0, 75.0)
SIGMA_PSI, SIGMA_DELTA = 0.02, 0.05  # degrees
OXIDE_NM = 1.8
SILICON = materials.SILICON.extrapolated()
# The film as deposited: eg, eps_inf, A, E0, C (eV) and its thickness (nm).
TRUTH = {
    "film.eg": 2.2,
    "film.eps_inf": 1.6,
    "film.A_0": 110.0,
    "film.E0_0": 5.6,
    "film.C_0": 2.5,
    "layer0.thickness": 85.0,
}


def film_stack(eg: FreeOr, eps_inf: FreeOr, a: FreeOr, e0: FreeOr, c: FreeOr, d: FreeOr) -> Stack:
    """The film (numbers, or Free parameters to fit) on silicon under its native oxide."""
    film = materials.tauc_lorentz(eg, eps_inf, [(a, e0, c)], name="film")
    return Stack([(film, d), (materials.SIO2, OXIDE_NM)], exit=SILICON)


def measure(wl: FloatArray, seed: int) -> list[Measurement]:
    truth = film_stack(*TRUTH.values())
    rng = np.random.default_rng(seed)
    measurements = []
    for angle in ANGLES_DEG:
        psi, delta = truth.ellipsometry(wl, angle)
        psi = psi + rng.normal(0.0, SIGMA_PSI, wl.size)
        delta = delta + rng.normal(0.0, SIGMA_DELTA, wl.size)
        measurements.append(Measurement("psi", wl, psi, SIGMA_PSI, angle))
        measurements.append(Measurement("delta", wl, delta, SIGMA_DELTA, angle))
    return measurements


def start_stack() -> Stack:
    """The film as guessed before the fit: each parameter free within physical bounds."""
    return film_stack(
        Free(2.0, 0.5, 3.5),
        Free(1.5, 0.5, 3.0),
        Free(100.0, 20.0, 300.0),
        Free(5.3, 3.6, 8.0),
        Free(2.7, 0.5, 6.0),
        Free(80.0, 40.0, 150.0),
    )


def write_plots(plot_dir: Path, result: Characterisation, wl: FloatArray) -> list[Path]:
    if importlib.util.find_spec("matplotlib") is None:
        print("matplotlib is not installed: no plots are written (pip install filmox[plot])")
        return []
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt

    plot_dir.mkdir(parents=True, exist_ok=True)
    figure, (ax_psi, ax_delta, ax_nk) = plt.subplots(1, 3, figsize=(14.0, 4.2))
    for m, fitted in zip(result.measurements[0], result.fitted[0]):
        ax = ax_psi if m.quantity == "psi" else ax_delta
        (line,) = ax.plot(m.wl, fitted, lw=1.2, label=f"{m.angle_deg:g} deg, fit")
        ax.plot(m.wl, m.value, ".", ms=2, color=line.get_color())
    ax_psi.set(xlabel="wavelength (nm)", ylabel="Psi (deg)", title="Psi: data and fit")
    ax_delta.set(xlabel="wavelength (nm)", ylabel="Delta (deg)", title="Delta: data and fit")
    ax_psi.legend(fontsize=8)
    # Row 1 of a stack's index matrix is its first layer, the film.
    n_fit = result.stacks[0].indices(wl)[1]
    n_true = film_stack(*TRUTH.values()).indices(wl)[1]
    ax_nk.plot(wl, n_fit.real, label="n, fitted")
    ax_nk.plot(wl, n_fit.imag, label="k, fitted")
    ax_nk.plot(wl, n_true.real, "k:", lw=1, label="true")
    ax_nk.plot(wl, n_true.imag, "k:", lw=1)
    ax_nk.set(xlabel="wavelength (nm)", ylabel="n, k", title="the film's index")
    ax_nk.legend(fontsize=8)
    figure.tight_layout()
    path = plot_dir / "characterise_film.png"
    figure.savefig(path, dpi=120)
    plt.close(figure)
    return [path]


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--wavelengths", type=int, default=300, help="points, 300-1000 nm")
    parser.add_argument("--seed", type=int, default=1, help="seed of the noise (1)")
    parser.add_argument("--plot-dir", type=Path, default=None, help="write PNG plots here")
    options = parser.parse_args(argv)

    wl = np.linspace(300.0, 1000.0, options.wavelengths)
    measurements = measure(wl, options.seed)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", UserWarning)
        result = characterise(start_stack(), measurements)
    print(
        f"Psi and Delta at {', '.join(f'{a:g}' for a in ANGLES_DEG)} degrees, {wl.size} "
        f"wavelengths from {wl[0]:g} to {wl[-1]:g} nm"
    )
    print(result.report())
    for warning in caught:
        print(f"warning: {warning.message}")
    print()
    print(f"{'parameter':18}{'true':>10}{'fitted':>12}{'(fitted - true) / sigma':>26}")
    worst = 0.0
    for name, true in TRUTH.items():
        z = (result.values[name] - true) / result.uncertainty[name]
        worst = max(worst, abs(z))
        print(f"{name:18}{true:10.4g}{result.values[name]:12.6g}{z:26.2f}")
    if options.plot_dir is not None:
        for path in write_plots(options.plot_dir, result, wl):
            print(f"plot written to {path}")
    if not worst < 4.0:
        print(f"FAILED: a parameter lies {worst:.1f} standard deviations from the truth")
        return 1
    print(f"every parameter within {worst:.1f} standard deviations of the truth")
    return 0


if __name__ == "__main__":
    sys.exit(main())
