"""Spectra from the tmm package, one wavelength at a time, as the oracle of the toolkit tests."""

import math

import numpy as np
import tmm


def coherent(pol, indices, thicknesses, angle_deg, wl):
    """R and T of a coherent stack; `indices` rows are media (incidence first) at each wl."""
    d_list = [np.inf, *thicknesses, np.inf]
    results = [
        tmm.coh_tmm(pol, list(indices[:, j]), d_list, math.radians(angle_deg), wl[j])
        for j in range(wl.size)
    ]
    return np.array([r["R"] for r in results]), np.array([r["T"] for r in results])


def incoherent(pol, indices, thicknesses, coherence, angle_deg, wl):
    """R and T from tmm.inc_tmm; `coherence` marks each medium 'c' or 'i'."""
    d_list = [np.inf, *thicknesses, np.inf]
    results = [
        tmm.inc_tmm(pol, list(indices[:, j]), d_list, coherence, math.radians(angle_deg), wl[j])
        for j in range(wl.size)
    ]
    return np.array([r["R"] for r in results]), np.array([r["T"] for r in results])
