"""Reverse engineering: what was actually deposited, from R at 0 degrees and s and p at 45.

    python examples/reverse_engineering.py [--plot-dir DIR] [--no-plots] [--noise 0.001]

Needs SciPy (pip install "filmox[fit]"); the plot needs matplotlib (filmox[plot]).

A four-layer anti-reflection coating (MgF2 / Ta2O5 / SiO2 / Ta2O5 on N-BK7) was designed; the
run deposited every layer a few per cent off. Its reflectance is "measured" (simulated, with
photometric noise) at normal incidence, unpolarised, and at 45 degrees in s and in p. `refine`
fits the thicknesses to the three spectra at once, starting from the design, and the errors
of each layer are read off. The fit to normal incidence alone is shown for comparison: it
matches its one spectrum but has less to tell the layers apart with.

The script exits with status 1 if a fitted thickness is off the deposited one by more than
1 nm. The plot (in per cent) goes to ./plots.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import time
from pathlib import Path
from typing import TYPE_CHECKING, Literal

import numpy as np

from filmox_tools import Stack, Target, materials, refine

if TYPE_CHECKING:
    from collections.abc import Sequence

    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

FILMS = [materials.MGF2, materials.TA2O5, materials.SIO2, materials.TA2O5]
NAMES = ["MgF2", "Ta2O5", "SiO2", "Ta2O5"]
DESIGN_NM = np.array([92.0, 118.0, 58.0, 16.0])
# What the run deposited: each layer off by a few per cent.
DEPOSITED_NM = DESIGN_NM * np.array([1.04, 0.95, 1.07, 0.90])
WL = np.linspace(400.0, 900.0, 126)
# The measurements: (angle in degrees, polarisation).
MEASUREMENTS: list[tuple[float, Literal["s", "p", "u"]]] = [(0.0, "u"), (45.0, "s"), (45.0, "p")]
TOLERANCE_NM = 1.0


def coating(thicknesses: FloatArray) -> Stack:
    return Stack(list(zip(FILMS, thicknesses)), exit=materials.BK7)


def write_plot(
    plot_dir: Path, measured: list[FloatArray], design: Stack, fitted: Stack
) -> list[Path]:
    if importlib.util.find_spec("matplotlib") is None:
        print("matplotlib is not installed: no plots are written (pip install filmox[plot])")
        return []
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt

    plot_dir.mkdir(parents=True, exist_ok=True)
    figure, axes = plt.subplots(1, 3, figsize=(13.0, 4.2))
    for ax, (angle, pol), data in zip(axes, MEASUREMENTS, measured):
        ax.plot(WL, 100 * data, ".", ms=3, color="0.4", label="measured")
        ax.plot(WL, 100 * design.spectrum(WL, angle, pol).R, "--", label="design")
        ax.plot(WL, 100 * fitted.spectrum(WL, angle, pol).R, label="fitted")
        light = "unpolarised" if pol == "u" else f"{pol} polarised"
        ax.set_title(f"R at {angle:g} deg, {light}")
        ax.set_xlabel("wavelength (nm)")
        ax.set_ylabel("R (%)")
        ax.set_ylim(bottom=0.0)
        ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=3, fontsize="small")
    figure.tight_layout()
    path = plot_dir / "reverse_engineering.png"
    figure.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(figure)
    return [path]


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--plot-dir", type=Path, default=Path("plots"), help="where PNG plots go (./plots)"
    )
    parser.add_argument("--no-plots", action="store_true", help="write no plots")
    parser.add_argument(
        "--noise", type=float, default=0.001, help="standard deviation of the noise in R (0.001)"
    )
    options = parser.parse_args(argv)

    deposited = coating(DEPOSITED_NM)
    rng = np.random.default_rng(7)
    measured = [
        deposited.spectrum(WL, angle, pol).R + options.noise * rng.standard_normal(WL.size)
        for angle, pol in MEASUREMENTS
    ]
    targets = [
        Target("R", WL, data, angle, pol) for (angle, pol), data in zip(MEASUREMENTS, measured)
    ]
    design = coating(DESIGN_NM)
    began = time.perf_counter()
    result = refine(design, targets)
    elapsed = time.perf_counter() - began
    normal_only = refine(design, targets[:1])
    fitted = result.stack.thicknesses
    print("Reverse engineering of a four-layer coating from R at 0 deg and s, p at 45 deg")
    print(
        f"  {len(targets)} spectra of {WL.size} wavelengths, noise {options.noise:g}; "
        f"fit in {elapsed:.2f} s ({result.iterations} iterations), rms residual {result.merit:.5f}"
    )
    header = ["layer", "design", "deposited", "fitted", "error", "R(0) only"]
    print("  " + "".join(f"{h:>11}" for h in header))
    for i, name in enumerate(NAMES):
        row = [DESIGN_NM[i], DEPOSITED_NM[i], fitted[i], fitted[i] - DEPOSITED_NM[i]]
        only = normal_only.stack.thicknesses[i]
        print(f"  {name:>11}" + "".join(f"{v:11.2f}" for v in row) + f"{only:11.2f}")
    worst = float(np.max(np.abs(fitted - DEPOSITED_NM)))
    worst_normal = float(np.max(np.abs(normal_only.stack.thicknesses - DEPOSITED_NM)))
    print(
        f"  largest error: {worst:.2f} nm from all three spectra, {worst_normal:.2f} nm from "
        "normal incidence alone"
    )
    if not options.no_plots:
        for path in write_plot(options.plot_dir, measured, design, result.stack):
            print(f"wrote {path}")
    if worst > TOLERANCE_NM:
        print(f"check every layer within {TOLERANCE_NM:g} nm of the deposited one: FAILED")
        return 1
    print(f"all layers recovered within {TOLERANCE_NM:g} nm")
    return 0


if __name__ == "__main__":
    sys.exit(main())
