"""The toolkit's native core (filmox_tools._core) against what it replaces, side by side in one run.

    python benchmarks/tools_core.py [--quick]

1. 1000 stacks x 20 layers x 200 wavelengths, s and p: one `optics.batch` call against a Python
   loop of `filmox.DataPy` calls (two per stack, phi = 0 and pi/2), and tmm-fast 0.3.0 on the CPU
   when it is installed (complex128, the same thread count).
2. The thickness Jacobian of 40 layers x 1000 wavelengths (s and p) against one forward
   evaluation of the same stack, s and p (`optics.batch`), and against finite differences.
3. `coated_plate` at 45 degrees on BK7 with 10,000 wavelengths against the same call at 0.
4. Peak memory of a batch (resident set, measured in a fresh process) against its outputs:
   the peak during the call less what was resident before it.

Times are the best of several repetitions; FILMOX_NUM_THREADS sets the core's and filmox's
threads (both follow it). Nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import subprocess
import sys
import time
import warnings

import filmox
import numpy as np

from filmox_tools import coated_plate, materials, optics


def best(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def random_batch(stacks, layers, wavelengths, seed=1):
    rng = np.random.default_rng(seed)
    wl = np.linspace(400.0, 1000.0, wavelengths)
    n = np.empty((layers + 2, wavelengths), dtype=np.complex128)
    n[0] = 1.0
    n[1:-1] = rng.uniform(1.38, 2.4, (layers, 1)) + 0.01 * (600.0 / wl) ** 2
    n[-1] = 1.52
    d = rng.uniform(50.0, 200.0, (stacks, layers))
    return d, n, wl


def tmm_fast_peer():
    """(torch, tmm_fast.coh_tmm) on the CPU with filmox's thread count, or None."""
    try:
        import torch
        from tmm_fast import coh_tmm
    except ImportError:
        return None
    torch.set_num_threads(int(os.environ.get("FILMOX_NUM_THREADS", os.cpu_count() or 1)))
    warnings.simplefilter("ignore")
    return torch, coh_tmm


def batch_section(quick):
    stacks = 100 if quick else 1000
    d, n, wl = random_batch(stacks, 20, 200)
    theta = math.radians(30.0)

    def core():
        optics.batch(d, n, wl, [30.0], "u")

    def loop():
        for row in d:
            filmox.DataPy(row, n, wl, theta, 0.0).simulate()
            filmox.DataPy(row, n, wl, theta, math.pi / 2).simulate()

    result = {"stacks": stacks, "core_s": best(core, 5), "datapy_loop_s": best(loop, 3)}
    peer = tmm_fast_peer()
    if peer is None:
        result["tmm_fast_s"] = None
    else:
        torch, coh_tmm = peer
        n_t = np.broadcast_to(n, (stacks, *n.shape)).copy()  # (stacks, media, W)
        ends = np.full((stacks, 1), np.inf)
        d_t = np.concatenate([ends, d, ends], axis=1)
        angles = np.array([theta])

        def tmm_fast():
            coh_tmm("s", n_t, d_t, angles, wl)
            coh_tmm("p", n_t, d_t, angles, wl)

        result["tmm_fast_s"] = best(tmm_fast, 3)
    return result


def jacobian_section(quick):
    wavelengths = 200 if quick else 1000
    d, n, wl = random_batch(1, 40, wavelengths, seed=2)
    n[1:-1] += 0.02j
    row = d[0]

    def forward():
        optics.batch(d, n, wl, [30.0], "u")

    def jacobian():
        optics.jacobian(row, n, wl, 30.0, "u", quantity="R")

    def differences():
        rows = np.repeat(d, 41, axis=0)
        rows[np.arange(1, 41), np.arange(40)] += 1e-3
        optics.batch(rows, n, wl, [30.0], "u")

    result = {}
    peer = tmm_fast_peer()
    if peer is not None:
        torch, coh_tmm = peer
        n_t = torch.tensor(n[np.newaxis])
        wl_t = torch.tensor(wl)
        angles = torch.tensor([math.radians(30.0)], dtype=torch.float64)

        def autograd():
            layers = torch.tensor(row, requires_grad=True)
            ends = torch.tensor([math.inf], dtype=torch.float64)
            d_t = torch.cat([ends, layers, ends])[None]
            total = coh_tmm("s", n_t, d_t, angles, wl_t)["R"].sum()
            total = total + coh_tmm("p", n_t, d_t, angles, wl_t)["R"].sum()
            total.backward()

        result["tmm_fast_autograd_s"] = best(autograd, 3)
    return {
        **result,
        "wavelengths": wavelengths,
        "forward_s": best(forward, 10),
        "jacobian_s": best(jacobian, 10),
        "finite_differences_batched_s": best(differences, 5),
    }


def plate_section(quick):
    wl = np.linspace(400.0, 1000.0, 1000 if quick else 10000)
    front = [(materials.MGF2, 99.6)]

    def at(angle):
        return lambda: coated_plate(materials.BK7, 1.0, wl, angle, front=front, back=front)

    return {"wavelengths": wl.size, "at_0_s": best(at(0.0), 5), "at_45_s": best(at(45.0), 5)}


MEMORY_SCRIPT = """
import resource, numpy as np, sys
sys.path.insert(0, {path!r})
from tools_core import random_batch
from filmox_tools import optics
d, n, wl = random_batch({stacks}, 20, 200)
optics.batch(d[:2], n, wl)  # load everything once
with open("/proc/self/statm") as f:
    before = int(f.read().split()[1]) * resource.getpagesize()  # resident now
r, t = optics.batch(d, n, wl, [0.0, 30.0], "u")
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024  # peak
print(after - before, r.nbytes + t.nbytes)
"""


def memory_section(quick):
    stacks = 2000 if quick else 20000  # outputs well above the interpreter's earlier peak
    script = MEMORY_SCRIPT.format(path=os.path.dirname(os.path.abspath(__file__)), stacks=stacks)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    grown, outputs = (int(x) for x in out.stdout.split())
    return {"stacks": stacks, "peak_growth_bytes": grown, "output_bytes": outputs}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    args = parser.parse_args()
    threads = os.environ.get("FILMOX_NUM_THREADS", "all processors")
    print(f"threads: {threads}; load average {os.getloadavg()[0]:.2f}\n")
    results = {}

    b = results["batch"] = batch_section(args.quick)
    print(f"## {b['stacks']} stacks x 20 layers x 200 wavelengths, s and p\n")
    print("| method | time (s) | core is faster by |\n|---|---|---|")
    print(f"| optics.batch (one call) | {b['core_s']:.4f} | 1 |")
    print(f"| DataPy loop | {b['datapy_loop_s']:.4f} | {b['datapy_loop_s'] / b['core_s']:.1f}x |")
    if b["tmm_fast_s"] is not None:
        ratio = b["tmm_fast_s"] / b["core_s"]
        print(f"| tmm-fast 0.3.0 (CPU) | {b['tmm_fast_s']:.4f} | {ratio:.1f}x |")
    else:
        print("| tmm-fast 0.3.0 | not installed | |")

    j = results["jacobian"] = jacobian_section(args.quick)
    print(f"\n## Thickness Jacobian, 40 layers x {j['wavelengths']} wavelengths, s and p\n")
    print("| evaluation | time (s) | / forward |\n|---|---|---|")
    for key, label in (
        ("forward_s", "forward (R and T, s and p)"),
        ("jacobian_s", "Jacobian dR/dd, all 40 layers"),
        ("finite_differences_batched_s", "finite differences (41 stacks, one batch)"),
        ("tmm_fast_autograd_s", "tmm-fast 0.3.0 autograd (backward of the summed R)"),
    ):
        if key in j:
            print(f"| {label} | {j[key]:.5f} | {j[key] / j['forward_s']:.2f} |")

    p = results["plate"] = plate_section(args.quick)
    print(f"\n## coated_plate on BK7, {p['wavelengths']} wavelengths\n")
    print("| angle | time (s) |\n|---|---|")
    print(f"| 0 deg | {p['at_0_s']:.4f} |")
    print(f"| 45 deg | {p['at_45_s']:.4f} ({p['at_45_s'] / p['at_0_s']:.2f}x) |")

    m = results["memory"] = memory_section(args.quick)
    print(f"\n## Peak memory of a batch ({m['stacks']} stacks x 2 angles x 200 wavelengths)\n")
    extra = (m["peak_growth_bytes"] - m["output_bytes"]) / 2**20
    outputs = m["output_bytes"] / 2**20
    growth = m["peak_growth_bytes"] / 2**20
    print(f"outputs {outputs:.1f} MiB, peak growth {growth:.1f} MiB ({extra:+.1f} MiB beyond them)")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
