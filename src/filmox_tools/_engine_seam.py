"""The few evaluations the design and tolerancing code asks of the engine, in one place.

Spectra of many thickness vectors of one stack, and the derivatives of R, T or A with respect
to every layer thickness. For now they are computed with `filmox.DataPy`, one evaluation per
thickness vector, and the derivatives by central differences; the toolkit's native core
replaces the bodies of these functions (one batched call with the interpreter lock released,
exact derivatives from prefix and suffix products) without changing what they return. The
spectra are those `Stack.spectrum` returns for the same thicknesses, bit for bit.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal

import numpy as np

from ._checks import check_angle, check_polarisation, check_wavelengths
from ._spectra import Spectrum, spectra
from .checks import check_stack

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._checks import Polarisation
    from .stack import Stack

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

Quantity = Literal["R", "T", "A"]

# Step of the central differences, nm. R and T change by about 1e-5 over it, so rounding costs
# about 1e-10 of a derivative and the step's truncation less: good to about 1e-9 of itself.
STEP_NM = 1e-3


def batch_indices(
    thicknesses: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: Polarisation
) -> Spectrum:
    """R and T, shape (S, W), of S thickness vectors (rows of `thicknesses`, shape (S, L)) with
    the indices `n`: (L + 2, W) shared by every row, or (S, L + 2, W), one matrix per row.

    The arrays must already be checked (see `check_stack`). The native core replaces this loop
    with one call over all rows."""
    samples = thicknesses.shape[0]
    r = np.empty((samples, wl.size))
    t = np.empty((samples, wl.size))
    for s in range(samples):
        indices = n if n.ndim == 2 else n[s]
        r[s], t[s] = spectra(np.ascontiguousarray(thicknesses[s]), indices, wl, theta, pol)
    return Spectrum(r, t)


def batch_spectra(
    stack: Stack, wl: FloatArray, thicknesses: FloatArray, angle_deg: float, pol: Polarisation
) -> Spectrum:
    """R and T, each (S, W), of `stack` with the layer thicknesses of each row of `thicknesses`
    (S, L), nm: row s equals `stack.with_thicknesses(thicknesses[s]).spectrum(wl, angle_deg,
    pol)`. The materials are evaluated once for all rows."""
    wavelengths = check_wavelengths(wl)
    theta = check_angle(angle_deg)
    polarisation = check_polarisation(pol)
    n = stack.indices(wavelengths)
    rows = np.asarray(thicknesses, dtype=np.float64)
    for row in rows:
        check_stack(np.ascontiguousarray(row), n, wavelengths)
    return batch_indices(rows, n, wavelengths, theta, polarisation)


def jacobians(stack: Stack, wl: FloatArray, angle_deg: float, pol: Polarisation) -> Spectrum:
    """dR/dd and dT/dd, each (W, L), per nm, at the thicknesses of `stack`.

    Central differences of `STEP_NM`; a layer thinner than the step gets the second-order
    one-sided formula, so no thickness goes negative. The native core replaces this with exact
    derivatives."""
    start = stack.thicknesses
    layers = start.size
    if layers == 0:
        empty = np.zeros((np.asarray(wl).size, 0))
        return Spectrum(empty, empty.copy())
    one_sided = start < STEP_NM
    steps = STEP_NM * np.eye(layers)
    # Rows: the stack itself, then d + h_i and (d - h_i, or d + 2 h_i near 0) for every layer.
    second = np.where(one_sided[:, None], start + 2 * steps, start - steps)
    rows = np.concatenate([start[None, :], start + steps, second])
    r, t = batch_spectra(stack, wl, rows, angle_deg, pol)

    def derivative(values: FloatArray) -> FloatArray:
        value, plus, other = values[0], values[1 : layers + 1], values[layers + 1 :]
        central = (plus - other) / (2 * STEP_NM)
        forward = (4 * plus - other - 3 * value) / (2 * STEP_NM)
        return np.where(one_sided[:, None], forward, central).T

    return Spectrum(derivative(r), derivative(t))


def thickness_jacobian(
    stack: Stack, wl: FloatArray, angle_deg: float, pol: Polarisation, quantity: Quantity
) -> FloatArray:
    """d quantity / d thickness, shape (W, L), per nm: quantity "R", "T" or "A" (= 1 - R - T)."""
    d_r, d_t = jacobians(stack, wl, angle_deg, pol)
    if quantity == "R":
        return d_r
    if quantity == "T":
        return d_t
    return -(d_r + d_t)
