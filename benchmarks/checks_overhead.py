"""What the toolkit's value checks and its grazing form cost, side by side in one run.

    python benchmarks/checks_overhead.py [--quick]

1. `optics.batch` (the checks of check_stack on every array, then the core) against
   `_core.amplitudes` called directly with the same arrays, for 200 stacks x 20 layers x 401
   wavelengths with the indices shared by the stacks and with indices of their own.
2. `optics.jacobian` of 20 layers x 401 wavelengths against the core's `analyse` alone.
3. The core at 60 degrees (filmox's squared transverse term) against 85 degrees (every q from
   n_0 cos(theta)), one stack of 20 layers x 10,000 wavelengths, s and p; and tmm's coh_tmm
   per wavelength at both angles, the peer (one wavelength at a time, in Python).

Times are the best of several repetitions; FILMOX_NUM_THREADS sets the core's threads. Nothing is
asserted.
"""

from __future__ import annotations

import argparse
import math
import time

import numpy as np

from filmox_tools import _core, optics


def best(function, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return min(times)


def stack(layers, wavelengths, seed=1):
    rng = np.random.default_rng(seed)
    wl = np.linspace(400.0, 1000.0, wavelengths)
    n = np.empty((layers + 2, wavelengths), dtype=np.complex128)
    n[0] = 1.0
    n[1:-1] = rng.uniform(1.38, 2.4, (layers, 1)) + 0.01 * (600.0 / wl) ** 2
    n[-1] = 1.52
    return rng.uniform(50.0, 200.0, layers), n, wl


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions")
    repeat = 2 if parser.parse_args().quick else 5

    d, n, wl = stack(20, 401)
    rows = np.tile(d, (200, 1)) * np.linspace(0.95, 1.05, 200)[:, np.newaxis]
    own = np.ascontiguousarray(np.broadcast_to(n, (200, *n.shape)))
    angles = np.array([math.radians(30.0)])
    print("1. 200 stacks x 20 layers x 401 wavelengths, unpolarised at 30 degrees (ms)")
    for label, indices in (("shared indices", n), ("indices per stack", own)):
        checked = best(lambda i=indices: optics.batch(rows, i, wl, [30.0]), repeat)
        raw = best(
            lambda i=indices: _core.amplitudes(rows, i, wl, angles, None, False, "u"), repeat
        )
        print(
            f"   {label:18s} optics.batch {1e3 * checked:8.2f}   core alone {1e3 * raw:8.2f}"
            f"   checks {100 * (checked - raw) / raw:5.1f} %"
        )

    print("2. Thickness Jacobian, 20 layers x 401 wavelengths (ms)")
    checked = best(lambda: optics.jacobian(d, n, wl, 30.0), repeat)
    raw = best(lambda: _core.analyse(d, n, wl, math.radians(30.0), True, False), repeat)
    print(f"   optics.jacobian {1e3 * checked:8.2f}   core's analyse alone {1e3 * raw:8.2f}")

    d, n, wl = stack(20, 10000)
    print("3. One stack, 20 layers x 10,000 wavelengths, s and p (ms)")
    times = {}
    for angle in (60.0, 85.0):
        theta = np.array([math.radians(angle)])
        times[angle] = best(
            lambda t=theta: _core.amplitudes(d[np.newaxis], n, wl, t, None, False, "sp"), repeat
        )
    print(
        f"   core at 60 degrees {1e3 * times[60.0]:8.2f}   at 85 degrees {1e3 * times[85.0]:8.2f}"
    )
    try:
        import tmm
    except ImportError:
        print("   tmm not installed")
        return
    sample = slice(0, wl.size, 100)  # 100 wavelengths, scaled to 10,000
    structure = [np.inf, *d, np.inf]
    for angle in (60.0, 85.0):
        theta = math.radians(angle)

        def peer(theta: float = theta) -> None:
            for j in range(wl.size)[sample]:
                for pol in "sp":
                    tmm.coh_tmm(pol, list(n[:, j]), structure, theta, wl[j])

        print(f"   tmm.coh_tmm at {angle:g} degrees {1e3 * 100 * best(peer, 1):8.0f}")


if __name__ == "__main__":
    main()
