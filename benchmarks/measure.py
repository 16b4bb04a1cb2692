"""The measurements of the benchmark suite, apart from their reporting (report.py).

Timings follow pyperf's model: a figure comes from several fresh processes (``processes``), each
of which first makes warm-up calls that are not counted (caches, allocators, the worker pool) and
then times several calls; the values of all processes together give the median and the spread
(standard deviation, fastest and slowest). A fresh process per run also keeps one run's state
(heap layout, a warmed-up pool, another library's threads) out of the next.

The native programs (benchmarks/kernel_variants.cpp, benchmarks/floor.c, and the cgroup reader
tests/engine/cpu_quota.cpp) are targets of the project's CMakeLists.txt, built by
tests/drivers.py with the engine's own compiler options.
"""

from __future__ import annotations

import json
import os
import re
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.append(str(HERE.parent / "tests"))  # after benchmarks/: tests/ has a stacks.py too

from drivers import DriverBuild, compiler_available  # noqa: E402
from stacks import STACKS  # noqa: E402

# FILMOX_NUM_THREADS above this is capped by the engine.
MAX_THREADS = 1024


@dataclass
class Timing:
    """Seconds per call: every timed value of every process (warm-up calls left out)."""

    values: list[float]
    processes: int = 1

    @property
    def median(self) -> float:
        return statistics.median(self.values)

    @property
    def stdev(self) -> float:
        return statistics.stdev(self.values) if len(self.values) > 1 else 0.0

    @property
    def best(self) -> float:
        return min(self.values)

    @property
    def worst(self) -> float:
        return max(self.values)

    def as_dict(self) -> dict:
        return {
            "median": self.median,
            "stdev": self.stdev,
            "best": self.best,
            "worst": self.worst,
            "values": len(self.values),
            "processes": self.processes,
        }


def merged(timings: list[Timing]) -> Timing:
    return Timing([v for t in timings for v in t.values], sum(t.processes for t in timings))


def time_calls(
    fn,
    budget: float,
    warmups: int = 1,
    min_values: int = 3,
    max_values: int = 50,
    slow: float | None = None,
):
    """Times fn() in this process: `warmups` calls first, not counted, then enough calls to fill
    about `budget` seconds (min_values to max_values). A warm-up slower than `slow` seconds is
    taken as the only value instead, so that large runs of slow peers stay within the time
    budget. Returns the Timing and the last result."""
    warm = []
    result = None
    for _ in range(warmups):
        start = time.perf_counter()
        result = fn()
        warm.append(time.perf_counter() - start)
    if slow is not None and warm and warm[-1] >= slow:
        return Timing(warm[-1:]), result
    estimate = warm[-1] if warm else budget / min_values
    count = int(min(max_values, max(min_values, budget / max(estimate, 1e-9))))
    values = []
    for _ in range(count):
        start = time.perf_counter()
        result = fn()
        values.append(time.perf_counter() - start)
    return Timing(values), result


# ---------------------------------------------------------------------------------------------
# filmox in fresh processes


def filmox_call(args):
    import filmox

    data = filmox.DataPy(*args)

    def run():
        simulation = data.simulate()
        return simulation.r, simulation.t

    return run


def run_worker(kind: str, params: dict, threads: int | None = None) -> dict:
    """Runs `kind` (a function of WORKERS) in a fresh interpreter, with FILMOX_NUM_THREADS set to
    `threads` if given; returns what it printed (JSON)."""
    env = dict(os.environ)
    if threads is not None:
        env["FILMOX_NUM_THREADS"] = str(threads)
    command = [sys.executable, str(Path(__file__).resolve()), kind, json.dumps(params)]
    process = subprocess.run(command, env=env, capture_output=True, text=True, check=False)
    if process.returncode != 0:
        raise RuntimeError(f"worker {kind} failed ({process.returncode}): {process.stderr.strip()}")
    return json.loads(process.stdout.strip().splitlines()[-1])


def filmox_timing(
    stack: str,
    size: int,
    budget: float,
    processes: int,
    threads: int | None = None,
    min_values: int = 3,
    max_values: int = 50,
) -> Timing:
    """simulate() plus reading .r and .t, for stack `stack` at `size` wavelengths, timed in
    `processes` fresh processes."""
    params = {
        "stack": stack,
        "size": size,
        "budget": budget,
        "min_values": min_values,
        "max_values": max_values,
    }
    runs = [run_worker("time_filmox", params, threads) for _ in range(processes)]
    return merged([Timing(r["values"]) for r in runs])


def worker_time_filmox(
    stack: str, size: int, budget: float, min_values: int, max_values: int
) -> dict:
    timing, _ = time_calls(
        filmox_call(STACKS[stack].arguments(size)),
        budget,
        warmups=2,
        min_values=min_values,
        max_values=max_values,
    )
    return {"values": timing.values}


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def worker_memory(stack: str, size: int) -> dict:
    """Peak resident memory added by one simulate() call, in a fresh process.

    The inputs are built and a DataPy made first, and a small warm-up spectrum starts the worker
    pool. Then the kernel's resident-set high-water mark (VmHWM) is reset to the current resident
    set by writing 5 to /proc/self/clear_refs, simulate() runs, and VmHWM is read again: the
    difference is the most memory simulate() held at any one moment.
    """
    import filmox

    case = STACKS[stack]
    args = case.arguments(size)
    d, n, wl = args[0], args[1], args[2]
    filmox.DataPy(*case.arguments(200)).simulate()  # start the pool, fault in the code
    data = filmox.DataPy(*args)
    method = "clear_refs"
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        method = "hwm_before"  # no reset: the delta undercounts if an earlier peak was higher
    rss_before = _status_kib("VmRSS")
    hwm_before = _status_kib("VmHWM")
    if method == "clear_refs" and hwm_before > rss_before + 1024:
        method = "hwm_before"  # the write was accepted but did not reset the mark
    simulation = data.simulate()
    hwm_after = _status_kib("VmHWM")
    base = rss_before if method == "clear_refs" else max(rss_before, hwm_before)
    del simulation
    return {
        "stack": stack,
        "W": size,
        "media": int(n.shape[0]),
        "method": method,
        "peak_extra_bytes": (hwm_after - base) * 1024,
        "inputs_bytes": int(d.nbytes + n.nbytes + wl.nbytes),
        "outputs_bytes": 2 * size * 8,
        "rss_before_bytes": rss_before * 1024,
    }


WORKERS = {"time_filmox": worker_time_filmox, "memory": worker_memory}


# ---------------------------------------------------------------------------------------------
# The native programs and the pool size


class Natives:
    """The native programs, built on first use into `directory` (None: no C++ compiler)."""

    def __init__(self, directory: Path):
        self.build = DriverBuild(directory) if compiler_available() else None

    def path(self, target: str) -> Path | None:
        if self.build is None:
            return None
        return self.build.build(target)[0]


def processor_count() -> int:
    return len(os.sched_getaffinity(0))


def pool_size(natives: Natives) -> int:
    """The worker count filmox's pool has in this process, found the engine's way:
    FILMOX_NUM_THREADS when it is a positive decimal integer (capped at 1024), otherwise the
    processors this process may run on, or its cgroup's processor limit when that is smaller
    (read by tests/engine/cpu_quota.cpp, the engine's own code)."""
    text = os.environ.get("FILMOX_NUM_THREADS", "")
    if re.fullmatch("[0-9]+", text) and int(text) > 0:
        return min(int(text), MAX_THREADS)
    count = processor_count()
    reader = natives.path("cpu_quota")
    if reader is not None:
        limit = int(
            subprocess.run([str(reader)], capture_output=True, text=True, check=True).stdout
        )
        if limit > 0:
            count = min(count, limit)
    return min(count, MAX_THREADS)


def floor_steps(natives: Natives, quick: bool) -> dict[str, float] | None:
    """ns per step of each group of C-library calls (benchmarks/floor.c), fastest repeat."""
    program = natives.path("floor")
    if program is None:
        return None
    steps, repeats = (300_000, 3) if quick else (2_000_000, 7)
    output = subprocess.run(
        [str(program), str(steps), str(repeats)], capture_output=True, text=True, check=True
    ).stdout
    return {
        m.group(1): float(m.group(2))
        for m in re.finditer(r"^(\S+) ns_per_step=([0-9.]+)$", output, re.MULTILINE)
    }


def kernel_variants(natives: Natives, quick: bool) -> dict | None:
    """benchmarks/kernel_variants.cpp's figures: ns per (wavelength x layer) of every round of
    every variant, per stack."""
    program = natives.path("kernel_variants")
    if program is None:
        return None
    rounds = "5" if quick else "25"
    output = subprocess.run([str(program), rounds], capture_output=True, text=True, check=True)
    return json.loads(output.stdout)


if __name__ == "__main__":
    print(json.dumps(WORKERS[sys.argv[1]](**json.loads(sys.argv[2]))))
