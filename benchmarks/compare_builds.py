"""Times several builds of filmox side by side in one run.

Each build is a source tree (the working tree, or a git commit) plus CMake options; each is
installed into its own folder, and every measurement runs in a fresh process that imports one
of them. The builds take turns, round after round, so that a change in the machine's load
touches all of them alike; each figure is the fastest round.

    python benchmarks/compare_builds.py                      # plain division against fused
    python benchmarks/compare_builds.py --build before=HEAD~3 --build now=.
    python benchmarks/compare_builds.py --build fused=.:FILMOX_FUSED_DIVISION=ON --threads 2

A build is NAME=SOURCE[:OPTION=VALUE...]; SOURCE is `.` for the working tree or a git revision.
Reported: single-thread (unless --threads) ns per (wavelength x layer), both polarisations, for
each stack at W wavelengths, and each build's time relative to the first build.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HERE = Path(__file__).resolve().parent

TIMER = r"""
import json, sys, time
sys.path.insert(0, {benchmarks!r})
import filmox
from stacks import STACKS

# Wall time, or with --cpu-time the processor time of the whole process (every thread).
CLOCK = time.process_time if {cpu_time!r} else time.perf_counter

def fastest(call, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = CLOCK()
        call()
        best = min(best, CLOCK() - start)
    return best

def status_kib(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])

result = {{}}
for name in {cases!r}:
    stack = STACKS[name]
    d, n, wl, theta, phi = stack.arguments({size})
    data = filmox.DataPy(d, n, wl, theta, phi)
    figure = {{"layers": len(d)}}
    if {memory!r}:
        # The most memory one simulate() holds, in a process that has not evaluated this stack
        # yet (a small spectrum first starts the pool): the resident-set high-water mark, reset
        # to the resident set by writing 5 to /proc/self/clear_refs, then read after the call.
        filmox.DataPy(*stack.arguments(200)).simulate()
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        before = status_kib("VmRSS")
        sim = data.simulate()
        figure["peak_bytes"] = (status_kib("VmHWM") - before) * 1024
        del sim
    data.simulate()
    figure["seconds"] = fastest(data.simulate, {repeats})
    if {numpy!r}:
        import numpy_tmm
        peer = lambda: numpy_tmm.spectrum(d, n, wl, theta, phi)  # noqa: E731
        figure["numpy_seconds"] = fastest(peer, {repeats})
    result[name] = figure
print(json.dumps(result))
"""


def install(name: str, spec: str, workdir: Path) -> Path:
    source, *options = spec.split(":")
    env = dict(os.environ)
    for option in options:
        key, _, value = option.partition("=")
        env[key] = value
    tree = ROOT
    if source != ".":
        tree = workdir / f"src-{name}"
        subprocess.run(["git", "clone", "-q", str(ROOT), str(tree)], check=True)
        subprocess.run(["git", "-C", str(tree), "checkout", "-q", source], check=True)
    target = workdir / f"site-{name}"
    print(f"building {name} ({spec})", file=sys.stderr)
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "install",
            "-q",
            "--no-deps",
            "--target",
            str(target),
            str(tree),
        ],
        check=True,
        env=env,
    )
    return target


def measure(
    target: Path,
    cases,
    size: int,
    repeats: int,
    threads: int,
    numpy=False,
    memory=False,
    cpu_time=False,
):
    """Figures of one build; with `memory` every stack in a process of its own."""
    env = dict(os.environ, PYTHONPATH=str(target), FILMOX_NUM_THREADS=str(threads))
    result = {}
    for group in [[case] for case in cases] if memory else [cases]:
        code = TIMER.format(
            benchmarks=str(HERE),
            cases=group,
            size=size,
            repeats=repeats,
            cpu_time=cpu_time,
            numpy=numpy,
            memory=memory,
        )
        out = subprocess.run(
            [sys.executable, "-c", code], check=True, capture_output=True, text=True, env=env
        )
        result.update(json.loads(out.stdout))
    return result


def main(argv=None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--build",
        action="append",
        help="NAME=SOURCE[:OPTION=VALUE...]; default plain=. and fused=.:FILMOX_FUSED_DIVISION=ON",
    )
    parser.add_argument("--cases", default="ar2,bragg40,random200,absorber")
    parser.add_argument("--size", type=int, default=20000, help="wavelengths W")
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeats", type=int, default=5, help="calls per round")
    parser.add_argument(
        "--numpy", action="store_true", help="also time benchmarks/numpy_tmm.py in each round"
    )
    parser.add_argument(
        "--memory", action="store_true", help="also measure the peak memory of one simulate()"
    )
    parser.add_argument(
        "--cpu-time",
        action="store_true",
        help="time in processor time of the process (all its threads) instead of wall time: on a "
        "machine shared with other jobs this leaves out the time spent waiting for a processor",
    )
    parser.add_argument(
        "--workdir", help="keep the builds in this folder and reuse those already there"
    )
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args(argv)

    builds = args.build or ["plain=.", "fused=.:FILMOX_FUSED_DIVISION=ON"]
    cases = args.cases.split(",")
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(args.workdir) if args.workdir else Path(tmp)
        workdir.mkdir(parents=True, exist_ok=True)
        targets = {}
        for item in builds:
            name, _, spec = item.partition("=")
            kept = workdir / f"site-{name}"
            targets[name] = kept if args.workdir and kept.exists() else install(name, spec, workdir)
        best: dict = {name: {} for name in targets}
        numpy_best: dict = {name: {} for name in targets}
        peak: dict = {name: {} for name in targets}
        layers: dict = {}
        for round_ in range(args.rounds):
            print(f"round {round_ + 1}/{args.rounds}", file=sys.stderr)
            for name, target in targets.items():
                figures = measure(
                    target,
                    cases,
                    args.size,
                    args.repeats,
                    args.threads,
                    args.numpy,
                    args.memory,
                    args.cpu_time,
                )
                for case, figure in figures.items():
                    layers[case] = figure["layers"]
                    best[name][case] = min(best[name].get(case, float("inf")), figure["seconds"])
                    if args.numpy:
                        numpy_best[name][case] = min(
                            numpy_best[name].get(case, float("inf")), figure["numpy_seconds"]
                        )
                    if args.memory:
                        peak[name][case] = min(
                            peak[name].get(case, float("inf")), figure["peak_bytes"]
                        )

    names = list(targets)
    print(
        f"filmox builds side by side: W = {args.size}, {args.threads} thread(s), fastest of "
        f"{args.rounds} rounds x {args.repeats} calls"
        f"{' in processor time' if args.cpu_time else ''}, ns per (wavelength x layer), both "
        f"polarisations; ratio = time / time of '{names[0]}'.\n"
    )
    header = ["stack", "layers"] + [f"{n} ns" for n in names] + [f"{n} ratio" for n in names[1:]]
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" for _ in header) + "|")
    for case in cases:
        per_step = {n: best[n][case] / (args.size * max(layers[case], 1)) * 1e9 for n in names}
        cells = [case, str(layers[case])] + [f"{per_step[n]:.1f}" for n in names]
        cells += [f"{best[n][case] / best[names[0]][case]:.2f}" for n in names[1:]]
        print("| " + " | ".join(cells) + " |")

    def per_build(title, cell):
        print(f"\n{title}:\n")
        print("| stack | " + " | ".join(names) + " |")
        print("|---|" + "---|" * len(names))
        for case in cases:
            print(f"| {case} | " + " | ".join(cell(n, case) for n in names) + " |")

    if args.numpy:
        per_build(
            "NumPy time / filmox time (vectorised NumPy transfer matrices, one thread)",
            lambda n, case: f"{numpy_best[n][case] / best[n][case]:.2f}",
        )
    if args.memory:
        per_build(
            "Peak memory of one simulate() in MiB (fewest of the rounds)",
            lambda n, case: f"{peak[n][case] / 2**20:.1f}",
        )
    if args.json:
        Path(args.json).write_text(
            json.dumps(
                {
                    "builds": builds,
                    "best": best,
                    "numpy": numpy_best,
                    "peak": peak,
                    "layers": layers,
                }
            )
        )


if __name__ == "__main__":
    main()
