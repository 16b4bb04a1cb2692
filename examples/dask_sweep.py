"""A design sweep spread over worker processes with dask.distributed.

    python examples/dask_sweep.py [--workers 2] [--thicknesses 41] [--angles 7] [--wavelengths 401]

The family of designs: a single MgF2 anti-reflection layer on N-BK7 whose thickness runs from
0.6 to 1.4 times the quarter wave at 550 nm, each seen at angles of incidence from 0 to 60 degrees
in unpolarised light. One task computes the reflectance spectra of one thickness at all angles;
the spectra are gathered into one array of shape (thicknesses, angles, wavelengths), and the
script reports the thickness with the lowest reflectance averaged over wavelengths and angles.

filmox keeps the interpreter lock for the whole of DataPy.simulate(), so threads of one process
cannot run two evaluations at once; the sweep therefore uses a LocalCluster of worker processes
(processes=True) with one thread each. Spectra of more than 100 wavelengths are computed inside
each worker on filmox's own thread pool, sized here by FILMOX_NUM_THREADS so that workers times
threads matches the processors. Needs: pip install "filmox[dask]".
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import time
from typing import TYPE_CHECKING

import filmox
import numpy as np
from distributed import Client, LocalCluster

if TYPE_CHECKING:
    from collections.abc import Sequence

    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

DESIGN_NM = 550.0


# The indices are written out here instead of taken from filmox_tools.materials, so that the
# worker processes need nothing but filmox and NumPy. Sellmeier coefficients: SCHOTT data sheet
# for N-BK7; M. J. Dodge, Appl. Opt. 23, 1980 (1984) for MgF2 (ordinary ray).
def _sellmeier(wl_nm: FloatArray, b: Sequence[float], c: Sequence[float]) -> FloatArray:
    lam2 = (wl_nm / 1000.0) ** 2
    n2 = np.ones_like(lam2)
    for b_i, c_i in zip(b, c):
        n2 = n2 + b_i * lam2 / (lam2 - c_i)
    return np.sqrt(n2)


def bk7_index(wl_nm: FloatArray) -> FloatArray:
    return _sellmeier(
        wl_nm, (1.03961212, 0.231792344, 1.01046945), (0.00600069867, 0.0200179144, 103.560653)
    )


def mgf2_index(wl_nm: FloatArray) -> FloatArray:
    return _sellmeier(
        wl_nm,
        (0.48755108, 0.39875031, 2.3120353),
        (0.04338408**2, 0.09461442**2, 23.793604**2),
    )


def quarter_wave_nm() -> float:
    return DESIGN_NM / (4.0 * float(mgf2_index(np.array([DESIGN_NM]))[0]))


def design_grid(
    thicknesses: int, angles: int, wavelengths: int
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """Layer thicknesses (nm), angles of incidence (rad) and wavelengths (nm) of the sweep."""
    h = quarter_wave_nm() * np.linspace(0.6, 1.4, thicknesses)
    theta = np.radians(np.linspace(0.0, 60.0, angles))
    wl = np.linspace(400.0, 800.0, wavelengths)
    return h, theta, wl


def reflectance_row(thickness: float, angles: FloatArray, wl: FloatArray) -> FloatArray:
    """Unpolarised reflectance of one design at every angle: shape (angles, wavelengths)."""
    n = np.vstack([np.ones_like(wl), mgf2_index(wl), bk7_index(wl)]).astype(np.complex128)
    d = np.array([thickness])
    row = np.empty((angles.size, wl.size))
    for i, theta in enumerate(angles):
        row[i] = filmox.DataPy(d, n, wl, float(theta), math.pi / 4).simulate().r
    return row


def sweep_in_loop(thicknesses: FloatArray, angles: FloatArray, wl: FloatArray) -> FloatArray:
    """The sweep in one process, one design after the other."""
    return np.stack([reflectance_row(float(h), angles, wl) for h in thicknesses])


def sweep_on_cluster(
    client: Client, thicknesses: FloatArray, angles: FloatArray, wl: FloatArray
) -> FloatArray:
    """The same sweep, one task per thickness, gathered in the order of `thicknesses`."""
    futures = client.map(
        reflectance_row, [float(h) for h in thicknesses], angles=angles, wl=wl, pure=False
    )
    rows: list[FloatArray] = client.gather(futures)
    return np.stack(rows)


def local_cluster(workers: int) -> LocalCluster:
    """A LocalCluster of `workers` worker processes with one task thread each.

    Each worker's filmox thread pool gets an equal share of the processors this process may run
    on, so that the workers do not oversubscribe the machine.
    """
    processors = len(os.sched_getaffinity(0))
    return LocalCluster(
        n_workers=workers,
        threads_per_worker=1,
        processes=True,
        dashboard_address=":0",  # any free port, so that clusters never clash
        env={"FILMOX_NUM_THREADS": str(max(1, processors // workers))},
    )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--workers", type=int, default=2, help="worker processes (2)")
    parser.add_argument("--thicknesses", type=int, default=41, help="designs (41)")
    parser.add_argument("--angles", type=int, default=7, help="angles from 0 to 60 deg (7)")
    parser.add_argument("--wavelengths", type=int, default=401, help="400 to 800 nm (401)")
    parser.add_argument(
        "--check", action="store_true", help="also run the sweep in a plain loop and compare"
    )
    options = parser.parse_args(argv)
    h, theta, wl = design_grid(options.thicknesses, options.angles, options.wavelengths)

    with local_cluster(options.workers) as cluster, Client(cluster) as client:
        start = time.perf_counter()
        spectra = sweep_on_cluster(client, h, theta, wl)
        elapsed = time.perf_counter() - start

    print(
        f"{h.size} designs x {theta.size} angles x {wl.size} wavelengths "
        f"on {options.workers} worker processes: {elapsed:.2f} s"
    )
    mean_r = spectra.mean(axis=(1, 2))
    best = int(np.argmin(mean_r))
    qw = quarter_wave_nm()
    print(f"quarter wave at {DESIGN_NM:.0f} nm: {qw:.2f} nm")
    print(
        f"lowest mean reflectance over 400-800 nm and 0-60 degrees: {mean_r[best]:.5f} "
        f"at {h[best]:.2f} nm ({h[best] / qw:.3f} quarter waves)"
    )

    if options.check:
        reference = sweep_in_loop(h, theta, wl)
        if not np.array_equal(spectra.view(np.uint64), reference.view(np.uint64)):
            print("FAILED: the cluster's spectra differ from those of a plain loop")
            return 1
        print("check: the cluster's spectra are bit-identical to a plain loop: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
