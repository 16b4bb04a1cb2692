"""Spectra of many designs sent to worker processes as pickled stacks, side by side with the same
work in one process and in one batch.

    python benchmarks/process_pool.py [--stacks 1000] [--processes 2] [--quick] [--json out.json]

1000 designs of 20 TiO2/SiO2 layers on BK7 (the built-in film tables, so each stack evaluates
its dispersive materials), thicknesses 0.8 to 1.2 quarter waves at 600 nm (fixed seed), R and T
at 201 wavelengths from 400 to 900 nm at 45 degrees, unpolarised (s and p):

1. one process: `stack.spectrum(wl, 45.0, "u")` for each stack in a loop (the stacks are
   independent, so each evaluates its materials, as each stack a worker unpickles does);
2. a `multiprocessing.Pool` of `--processes` workers started with the spawn method, the stacks
   pickled to them by `pool.map` (in chunks) and the spectra pickled back; its start-up (new
   interpreters importing numpy and filmox_tools) is timed apart from the map;
3. one batch: `Stack.batch` of the 1000 rows of thicknesses on a new stack of the same
   materials (one core call, one evaluation of the materials), as a design loop runs.

Also the cost of sending one stack: `pickle.dumps` and `pickle.loads` of a stack, and its size.
Each worker runs filmox on one thread (FILMOX_NUM_THREADS=1: the processes are the
parallelism); the one-process loop and the batch use filmox's default thread count. Times are
the best of several repetitions, each with the processor time it used (all processes and
threads; on a busy machine it tells the work from the waiting); the pool's spectra are checked
bit for bit against the loop's. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import multiprocessing
import os
import pickle
import time
from typing import Any, Callable

import numpy as np

from filmox_tools import Stack, materials

WL = np.linspace(400.0, 900.0, 201)
ANGLE = 45.0


def designs(count: int, layers: int = 20, seed: int = 11) -> list[Stack]:
    """`count` independent stacks (none shares the indices another has evaluated) of
    alternating TiO2 and SiO2 quarter waves at 600 nm, each layer scaled by a random factor
    from 0.8 to 1.2."""
    high_low = {"H": materials.TIO2, "L": materials.SIO2}
    base = Stack.from_formula(f"(HL)^{layers // 2}", high_low, 600.0)
    rng = np.random.default_rng(seed)
    factors = rng.uniform(0.8, 1.2, (count, layers))
    media = [m for m, _ in base.layers]
    return [Stack(list(zip(media, base.thicknesses * f))) for f in factors]


def spectrum(stack: Stack) -> tuple[np.ndarray, np.ndarray]:
    """R and T of one stack."""
    r, t = stack.spectrum(WL, ANGLE, "u")
    return r, t


def spectrum_in_worker(stack: Stack) -> tuple[np.ndarray, np.ndarray, float]:
    """R and T of one stack and the processor time it took (s): what each worker computes."""
    start = time.process_time()
    r, t = spectrum(stack)
    return r, t, time.process_time() - start


def best(function: Callable[[Any], Any], repeat: int, setup: Callable[[], Any] = tuple) -> float:
    """The shortest of `repeat` timings of function(setup()), setup untimed."""
    return timed(function, repeat, setup)[0]


def timed(
    function: Callable[[Any], Any], repeat: int, setup: Callable[[], Any] = tuple
) -> tuple[float, float]:
    """The shortest wall time of `repeat` calls function(setup()) (setup untimed), and the
    processor time of this process (all its threads) during that call."""
    runs = []
    for _ in range(repeat):
        argument = setup()
        cpu, start = time.process_time(), time.perf_counter()
        function(argument)
        runs.append((time.perf_counter() - start, time.process_time() - cpu))
    return min(runs)


def measure(count: int, processes: int, repeat: int) -> dict[str, Any]:
    stacks = designs(count)
    result: dict[str, Any] = {"stacks": count, "processes": processes, "wavelengths": WL.size}

    # Sending one stack.
    one = stacks[0]
    payload = pickle.dumps(one)
    result["pickled_bytes"] = len(payload)
    reps = 2000
    result["dumps_us"] = best(lambda _: [pickle.dumps(one) for _ in range(reps)], 3) / reps * 1e6
    result["loads_us"] = (
        best(lambda _: [pickle.loads(payload) for _ in range(reps)], 3) / reps * 1e6
    )
    r, t = spectrum(one)
    result["result_bytes"] = len(pickle.dumps((r, t)))

    # 1. One process: new stacks each time, which evaluate their materials as the workers do.
    loop_spectra: list[tuple[np.ndarray, np.ndarray]] = []

    def loop(fresh: list[Stack]) -> None:
        loop_spectra[:] = [spectrum(s) for s in fresh]

    result["loop_s"], result["loop_cpu_s"] = timed(loop, repeat, lambda: designs(count))

    # 2. A spawn pool.
    context = multiprocessing.get_context("spawn")
    previous = os.environ.get("FILMOX_NUM_THREADS")
    os.environ["FILMOX_NUM_THREADS"] = "1"
    try:
        start = time.perf_counter()
        pool = context.Pool(processes)
        pool.map(spectrum_in_worker, stacks[:processes], chunksize=1)  # workers up, imported
        result["pool_start_s"] = time.perf_counter() - start
    finally:
        if previous is None:
            del os.environ["FILMOX_NUM_THREADS"]
        else:
            os.environ["FILMOX_NUM_THREADS"] = previous
    with pool:
        pooled: list[tuple[np.ndarray, np.ndarray, float]] = []

        def mapped(_: object) -> None:
            pooled[:] = pool.map(spectrum_in_worker, stacks)

        result["pool_map_s"], result["pool_parent_cpu_s"] = timed(mapped, repeat)
        result["pool_workers_cpu_s"] = sum(cpu for _, _, cpu in pooled)
    result["pool_identical"] = all(
        np.array_equal(a[0], b[0]) and np.array_equal(a[1], b[1])
        for a, b in zip(pooled, loop_spectra)
    )

    # 3. One batch over the thicknesses, on a new stack (which evaluates its materials once).
    thicknesses = np.array([s.thicknesses for s in stacks])

    def batch(stack: Stack) -> None:
        stack.batch(WL, thicknesses, (ANGLE,), "u")

    result["batch_s"], result["batch_cpu_s"] = timed(batch, repeat, lambda: designs(1)[0])
    r_batch, _ = designs(1)[0].batch(WL, thicknesses, (ANGLE,), "u")
    result["batch_identical"] = all(
        np.array_equal(r_batch[i, 0], loop_spectra[i][0]) for i in range(count)
    )
    return result


def report(m: dict[str, Any]) -> None:
    count = m["stacks"]
    per = 1e6 / count
    print(f"## {count} stacks x 20 layers x {m['wavelengths']} wavelengths, 45 deg, unpolarised\n")
    print(
        "| how | time (s) | per stack (us) | vs one process | processor time per stack (us) |\n"
        "|---|---|---|---|---|"
    )
    pool_cpu = m["pool_parent_cpu_s"] + m["pool_workers_cpu_s"]
    rows = [
        ("one process, a loop of `spectrum`", m["loop_s"], m["loop_cpu_s"]),
        (
            f"spawn `Pool({m['processes']})`, `pool.map` of pickled stacks",
            m["pool_map_s"],
            pool_cpu,
        ),
        (f"one `Stack.batch` of the {count} rows of thicknesses", m["batch_s"], m["batch_cpu_s"]),
    ]
    for label, seconds, cpu in rows:
        print(
            f"| {label} | {seconds:.3f} | {seconds * per:.0f} | {m['loop_s'] / seconds:.2f}x | "
            f"{cpu * per:.0f} |"
        )
    print(
        f"\npool start-up (spawn {m['processes']} interpreters, import, first task): "
        f"{m['pool_start_s']:.2f} s, not in the times above; the pool's processor time is the "
        f"workers' time in `spectrum` ({m['pool_workers_cpu_s'] * per:.0f} us per stack) and "
        f"the parent's during the map ({m['pool_parent_cpu_s'] * per:.0f} us: pickling the "
        "stacks, unpickling the spectra)"
    )
    print(
        f"sending one stack: {m['pickled_bytes']} bytes, dumps {m['dumps_us']:.1f} us + loads "
        f"{m['loads_us']:.1f} us; its spectra back: {m['result_bytes']} bytes"
    )
    print(
        f"pool spectra bit-identical to the loop's: {m['pool_identical']}; batch R rows "
        f"bit-identical: {m['batch_identical']}"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stacks", type=int, default=1000)
    parser.add_argument("--processes", type=int, default=2)
    parser.add_argument("--quick", action="store_true", help="100 stacks, 2 repetitions")
    parser.add_argument("--json")
    args = parser.parse_args()
    count = 100 if args.quick else args.stacks
    threads = os.environ.get("FILMOX_NUM_THREADS", "all processors")
    print(f"threads: {threads}; load average {os.getloadavg()[0]:.2f}\n")
    result = measure(count, args.processes, 2 if args.quick else 5)
    report(result)
    if args.json:
        with open(args.json, "w") as handle:
            json.dump(result, handle, indent=2)


if __name__ == "__main__":
    main()
