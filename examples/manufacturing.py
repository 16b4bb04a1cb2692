"""Make a 532/1064 nm harmonic separator in virtual deposition runs, monitored three ways.

    python examples/manufacturing.py [--plot-dir DIR] [--no-plots] [--runs 200]

The design is (HL)^7 H of TiO2 and SiO2 on N-BK7, every layer a quarter wave at 532 nm: it
reflects the second harmonic of a Nd:YAG laser (R > 99.8 % over 527-537 nm) and transmits the
fundamental (T > 94 % over 1054-1074 nm). Deposition starts at the substrate (layer 14).

1. Monitoring curves: T at 532 nm while each layer grows on those below; every layer ends at a
   turning point (the monitoring chart is plotted).
2. Virtual runs in one chamber (deposition rates off by 2 %, indices of TiO2 and SiO2 off by
   0.005 and 0.002 per run, 0.1 % noise on every reading, the shutter closing 0.2 s late at
   0.5 nm/s), the layers cut by a timer, by turning points of T at 532 nm on a witness chip
   changed before layer 8, and by broadband monitoring of T over 450-950 nm: the yield of each,
   side by side, with the spread of the layers and of R and T at the two wavelengths.
3. Error compensation: turning points on the part itself against a timer whose layers scatter
   exactly as much; the turning points' errors are correlated and keep R at 532 nm closer to
   the design (Macleod, Thin-Film Optical Filters, 5th ed., chapter 12).
4. Yield-aware design: the separator asked to pass 1030-1100 nm with T > 97 % as well, which
   the quarter waves do not. A nominal refinement meets the targets exactly, its thicknesses on
   the edge of them; a refinement for the mean merit of 64 virtual runs under a timer with 2 %
   rate errors keeps a margin. Both designs are then made in the same fresh runs (another
   seed): their mean merit and yield side by side.

The script exits with status 1 if a run without errors does not reproduce the design, if
broadband monitoring does not yield at least as much as the timer, if turning points do not
compensate, or if the design refined for yield does not do better on fresh runs than the
nominal one (a lower mean merit and a yield at least as high). Plots (R and T in per cent)
go to ./plots; matplotlib is needed for them.
"""

from __future__ import annotations

import argparse
import importlib.util
import sys
import time
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np

from filmox_tools import (
    BroadbandMonitoring,
    DepositionResult,
    Monitored,
    Stack,
    Target,
    TimeMonitoring,
    TurningPoint,
    Witness,
    materials,
    mean_merit,
    monitoring_curve,
    plot_monitoring,
    refine,
    simulate_deposition,
)

if TYPE_CHECKING:
    from collections.abc import Sequence

    from filmox_tools import Strategy

HARMONIC_NM = 532.0
FUNDAMENTAL_NM = 1064.0
TARGETS = [
    Target("R", np.linspace(527.0, 537.0, 5), 0.998, kind="above"),
    Target("T", np.linspace(1054.0, 1074.0, 5), 0.94, kind="above"),
]
BROADBAND_NM = np.linspace(450.0, 950.0, 61)
# Section 4: the pass band widened and raised, which the quarter waves miss (T of 91-97 %).
WIDE_TARGETS = [TARGETS[0], Target("T", np.linspace(1030.0, 1100.0, 8), 0.97, kind="above")]
# The timer of section 4: deposition rates off by 2 % from run to run.
TIMER_RATE_ERROR = 0.02
# The virtual runs whose mean merit the yield-aware refinement minimises.
TRAINING_RUNS = 64


def strategies() -> dict[str, Strategy]:
    return {
        "timer": TimeMonitoring(),
        "turning points": TurningPoint(HARMONIC_NM, witness=Witness(materials.BK7, (8,))),
        "broadband": BroadbandMonitoring(BROADBAND_NM),
    }


def in_the_chamber(design: Stack, strategy: Strategy, runs: int) -> DepositionResult:
    """`runs` runs of `design` in the example's chamber, cut by `strategy`."""
    return simulate_deposition(
        design,
        strategy,
        runs=runs,
        seed=11,
        rate_error_rel=0.02,
        index_error={materials.TIO2: 0.005, materials.SIO2: 0.002},
        signal_noise=0.001,
        delay_s=0.2,
        rate_nm_s=0.5,
    )


def write_plots(plot_dir: Path, design: Stack, results: dict[str, DepositionResult]) -> list[Path]:
    if importlib.util.find_spec("matplotlib") is None:
        print("matplotlib is not installed: no plots are written (pip install filmox[plot])")
        return []
    import matplotlib

    matplotlib.use("Agg")  # files only, no display needed
    import matplotlib.pyplot as plt

    plot_dir.mkdir(parents=True, exist_ok=True)
    written = []
    figure, ax = plot_monitoring(design, np.array([HARMONIC_NM]), step_nm=1.0)
    ax.set_title("Monitoring chart: T at 532 nm on the part, layer after layer", pad=16)
    path = plot_dir / "manufacturing_monitoring.png"
    figure.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(figure)
    written.append(path)

    figure, (harmonic, fundamental) = plt.subplots(1, 2, figsize=(12.0, 4.2))
    for name, result in results.items():
        label = f"{name} (yield {result.yield_fraction(TARGETS):.0%})"
        result.plot_runs(np.linspace(440.0, 640.0, 201), quantity="R", ax=harmonic, label=label)
        result.plot_runs(
            np.linspace(1000.0, 1130.0, 131), quantity="T", ax=fundamental, label=label
        )
    harmonic.set_title("R: the stop band around 532 nm, 5-95 % of the runs")
    fundamental.set_title("T around 1064 nm, 5-95 % of the runs")
    fundamental.set_ylim(80.0, 100.0)
    for ax in (harmonic, fundamental):
        # One entry per strategy (its median) and one for the design.
        entries: dict[str, object] = {}
        for handle, text in zip(*ax.get_legend_handles_labels()):
            if "percentile" not in text:
                entries.setdefault(text.split(": median")[0], handle)
        ax.legend(list(entries.values()), list(entries), fontsize="small")
    path = plot_dir / "manufacturing_runs.png"
    figure.savefig(path, dpi=120, bbox_inches="tight")
    plt.close(figure)
    written.append(path)
    return written


def yield_aware(design: Stack, runs: int, failed: list[str]) -> None:
    """Section 4: a nominal and a yield-aware refinement of `design`, made in fresh runs."""
    print(
        "4. Yield-aware design: T > 97 % over 1030-1100 nm too, made by a timer with "
        f"{100 * TIMER_RATE_ERROR:.0f} % rate errors"
    )
    began = time.perf_counter()
    nominal = refine(design, WIDE_TARGETS)
    training = Monitored(
        TimeMonitoring(), samples=TRAINING_RUNS, seed=0, rate_error_rel=TIMER_RATE_ERROR
    )
    robust = refine(nominal.stack, WIDE_TARGETS, robust=training)
    elapsed = time.perf_counter() - began
    print(
        f"  the quarter waves' merit {nominal.start_merit:.2e}; both refinements took "
        f"{elapsed:.2f} s"
    )
    # The same fresh runs for both designs: thickness_errors and simulate_deposition draw the
    # same errors with the same seed.
    fresh = Monitored(TimeMonitoring(), samples=runs, seed=12, rate_error_rel=TIMER_RATE_ERROR)
    print(
        f"  {'design':<10}{'own merit':>11}{f'mean merit, {TRAINING_RUNS} runs':>21}"
        f"{f'mean merit, {runs} fresh':>24}{'yield, fresh':>14}"
    )
    figures = {}
    for name, refined in (("nominal", nominal), ("robust", robust)):
        made = refined.stack
        result = simulate_deposition(
            made, TimeMonitoring(), runs=runs, seed=12, rate_error_rel=TIMER_RATE_ERROR
        )
        figures[name] = (mean_merit(made, WIDE_TARGETS, fresh), result.yield_fraction(WIDE_TARGETS))
        print(
            f"  {name:<10}{refined.merit:11.2e}"
            f"{mean_merit(made, WIDE_TARGETS, training):21.2e}"
            f"{figures[name][0]:24.2e}{figures[name][1]:14.1%}"
        )
    shift = robust.stack.thicknesses - nominal.stack.thicknesses
    print(
        f"  the robust design moved the nominal layers by {np.sqrt(np.mean(shift**2)):.1f} nm rms"
    )
    if not figures["robust"][0] < figures["nominal"][0]:
        failed.append("the design refined for yield has a lower mean merit on fresh runs")
    if figures["robust"][1] < figures["nominal"][1]:
        failed.append("the design refined for yield yields at least as much on fresh runs")


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--plot-dir", type=Path, default=Path("plots"), help="where PNG plots go (./plots)"
    )
    parser.add_argument("--no-plots", action="store_true", help="write no plots")
    parser.add_argument("--runs", type=int, default=200, help="virtual runs per strategy (200)")
    options = parser.parse_args(argv)
    failed = []
    design = Stack.from_formula(
        "(HL)^7 H", {"H": materials.TIO2, "L": materials.SIO2}, HARMONIC_NM, exit=materials.BK7
    )
    wl = np.array([HARMONIC_NM, FUNDAMENTAL_NM])
    r, t = design.spectrum(wl)
    print("1. The design and its monitoring curves: (HL)^7 H on N-BK7, quarter waves at 532 nm")
    print(f"  R at 532 nm {100 * r[0]:.3f} %, T at 1064 nm {100 * t[1]:.2f} %")
    print(f"  {'layer':>5}  {'material':<8}{'nm':>8}{'T at start %':>14}{'T at end %':>12}")
    for layer in reversed(range(len(design.layers))):
        curve = monitoring_curve(design, layer, HARMONIC_NM)
        name = "TiO2" if layer % 2 == 0 else "SiO2"
        print(
            f"  {layer:5d}  {name:<8}{design.thicknesses[layer]:8.2f}"
            f"{100 * curve.signal[0]:14.3f}{100 * curve.signal[-1]:12.3f}"
        )
    # Without errors or noise every strategy makes the design: to 1e-4 nm, as TiO2 absorbs a
    # little at 532 nm (k = 1.4e-7), which moves the extrema of T up to 4e-6 nm off the
    # quarter waves.
    for name, strategy in strategies().items():
        exact = simulate_deposition(design, strategy, runs=2, seed=0)
        if np.max(np.abs(exact.errors)) > 1e-4:
            failed.append(f"{name} without errors or noise makes the design")

    print()
    print(
        f"2. {options.runs} virtual runs per strategy: rates 2 %, indices 0.005 (TiO2) and "
        "0.002 (SiO2), noise 0.1 %, delay 0.2 s"
    )
    print(
        f"  {'strategy':<16}{'yield':>7}{'rms error nm':>14}{'R 532 5 % pct':>15}"
        f"{'T 1064 5 % pct':>16}{'time (s)':>10}"
    )
    results = {}
    for name, strategy in strategies().items():
        began = time.perf_counter()
        result = in_the_chamber(design, strategy, options.runs)
        elapsed = time.perf_counter() - began
        results[name] = result
        spectra = result.spectra(wl)
        rms = float(np.sqrt(np.mean(result.errors**2)))
        low_r = float(np.percentile(spectra.R[:, 0], 5.0))
        low_t = float(np.percentile(spectra.T[:, 1], 5.0))
        print(
            f"  {name:<16}{result.yield_fraction(TARGETS):7.1%}{rms:14.2f}"
            f"{100 * low_r:15.3f}{100 * low_t:16.2f}{elapsed:10.2f}"
        )
    print("  rms thickness error of each layer (nm), from the substrate:")
    for name, result in results.items():
        per_layer = np.sqrt(np.mean(result.errors**2, axis=0))[::-1]
        print(f"  {name:<16}" + " ".join(f"{value:4.1f}" for value in per_layer))
    if results["broadband"].yield_fraction(TARGETS) < results["timer"].yield_fraction(TARGETS):
        failed.append("broadband monitoring yields at least as much as the timer")

    print()
    print("3. Error compensation: turning points on the part against a timer, same scatter")
    part = simulate_deposition(
        design, TurningPoint(HARMONIC_NM), runs=options.runs, seed=5, signal_noise=0.001
    )
    scatter = part.errors.std(axis=0)
    timed = simulate_deposition(
        design,
        TimeMonitoring(),
        runs=options.runs,
        seed=6,
        rate_error_rel=scatter / design.thicknesses,
    )
    spread = []
    for name, result in (("turning points", part), ("timer", timed)):
        error = result.spectra(wl).R[:, 0] - r[0]
        spread.append(float(np.sqrt(np.mean(error**2))))
        rms = float(np.sqrt(np.mean(result.errors**2)))
        print(f"  {name:<16} rms layer error {rms:5.2f} nm, rms R error at 532 nm {spread[-1]:.2e}")
    print(f"  compensation: R at 532 nm {spread[1] / spread[0]:.1f} times closer to the design")
    if not spread[0] < spread[1]:
        failed.append("turning points compensate their errors at 532 nm")

    print()
    yield_aware(design, options.runs, failed)

    if not options.no_plots:
        print()
        for path in write_plots(options.plot_dir, design, results):
            print(f"wrote {path}")
    if failed:
        for what in failed:
            print(f"check {what}: FAILED")
        return 1
    print("manufacturing checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
