"""Design a broadband anti-reflection coating by needle synthesis, tolerance it, give its colour.

    python examples/design.py [--plot-dir DIR] [--no-plots] [--samples 1000]

Needs SciPy (pip install "filmox[fit]"); the colour needs colour-science (filmox[colour]) and the
plots matplotlib (filmox[plot]); without them those parts are skipped.

1. Needle synthesis: from a single 600 nm SiO2 layer on N-BK7, TiO2 and SiO2 needles are
   inserted where the needle function says a thin layer lowers the reflectance most over
   420-680 nm at normal incidence, the thicknesses refined after each, until a needle no longer
   helps. The reflectance before and after, and the index profile of the design against depth.
2. Tolerancing: a Monte Carlo of deposition errors (1 % of each thickness and 0.5 nm, in
   quadrature), the 5-95 percentile band of R, the yield against R < 0.6 % over 430-670 nm, and
   how strongly each layer moves R.
3. Colour: L*a*b* of the light the coating reflects under D65, before and after.

The script exits with status 1 if the synthesis does not lower the mean reflectance below
0.5 % or its merit does not fall at every step, or if the yield is not between 0 and 1. Plots
(in per cent) go to ./plots.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import time
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from filmox_tools import Stack, Target, colour, materials, needle, plot_bands, tolerance

if TYPE_CHECKING:
    from collections.abc import Sequence

    from numpy.typing import NDArray

    from filmox_tools import NeedleResult, ToleranceResult

    FloatArray = NDArray[np.float64]

BAND_NM = (420.0, 680.0)
# The grid of the colour (ASTM E308: 5 nm steps) is also the grid of the Monte Carlo spectra.
VISIBLE = np.arange(380.0, 781.0, 5.0)
YIELD_LIMIT = 0.006


def name_of(material: object) -> str:
    return {id(materials.TIO2): "TiO2", id(materials.SIO2): "SiO2"}.get(id(material), "?")


def index_profile(stack: Stack, wl_nm: float) -> tuple[FloatArray, FloatArray]:
    """Depths (nm from the air side) and the real index at `wl_nm` as a step curve, from the
    air in front to the substrate behind."""
    edges = np.concatenate(([0.0], np.cumsum(stack.thicknesses)))
    n = stack.indices(np.array([wl_nm]))[:, 0].real
    margin = 0.08 * edges[-1]
    depth = np.concatenate(([-margin], np.repeat(edges, 2), [edges[-1] + margin]))
    return depth, np.repeat(n, 2)


def write_plots(
    plot_dir: Path, start: Stack, result: NeedleResult, monte_carlo: ToleranceResult
) -> list[Path]:
    if importlib.util.find_spec("matplotlib") is None:
        print("matplotlib is not installed: no plots are written (pip install filmox[plot])")
        return []
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt

    plot_dir.mkdir(parents=True, exist_ok=True)
    written = []
    wl = np.linspace(380.0, 780.0, 401)
    figure, (spectrum_ax, profile_ax) = plt.subplots(1, 2, figsize=(11.0, 4.2))
    spectrum_ax.plot(wl, 100 * start.spectrum(wl).R, label="start: 600 nm SiO2")
    spectrum_ax.plot(wl, 100 * result.stack.spectrum(wl).R, label="needle design")
    spectrum_ax.plot(wl, 100 * Stack([]).spectrum(wl).R, "k:", lw=1, label="bare N-BK7")
    spectrum_ax.axvspan(*BAND_NM, color="0.92", zorder=0, label="design band")
    spectrum_ax.set_xlabel("wavelength (nm)")
    spectrum_ax.set_ylabel("R (%), normal incidence")
    spectrum_ax.set_ylim(0.0, 6.0)
    spectrum_ax.set_title("Reflectance before and after")
    spectrum_ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=2, fontsize="small")
    depth, n = index_profile(result.stack, 550.0)
    profile_ax.fill_between(depth, 1.0, n, color="C1", alpha=0.25, lw=0)
    profile_ax.plot(depth, n, color="C1", label=f"design ({len(result.stack.layers)} layers)")
    depth, n = index_profile(start, 550.0)
    profile_ax.plot(depth, n, "--", color="C0", lw=1.2, label="start (one SiO2 layer)")
    top = float(np.max(n)) + 1.15
    profile_ax.text(0.02, 0.95, "air", transform=profile_ax.transAxes, va="top")
    profile_ax.text(0.98, 0.95, "N-BK7", transform=profile_ax.transAxes, va="top", ha="right")
    profile_ax.set_ylim(0.95, min(top, 2.7))
    profile_ax.set_xlabel("depth from the air side (nm)")
    profile_ax.set_ylabel("refractive index at 550 nm")
    profile_ax.set_title("Index profile against depth")
    profile_ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.16), ncol=2, fontsize="small")
    path = plot_dir / "design_needle.png"
    figure.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(figure)
    written.append(path)

    figure, ax = plt.subplots(figsize=(7.0, 4.0))
    plot_bands(monte_carlo, "R", (5.0, 95.0), ax=ax)
    limit_wl = (430.0, 670.0)
    ax.hlines(100 * YIELD_LIMIT, *limit_wl, color="r", lw=0.8, label="yield limit")
    ax.set_ylim(0.0, 3.0)
    assert monte_carlo.yield_fraction is not None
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

    print("1. Needle synthesis of a broadband anti-reflection coating on N-BK7")
    wl = np.linspace(*BAND_NM, 27)
    start = Stack([(materials.SIO2, 600.0)], exit=materials.BK7)
    began = time.perf_counter()
    result = needle(start, Target("R", wl, 0.0), [materials.TIO2, materials.SIO2])
    elapsed = time.perf_counter() - began
    design = result.stack
    print(f"  {'step':<42}{'layers':>7}{'merit':>10}{'time (s)':>10}")
    for step in result.history:
        print(f"  {step.action:<42}{step.layers:7d}{step.merit:10.5f}{step.seconds:10.2f}")
    print(f"  stopped: {result.stopped} ({elapsed:.1f} s)")
    print(f"  {'layer':>7}  {'material':<9}{'nm':>8}")
    for i, layer in enumerate(design.layers):
        print(f"  {i:7d}  {name_of(layer[0]):<9}{layer[1]:8.1f}")
    print(f"  total {design.thicknesses.sum():.0f} nm")
    dense = np.linspace(*BAND_NM, 261)
    mean_start = float(np.mean(start.spectrum(dense).R))
    mean_design = float(np.mean(design.spectrum(dense).R))
    print(
        f"  mean R at 0 deg over {BAND_NM[0]:g}-{BAND_NM[1]:g} nm: {100 * mean_start:.3f} % "
        f"-> {100 * mean_design:.3f} %"
    )
    if not mean_design < min(mean_start, 0.005):
        failed.append("needle synthesis lowers the mean reflectance below 0.5 %")
    merits = [step.merit for step in result.history]
    if not all(b < a for a, b in zip(merits, merits[1:])):
        failed.append("the merit falls at every step")

    print()
    print("2. Tolerancing: thickness errors of 1 % and 0.5 nm (in quadrature)")
    limit = Target("R", VISIBLE[(VISIBLE >= 430.0) & (VISIBLE <= 670.0)], YIELD_LIMIT, kind="below")
    began = time.perf_counter()
    monte_carlo = tolerance(
        design,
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
    for i, (value, sigma) in enumerate(zip(monte_carlo.sensitivity.R, monte_carlo.sigma_nm)):
        name = name_of(design.layers[i][0])
        print(f"    layer {i:2d} {name:<5}{100 * value:8.4f}   (sigma {sigma:.2f} nm)")
    if not 0.0 < monte_carlo.yield_fraction < 1.0:
        failed.append("the yield lies between 0 and 1")

    print()
    print("3. Colour of the residual reflection (D65, CIE 1931 2 degree observer)")
    if importlib.util.find_spec("colour") is None:
        print("  colour-science is not installed: no colour (pip install filmox[colour])")
    else:
        for label, stack in (("start", start), ("design", design)):
            lab = colour(VISIBLE, stack.spectrum(VISIBLE).R).Lab
            print(f"  {label:8} L* {lab[0]:6.2f}  a* {lab[1]:6.2f}  b* {lab[2]:6.2f}")

    if not options.no_plots:
        print()
        for path in write_plots(options.plot_dir, start, result, monte_carlo):
            print(f"wrote {path}")
    if failed:
        for what in failed:
            print(f"check {what}: FAILED")
        return 1
    print("design checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
