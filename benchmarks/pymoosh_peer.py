"""PyMoosh's quasi-Newton differential evolution (QNDE) on the broadband mirror of design.py,
run in an environment of its own (pip install pymoosh==4.0.1), printing one JSON line.

    /path/to/pymoosh-env/bin/python benchmarks/pymoosh_peer.py [--budget 20000] [--seed 0]

The mirror: 30 layers alternating n = 2.35 and 1.46 (from the incidence side, air) on n =
1.52, R = 1 wanted at 61 wavelengths from 650 to 950 nm at normal incidence; the cost is the
root mean square of 1 - R (the merit of filmox_tools' Target("R", wl, 1.0)); each thickness
between 0 and a half wave at 950 nm. R is PyMoosh's S-matrix spectrum over the wavelengths.
"""

from __future__ import annotations

import argparse
import json
import time

import numpy as np
import PyMoosh
from PyMoosh import optim_algo
from PyMoosh.vectorized import spectrum_list

HIGH, LOW, GLASS = 2.35, 1.46, 1.52
LAYERS = 30
WL = np.linspace(650.0, 950.0, 61)


def structure(thicknesses: np.ndarray) -> PyMoosh.Structure:
    # Media: air, the layers alternating high and low, the glass; eps = n^2.
    materials = [1.0, HIGH**2, LOW**2, GLASS**2]
    types = [0] + [1 if i % 2 == 0 else 2 for i in range(LAYERS)] + [3]
    return PyMoosh.Structure(materials, types, [0.0, *thicknesses, 0.0], verbose=False)


def reflectance(thicknesses: np.ndarray) -> np.ndarray:
    _, _, r, _ = spectrum_list(structure(thicknesses), 0.0, 0, WL)
    return np.asarray(r, dtype=np.float64)


def cost(thicknesses: np.ndarray) -> float:
    return float(np.sqrt(np.mean((1.0 - reflectance(thicknesses)) ** 2)))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--budget", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=0)
    options = parser.parse_args()
    # PyMoosh draws from NumPy's global generator.
    np.random.seed(options.seed)  # noqa: NPY002
    low = np.zeros(LAYERS)
    high = np.array([950.0 / (2.0 * (HIGH if i % 2 == 0 else LOW)) for i in range(LAYERS)])
    began, began_cpu = time.perf_counter(), time.process_time()
    best, convergence = optim_algo.QNDE(cost, options.budget, low, high)
    seconds, cpu = time.perf_counter() - began, time.process_time() - began_cpu
    fine = np.linspace(650.0, 950.0, 301)
    global WL
    merit = cost(best)
    WL = fine
    print(
        json.dumps(
            {
                "pymoosh": PyMoosh.__version__ if hasattr(PyMoosh, "__version__") else "4.0.1",
                "budget": options.budget,
                "seconds": seconds,
                "cpu_seconds": cpu,
                "merit": merit,
                "min_R_301": float(np.min(reflectance(best))),
                "thicknesses": [float(x) for x in best],
            }
        )
    )


if __name__ == "__main__":
    main()
