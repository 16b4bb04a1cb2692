"""Virtual deposition runs: their speed, locally and on a Dask cluster, the yield of each
monitoring strategy, and the error compensation of turning-point monitoring.

    python benchmarks/manufacturing.py [--runs 1000] [--sections speed,yield,compensation]

1. Speed (`speed`): `--runs` broadband-monitored runs of a 30-layer edge filter, 0.5L (HL)^14 H
   of TiO2 and SiO2 at 700 nm on N-BK7 (3.0 um of film), T measured at 200 wavelengths from
   400 to 1000 nm and read every 0.5 nm of growth; rate errors 2 %, reading noise 0.1 %, with
   and without index errors (0.005 on TiO2, which doubles the core calls). Wall and CPU time
   (all threads; on a cluster, the workers' CPU time), in this process and on a Dask
   LocalCluster of 1 and 2 worker processes (the same bits as here, checked). Beside it, what
   the same readings would cost as rows of core batches (every reading its whole coating,
   timed on the readings of two runs and scaled) and through tmm (one run's readings of one
   layer, scaled), and where the time goes (a profile of a tenth of the runs).
2. Yield (`yield`): the example's harmonic separator (examples/manufacturing.py) made `--runs`
   times by each strategy in the example's chamber: yield, rms layer error, time.
3. Compensation (`compensation`): turning-point monitoring on the part with 0.1 % reading noise
   against a timer whose layers scatter exactly as much (each layer's standard deviation taken
   from the turning-point runs): the rms spectral error at the design wavelength, for the
   example's separator (R at 532 nm) and a narrowband Fabry-Perot filter (T at 600 nm).

Times are wall times of one run on whatever the machine is doing (the load average is
printed); nothing is asserted.
"""

from __future__ import annotations

import argparse
import cProfile
import math
import os
import pstats
import sys
import time
from pathlib import Path
from typing import Any, Callable

import numpy as np
import tmm

from filmox_tools import (
    BroadbandMonitoring,
    DepositionResult,
    Stack,
    TimeMonitoring,
    TurningPoint,
    materials,
    simulate_deposition,
)

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "examples"))
import manufacturing as example  # noqa: E402

H, L = materials.TIO2, materials.SIO2
MONITOR_NM = np.linspace(400.0, 1000.0, 200)


def edge_filter() -> Stack:
    return Stack.from_formula("0.5L (HL)^14 H", {"H": H, "L": L}, 700.0, exit=materials.BK7)


def timed(job: Callable[[], Any]) -> tuple[Any, float, float]:
    began, began_cpu = time.perf_counter(), time.process_time()
    result = job()
    return result, time.perf_counter() - began, time.process_time() - began_cpu


def chamber(index: bool) -> dict[str, Any]:
    errors: dict[str, Any] = {"rate_error_rel": 0.02, "signal_noise": 0.001}
    if index:
        errors["index_error"] = {H: 0.005}
    return errors


def brute_force_seconds(design: Stack, runs: int) -> tuple[float, int]:
    """The time of the readings of `runs` runs as rows of core batches (each reading the whole
    coating deposited so far: one batch per layer), scaled to one run; and the readings."""
    monitor = BroadbandMonitoring(MONITOR_NM)
    plans = monitor.plan(design)
    readings = 0
    began = time.process_time()
    for layer in reversed(range(len(design.layers))):
        plan = plans[layer]
        assert plan is not None
        seen = Stack(design.layers[layer:], exit=design.exit)
        rows = np.repeat(seen.thicknesses[np.newaxis], (plan.last - plan.first + 1) * runs, 0)
        rows[:, 0] = np.tile(plan.grid, runs)
        seen.batch(MONITOR_NM, thicknesses=rows)
        readings += rows.shape[0]
    return (time.process_time() - began) / runs, readings // runs


def tmm_seconds(design: Stack) -> float:
    """tmm's time for one run's readings of the layer next to the air (all layers below it),
    scaled to all the layers of a run by their readings times their layers."""
    plans = BroadbandMonitoring(MONITOR_NM).plan(design)
    layer = 0
    plan = plans[layer]
    assert plan is not None
    media = [design.incidence, *(m for m, _ in design.layers), design.exit]
    n = np.array([np.asarray(m(MONITOR_NM), dtype=complex) for m in media])
    grid = plan.grid[:: max(1, plan.grid.size // 10)]
    began = time.process_time()
    for x in grid:
        d = [np.inf, x, *design.thicknesses[1:], np.inf]
        for w, wl in enumerate(MONITOR_NM):
            tmm.coh_tmm("s", list(n[:, w]), d, 0.0, wl)
    per_cell = (time.process_time() - began) / (grid.size * MONITOR_NM.size * len(design.layers))
    cells = 0
    for j, p in enumerate(plans):
        assert p is not None
        cells += (p.last - p.first + 1) * MONITOR_NM.size * (len(design.layers) - j)
    return per_cell * cells


def profile_shares(design: Stack, runs: int) -> dict[str, float]:
    """Shares of the time of `runs` runs: the core, the closed form of the readings, the
    reading noise, the cuts."""
    profile = cProfile.Profile()
    profile.enable()
    simulate_deposition(design, BroadbandMonitoring(MONITOR_NM), runs=runs, seed=1, **chamber(True))
    profile.disable()
    stats = pstats.Stats(profile)
    total = 0.0
    shares = {"core (amplitude_batch)": 0.0, "readings (closed form)": 0.0, "cuts": 0.0}
    raw: dict[tuple[str, int, str], Any] = stats.stats  # type: ignore[attr-defined]
    for (filename, _, function), (_, _, own, cumulative, _) in raw.items():
        total += own
        if function == "amplitude_batch":
            shares["core (amplitude_batch)"] += cumulative
        elif function == "on_grid" and filename.endswith("growth.py"):
            shares["readings (closed form)"] += cumulative
        elif function == "cut" and filename.endswith("strategies.py"):
            shares["cuts"] += cumulative
    deposit = next(
        value[3]
        for key, value in raw.items()
        if key[2] == "deposit_runs" and key[0].endswith("_chamber.py")
    )
    shares["noise and the rest"] = deposit - sum(shares.values())
    return {name: value / deposit for name, value in shares.items()}


def speed_section(runs: int, workers: list[int]) -> None:
    design = edge_filter()
    print(
        f"## Speed: {runs} broadband-monitored runs of a 30-layer edge filter, 200 monitoring "
        "wavelengths, a reading every 0.5 nm\n"
    )
    simulate_deposition(design, BroadbandMonitoring(MONITOR_NM), runs=2, seed=0)  # warm-up
    print("| errors | where | wall time | CPU time | per run |")
    print("|---|---|---|---|---|")
    local: dict[bool, DepositionResult] = {}
    for index in (False, True):
        what = "rates, noise" + (", TiO2 index" if index else "")
        result, wall, cpu = timed(
            lambda index=index: simulate_deposition(
                design, BroadbandMonitoring(MONITOR_NM), runs=runs, seed=1, **chamber(index)
            )
        )
        local[index] = result
        print(
            f"| {what} | this process | {wall:.1f} s | {cpu:.1f} s | {1e3 * wall / runs:.0f} ms |"
        )
    try:
        from distributed import Client
    except ImportError:
        print("\ndask.distributed is not installed: no cluster rows.")
        workers = []
    for count in workers:
        with example_cluster(count) as cluster, Client(cluster) as client:
            client.run(lambda: simulate_deposition(design, TimeMonitoring(), runs=1, seed=0))
            for index in (False, True):
                before = sum(client.run(time.process_time).values())
                result, wall, _ = timed(
                    lambda index=index, client=client: simulate_deposition(
                        design,
                        BroadbandMonitoring(MONITOR_NM),
                        runs=runs,
                        seed=1,
                        client=client,
                        **chamber(index),
                    )
                )
                cpu = sum(client.run(time.process_time).values()) - before
                same = np.array_equal(result.thicknesses, local[index].thicknesses)
                what = "rates, noise" + (", TiO2 index" if index else "")
                print(
                    f"| {what} | Dask, {count} worker process{'es' if count > 1 else ''} | "
                    f"{wall:.1f} s | {cpu:.1f} s (workers) | {1e3 * wall / runs:.0f} ms; "
                    f"bits as here: {same} |"
                )
    per_run, readings = brute_force_seconds(design, 2)
    print(
        f"\nEvery reading as its own coating in a core batch (the {readings} readings of a run, "
        f"each a row of up to 30 layers): {per_run:.1f} s CPU a run, "
        f"{per_run * runs / 3600:.1f} h for {runs} runs."
    )
    minutes = tmm_seconds(design) / 60
    print(f"The same readings through tmm.coh_tmm (s only): ~{minutes:.0f} min a run.")
    shares = profile_shares(design, max(10, runs // 10))
    print(
        "Where the time goes (profile of a tenth of the runs, index errors): "
        + ", ".join(f"{name} {100 * share:.0f} %" for name, share in shares.items())
        + ".\n"
    )


def example_cluster(workers: int) -> Any:
    sys.path.insert(0, str(HERE.parent / "examples"))
    import dask_sweep

    return dask_sweep.local_cluster(workers)


def yield_section(runs: int) -> None:
    design = Stack.from_formula(
        "(HL)^7 H", {"H": H, "L": L}, example.HARMONIC_NM, exit=materials.BK7
    )
    print(
        f"## Yield: the example's 532/1064 nm separator, {runs} runs per strategy "
        "(rates 2 %, indices 0.005 / 0.002, noise 0.1 %, delay 0.2 s)\n"
    )
    print("| strategy (as in the example) | yield | rms layer error | worst layer | wall time |")
    print("|---|---|---|---|---|")
    for name, strategy in example.strategies().items():
        result, wall, _ = timed(lambda s=strategy: example.in_the_chamber(design, s, runs))
        per_layer = np.sqrt(np.mean(result.errors**2, axis=0))
        print(
            f"| {name} | {result.yield_fraction(example.TARGETS):.1%} | "
            f"{math.sqrt(float(np.mean(result.errors**2))):.2f} nm | "
            f"{per_layer.max():.2f} nm (layer {int(np.argmax(per_layer))}) | {wall:.1f} s |"
        )
    print()


def compensation_row(name: str, design: Stack, wl: float, quantity: str, runs: int) -> None:
    optical = simulate_deposition(design, TurningPoint(wl), runs=runs, seed=5, signal_noise=0.001)
    scatter = optical.errors.std(axis=0)
    timer = simulate_deposition(
        design, TimeMonitoring(), runs=runs, seed=6, rate_error_rel=scatter / design.thicknesses
    )
    at = np.array([wl])
    nominal = design.spectrum(at)
    spread = []
    for result in (optical, timer):
        spectra = result.spectra(at)
        error = (spectra.R if quantity == "R" else spectra.T)[:, 0] - (
            nominal.R if quantity == "R" else nominal.T
        )[0]
        spread.append(float(np.sqrt(np.mean(error**2))))
    rms = [math.sqrt(float(np.mean(r.errors**2))) for r in (optical, timer)]
    print(
        f"| {name} | {quantity} at {wl:g} nm | {rms[0]:.2f} / {rms[1]:.2f} nm | "
        f"{spread[0]:.2e} | {spread[1]:.2e} | {spread[1] / spread[0]:.0f}x |"
    )


def compensation_section(runs: int) -> None:
    print(
        f"## Compensation: turning points (T at the design wavelength, 0.1 % noise, on the part) "
        f"against a timer with the same scatter, {runs} runs each\n"
    )
    print(
        "| design | at | rms layer error (turning points / timer) | rms error, turning points "
        "| rms error, timer | ratio |"
    )
    print("|---|---|---|---|---|---|")
    separator = Stack.from_formula(
        "(HL)^7 H", {"H": H, "L": L}, example.HARMONIC_NM, exit=materials.BK7
    )
    compensation_row("separator (HL)^7 H, 532 nm", separator, example.HARMONIC_NM, "R", runs)
    fabry_perot = Stack.from_formula(
        "(HL)^3 H 2L H (LH)^3", {"H": H, "L": L}, 600.0, exit=materials.BK7
    )
    compensation_row("Fabry-Perot (HL)^3 H 2L H (LH)^3, 600 nm", fabry_perot, 600.0, "T", runs)
    print()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=1000)
    parser.add_argument("--workers", default="1,2", help="Dask worker processes to try")
    parser.add_argument("--sections", default="speed,yield,compensation")
    options = parser.parse_args()
    print(
        f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} processors, "
        f"FILMOX_NUM_THREADS={os.environ.get('FILMOX_NUM_THREADS', 'unset')}\n"
    )
    sections = options.sections.split(",")
    if "speed" in sections:
        speed_section(options.runs, [int(w) for w in options.workers.split(",") if w])
    if "yield" in sections:
        yield_section(options.runs)
    if "compensation" in sections:
        compensation_section(options.runs)


if __name__ == "__main__":
    main()
