"""Design and tolerancing with filmox_tools against Optiland and plain loops, side by side.

    python benchmarks/design.py [--optiland-python PATH] [--optiland-samples 3] [--quick]

1. Needle synthesis of a broadband anti-reflection coating (450-850 nm, normal incidence,
   n = 2.1 / 1.46 on 1.52, from one 600 nm layer of the low index, 41 target wavelengths,
   R = 0 wanted): `filmox_tools.needle` against Optiland 0.6.3's `NeedleSynthesis` with the
   same start and targets. Both designs are judged by the `tmm` package: the mean R over 201
   wavelengths from 450 to 850 nm.
2. Monte Carlo: 10,000 samples of a 20-layer quarter-wave stack (1 % thickness errors) x 300
   wavelengths: `filmox_tools.tolerance` (one core call) against the same function with
   `evaluator=optics.DataPyEvaluator()`, a Python loop of `filmox.DataPy` calls (how it
   evaluated before the core), and against Optiland's `ThinFilmMonteCarlo` (a few samples,
   scaled: one sample takes seconds there).
3. Refinement of a 40-layer design (reverse engineering of a perturbed quarter-wave stack from
   its R at 201 wavelengths, start 3 % off): `filmox_tools.refine` with the core's analytic
   Jacobian, against the same with `evaluator=optics.DataPyEvaluator()` (central differences
   of a DataPy loop) and against SciPy's least_squares with its finite-difference Jacobian.
4. Speed (`--sections speed`): the wall and CPU times of `needle` on the problem of section 1
   and of `refine` on that of section 3, the best of `--repeats` runs (CPU time, summed over
   the threads, is the steadier figure on a machine that others share), through the calls that
   filmox_tools 0.x and 1.0 share, so that the same script times an earlier checkout of the
   toolkit (PYTHONPATH=that/src) side by side with this one.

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

import filmox_tools
from filmox_tools import Stack, Target, needle, refine, tolerance
from filmox_tools.targets import deviations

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


def datapy_evaluator() -> object:
    """The evaluator of filmox_tools 1.0 that loops over DataPy calls (the evaluation before
    the core)."""
    from filmox_tools.optics import DataPyEvaluator

    return DataPyEvaluator()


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
        result = tolerance(design, wl, angle, sigma_rel=0.01, samples=samples, seed=0)
        core_seconds = time.perf_counter() - began
        core_at_0 = core_at_0 or core_seconds
        began = time.perf_counter()
        looped = tolerance(
            design,
            wl,
            angle,
            sigma_rel=0.01,
            samples=samples,
            seed=0,
            evaluator=datapy_evaluator(),  # type: ignore[arg-type]
        )
        loop_seconds = time.perf_counter() - began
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


def refine_problem() -> tuple[Stack, list[Target], Stack]:
    """A 40-layer quarter-wave stack perturbed by up to 10 %, its R at 201 wavelengths as the
    target, and a start 3 % off it."""
    wl = np.linspace(400.0, 900.0, 201)
    truth = quarter_wave(40)
    rng = np.random.default_rng(3)
    truth = truth.with_thicknesses(truth.thicknesses * rng.uniform(0.9, 1.1, 40))
    targets = [Target("R", wl, truth.spectrum(wl).R)]
    start = truth.with_thicknesses(truth.thicknesses * rng.uniform(0.97, 1.03, 40))
    return truth, targets, start


def refine_section(quick: bool) -> None:
    truth, targets, start = refine_problem()
    x0 = start.thicknesses
    cap = 200 if quick else None

    def residuals(x: np.ndarray) -> np.ndarray:
        return deviations(start.with_thicknesses(np.maximum(x, 0.0)), targets)

    print("## Refinement: 40 layers, R at 201 wavelengths, start 3 % off (SciPy least_squares)\n")
    print("| Jacobian | wall time | Jacobians | merit evaluations | final merit | largest error |")
    print("|---|---|---|---|---|---|")
    rows = {}
    for name, evaluator in (
        ("analytic (core): filmox_tools.refine", None),
        (
            "central differences of a DataPy loop (before the core): evaluator=DataPyEvaluator()",
            datapy_evaluator(),
        ),
    ):
        began = time.perf_counter()
        result = refine(start, targets, max_evaluations=cap, evaluator=evaluator)  # type: ignore[arg-type]
        seconds = time.perf_counter() - began
        rows[name] = seconds
        error = float(np.max(np.abs(result.stack.thicknesses - truth.thicknesses)))
        print(
            f"| {name} | {seconds:.2f} s | {result.iterations} | {result.evaluations} | "
            f"{result.merit:.1e} | {error:.1e} nm |"
        )
    began = time.perf_counter()
    out = scipy.optimize.least_squares(
        residuals,
        x0,
        jac="2-point",
        bounds=(np.zeros(40), np.full(40, np.inf)),
        x_scale=np.maximum(x0, 1.0),
        method="trf",
        max_nfev=cap,
    )
    seconds = time.perf_counter() - began
    name = "finite differences (SciPy 2-point)"
    rows[name] = seconds
    final = float(np.sqrt(np.mean(out.fun**2)))
    error = float(np.max(np.abs(out.x - truth.thicknesses)))
    print(f"| {name} | {seconds:.2f} s | {out.njev} | {out.nfev} | {final:.1e} | {error:.1e} nm |")
    core = rows["analytic (core): filmox_tools.refine"]
    ratio = rows[name] / core
    before = rows[next(n for n in rows if n.startswith("central"))] / core
    print(
        f"\nThe analytic Jacobian converges {ratio:.1f}x faster than SciPy's finite differences "
        f"and {before:.1f}x faster than the previous central differences.\n"
    )


def speed_section(repeats: int) -> None:
    """needle and refine through the calls 0.x and 1.0 share, best of `repeats` runs."""
    wl = np.linspace(450.0, 850.0, 41)
    start = Stack([(LOW, 600.0)], exit=GLASS)
    needle_targets = [Target("R", wl, 0.0)]
    _, targets, refine_start = refine_problem()
    jobs = {
        "needle, broadband AR (section 1)": lambda: needle(start, needle_targets, [HIGH, LOW]),
        "refine, 40 layers (section 3)": lambda: refine(refine_start, targets),
    }
    print(f"## Speed of needle and refine: {filmox_tools.__file__}\n")
    print("| job | best wall time | best CPU time (all threads) | runs | merit |")
    print("|---|---|---|---|---|")
    for name, job in jobs.items():
        times, cpu = [], []
        for _ in range(repeats):
            began, began_cpu = time.perf_counter(), time.process_time()
            result = job()
            times.append(time.perf_counter() - began)
            cpu.append(time.process_time() - began_cpu)
        print(
            f"| {name} | {min(times):.2f} s | {min(cpu):.2f} s | {repeats} | {result.merit:.3e} |"
        )
    print()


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
    parser.add_argument("--repeats", type=int, default=3, help="runs of each speed job")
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
    if "speed" in sections:
        speed_section(options.repeats)


if __name__ == "__main__":
    main()
