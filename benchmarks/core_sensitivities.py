"""The toolkit core's index derivatives, needle terms and wide-range passes, side by side with
what they replace, in one run.

    python benchmarks/core_sensitivities.py [--quick] [--cpu] [--json out.json]

1. d r / d n and d t / d n of every medium (42 media x 1000 wavelengths, s and p) with
   `_core.index_derivatives`, against one evaluation of r and t (`_core.analyse`), central
   differences through the core (two evaluations per medium and part of n, in one batch call per
   direction), and central differences through tmm's coh_tmm (a subset of the wavelengths,
   scaled to all of them).
2. The needle terms of 20 layers, 2 candidates, 1000 depths and 200 wavelengths, s and p, with
   `_core.needle_terms`, against the tangential-field formulation in NumPy that
   filmox_tools.needle used (tests/needle_oracle.py, one polarisation per call).
3. The fields and index derivatives of 10 um of silver at 1000 wavelengths (every wavelength
   beyond the double range, computed in wide values) against the same call on 1 um (within it).

Times are the best of several repetitions, of the wall clock or, with --cpu, of the process's
processor time (on a shared machine the work itself; with FILMOX_NUM_THREADS=1 the time on one
idle core). FILMOX_NUM_THREADS sets the core's threads. Nothing is asserted.
"""

from __future__ import annotations

import argparse
import json
import math
import sys
import time
from pathlib import Path

import numpy as np

from filmox_tools import _core

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from needle_oracle import insertion_terms  # noqa: E402

CLOCK = time.perf_counter


def best(function, repeat):
    times = []
    for _ in range(repeat):
        start = CLOCK()
        function()
        times.append(CLOCK() - start)
    return min(times)


def absorbing_stack(layers, wavelengths, seed=1):
    rng = np.random.default_rng(seed)
    wl = np.linspace(400.0, 1000.0, wavelengths)
    n = np.empty((layers + 2, wavelengths), dtype=np.complex128)
    n[0] = 1.0
    n[1:-1] = rng.uniform(1.38, 2.4, (layers, 1)) + 0.01j * (600.0 / wl) ** 2
    n[-1] = 1.52
    d = rng.uniform(50.0, 200.0, layers)
    return d, n, wl


def index_section(quick):
    d, n, wl = absorbing_stack(40, 1000)
    theta = math.radians(30.0)
    media = n.shape[0]

    def derivatives():
        _core.index_derivatives(d, n, wl, theta)

    def forward():
        _core.analyse(d, n, wl, theta, False, False)

    # Central differences of every medium's index along the real axis (r and t are analytic in
    # n, so that gives the complex derivative): 2 N stacks of their own indices, evaluated in one
    # batch call.
    h = 1e-6
    steps = np.concatenate([np.eye(media) * h, -np.eye(media) * h])
    shifted = n[np.newaxis] + steps[:, :, np.newaxis]
    rows = np.repeat(d[np.newaxis], shifted.shape[0], axis=0)

    def differences():
        _core.amplitudes(rows, shifted, wl, np.array([theta]), None, True, "sp")

    import tmm

    subset = 10 if quick else 40

    def tmm_differences():
        for j in range(subset):
            for m in range(media):
                for step in (h, -h):
                    indices = list(n[:, j])
                    indices[m] += step
                    for pol in "sp":
                        tmm.coh_tmm(pol, indices, [np.inf, *d, np.inf], theta, wl[j])

    repeat = 3 if quick else 7
    return {
        "media": media,
        "wavelengths": wl.size,
        "core_s": best(derivatives, repeat),
        "forward_s": best(forward, repeat),
        "core_differences_s": best(differences, 2),
        "tmm_differences_s": best(tmm_differences, 1) * wl.size / subset,
    }


def needle_section(quick):
    layers, wavelengths, depths = 20, 200, 1000
    d, n, wl = absorbing_stack(layers, wavelengths, seed=2)
    theta = math.radians(20.0)
    candidates = np.array([np.full(wl.size, 1.46 + 0j), np.full(wl.size, 2.35 + 0.001j)])
    ends = np.cumsum(d)
    z = np.linspace(0.0, ends[-1], depths)
    layer = np.minimum(np.searchsorted(ends, z, side="left"), layers - 1).astype(np.int64)
    offset = np.clip(z - (ends - d)[layer], 0.0, d[layer])
    beta = n[0].real * math.sin(theta)

    def core():
        _core.needle_terms(d, n, wl, theta, candidates, layer, offset)

    def numpy_terms():
        for row in (0, 1):
            insertion_terms(d, n, candidates, wl, beta, row, layer, offset)

    repeat = 2 if quick else 5
    return {
        "layers": layers,
        "depths": depths,
        "candidates": 2,
        "wavelengths": wavelengths,
        "core_s": best(core, repeat),
        "numpy_s": best(numpy_terms, repeat),
    }


def wide_section(quick):
    wl = np.linspace(500.0, 900.0, 1000)
    n = np.array([np.ones(wl.size), 0.05 + 4.0j * wl / 633.0, np.full(wl.size, 1.5)])
    n = n.astype(np.complex128)

    def call(thickness):
        def run():
            _core.index_derivatives(np.array([thickness]), n, wl, 0.3, jacobian=True)
            _core.analyse(np.array([thickness]), n, wl, 0.3, False, True)

        return run

    t = _core.analyse(np.array([10000.0]), n, wl, 0.3, False, False)[1]
    repeat = 3 if quick else 7
    return {
        "beyond_range_fraction": float(np.mean(np.abs(t[0]) < 1e-154)),
        "silver_10um_s": best(call(10000.0), repeat),
        "silver_1um_s": best(call(1000.0), repeat),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions and peers' work")
    parser.add_argument("--cpu", action="store_true", help="processor time, not the wall clock")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    global CLOCK
    if args.cpu:
        CLOCK = time.process_time
    results = {
        "index_derivatives": index_section(args.quick),
        "needle_terms": needle_section(args.quick),
        "wide_range": wide_section(args.quick),
    }
    i = results["index_derivatives"]
    print(
        f"index derivatives, {i['media']} media x {i['wavelengths']} wavelengths, s and p: "
        f"core {i['core_s'] * 1e3:.1f} ms; one forward evaluation {i['forward_s'] * 1e3:.1f} ms "
        f"({i['core_s'] / i['forward_s']:.1f} evaluations); central differences through the "
        f"core {i['core_differences_s'] * 1e3:.0f} ms "
        f"({i['core_differences_s'] / i['core_s']:.0f}x); through tmm "
        f"{i['tmm_differences_s']:.0f} s ({i['tmm_differences_s'] / i['core_s']:.0f}x)"
    )
    k = results["needle_terms"]
    print(
        f"needle terms, {k['layers']} layers x {k['candidates']} candidates x {k['depths']} "
        f"depths x {k['wavelengths']} wavelengths, s and p: core {k['core_s'] * 1e3:.1f} ms; "
        f"NumPy {k['numpy_s'] * 1e3:.0f} ms ({k['numpy_s'] / k['core_s']:.1f}x)"
    )
    w = results["wide_range"]
    print(
        f"fields and derivatives of silver, 1000 wavelengths: 10 um "
        f"({w['beyond_range_fraction']:.0%} beyond the double range) "
        f"{w['silver_10um_s'] * 1e3:.1f} ms; 1 um {w['silver_1um_s'] * 1e3:.1f} ms "
        f"({w['silver_10um_s'] / w['silver_1um_s']:.1f}x)"
    )
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
