"""Design a broadband anti-reflection coating, tolerance it, and give its residual colour.

    python examples/design.py [--plot-dir DIR] [--no-plots] [--samples 1000]

Needs SciPy (pip install "filmox[fit]"); the colour needs colour-science (filmox[colour]) and the
plots matplotlib (filmox[plot]); without them those parts are skipped.

1. Refinement: a four-layer TiO2/SiO2 anti-reflection coating on N-BK7 for 420-680 nm, started
   from rough quarter- and half-wave thicknesses, refined so that the reflectance stays as low as
   it can at normal incidence and at 30 degrees (unpolarised).
2. Tolerancing: a Monte Carlo of deposition errors (1 % of each thickness and 0.5 nm, in
   quadrature), the 5-95 percentile band of R, the yield against R < 0.6 % over 430-670 nm, and
   how strongly each layer moves R.
3. Colour: L*a*b* of the light the refined coating reflects under D65.

The script exits with status 1 if the refinement does not lower the mean reflectance below
0.5 %, or if the yield is not between 0 and 1. Plots (in per cent) go to ./plots.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import time
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from filmox_tools import Stack, Target, colour, materials, plot_bands, refine, tolerance

if TYPE_CHECKING:
    from collections.abc import Sequence

    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

BAND_NM = (420.0, 680.0)
FILMS = [materials.SIO2, materials.TIO2, materials.SIO2, materials.TIO2]  # from the air side
NAMES = ["SiO2", "TiO2", "SiO2", "TiO2"]
START_NM = [95.0, 110.0, 25.0, 15.0]
# The grid of the colour (ASTM E308: 5 nm steps) is also the grid of the Monte Carlo spectra.
VISIBLE = np.arange(380.0, 781.0, 5.0)
YIELD_LIMIT = 0.006


def coating(thicknesses: Sequence[float]) -> Stack:
    return Stack(list(zip(FILMS, thicknesses)), exit=materials.BK7)


def in_band(wl: FloatArray) -> FloatArray:
    return wl[(wl >= BAND_NM[0]) & (wl <= BAND_NM[1])]


def write_plots(
    plot_dir: Path,
    start: Stack,
    refined: Stack,
    result_wl: FloatArray,
    monte_carlo: object,
    limit_nm: FloatArray,
) -> list[Path]:
    if importlib.util.find_spec("matplotlib") is None:
        print("matplotlib is not installed: no plots are written (pip install filmox[plot])")
        return []
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt

    from filmox_tools import ToleranceResult

    assert isinstance(monte_carlo, ToleranceResult)
    plot_dir.mkdir(parents=True, exist_ok=True)
    written = []
    figure, ax = plt.subplots(figsize=(7.0, 4.0))
    for stack, label in ((start, "start"), (refined, "refined")):
        for angle, style in ((0.0, "-"), (30.0, ":")):
            r = stack.spectrum(result_wl, angle).R
            ax.plot(result_wl, 100 * r, style, label=f"{label}, {angle:g} deg")
    ax.axvspan(*BAND_NM, color="0.9", zorder=0, label="design band")
    ax.set_xlabel("wavelength (nm)")
    ax.set_ylabel("R (%)")
    ax.set_ylim(0.0, 5.0)
    ax.set_title("Broadband AR on N-BK7: start and refined design (unpolarised)")
    ax.legend(loc="upper center", ncol=3, fontsize="small")
    path = plot_dir / "design_refined.png"
    figure.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(figure)
    written.append(path)

    figure, ax = plt.subplots(figsize=(7.0, 4.0))
    plot_bands(monte_carlo, "R", (5.0, 95.0), ax=ax)
    ax.hlines(100 * YIELD_LIMIT, limit_nm[0], limit_nm[-1], color="r", lw=0.8, label="yield limit")
    ax.set_ylim(0.0, 3.0)
    ax.set_title(
        f"Monte Carlo: {monte_carlo.R.shape[0]} coatings, yield {monte_carlo.yield_fraction:.0%}"
    )
    ax.legend(fontsize="small")
    path = plot_dir / "design_tolerance.png"
    figure.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(figure)
    written.append(path)
    return written


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--plot-dir", type=Path, default=Path("plots"), help="where PNG plots go (./plots)"
    )
    parser.add_argument("--no-plots", action="store_true", help="write no plots")
    parser.add_argument("--samples", type=int, default=1000, help="Monte Carlo samples (1000)")
    options = parser.parse_args(argv)
    failed = []

    print("1. Refinement of a four-layer anti-reflection coating on N-BK7")
    wl = in_band(np.linspace(400.0, 700.0, 61))
    targets = [
        Target("R", wl, 0.0, angle_deg=0.0, kind="below"),
        Target("R", wl, 0.0, angle_deg=30.0, kind="below"),
    ]
    start = coating(START_NM)
    began = time.perf_counter()
    result = refine(start, targets)
    elapsed = time.perf_counter() - began
    refined = result.stack
    mean_start = float(np.mean(start.spectrum(wl).R))
    mean_refined = float(np.mean(refined.spectrum(wl).R))
    print(f"  {'layer':8}{'start (nm)':>12}{'refined (nm)':>14}")
    for name, before, after in zip(NAMES, START_NM, refined.thicknesses):
        print(f"  {name:8}{before:12.1f}{after:14.2f}")
    print(
        f"  merit {result.start_merit:.5f} -> {result.merit:.5f} in {result.iterations} "
        f"iterations ({elapsed:.2f} s)"
    )
    print(
        f"  mean R at 0 deg over {BAND_NM[0]:g}-{BAND_NM[1]:g} nm: {100 * mean_start:.3f} % "
        f"-> {100 * mean_refined:.3f} %"
    )
    if not mean_refined < min(mean_start, 0.005):
        failed.append("refinement lowers the mean reflectance below 0.5 %")

    print()
    print("2. Tolerancing: thickness errors of 1 % and 0.5 nm (in quadrature)")
    limit = Target("R", in_band(VISIBLE)[2:-2], YIELD_LIMIT, kind="below")
    began = time.perf_counter()
    monte_carlo = tolerance(
        refined,
        VISIBLE,
        sigma_nm=0.5,
        sigma_rel=0.01,
        samples=options.samples,
        seed=1,
        targets=[limit],
    )
    elapsed = time.perf_counter() - began
    low, median, high = monte_carlo.bands("R", (5.0, 50.0, 95.0))
    print(f"  {options.samples} samples in {elapsed:.2f} s")
    print(f"  {'wl (nm)':>8}{'design R %':>12}{'5 %':>8}{'median':>8}{'95 %':>8}")
    for wavelength in (420.0, 480.0, 550.0, 620.0, 680.0):
        j = int(np.argmin(np.abs(VISIBLE - wavelength)))
        row = [monte_carlo.nominal.R[j], low[j], median[j], high[j]]
        print(
            f"  {wavelength:8.0f}"
            + "".join(f"{100 * v:{w}.3f}" for v, w in zip(row, (12, 8, 8, 8)))
        )
    assert monte_carlo.yield_fraction is not None
    print(
        f"  yield (R < {100 * YIELD_LIMIT:g} % over {limit.wl[0]:g}-{limit.wl[-1]:g} nm): "
        f"{monte_carlo.yield_fraction:.1%}"
    )
    print("  sensitivity (rms dR/dd over the wavelengths, % per nm):")
    for name, value, sigma in zip(NAMES, monte_carlo.sensitivity.R, monte_carlo.sigma_nm):
        print(f"    {name:8}{100 * value:8.4f}   (sigma {sigma:.2f} nm)")
    if not 0.0 < monte_carlo.yield_fraction < 1.0:
        failed.append("the yield lies between 0 and 1")

    print()
    print("3. Colour of the residual reflection (D65, CIE 1931 2 degree observer)")
    if importlib.util.find_spec("colour") is None:
        print("  colour-science is not installed: no colour (pip install filmox[colour])")
    else:
        for label, stack in (("start", start), ("refined", refined)):
            lab = colour(VISIBLE, stack.spectrum(VISIBLE).R).Lab
            print(f"  {label:8} L* {lab[0]:6.2f}  a* {lab[1]:6.2f}  b* {lab[2]:6.2f}")

    if not options.no_plots:
        print()
        for path in write_plots(options.plot_dir, start, refined, VISIBLE, monte_carlo, limit.wl):
            print(f"wrote {path}")
    if failed:
        for what in failed:
            print(f"check {what}: FAILED")
        return 1
    print("design checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
