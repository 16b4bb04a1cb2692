"""filmox benchmark suite: speed against other thin-film codes, parallel scaling, the libm
floor of the kernel, and peak memory.

    python benchmarks/run.py            # full run (a few minutes on 2 cores)
    python benchmarks/run.py --quick    # smoke run (under a minute)
    python benchmarks/run.py --help     # case, size, peer and section selection

The report is printed as Markdown tables. Nothing here asserts a time: the figures are
reported, not judged. See benchmarks/README.md for what each column means.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import numpy_tmm  # noqa: E402
import peers as peer_mod  # noqa: E402
from stacks import STACKS  # noqa: E402

NUMPY_TOLERANCE = 1e-10  # the NumPy implementation must agree with filmox this closely
PEER_TOLERANCE = 1e-8  # a peer further off than this is flagged "!" in the speed table
DEFAULT_PEERS = ("numpy", "tmm", "pyctmm", "tmm-fast")


def processor_count() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not Linux
        return os.cpu_count() or 1


def pool_size() -> int:
    """The worker count filmox will use in this process (its pool reads the variable once)."""
    text = os.environ.get("FILMOX_NUM_THREADS", "")
    if text.isdigit() and int(text) > 0:
        return int(text)
    return processor_count()


# ---------------------------------------------------------------------------------------------
# Timing


def measure(fn, budget: float, slow: float, min_reps: int = 3, max_reps: int = 50, warm=False):
    """Median wall time of fn() in seconds, the number of timed calls, and the last result.

    The first call warms caches, allocators and thread pools and is not counted, unless it
    took longer than `slow` seconds and `warm` is not set (a first call that compiles); then
    it is the only sample, so that large peer runs stay within the time budget. Otherwise the
    call is repeated to fill about `budget`
    seconds, at least min_reps and at most max_reps times.
    """
    start = time.perf_counter()
    result = fn()
    first = time.perf_counter() - start
    if first >= slow and not warm:
        return first, 1, result
    reps = int(min(max_reps, max(min_reps, budget / max(first, 1e-9))))
    samples = []
    for _ in range(reps):
        start = time.perf_counter()
        result = fn()
        samples.append(time.perf_counter() - start)
    return statistics.median(samples), reps, result


def filmox_call(args):
    import filmox

    data = filmox.DataPy(*args)

    def run():
        sim = data.simulate()
        return sim.r, sim.t

    return run


def fmt_time(seconds: float) -> str:
    if seconds >= 1.0:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} us"


def fmt_ratio(x: float) -> str:
    if x >= 100:
        return f"{x:.0f}"
    if x >= 10:
        return f"{x:.1f}"
    return f"{x:.2f}"


def table(headers, rows) -> str:
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(headers)]
    line = "| " + " | ".join(str(h).ljust(w) for h, w in zip(headers, widths)) + " |"
    sep = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    body = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    return "\n".join([line, sep, *body])


def say(text: str = "") -> None:
    print(text, flush=True)


def progress(text: str) -> None:
    """Progress notes go to standard error, so that standard output is the report alone."""
    print(f"  .. {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# Section 1: speed against peers


def numpy_check(cases) -> dict:
    """Max |difference| of the NumPy implementation against filmox at W = 1000, per case."""
    result = {}
    for name in cases:
        args = STACKS[name].arguments(1000)
        r_f, t_f = filmox_call(args)()
        r_n, t_n = numpy_tmm.spectrum(*args)
        result[name] = float(max(np.abs(r_f - r_n).max(), np.abs(t_f - t_n).max()))
    return result


def subset_for(peer, w: int, layers: int):
    """Wavelength stride for a peer: 1, or the stride that keeps W*L within its budget."""
    if peer.budget is None or w * max(layers, 1) <= peer.budget:
        return 1
    w_sub = max(peer.min_wavelengths, peer.budget // max(layers, 1))
    return max(1, math.ceil(w / w_sub))


def speed_section(cases, sizes, peers, budget, report):
    threads = pool_size()
    say("## Speed: filmox against peers\n")
    say(
        f"filmox: median wall time of `simulate()` plus reading `.r` and `.t`, both "
        f"polarisations (phi = pi/4); spectra of more than 100 wavelengths on {threads} "
        f"worker thread(s), up to 100 on the calling thread. Peer columns: peer time / filmox "
        f"time (higher = filmox faster); '~' = peer timed on a strided subset of the "
        f"wavelengths and scaled linearly to W; '!' = the peer's R or T differ from filmox's "
        f"by more than {PEER_TOLERANCE:.0e} ({NUMPY_TOLERANCE:.0e} for numpy).\n"
    )
    headers = ["stack", "layers", "W", "filmox", "ns/(wl*layer)"] + [p.name for p in peers]
    rows, details = [], []
    # filmox first, for every stack and size, before any peer has run: PyTorch's OpenMP
    # threads keep spinning for a while after each call and would steal filmox's cores.
    measured = {}
    for name in cases:
        stack = STACKS[name]
        for w in sizes:
            t_f, reps_f, (r_f, tr_f) = measure(filmox_call(stack.arguments(w)), budget, slow=5.0)
            measured[name, w] = (t_f, reps_f, r_f, tr_f)
            progress(f"filmox {name} W={w}: {fmt_time(t_f)}")
    for name in cases:
        stack = STACKS[name]
        for w in sizes:
            args = stack.arguments(w)
            t_f, reps_f, r_f, tr_f = measured[name, w]
            cell = t_f / (w * stack.layers) * 1e9
            row = [name, stack.layers, w, fmt_time(t_f), f"{cell:.1f}"]
            entry = {
                "stack": name,
                "layers": stack.layers,
                "W": w,
                "filmox_s": t_f,
                "filmox_reps": reps_f,
                "ns_per_cell": cell,
                "peers": {},
            }
            for peer in peers:
                step = subset_for(peer, w, stack.layers)
                d, n, wl, theta, phi = args
                sub = (d, n[:, ::step], wl[::step], theta, phi)
                try:
                    t_p, reps_p, (r_p, tr_p) = measure(
                        lambda sub=sub, peer=peer: peer.spectrum(*sub),
                        budget,
                        slow=1.0,
                        warm=peer.compiles,
                    )
                except Exception as exc:  # noqa: BLE001 - a failing peer is reported, not fatal
                    row.append("error")
                    details.append([peer.name, name, w, "-", "-", "-", f"{type(exc).__name__}"])
                    continue
                scale = w / wl[::step].size
                t_full = t_p * scale
                diff = float(
                    max(np.abs(r_p - r_f[::step]).max(), np.abs(tr_p - tr_f[::step]).max())
                )
                mark = "~" if step > 1 else ""
                tolerance = NUMPY_TOLERANCE if peer.name == "numpy" else PEER_TOLERANCE
                flag = "" if diff <= tolerance else " !"
                row.append(f"{mark}{fmt_ratio(t_full / t_f)}{flag}")
                details.append(
                    [
                        peer.name,
                        name,
                        w,
                        wl[::step].size,
                        fmt_time(t_full),
                        peer.thread_note(),
                        f"{diff:.1e}",
                    ]
                )
                entry["peers"][peer.name] = {
                    "seconds": t_full,
                    "timed_W": int(wl[::step].size),
                    "reps": reps_p,
                    "max_abs_diff": diff,
                    "threads": peer.thread_note(),
                }
            rows.append(row)
            report["speed"].append(entry)
            progress(f"peers {name} W={w} done")
    say()
    say(table(headers, rows))
    if peers:
        say(
            "\nPeer details (time scaled to the full W; max |dR|,|dT| against filmox on the "
            "wavelengths the peer computed):\n"
        )
        say(table(["peer", "stack", "W", "timed W", "time", "threads", "max diff"], details))
    say()


# ---------------------------------------------------------------------------------------------
# Sections 2 and 4: subprocess workers (a fresh process per thread count or measurement)


def worker_scaling(cases, size: int, budget: float) -> dict:
    """Run inside a subprocess whose FILMOX_NUM_THREADS is fixed."""
    out = {"threads": pool_size(), "cases": {}, "dispatch": {}}
    for name in cases:
        stack = STACKS[name]
        t, reps, _ = measure(filmox_call(stack.arguments(size)), budget, slow=8.0)
        out["cases"][name] = {
            "seconds": t,
            "reps": reps,
            "ns_per_cell": t / (size * stack.layers) * 1e9,
        }
    for name in ("ar2", "bragg40"):
        stack = STACKS[name]
        per = {}
        for w in (100, 101):
            t, reps, _ = measure(
                filmox_call(stack.arguments(w)), budget, slow=1.0, min_reps=20, max_reps=2000
            )
            per[str(w)] = {"seconds": t, "reps": reps}
        out["dispatch"][name] = per
    return out


def _proc_status_kib(field: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def worker_memory(name: str, size: int) -> dict:
    """Peak resident memory added by one simulate() call, in a fresh process.

    The inputs are built and a DataPy made first, and a small warm-up spectrum starts the
    worker pool. Then the kernel's resident-set high-water mark (VmHWM) is reset to the
    current resident set by writing 5 to /proc/self/clear_refs, simulate() runs, and VmHWM is
    read again: the difference is the most memory simulate() held at any one moment.
    """
    import filmox

    stack = STACKS[name]
    args = stack.arguments(size)
    d, n, wl = args[0], args[1], args[2]
    filmox.DataPy(*stack.arguments(200)).simulate()  # start the pool, fault in the code
    data = filmox.DataPy(*args)
    method = "clear_refs"
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        method = "hwm_before"  # no reset: the delta undercounts if an earlier peak was higher
    rss_before = _proc_status_kib("VmRSS")
    hwm_before = _proc_status_kib("VmHWM")
    if method == "clear_refs" and hwm_before > rss_before + 1024:
        method = "hwm_before"  # the write was accepted but did not reset the mark
    sim = data.simulate()
    hwm_after = _proc_status_kib("VmHWM")
    base = rss_before if method == "clear_refs" else max(rss_before, hwm_before)
    del sim
    return {
        "stack": name,
        "W": size,
        "media": int(n.shape[0]),
        "method": method,
        "peak_extra_bytes": (hwm_after - base) * 1024,
        "inputs_bytes": int(d.nbytes + n.nbytes + wl.nbytes),
        "outputs_bytes": 2 * size * 8,
        "rss_before_bytes": rss_before * 1024,
    }


def run_worker(kind: str, params: dict, env_threads: int | None = None) -> dict:
    env = dict(os.environ)
    if env_threads is not None:
        env["FILMOX_NUM_THREADS"] = str(env_threads)
    cmd = [sys.executable, str(Path(__file__).resolve()), "--worker", kind, json.dumps(params)]
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"worker {kind} failed ({proc.returncode}): {proc.stderr.strip()}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def scaling_section(cases, size, budget, report) -> dict:
    nproc = processor_count()
    say("## Parallel scaling and pool dispatch\n")
    say(
        f"Each thread count in a fresh process (FILMOX_NUM_THREADS is read once per process); "
        f"W = {size}.\n"
    )
    counts = [1] if nproc == 1 else [1, nproc]
    results = {
        k: run_worker("scaling", {"cases": cases, "size": size, "budget": budget}, k)
        for k in counts
    }
    one, many = results[1], results[counts[-1]]
    rows = []
    for name in cases:
        t1 = one["cases"][name]["seconds"]
        tn = many["cases"][name]["seconds"]
        rows.append(
            [
                name,
                STACKS[name].layers,
                fmt_time(t1),
                fmt_time(tn),
                f"{t1 / tn:.2f}",
                f"{one['cases'][name]['ns_per_cell']:.1f}",
            ]
        )
    say(
        table(
            [
                "stack",
                "layers",
                "1 thread",
                f"{counts[-1]} threads",
                "speed-up",
                "ns/(wl*layer), 1 thread",
            ],
            rows,
        )
    )
    say(
        "\nW = 100 runs on the calling thread, W = 101 on the pool; 'dispatch' = t(101) - "
        "t(100) * 101/100, the cost of handing a spectrum to the pool:\n"
    )
    rows = []
    for k in counts:
        for name, per in results[k]["dispatch"].items():
            t100, t101 = per["100"]["seconds"], per["101"]["seconds"]
            rows.append(
                [k, name, fmt_time(t100), fmt_time(t101), fmt_time(t101 - t100 * 101 / 100)]
            )
    say(table(["threads", "stack", "W = 100", "W = 101", "dispatch"], rows))
    say()
    report["scaling"] = {str(k): v for k, v in results.items()}
    return one


def build_floor(workdir: Path) -> Path | None:
    cc = os.environ.get("CC") or shutil.which("cc")
    if cc is None:
        say("(no C compiler `cc` on PATH: floor skipped)\n")
        return None
    exe = workdir / "floor"
    cmd = [cc, "-O2", "-ffp-contract=off", str(HERE / "floor.c"), "-o", str(exe), "-lm"]
    proc = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        say(f"(floor.c failed to build: {proc.stderr.strip()})\n")
        return None
    return exe


def floor_section(single, quick, report):
    say("## The floor: C-library calls per (wavelength x layer) step\n")
    with tempfile.TemporaryDirectory(prefix="filmox-floor-") as tmp:
        exe = build_floor(Path(tmp))
        if exe is None:
            return
        steps, repeats = (300_000, 3) if quick else (2_000_000, 7)
        proc = subprocess.run(
            [str(exe), str(steps), str(repeats)], capture_output=True, text=True, check=True
        )
    groups = {}
    for line in proc.stdout.splitlines():
        m = re.match(r"(\S+) ns_per_step=([0-9.]+)", line)
        if m:
            groups[m.group(1)] = float(m.group(2))
    general, lossless = groups["step"], groups["step_lossless"]
    say("benchmarks/floor.c (cc -O2 -ffp-contract=off -lm), ns per step (fastest repeat):\n")
    say(table(["calls", "ns"], [[k, f"{v:.1f}"] for k, v in groups.items()]))
    say(
        f"\nOne step in an absorbing layer = hypot + atan2 + sqrt + sin/cos (the general "
        f"complex square root) + exp + exp + one sin/cos pair (the two complex exponentials): "
        f"**{general:.1f} ns**. In a lossless layer n*n - K is real and the square root is one "
        f"sqrt, and the phase is real (exp(+-0) = 1): sqrt + one sin/cos pair, "
        f"**{lossless:.1f} ns**.\n"
    )
    report["floor"] = groups
    if single is None:
        return groups
    rows = []
    for name, r in single["cases"].items():
        stack = STACKS[name]
        if stack.layers < 20:
            continue
        share = lossless_share(stack)
        floor = share * lossless + (1.0 - share) * general
        rows.append(
            [
                name,
                stack.layers,
                f"{share:.0%}",
                f"{floor:.1f}",
                f"{r['ns_per_cell']:.1f}",
                f"{r['ns_per_cell'] / floor:.2f}",
            ]
        )
        report.setdefault("floor_ratio", {})[name] = r["ns_per_cell"] / floor
    if rows:
        say(
            "filmox single-thread ns per (wavelength x interior layer), both polarisations, "
            "divided by the floor of that stack (the two step kinds weighted by the share of "
            "(wavelength, layer) cells whose n*n - K is real):\n"
        )
        headers = ["stack", "layers", "lossless cells", "floor ns", "filmox ns", "filmox / floor"]
        say(table(headers, rows))
        say()
    return groups


def variants_section(floor, quick, report):
    say("## Kernel variants side by side (one thread)\n")
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if cxx is None:
        say("(no C++ compiler on PATH: variants skipped)\n")
        return
    src = HERE.parent / "src"
    with tempfile.TemporaryDirectory(prefix="filmox-variants-") as tmp:
        exe = Path(tmp) / "kernel_variants"
        cmd = [cxx, "-std=c++20", "-O2", "-ffp-contract=off", "-fno-math-errno", f"-I{src}"]
        cmd += [str(HERE / "kernel_variants.cpp"), str(src / "engine" / "matrix_pairs.cpp")]
        cmd += [str(src / "engine" / "failure.cpp"), "-o", str(exe)]
        subprocess.run(cmd, check=True, capture_output=True)
        rounds = "5" if quick else "25"
        out = subprocess.run([str(exe), rounds], capture_output=True, text=True, check=True)
    say(
        "benchmarks/kernel_variants.cpp: the kernel alone on packed tiles of 64 wavelengths, "
        "every variant this processor runs taking turns, fastest round in thread CPU time; ns per "
        "(wavelength x layer), both polarisations. `-fma` variants take their quotients from a "
        "shared reciprocal and two fused multiply-adds, the others divide.\n"
    )
    say(out.stdout)
    lines = [ln for ln in out.stdout.splitlines() if ln.startswith("| ")]
    names = [c.strip() for c in lines[0].strip("|").split("|")][2:]
    report["variants"] = {}
    for line in lines[1:]:
        cells = [c.strip() for c in line.strip("|").split("|")]
        report["variants"][cells[0]] = dict(zip(names, map(float, cells[2:])))
    if floor and "step_lossless" in floor:
        rows = []
        for stack, figures in report["variants"].items():
            if stack.startswith("lossless"):
                rows.append([stack] + [f"{figures[n] / floor['step_lossless']:.2f}" for n in names])
        say("The same divided by the floor of a lossless step (sqrt + one sin/cos pair):\n")
        say(table(["stack", *names], rows))
        say()


def lossless_share(stack) -> float:
    """Share of the (wavelength, interior layer) cells whose n*n - (n0 sin theta)^2 is real."""
    _, n, _, theta, _ = stack.arguments(2000)
    k = n[0] * np.sin(theta)
    z = n[1:-1] * n[1:-1] - k * k
    return float(np.mean(z.imag == 0.0))


def memory_section(cases, size, report):
    say("## Peak memory of simulate()\n")
    say(
        f"W = {size}, each stack in a fresh process; peak = rise of the resident-set "
        f"high-water mark (VmHWM, reset through /proc/self/clear_refs) during one simulate() "
        f"call.\n"
    )
    rows = []
    for name in cases:
        r = run_worker("memory", {"stack": name, "size": size})
        io = r["inputs_bytes"] + r["outputs_bytes"]
        mib = 1024 * 1024
        rows.append(
            [
                name,
                r["media"],
                f"{r['inputs_bytes'] / mib:.1f}",
                f"{r['outputs_bytes'] / mib:.1f}",
                f"{r['peak_extra_bytes'] / mib:.1f}",
                f"{r['peak_extra_bytes'] / io:.2f}",
                r["method"],
            ]
        )
        report["memory"].append(r)
    say(
        table(
            [
                "stack",
                "media",
                "inputs MiB",
                "outputs MiB",
                "peak MiB",
                "peak / (in+out)",
                "method",
            ],
            rows,
        )
    )
    say()


# ---------------------------------------------------------------------------------------------


def header(peers, report):
    import filmox

    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    say("# filmox benchmark\n")
    say(f"- machine: {cpu}, {processor_count()} processors; load average at start {load:.2f}")
    say(
        f"- Python {platform.python_version()}, NumPy {np.__version__}, filmox from "
        f"{Path(filmox.__file__).name}"
    )
    say(f"- filmox worker threads in this process: {pool_size()}")
    report["machine"] = {
        "cpu": cpu,
        "processors": processor_count(),
        "load": load,
        "python": platform.python_version(),
        "numpy": np.__version__,
    }


def peer_status(peers_all, selected):
    rows = []
    for p in peers_all:
        state = (
            "run"
            if p.name in selected and p.available
            else ("not selected" if p.available else f"skipped: {p.error}")
        )
        rows.append([p.name, p.package, p.kind, state])
    say("\n## Peers\n")
    say(table(["peer", "package", "kind", "status"], rows))
    say("\nTried and not run:\n")
    for name, why in peer_mod.NOT_RUN.items():
        if name not in selected:
            say(f"- {name}: {why}")
    say()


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
        "--sections",
        default="speed,scaling,floor,variants,memory",
        help="any of speed, scaling, floor, variants, memory",
    )
    ap.add_argument("--json", help="also write all figures to this JSON file")
    ap.add_argument("--worker", help=argparse.SUPPRESS)
    ap.add_argument("params", nargs="?", help=argparse.SUPPRESS)
    opt = ap.parse_args(argv)

    if opt.worker:
        params = json.loads(opt.params)
        if opt.worker == "scaling":
            out = worker_scaling(params["cases"], params["size"], params["budget"])
        else:
            out = worker_memory(params["stack"], params["size"])
        print(json.dumps(out))
        return 0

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

    report = {"speed": [], "memory": [], "cases": cases, "sizes": sizes, "big": big}
    started = time.perf_counter()
    header(selected, report)
    threads = pool_size()
    wanted = {
        name: cls
        for name, cls in peer_mod.PEERS.items()
        if name in selected or name in DEFAULT_PEERS
    }
    peers_all = [cls(threads) for cls in wanted.values()]
    peer_status(peers_all, selected)
    peers = [p for p in peers_all if p.name in selected and p.available]

    if "speed" in sections:
        if any(p.name == "numpy" for p in peers):
            check = numpy_check(cases)
            worst = max(check.values())
            say(
                f"NumPy implementation against filmox at W = 1000: max |difference| "
                f"{worst:.1e} ({'within' if worst <= NUMPY_TOLERANCE else 'OUTSIDE'} "
                f"{NUMPY_TOLERANCE:.0e}).\n"
            )
            report["numpy_check"] = check
        speed_section(cases, sizes, peers, budget, report)
    single = None
    if "scaling" in sections:
        single = scaling_section(cases, big, budget, report)
    floor = None
    if "floor" in sections:
        floor = floor_section(single, opt.quick, report)
    if "variants" in sections:
        variants_section(floor, opt.quick, report)
    if "memory" in sections:
        memory_section(cases, big, report)
    say(f"(total {time.perf_counter() - started:.0f} s)")
    if opt.json:
        Path(opt.json).write_text(json.dumps(report, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
