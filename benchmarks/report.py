"""The Markdown report of the benchmark suite, from the figures that run.py collected (the same
figures go to --json). Nothing here measures."""

from __future__ import annotations

import sys

from stacks import STACKS


def say(text: str = "") -> None:
    print(text, flush=True)


def progress(text: str) -> None:
    """Progress notes go to standard error, so that standard output is the report alone."""
    print(f"  .. {text}", file=sys.stderr, flush=True)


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


def fmt_timing(timing: dict) -> str:
    """Median and relative standard deviation of a Timing (measure.py) as a dict."""
    spread = timing["stdev"] / timing["median"] if timing["median"] > 0 else 0.0
    return f"{fmt_time(timing['median'])} ±{spread:.0%}"


def table(headers, rows) -> str:
    widths = [max(len(str(h)), *(len(str(r[i])) for r in rows)) for i, h in enumerate(headers)]
    line = "| " + " | ".join(str(h).ljust(w) for h, w in zip(headers, widths)) + " |"
    rule = "|" + "|".join("-" * (w + 2) for w in widths) + "|"
    body = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(r, widths)) + " |" for r in rows]
    return "\n".join([line, rule, *body])


def header(machine: dict) -> None:
    say("# filmox benchmark\n")
    say(
        f"- machine: {machine['cpu']}, {machine['processors']} processors; load average at start "
        f"{machine['load']:.2f}"
    )
    say(f"- Python {machine['python']}, NumPy {machine['numpy']}, filmox from {machine['module']}")
    say(f"- filmox worker threads in this process: {machine['pool']}")
    say(
        f"- timings: {machine['processes']} fresh process(es) per filmox figure, each warmed up "
        f"first; median of all timed calls ± their standard deviation"
    )


def peers(status: list[list[str]], not_run: dict[str, str]) -> None:
    say("\n## Peers\n")
    say(table(["peer", "package", "kind", "status"], status))
    say("\nTried and not run:\n")
    for name, why in not_run.items():
        say(f"- {name}: {why}")
    say()


def numpy_check(check: dict, tolerance: float) -> None:
    worst = max(check.values())
    verdict = "within" if worst <= tolerance else "OUTSIDE"
    say(
        f"NumPy implementation against filmox at W = 1000: max |difference| {worst:.1e} "
        f"({verdict} {tolerance:.0e}).\n"
    )


def speed(entries: list[dict], peer_names: list[str], threads: int, tolerances: dict) -> None:
    say("## Speed: filmox against peers\n")
    say(
        f"filmox: median wall time of `simulate()` plus reading `.r` and `.t`, both "
        f"polarisations (phi = pi/4), ± the standard deviation of the timed calls; spectra of "
        f"more than 100 wavelengths on {threads} worker thread(s), up to 100 on the calling "
        f"thread. Peer columns: peer time / filmox time (higher = filmox faster); '~' = peer "
        f"timed on a strided subset of the wavelengths and scaled linearly to W; '!' = the "
        f"peer's R or T differ from filmox's by more than {tolerances['peer']:.0e} "
        f"({tolerances['numpy']:.0e} for numpy).\n"
    )
    rows, details = [], []
    for entry in entries:
        timing = entry["filmox"]
        row = [entry["stack"], entry["layers"], entry["W"], fmt_timing(timing)]
        row.append(f"{entry['ns_per_cell']:.1f}")
        for name in peer_names:
            peer = entry["peers"].get(name)
            if peer is None or "error" in peer:
                row.append("error")
                error = peer["error"] if peer else "-"
                details.append([name, entry["stack"], entry["W"], "-", "-", "-", error])
                continue
            tolerance = tolerances["numpy"] if name == "numpy" else tolerances["peer"]
            mark = "~" if peer["timed_W"] < entry["W"] else ""
            flag = "" if peer["max_abs_diff"] <= tolerance else " !"
            ratio = peer["timing"]["median"] * peer["scale"] / timing["median"]
            row.append(f"{mark}{fmt_ratio(ratio)}{flag}")
            details.append(
                [
                    name,
                    entry["stack"],
                    entry["W"],
                    peer["timed_W"],
                    fmt_time(peer["timing"]["median"] * peer["scale"]),
                    peer["threads"],
                    f"{peer['max_abs_diff']:.1e}",
                ]
            )
        rows.append(row)
    say(table(["stack", "layers", "W", "filmox", "ns/(wl*layer)", *peer_names], rows))
    if peer_names:
        say(
            "\nPeer details (time scaled to the full W; max |dR|,|dT| against filmox on the "
            "wavelengths the peer computed):\n"
        )
        say(table(["peer", "stack", "W", "timed W", "time", "threads", "max diff"], details))
    say()


def scaling(results: dict, size: int) -> None:
    counts = sorted(results, key=int)
    one, many = results[counts[0]], results[counts[-1]]
    say("## Parallel scaling and pool dispatch\n")
    say(
        f"Each thread count in fresh processes (FILMOX_NUM_THREADS is read once per process); "
        f"W = {size}.\n"
    )
    rows = []
    for name, timing in one["cases"].items():
        t1, tn = timing["median"], many["cases"][name]["median"]
        cells = size * STACKS[name].layers
        rows.append(
            [
                name,
                STACKS[name].layers,
                fmt_timing(timing),
                fmt_timing(many["cases"][name]),
                f"{t1 / tn:.2f}",
                f"{t1 / cells * 1e9:.1f}",
            ]
        )
    headers = ["stack", "layers", "1 thread", f"{counts[-1]} threads", "speed-up"]
    say(table([*headers, "ns/(wl*layer), 1 thread"], rows))
    say(
        "\nW = 100 runs on the calling thread, W = 101 on the pool; 'dispatch' = t(101) - "
        "t(100) * 101/100, the cost of handing a spectrum to the pool:\n"
    )
    rows = []
    for count in counts:
        for name, per in results[count]["dispatch"].items():
            t100, t101 = per["100"]["median"], per["101"]["median"]
            rows.append(
                [
                    count,
                    name,
                    fmt_timing(per["100"]),
                    fmt_timing(per["101"]),
                    fmt_time(t101 - t100 * 101 / 100),
                ]
            )
    say(table(["threads", "stack", "W = 100", "W = 101", "dispatch"], rows))
    say()


def floor(groups: dict | None, ratios: list[list]) -> None:
    say("## The floor: C-library calls per (wavelength x layer) step\n")
    if groups is None:
        say("(no C++ compiler: floor skipped)\n")
        return
    general, lossless = groups["step"], groups["step_lossless"]
    say("benchmarks/floor.c (built with the engine's options), ns per step (fastest repeat):\n")
    say(table(["calls", "ns"], [[k, f"{v:.1f}"] for k, v in groups.items()]))
    say(
        f"\nOne step in an absorbing layer = hypot + atan2 + sqrt + sin/cos (the general "
        f"complex square root) + exp + exp + one sin/cos pair (the two complex exponentials): "
        f"**{general:.1f} ns**. In a lossless layer n*n - K is real and the square root is one "
        f"sqrt, and the phase is real (exp(+-0) = 1): sqrt + one sin/cos pair, "
        f"**{lossless:.1f} ns**.\n"
    )
    if ratios:
        say(
            "filmox single-thread ns per (wavelength x interior layer), both polarisations, "
            "divided by the floor of that stack (the two step kinds weighted by the share of "
            "(wavelength, layer) cells whose n*n - K is real):\n"
        )
        headers = ["stack", "layers", "lossless cells", "floor ns", "filmox ns", "filmox / floor"]
        say(table(headers, ratios))
        say()


def variants(data: dict | None, lossless_floor: float | None) -> None:
    say("## Kernel variants side by side (one thread)\n")
    if data is None:
        say("(no C++ compiler: variants skipped)\n")
        return
    say(
        "benchmarks/kernel_variants.cpp: the kernel alone on packed tiles of 64 wavelengths, "
        "every variant this processor runs taking turns, in thread CPU time; ns per (wavelength "
        "x layer), both polarisations: fastest round (median round). `-fma` variants take their "
        "quotients from a shared reciprocal and two fused multiply-adds, the others divide.\n"
    )
    names = data["variants"]
    rows = []
    for stack in data["stacks"]:
        cells = [f"{min(v):.1f} ({sorted(v)[len(v) // 2]:.1f})" for v in stack["ns"].values()]
        rows.append([stack["name"], stack["layers"], *cells])
    say(table(["stack", "layers", *names], rows))
    say()
    if lossless_floor:
        rows = [
            [stack["name"], *(f"{min(stack['ns'][n]) / lossless_floor:.2f}" for n in names)]
            for stack in data["stacks"]
            if not stack["name"].startswith("absorbing")
        ]
        say("The fastest rounds divided by the floor of a lossless step (sqrt + one sin/cos):\n")
        say(table(["stack", *names], rows))
        say()


def memory(results: list[dict], size: int) -> None:
    say("## Peak memory of simulate()\n")
    say(
        f"W = {size}, each stack in a fresh process; peak = rise of the resident-set "
        f"high-water mark (VmHWM, reset through /proc/self/clear_refs) during one simulate() "
        f"call.\n"
    )
    mib = 1024 * 1024
    rows = []
    for r in results:
        io = r["inputs_bytes"] + r["outputs_bytes"]
        rows.append(
            [
                r["stack"],
                r["media"],
                f"{r['inputs_bytes'] / mib:.1f}",
                f"{r['outputs_bytes'] / mib:.1f}",
                f"{r['peak_extra_bytes'] / mib:.1f}",
                f"{r['peak_extra_bytes'] / io:.2f}",
                r["method"],
            ]
        )
    headers = ["stack", "media", "inputs MiB", "outputs MiB", "peak MiB", "peak / (in+out)"]
    say(table([*headers, "method"], rows))
    say()
