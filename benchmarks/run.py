"""filmox benchmark suite: speed against other thin-film codes, parallel scaling, the libm
floor of the kernel, and peak memory.

    python benchmarks/run.py            # full run (a few minutes on 2 cores)
    python benchmarks/run.py --quick    # smoke run (under a minute)
    python benchmarks/run.py --help     # case, size, peer and section selection

measure.py takes the figures (filmox in fresh processes, warmed up, several of them per figure),
report.py prints them as Markdown tables, --json writes them. Nothing here asserts a time: the
figures are reported, not judged. See benchmarks/README.md for what each column means.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import measure  # noqa: E402
import numpy_tmm  # noqa: E402
import peers as peer_mod  # noqa: E402
import report  # noqa: E402
from stacks import STACKS  # noqa: E402

NUMPY_TOLERANCE = 1e-10  # the NumPy implementation must agree with filmox this closely
PEER_TOLERANCE = 1e-8  # a peer further off than this is flagged "!" in the speed table
DEFAULT_PEERS = ("numpy", "tmm", "pyctmm", "tmm-fast")


def machine(natives, processes) -> dict:
    import filmox

    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "cpu": cpu,
        "processors": measure.processor_count(),
        "pool": measure.pool_size(natives),
        "load": os.getloadavg()[0],
        "python": platform.python_version(),
        "numpy": np.__version__,
        "module": Path(filmox.__file__).name,
        "processes": processes,
    }


def numpy_check(cases) -> dict:
    """Max |difference| of the NumPy implementation against filmox at W = 1000, per case."""
    result = {}
    for name in cases:
        args = STACKS[name].arguments(1000)
        r_f, t_f = measure.filmox_call(args)()
        r_n, t_n = numpy_tmm.spectrum(*args)
        result[name] = float(max(np.abs(r_f - r_n).max(), np.abs(t_f - t_n).max()))
    return result


def stride_for(peer, w: int, layers: int) -> int:
    """Wavelength stride for a peer: 1, or the stride that keeps W*L within its budget."""
    if peer.budget is None or w * max(layers, 1) <= peer.budget:
        return 1
    w_sub = max(peer.min_wavelengths, peer.budget // max(layers, 1))
    return max(1, math.ceil(w / w_sub))


def measure_peer(peer, args, r_f, t_f, budget) -> dict:
    d, n, wl, theta, phi = args
    step = stride_for(peer, wl.size, len(d))
    sub = (d, n[:, ::step], wl[::step], theta, phi)
    try:
        timing, (r_p, t_p) = measure.time_calls(
            lambda: peer.spectrum(*sub), budget, slow=None if peer.compiles else 1.0
        )
    except Exception as exc:  # noqa: BLE001 - a failing peer is reported, not fatal
        return {"error": type(exc).__name__}
    diff = float(max(np.abs(r_p - r_f[::step]).max(), np.abs(t_p - t_f[::step]).max()))
    return {
        "timing": timing.as_dict(),
        "timed_W": int(wl[::step].size),
        "scale": wl.size / wl[::step].size,
        "max_abs_diff": diff,
        "threads": peer.thread_note(),
    }


def speed(cases, sizes, peers, budget, processes) -> list[dict]:
    # filmox first, for every stack and size, before any peer has run in this process: PyTorch's
    # OpenMP threads keep spinning for a while after each call and would steal filmox's cores.
    entries = []
    for name in cases:
        for w in sizes:
            timing = measure.filmox_timing(name, w, budget, processes)
            entries.append(
                {
                    "stack": name,
                    "layers": STACKS[name].layers,
                    "W": w,
                    "filmox": timing.as_dict(),
                    "ns_per_cell": timing.median / (w * STACKS[name].layers) * 1e9,
                    "peers": {},
                }
            )
            report.progress(f"filmox {name} W={w}: {report.fmt_time(timing.median)}")
    for entry in entries:
        args = STACKS[entry["stack"]].arguments(entry["W"])
        r_f, t_f = measure.filmox_call(args)()
        for peer in peers:
            entry["peers"][peer.name] = measure_peer(peer, args, r_f, t_f, budget)
        report.progress(f"peers {entry['stack']} W={entry['W']} done")
    return entries


def scaling(cases, size, budget, processes) -> dict:
    """Per thread count (1 and every processor): each stack at `size` wavelengths, and the cost
    of handing a spectrum to the pool (W = 100 on the calling thread against W = 101)."""
    count = measure.processor_count()
    results = {}
    for threads in [1] if count == 1 else [1, count]:
        out = {"cases": {}, "dispatch": {}}
        for name in cases:
            timing = measure.filmox_timing(name, size, budget, processes, threads)
            out["cases"][name] = timing.as_dict()
        for name in ("ar2", "bragg40"):
            out["dispatch"][name] = {
                str(w): measure.filmox_timing(
                    name, w, budget, processes, threads, min_values=20, max_values=2000
                ).as_dict()
                for w in (100, 101)
            }
        results[str(threads)] = out
        report.progress(f"scaling, {threads} thread(s) done")
    return results


def lossless_share(stack) -> float:
    """Share of the (wavelength, interior layer) cells whose n*n - (n0 sin theta)^2 is real."""
    _, n, _, theta, _ = stack.arguments(2000)
    k = n[0] * np.sin(theta)
    z = n[1:-1] * n[1:-1] - k * k
    return float(np.mean(z.imag == 0.0))


def floor_ratios(groups, single, size) -> list[list]:
    """filmox's single-thread ns per cell against the floor of each stack of 20 layers or more."""
    rows = []
    for name, timing in single["cases"].items():
        stack = STACKS[name]
        if stack.layers < 20:
            continue
        share = lossless_share(stack)
        floor = share * groups["step_lossless"] + (1.0 - share) * groups["step"]
        ns = timing["median"] / (size * stack.layers) * 1e9
        rows.append(
            [name, stack.layers, f"{share:.0%}", f"{floor:.1f}", f"{ns:.1f}", f"{ns / floor:.2f}"]
        )
    return rows


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--quick", action="store_true", help="smoke run: small sizes, short timings")
    ap.add_argument("--cases", default=",".join(STACKS), help=f"stacks ({', '.join(STACKS)})")
    ap.add_argument(
        "--sizes", help="comma-separated W values (default 50,1000,100000; quick 50,1000)"
    )
    ap.add_argument(
        "--peers",
        default=",".join(DEFAULT_PEERS),
        help=f"comma-separated peers, 'all' or 'none' (known: {', '.join(peer_mod.PEERS)})",
    )
    ap.add_argument(
        "--big", type=int, help="W for scaling and memory (default 100000; quick 10000)"
    )
    ap.add_argument(
        "--processes", type=int, help="fresh processes per filmox figure (default 3; quick 2)"
    )
    ap.add_argument(
        "--sections",
        default="speed,scaling,floor,variants,memory",
        help="any of speed, scaling, floor, variants, memory",
    )
    ap.add_argument("--json", help="also write all figures to this JSON file")
    opt = ap.parse_args(argv)

    try:
        import filmox  # noqa: F401
    except ImportError as exc:
        print(f"filmox is not importable ({exc}); install it first: pip install .", file=sys.stderr)
        return 1

    cases = [c for c in opt.cases.split(",") if c]
    unknown = [c for c in cases if c not in STACKS]
    if unknown:
        ap.error(f"unknown stack(s) {unknown}; known: {list(STACKS)}")
    if opt.sizes:
        sizes = [int(s) for s in opt.sizes.split(",") if s]
    else:
        sizes = [50, 1000] if opt.quick else [50, 1000, 100_000]
    big = opt.big or (10_000 if opt.quick else 100_000)
    budget = 0.1 if opt.quick else 0.5
    processes = opt.processes or (2 if opt.quick else 3)
    sections = set(opt.sections.split(","))
    if opt.peers == "all":
        selected = list(peer_mod.PEERS)
    elif opt.peers == "none":
        selected = []
    else:
        selected = [p for p in opt.peers.split(",") if p]
        bad = [p for p in selected if p not in peer_mod.PEERS]
        if bad:
            ap.error(f"unknown peer(s) {bad}; known: {list(peer_mod.PEERS)}")

    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="filmox-benchmarks-") as build:
        natives = measure.Natives(Path(build))
        figures = {"cases": cases, "sizes": sizes, "big": big}
        figures["machine"] = machine(natives, processes)
        report.header(figures["machine"])

        threads = figures["machine"]["pool"]
        peers_all = [
            cls(threads)
            for name, cls in peer_mod.PEERS.items()
            if name in selected or name in DEFAULT_PEERS
        ]
        status = [
            [
                p.name,
                p.package,
                p.kind,
                "run"
                if p.name in selected and p.available
                else ("not selected" if p.available else f"skipped: {p.error}"),
            ]
            for p in peers_all
        ]
        not_run = {k: v for k, v in peer_mod.NOT_RUN.items() if k not in selected}
        report.peers(status, not_run)
        peers = [p for p in peers_all if p.name in selected and p.available]

        if "speed" in sections:
            if any(p.name == "numpy" for p in peers):
                figures["numpy_check"] = numpy_check(cases)
                report.numpy_check(figures["numpy_check"], NUMPY_TOLERANCE)
            figures["speed"] = speed(cases, sizes, peers, budget, processes)
            tolerances = {"numpy": NUMPY_TOLERANCE, "peer": PEER_TOLERANCE}
            report.speed(figures["speed"], [p.name for p in peers], threads, tolerances)
        if "scaling" in sections:
            figures["scaling"] = scaling(cases, big, budget, processes)
            report.scaling(figures["scaling"], big)
        if "floor" in sections or "variants" in sections:
            figures["floor"] = measure.floor_steps(natives, opt.quick)
        if "floor" in sections:
            ratios = []
            if figures["floor"] is not None and "scaling" in figures:
                ratios = floor_ratios(figures["floor"], figures["scaling"]["1"], big)
            report.floor(figures["floor"], ratios)
        if "variants" in sections:
            figures["variants"] = measure.kernel_variants(natives, opt.quick)
            lossless = figures["floor"]["step_lossless"] if figures["floor"] else None
            report.variants(figures["variants"], lossless)
        if "memory" in sections:
            figures["memory"] = [
                measure.run_worker("memory", {"stack": name, "size": big}) for name in cases
            ]
            report.memory(figures["memory"], big)
    report.say(f"(total {time.perf_counter() - started:.0f} s)")
    if opt.json:
        Path(opt.json).write_text(json.dumps(figures, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
