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

5. Needle under limits (`--sections limits`): the 400-700 nm anti-reflection coating on BK7
   (TiO2 and SiO2 film tables, start 600 nm of SiO2, 31 target wavelengths) with
   min_thickness_nm = 10 against the default run, both judged by tmm; a short-wave pass's
   thinnest layer.
6. Yield-aware refinement (`--sections robust`): a four-layer AR refined for the mean merit
   over 64 perturbed coatings (2 nm thickness errors) against the nominal refinement, both
   judged on 1000 fresh perturbations (another seed); and the batched thickness Jacobian of 64
   samples (one core pass per sample) against `deviation_jacobian` per sample's stack.
7. Global search (`--sections global`): the 30-layer broadband mirror (650-950 nm at 61
   wavelengths, R = 1 wanted, 2.35 / 1.46 on 1.52, start (HL)^15 at 800 nm): `refine` from the
   start, `global_search` (`--starts`), and PyMoosh 4.0.1's QNDE (`--pymoosh-python`, a
   Python with pymoosh==4.0.1, through benchmarks/pymoosh_peer.py; `--pymoosh-budget`).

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
from typing import Callable, TypeVar

import filmox
import numpy as np
import scipy.optimize
import tmm

import filmox_tools
from filmox_tools import Stack, Target, materials, needle, refine, tolerance
from filmox_tools.targets import deviation_jacobian, deviations

HERE = Path(__file__).resolve().parent
Result = TypeVar("Result")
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


def tmm_rms_r(stack: Stack, wl: np.ndarray) -> float:
    """The root mean square of R at normal incidence by tmm.coh_tmm (the merit of R = 0)."""
    n = stack.indices(wl)
    d_list = [np.inf, *stack.thicknesses, np.inf]
    r = [tmm.coh_tmm("s", list(n[:, j]), d_list, 0.0, w)["R"] for j, w in enumerate(wl)]
    return float(np.sqrt(np.mean(np.square(r))))


def timed(job: Callable[[], Result]) -> tuple[Result, float, float]:
    """The result of job() with the wall and processor seconds it took."""
    began, began_cpu = time.perf_counter(), time.process_time()
    result = job()
    return result, time.perf_counter() - began, time.process_time() - began_cpu


def limits_section() -> None:
    wl = np.linspace(400.0, 700.0, 31)
    start = Stack([(materials.SIO2, 600.0)], exit=materials.BK7)
    targets = [Target("R", wl, 0.0)]
    films = [materials.TIO2, materials.SIO2]
    print("## Needle under limits: 400-700 nm AR on BK7, TiO2 / SiO2, from 600 nm of SiO2\n")
    print("| run | wall | CPU | layers | thinnest | merit (tmm) | vs free | stopped |")
    print("|---|---|---|---|---|---|---|---|")
    free_merit = 0.0
    for name, options in (
        ("default (min_thickness_nm=1)", {}),
        ("min_thickness_nm=5", {"min_thickness_nm": 5.0}),
        ("min_thickness_nm=10", {"min_thickness_nm": 10.0}),
        ("min_thickness_nm=10, max_layers=9", {"min_thickness_nm": 10.0, "max_layers": 9}),
        ("max_total_nm=500", {"max_total_nm": 500.0}),
    ):
        result, wall, cpu = timed(lambda o=options: needle(start, targets, films, **o))
        value = tmm_rms_r(result.stack, wl)
        free_merit = free_merit or value
        print(
            f"| {name} | {wall:.2f} s | {cpu:.2f} s | {len(result.stack.layers)} | "
            f"{result.stack.thicknesses.min():.2f} nm | {value:.5f} | {value / free_merit:.2f}x | "
            f"{result.stopped} |"
        )
    high, low = 2.35, 1.46
    quarter = [(high, 650.0 / (4 * high)), (low, 650.0 / (4 * low))]
    swp = needle(
        Stack(quarter * 4 + quarter[:1], exit=1.52),
        [
            Target("T", np.linspace(420.0, 540.0, 13), 1.0),
            Target("T", np.linspace(600.0, 720.0, 13), 0.0),
        ],
        [high, low],
    )
    print(
        f"\nShort-wave pass (2.35 / 1.46, T = 1 at 420-540 nm, T = 0 at 600-720 nm, from "
        f"(HL)^4 H at 650 nm): {len(swp.stack.layers)} layers, merit {swp.merit:.4f}, "
        f"thinnest layer {swp.stack.thicknesses.min():.3f} nm.\n"
    )


def robust_section() -> None:
    # Names of filmox_tools 1.1, imported here so that the speed section still runs on 1.0.
    from filmox_tools import Perturbation, mean_merit
    from filmox_tools.robust import RobustSamples, sample_jacobians

    wl = np.linspace(420.0, 680.0, 27)
    start = Stack(
        [
            (materials.SIO2, 90.0),
            (materials.TIO2, 110.0),
            (materials.SIO2, 30.0),
            (materials.TIO2, 12.0),
        ],
        exit=materials.BK7,
    )
    targets = [Target("R", wl, 0.0)]
    nominal, nominal_wall, _ = timed(lambda: refine(start, targets))
    errors = Perturbation(sigma_nm=2.0, samples=64, seed=0)
    robust, robust_wall, robust_cpu = timed(lambda: refine(nominal.stack, targets, robust=errors))
    fresh = Perturbation(sigma_nm=2.0, samples=1000, seed=1)
    print("## Yield-aware refinement: 4-layer AR, 2 nm thickness errors, 64 samples\n")
    print("| design | merit of the design | mean merit, its 64 samples | mean merit, 1000 fresh |")
    print("|---|---|---|---|")
    for name, result in (("nominal refine", nominal), ("refine(robust=...)", robust)):
        stack = result.stack
        print(
            f"| {name} | {result.merit:.5f} | {mean_merit(stack, targets, errors):.5f} | "
            f"{mean_merit(stack, targets, fresh):.5f} |"
        )
    print(
        f"\nnominal refine {nominal_wall:.2f} s; robust refine {robust_wall:.2f} s wall, "
        f"{robust_cpu:.2f} s CPU ({robust.iterations} Jacobians of 64 samples).\n"
    )
    design = quarter_wave(30)
    jwl = np.linspace(650.0, 950.0, 100)
    jtargets = [Target("R", jwl, 1.0)]
    rows = RobustSamples(Perturbation(sigma_nm=2.0, samples=64), design).rows(design.thicknesses)
    design.cached_indices(jwl)
    _, batched, batched_cpu = timed(lambda: sample_jacobians(design, jtargets, rows))
    _, looped, looped_cpu = timed(
        lambda: [deviation_jacobian(design.with_thicknesses(r), jtargets) for r in rows]
    )
    print(
        "Thickness Jacobians of 64 samples of a 30-layer stack at 100 wavelengths: one core "
        f"pass per sample, products batched: {1e3 * batched:.1f} ms ({1e3 * batched_cpu:.1f} ms "
        f"CPU); deviation_jacobian of each sample's stack: {1e3 * looped:.1f} ms "
        f"({1e3 * looped_cpu:.1f} ms CPU).\n"
    )


def mirror_problem() -> tuple[Stack, list[Target], np.ndarray]:
    wl = np.linspace(650.0, 950.0, 61)
    start = Stack([(2.35, 800.0 / (4 * 2.35)), (1.46, 800.0 / (4 * 1.46))] * 15, exit=1.52)
    return start, [Target("R", wl, 1.0)], wl


def global_section(starts: int, pymoosh: str | None, budget: int) -> None:
    from filmox_tools import global_search

    start, targets, wl = mirror_problem()
    fine = np.linspace(650.0, 950.0, 301)
    print("## Global search: 30-layer broadband mirror, 650-950 nm, 2.35 / 1.46 on 1.52\n")
    print("| program | wall | CPU | merit (61 wl) | min R (61 wl) | min R (301 wl) |")
    print("|---|---|---|---|---|---|")
    for name, job in (
        ("filmox_tools.refine from (HL)^15", lambda: refine(start, targets)),
        (
            f"filmox_tools.global_search, {starts} starts",
            lambda: global_search(start, targets, [2.35, 1.46], starts=starts, max_layers=30),
        ),
    ):
        result, wall, cpu = timed(job)
        stack = result.stack
        print(
            f"| {name} | {wall:.1f} s | {cpu:.1f} s | {result.merit:.7f} | "
            f"{100 * stack.spectrum(wl).R.min():.3f} % | "
            f"{100 * stack.spectrum(fine).R.min():.3f} % |"
        )
    if pymoosh is not None:
        out = subprocess.run(
            [pymoosh, str(HERE / "pymoosh_peer.py"), "--budget", str(budget)],
            capture_output=True,
            text=True,
            check=False,
        )
        if out.returncode != 0:
            print(f"pymoosh peer failed: {out.stderr.strip()[-500:]}", file=sys.stderr)
        else:
            peer = json.loads(out.stdout.strip().splitlines()[-1])
            peer_stack = start.with_thicknesses(np.array(peer["thicknesses"]))
            print(
                f"| PyMoosh {peer['pymoosh']} QNDE, budget {budget} | {peer['seconds']:.1f} s | "
                f"{peer['cpu_seconds']:.1f} s | {peer['merit']:.7f} (filmox_tools: "
                f"{np.sqrt(np.mean((1 - peer_stack.spectrum(wl).R) ** 2)):.7f}) | "
                f"{100 * peer_stack.spectrum(wl).R.min():.3f} % | {100 * peer['min_R_301']:.3f} % |"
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
    parser.add_argument("--starts", type=int, default=16, help="starts of global_search")
    parser.add_argument("--pymoosh-python", help="a Python with pymoosh==4.0.1 installed")
    parser.add_argument("--pymoosh-budget", type=int, default=10000)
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
    if "limits" in sections:
        limits_section()
    if "robust" in sections:
        robust_section()
    if "global" in sections:
        global_section(options.starts, options.pymoosh_python, options.pymoosh_budget)


if __name__ == "__main__":
    main()
