"""The few evaluations the design and tolerancing code asks of the engine, in one place.

Spectra of many thickness vectors of one stack, and the derivatives of R, T or A with respect
to every layer thickness, both from the toolkit's native core: all rows in one call with the
interpreter lock released, and the derivatives exactly, from prefix and suffix products of the
transfer matrices (a few evaluations' cost whatever the number of layers).

`Stack.spectrum` and `Stack.sweep` go through `core_spectra` too, so that a row of a batch is
that stack's spectrum bit for bit. Their s spectra are filmox's own (`DataPy` with phi = 0);
p is the core's p (the weights 0 and 1 exactly, where `DataPy(..., pi / 2)` would add
cos(pi / 2)^2 = 3.7e-33 of s), and unpolarised light is the mean of the two (s alone at
normal incidence, where they coincide). Should the core give a wavelength an R or T that is
not finite (transfer matrices beyond the double range: micrometres of metal, thousands of
layers), that wavelength is evaluated again with `DataPy`, which rescales the product, so such
stacks give the physical values rather than NaN.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal

import numpy as np

from . import _core, optics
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


def core_spectra(
    thicknesses: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    thetas: FloatArray,
    pol: Polarisation,
) -> Spectrum:
    """R and T, shape (S, A, W), of S thickness vectors (S, L) at A angles (radians), indices
    (L + 2, W) shared or (S, L + 2, W); arrays already checked."""
    *_, r, t, _, _ = _core.amplitudes(thicknesses, n, wl, thetas, None, False, pol)
    bad = ~(np.isfinite(r) & np.isfinite(t))
    if np.any(bad):
        # Out of the double range: DataPy evaluates those wavelengths again with the matrices
        # scaled (see the module's docstring).
        for s, a in zip(*np.nonzero(np.any(bad, axis=2))):
            columns = np.flatnonzero(bad[s, a])
            indices = (n if n.ndim == 2 else n[s])[:, columns]
            again = spectra(
                np.ascontiguousarray(thicknesses[s]),
                np.ascontiguousarray(indices),
                np.ascontiguousarray(wl[columns]),
                float(thetas[a]),
                pol,
            )
            r[s, a, columns], t[s, a, columns] = again
    return Spectrum(r, t)


def batch_indices(
    thicknesses: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: Polarisation
) -> Spectrum:
    """R and T, shape (S, W), of S thickness vectors (rows of `thicknesses`, shape (S, L)) with
    the indices `n`: (L + 2, W) shared by every row, or (S, L + 2, W), one matrix per row.

    The arrays must already be checked (see `check_stack`); one core call for all rows."""
    rows = np.ascontiguousarray(thicknesses, dtype=np.float64)
    r, t = core_spectra(rows, np.ascontiguousarray(n), wl, np.array([theta]), pol)
    return Spectrum(r[:, 0], t[:, 0])


def batch_spectra(
    stack: Stack, wl: FloatArray, thicknesses: FloatArray, angle_deg: float, pol: Polarisation
) -> Spectrum:
    """R and T, each (S, W), of `stack` with the layer thicknesses of each row of `thicknesses`
    (S, L), nm: row s equals `stack.with_thicknesses(thicknesses[s]).spectrum(wl, angle_deg,
    pol)` bit for bit. The materials are evaluated once per wavelength grid."""
    wavelengths = check_wavelengths(wl)
    theta = check_angle(angle_deg)
    polarisation = check_polarisation(pol)
    n = stack.cached_indices(wavelengths)
    check_stack(stack.thicknesses, n, wavelengths)
    rows = np.asarray(thicknesses, dtype=np.float64)
    bad = ~np.isfinite(rows) | (rows < 0)
    if np.any(bad):
        s, m = (int(i) for i in np.argwhere(bad)[0])
        raise ValueError(
            f"thicknesses must be finite and >= 0 nm, got {rows[s, m]} for layer {m} of row {s}"
        )
    return batch_indices(rows, n, wavelengths, theta, polarisation)


def jacobians(stack: Stack, wl: FloatArray, angle_deg: float, pol: Polarisation) -> Spectrum:
    """dR/dd and dT/dd, each (W, L), per nm, at the thicknesses of `stack`: exact derivatives
    of the core's r and t, both from one evaluation of the prefix and suffix products."""
    wavelengths = check_wavelengths(wl)
    theta = check_angle(angle_deg)
    polarisation = check_polarisation(pol)
    d = stack.thicknesses
    if d.size == 0:
        empty = np.zeros((wavelengths.size, 0))
        return Spectrum(empty, empty.copy())
    n = stack.cached_indices(wavelengths)
    check_stack(d, n, wavelengths)
    r, t, dr, dt, _, _ = _core.analyse(d, n, wavelengths, theta, True, False)
    assert dr is not None and dt is not None  # asked for
    # R = |r|^2 and T = f |t|^2, f the flux factor of each polarisation (a constant).
    d_r = 2.0 * (np.conj(r)[..., np.newaxis] * dr).real
    factors = np.stack(optics._flux_factors(n, wavelengths, theta))
    d_t = 2.0 * factors[..., np.newaxis] * (np.conj(t)[..., np.newaxis] * dt).real
    if polarisation == "u":
        return Spectrum(0.5 * (d_r[0] + d_r[1]), 0.5 * (d_t[0] + d_t[1]))
    row = 0 if polarisation == "s" else 1
    return Spectrum(d_r[row], d_t[row])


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
