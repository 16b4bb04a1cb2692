"""Design and tolerancing with filmox_tools against Optiland and plain loops, side by side.

    python benchmarks/design.py [--optiland-python PATH] [--optiland-samples 3] [--quick]

1. Needle synthesis of a broadband anti-reflection coating (450-850 nm, normal incidence,
   n = 2.1 / 1.46 on 1.52, from one 600 nm layer of the low index, 41 target wavelengths,
   R = 0 wanted): `filmox_tools.needle` against Optiland 0.6.3's `NeedleSynthesis` with the
   same start and targets. Both designs are judged by the `tmm` package: the mean R over 201
   wavelengths from 450 to 850 nm.
2. Monte Carlo: 10,000 samples of a 20-layer quarter-wave stack (1 % thickness errors) x 300
   wavelengths: `filmox_tools.tolerance` (one core call) against the same function with its
   batch replaced by a Python loop of `filmox.DataPy` calls (how it evaluated before the core),
   and against Optiland's `ThinFilmMonteCarlo` (a few samples, scaled: one sample takes
   seconds there).
3. Refinement of a 40-layer design (reverse engineering of a perturbed quarter-wave stack from
   its R at 201 wavelengths, start 3 % off): SciPy's least_squares with the core's analytic
   Jacobian against the same solver with its finite-difference Jacobian.

Optiland runs in its own environment (`--optiland-python`, a Python with optiland==0.6.3 and
tmm installed) through benchmarks/optiland_peer.py, or its saved needle result is read
(`--optiland-needle`); without either, those rows are left out.
Times are wall times of one run on whatever the machine is doing (the load average is
printed); nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import filmox
import numpy as np
import scipy.optimize
import tmm

from filmox_tools import Stack, Target, needle, tolerance
from filmox_tools import _engine_seam as engine
from filmox_tools._spectra import Spectrum, spectra
from filmox_tools.targets import deviation_jacobian, deviations

HERE = Path(__file__).resolve().parent
LOW, HIGH, GLASS = 1.46, 2.1, 1.52
JUDGE_WL = np.linspace(450.0, 850.0, 201)


def tmm_mean_r(layers: list[tuple[float, float]]) -> float:
    """Mean R at normal incidence over JUDGE_WL by tmm.coh_tmm, layers (index, nm)."""
    n_list = [1.0, *(n for n, _ in layers), GLASS]
    d_list = [np.inf, *(h for _, h in layers), np.inf]
    return float(np.mean([tmm.coh_tmm("s", n_list, d_list, 0.0, w)["R"] for w in JUDGE_WL]))


def describe(layers: list[tuple[float, float]]) -> str:
    return f"{len(layers)} layers, {sum(h for _, h in layers):.0f} nm"


def run_peer(python: str | None, *args: str) -> dict[str, object] | None:
    if python is None:
        return None
    out = subprocess.run(
        [python, str(HERE / "optiland_peer.py"), *args],
        capture_output=True,
        text=True,
        check=False,
    )
    if out.returncode != 0:
        print(f"optiland peer failed: {out.stderr.strip()[-500:]}", file=sys.stderr)
        return None
    return json.loads(out.stdout.strip().splitlines()[-1])


def needle_section(optiland: str | None, saved: str | None) -> None:
    wl = np.linspace(450.0, 850.0, 41)
    start = Stack([(LOW, 600.0)], exit=GLASS)
    targets = [Target("R", wl, 0.0)]
    began = time.perf_counter()
    result = needle(start, targets, [HIGH, LOW])
    seconds = time.perf_counter() - began
    layers = [(complex(m(np.array([550.0]))[0]).real, h) for m, h in result.stack.layers]
    print("## Needle synthesis: broadband AR, 450-850 nm, 2.1 / 1.46 on 1.52, 41 targets\n")
    print("| program | wall time | mean R (tmm, 201 wl) | design | steps |")
    print("|---|---|---|---|---|")
    print(
        f"| filmox_tools.needle | {seconds:.2f} s | {100 * tmm_mean_r(layers):.3f} % | "
        f"{describe(layers)} | {len(result.history) - 1} ({result.stopped}) |"
    )
    if saved is not None:
        peer = json.loads(Path(saved).read_text())
    else:
        peer = run_peer(optiland, "needle")
    if peer is not None:
        peer_layers = [(float(n), float(h)) for n, h in peer["layers"]]  # type: ignore[union-attr]
        print(
            f"| Optiland {peer['optiland']} NeedleSynthesis | {peer['seconds']:.1f} s | "
            f"{100 * tmm_mean_r(peer_layers):.3f} % | {describe(peer_layers)} | "
            f"{peer['needles']} needles |"
        )
        print(f"\nfilmox_tools is {float(peer['seconds']) / seconds:.0f}x faster.")  # type: ignore[arg-type]
    print("\nfilmox design (index, nm): " + ", ".join(f"({n:g}, {h:.1f})" for n, h in layers))
    print(
        "\nsteps: "
        + "; ".join(f"{s.layers} layers {s.merit:.5f} {s.seconds:.2f} s" for s in result.history)
    )
    print()


def quarter_wave(layers: int) -> Stack:
    films = [(HIGH if i % 2 == 0 else LOW) for i in range(layers)]
    return Stack([(n, 550.0 / (4.0 * n)) for n in films], exit=GLASS)


def datapy_loop(
    thicknesses: np.ndarray, n: np.ndarray, wl: np.ndarray, theta: float, pol: str
) -> Spectrum:
    """The batch as it was evaluated before the core: one DataPy call per sample."""
    r = np.empty((thicknesses.shape[0], wl.size))
    t = np.empty_like(r)
    for s in range(thicknesses.shape[0]):
        indices = n if n.ndim == 2 else n[s]
        r[s], t[s] = spectra(np.ascontiguousarray(thicknesses[s]), indices, wl, theta, pol)
    return Spectrum(r, t)


def monte_carlo_section(samples: int, optiland: str | None, optiland_samples: int) -> None:
    wl = np.linspace(400.0, 900.0, 300)
    design = quarter_wave(20)
    tolerance(design, wl, sigma_rel=0.01, samples=10, seed=0)  # warm-up
    print(f"## Monte Carlo: {samples} samples x 20 layers x 300 wavelengths, unpolarised\n")
    print("| program | angle | wall time | per sample | vs filmox_tools |")
    print("|---|---|---|---|---|")
    notes = []
    core_at_0 = 0.0
    for angle in (0.0, 45.0):
        began = time.perf_counter()
        result = tolerance(design, wl, sigma_rel=0.01, samples=samples, seed=0, angle_deg=angle)
        core_seconds = time.perf_counter() - began
        core_at_0 = core_at_0 or core_seconds
        batch = engine.batch_indices
        engine.batch_indices = datapy_loop  # type: ignore[assignment]
        try:
            began = time.perf_counter()
            looped = tolerance(design, wl, sigma_rel=0.01, samples=samples, seed=0, angle_deg=angle)
            loop_seconds = time.perf_counter() - began
        finally:
            engine.batch_indices = batch
        print(
            f"| filmox_tools.tolerance (one core call) | {angle:g} deg | {core_seconds:.2f} s | "
            f"{1e6 * core_seconds / samples:.0f} us | 1 |"
        )
        print(
            f"| the same with a Python loop of DataPy calls | {angle:g} deg | "
            f"{loop_seconds:.2f} s | {1e6 * loop_seconds / samples:.0f} us | "
            f"{loop_seconds / core_seconds:.1f}x |"
        )
        largest = float(np.max(np.abs(looped.R - result.R)))
        notes.append(
            f"{angle:g} deg: R bit-identical {np.array_equal(looped.R, result.R)} (largest "
            f"difference {largest:.1e})"
        )
    peer = run_peer(optiland, "montecarlo", "--samples", str(optiland_samples))
    if peer is not None:
        per = float(peer["seconds_per_sample"])  # type: ignore[arg-type]
        print(
            f"| Optiland {peer['optiland']} ThinFilmMonteCarlo ({optiland_samples} samples, "
            f"scaled) | 0 deg | ~{per * samples / 3600:.1f} h | {per:.2f} s | "
            f"{per * samples / core_at_0:.0f}x |"
        )
    print(
        "\nDataPy loop against the core: "
        + "; ".join(notes)
        + " (unpolarised at 0 deg is s, DataPy's own bits; at 45 deg the loop's p is DataPy's "
        "phi = pi / 2).\n"
    )


def refine_section(quick: bool) -> None:
    wl = np.linspace(400.0, 900.0, 201)
    truth = quarter_wave(40)
    rng = np.random.default_rng(3)
    truth = truth.with_thicknesses(truth.thicknesses * rng.uniform(0.9, 1.1, 40))
    targets = [Target("R", wl, truth.spectrum(wl).R)]
    start = truth.with_thicknesses(truth.thicknesses * rng.uniform(0.97, 1.03, 40))
    x0 = start.thicknesses

    def residuals(x: np.ndarray) -> np.ndarray:
        return deviations(start.with_thicknesses(np.maximum(x, 0.0)), targets)

    def jacobian(x: np.ndarray) -> np.ndarray:
        return deviation_jacobian(start.with_thicknesses(np.maximum(x, 0.0)), targets)

    n = start.cached_indices(wl)

    def previous(x: np.ndarray) -> np.ndarray:
        """The Jacobian as refine computed it before the core: central differences of 1e-3 nm,
        2 L + 1 spectra from a loop of DataPy calls."""
        d = np.maximum(x, 0.0)
        steps = 1e-3 * np.eye(d.size)
        rows = np.concatenate([d + steps, d - steps])
        r = datapy_loop(rows, n, wl, 0.0, "u").R
        return ((r[: d.size] - r[d.size :]) / 2e-3).T

    print("## Refinement: 40 layers, R at 201 wavelengths, start 3 % off (SciPy least_squares)\n")
    print("| Jacobian | wall time | Jacobians | merit evaluations | final merit | largest error |")
    print("|---|---|---|---|---|---|")
    rows = {}
    for name, jac in (
        ("analytic (core)", jacobian),
        ("central differences of a DataPy loop (before the core)", previous),
        ("finite differences (SciPy 2-point)", "2-point"),
    ):
        began = time.perf_counter()
        out = scipy.optimize.least_squares(
            residuals,
            x0,
            jac=jac,
            bounds=(np.zeros(40), np.full(40, np.inf)),
            x_scale=np.maximum(x0, 1.0),
            method="trf",
            max_nfev=200 if quick else None,
        )
        seconds = time.perf_counter() - began
        rows[name] = seconds
        final = float(np.sqrt(np.mean(out.fun**2)))
        error = float(np.max(np.abs(out.x - truth.thicknesses)))
        print(
            f"| {name} | {seconds:.2f} s | {out.njev} | {out.nfev} | {final:.1e} | {error:.1e} nm |"
        )
    core = rows["analytic (core)"]
    ratio = rows["finite differences (SciPy 2-point)"] / core
    before = rows["central differences of a DataPy loop (before the core)"] / core
    print(
        f"\nThe analytic Jacobian converges {ratio:.1f}x faster than SciPy's finite differences "
        f"and {before:.1f}x faster than the previous central differences.\n"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--optiland-python", help="a Python with optiland==0.6.3 installed")
    parser.add_argument("--optiland-samples", type=int, default=3)
    parser.add_argument(
        "--optiland-needle",
        help="the JSON that `optiland_peer.py needle` printed, instead of running it again "
        "(it takes minutes to tens of minutes)",
    )
    parser.add_argument("--samples", type=int, default=10_000)
    parser.add_argument("--sections", default="needle,montecarlo,refine")
    parser.add_argument("--quick", action="store_true", help="1000 samples, capped refinement")
    options = parser.parse_args()
    samples = 1000 if options.quick else options.samples
    print(
        f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} processors, "
        f"FILMOX_NUM_THREADS={os.environ.get('FILMOX_NUM_THREADS', 'unset')}, "
        f"filmox {filmox.__name__}\n"
    )
    sections = options.sections.split(",")
    if "needle" in sections:
        needle_section(options.optiland_python, options.optiland_needle)
    if "montecarlo" in sections:
        monte_carlo_section(samples, options.optiland_python, options.optiland_samples)
    if "refine" in sections:
        refine_section(options.quick)


if __name__ == "__main__":
    main()
