"""Synthetic measurements with known truth for the characterisation tests: the true stack's
R, T, Psi and Delta (from `Stack.spectrum` and `Stack.ellipsometry`, or `observe` with an
instrument) plus normal noise of the stated sigma."""

import numpy as np

from filmox_tools import Measurement, observe


def synthetic(stack, plan, wl, rng=None, instrument=None):
    """Measurements of `stack` at `wl`: `plan` lists (quantity, angle_deg, sigma[, pol]);
    noise N(0, sigma) drawn from `rng` (None: exact data)."""
    measurements = []
    for quantity, angle, sigma, *pol in plan:
        polarisation = pol[0] if pol else "u"
        if instrument is not None:
            value = observe(stack, quantity, wl, angle, polarisation, instrument=instrument)
        elif quantity in ("psi", "delta"):
            value = stack.ellipsometry(wl, angle)[0 if quantity == "psi" else 1]
        else:
            r, t = stack.spectrum(wl, angle, polarisation)
            value = {"R": r, "T": t, "A": 1.0 - r - t}[quantity]
        if rng is not None:
            value = value + rng.normal(0.0, sigma, wl.size)
        measurements.append(
            Measurement(quantity, wl, value, sigma, angle, polarisation, instrument=instrument)
        )
    return measurements


def residuals_by_hand(stack, measurements):
    """(model - measured) / sigma of every measurement, concatenated, computed here from the
    stack's own spectra (Delta's difference taken modulo 360 in [-180, 180))."""
    blocks = []
    for m in measurements:
        if m.quantity in ("psi", "delta"):
            value = stack.ellipsometry(m.wl, m.angle_deg)[0 if m.quantity == "psi" else 1]
        else:
            r, t = stack.spectrum(m.wl, m.angle_deg, m.pol)
            value = {"R": r, "T": t, "A": 1.0 - r - t}[m.quantity]
        difference = value - m.value
        if m.quantity == "delta":
            difference = (difference + 180.0) % 360.0 - 180.0
        blocks.append(difference / m.sigma)
    return np.concatenate(blocks)
