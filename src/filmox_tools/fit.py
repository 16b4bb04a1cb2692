"""Thicknesses of a coating fitted to a measured spectrum (needs SciPy: filmox[fit])."""

from __future__ import annotations

import importlib
import math
from typing import TYPE_CHECKING, Callable, Literal, NamedTuple, Sequence

import numpy as np

from ._checks import check_angle, check_array, check_polarisation, check_wavelengths, plural
from ._spectra import spectra
from .checks import check_stack
from .stack import Stack

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Polarisation

    FloatArray = NDArray[np.float64]

__all__ = ["FitResult", "fit_thicknesses"]

# How far outside [0, 1] a measured R or T may lie through noise (absolute).
NOISE_MARGIN = 0.02


class _Fit(NamedTuple):
    stack: Stack
    rms: float


class FitResult(_Fit):
    """The result of `fit_thicknesses`: unpacks as (stack, rms) and also carries `uncertainty`.

    stack: the fitted stack. rms: the root-mean-square residual, in the unit of `measured`.
    uncertainty: the standard uncertainty of each fitted thickness in nm (float64, one per
    layer), from the Jacobian J of the residuals at the solution: the square roots of the
    diagonal of s^2 (J^T J)^-1, with s^2 the sum of squared residuals over (data points - layers).
    It is inf for a thickness the data do not determine (a singular value of J below 1e-6 of
    the largest in a direction the thickness takes part in, as for two adjacent layers of one
    material, of which only the sum shows) and
    when there are no more data points than layers (nothing left to estimate the noise from).
    It describes the noise of the measurement only, not errors of the materials' indices.
    """

    uncertainty: FloatArray

    def __new__(cls, stack: Stack, rms: float, uncertainty: FloatArray) -> FitResult:
        result = super().__new__(cls, stack, rms)
        result.uncertainty = uncertainty
        return result

    def __repr__(self) -> str:
        return (
            f"FitResult(stack={self.stack!r}, rms={self.rms!r}, uncertainty={self.uncertainty!r})"
        )


def _jacobian(
    residuals: Callable[[FloatArray], FloatArray], at: FloatArray, value: FloatArray
) -> FloatArray:
    """d residuals / d thickness by central differences of 1e-3 nm (one-sided near 0 nm).

    R and T change by about 1e-5 over such a step, so rounding costs about 1e-10 of the
    derivative and the step's truncation less: the Jacobian is good to about 1e-9 of itself,
    unlike the optimiser's forward differences near a bound."""
    step = 1e-3
    columns = []
    for i in range(at.size):
        h = np.zeros(at.size)
        h[i] = step
        if at[i] >= step:
            columns.append((residuals(at + h) - residuals(at - h)) / (2 * step))
        else:  # second order too, without a negative thickness
            forward = 4 * residuals(at + h) - residuals(at + 2 * h) - 3 * value
            columns.append(forward / (2 * step))
    return np.array(columns).T


def _uncertainty(jacobian: FloatArray, residuals: FloatArray) -> FloatArray:
    """Standard uncertainties of the parameters of a least-squares fit (see `FitResult`)."""
    points, parameters = jacobian.shape
    if points <= parameters:
        return np.full(parameters, np.inf)
    variance = float(residuals @ residuals) / (points - parameters)
    _, singular, vt = np.linalg.svd(jacobian, full_matrices=False)
    # The Jacobian comes from finite differences, good to about 1e-9 of its largest singular
    # value: directions with singular values below 1e-6 of it are taken as undetermined.
    kept = singular > 1e-6 * singular[0]
    covariance_diagonal = ((vt[kept] / singular[kept, None]) ** 2).sum(axis=0)
    sigma = np.sqrt(variance * covariance_diagonal)
    # A thickness with a share in an undetermined direction is not determined by the data.
    undetermined = np.any(np.abs(vt[~kept]) > 1e-3, axis=0)
    return np.where(undetermined, np.inf, sigma)


def _bounds(
    bounds: Sequence[tuple[float, float]] | None, start: FloatArray
) -> tuple[FloatArray, FloatArray]:
    if bounds is None:
        return np.zeros(start.size), np.full(start.size, np.inf)
    pairs = list(bounds)
    if len(pairs) != start.size:
        raise ValueError(
            f"bounds needs one (low, high) pair in nm per layer ({start.size}), got "
            f"{len(pairs)}: pass None for thicknesses >= 0"
        )
    try:
        low, high = np.array(pairs, dtype=np.float64).reshape(start.size, 2).T
    except (TypeError, ValueError):
        raise TypeError(
            "bounds must be a sequence of (low, high) pairs of numbers in nm, one per layer"
        ) from None
    if np.any(np.isnan(low) | np.isnan(high)) or np.any(low < 0) or np.any(low >= high):
        raise ValueError(
            f"bounds must satisfy 0 <= low < high for every layer, got {pairs}: use np.inf "
            "for no upper bound"
        )
    outside = (start < low) | (start > high)
    if np.any(outside):
        i = int(np.flatnonzero(outside)[0])
        raise ValueError(
            f"the stack's thickness of layer {i} ({start[i]:g} nm) lies outside its bounds "
            f"({low[i]:g}, {high[i]:g}): start the fit inside the bounds"
        )
    return low, high


def fit_thicknesses(
    stack: Stack,
    wl: ArrayLike,
    measured: ArrayLike,
    quantity: Literal["R", "T"] = "R",
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
    bounds: Sequence[tuple[float, float]] | None = None,
) -> FitResult:
    """Least-squares fit of the layer thicknesses of `stack` to a measured spectrum.

    The thicknesses of `stack` are the starting point; its materials and media stay fixed.
    `measured` holds R or T as fractions in [0, 1], give or take 0.02 of noise (`quantity`
    "R" or "T"; divide a spectrophotometer's per cent by 100) at the wavelengths `wl` (1-D
    float64, nm, at least one per layer), measured at `angle_deg` in polarisation `pol`.
    `bounds` is None (every thickness >= 0) or one (low, high) pair in nm per layer. The fit
    is local (scipy.optimize.least_squares, trust-region reflective): start it near the
    answer, for example from the design. Returns a `FitResult`, which unpacks as (fitted
    stack, root-mean-square residual in the unit of `measured`) and carries the standard
    uncertainty of each thickness as `.uncertainty`.
    """
    if not isinstance(stack, Stack):
        raise TypeError(
            f"stack must be a filmox_tools.Stack, got {type(stack).__name__}: build one with "
            "Stack([(material, thickness_nm), ...])"
        )
    wavelengths = check_wavelengths(wl)
    if wavelengths.size == 0:
        raise ValueError("wl is empty: pass the wavelengths (nm) at which measured was taken")
    target: FloatArray = check_array(
        measured, "measured", np.float64, 1, "np.asarray(measured, dtype=float)"
    )
    if target.size != wavelengths.size:
        raise ValueError(
            f"measured has {target.size} values but wl has {wavelengths.size} wavelengths: "
            "pass one measured value per wavelength"
        )
    if not np.all(np.isfinite(target)):
        raise ValueError("measured has NaN or infinite values: drop those wavelengths first")
    # Photometric noise puts a measured R or T near 0 or 1 slightly outside [0, 1]; a value
    # further out is a slip of scale (per cent, counts) or baseline, and fits nothing.
    outside = (target < -NOISE_MARGIN) | (target > 1 + NOISE_MARGIN)
    if np.any(outside):
        j = int(np.flatnonzero(outside)[0])
        message = (
            f"measured must hold fractions of the incident power, from 0 to 1 (give or take "
            f"{NOISE_MARGIN:g} of noise), got {target[j]:g} at index {j} (wl = "
            f"{wavelengths[j]:g})"
        )
        if np.all(target >= -NOISE_MARGIN) and np.max(target) <= 100 * (1 + NOISE_MARGIN):
            message += ": these look like per cent; divide measured by 100"
        else:
            message += ": check the scale and the baseline of the measurement"
        raise ValueError(message)
    if quantity not in ("R", "T") or not isinstance(quantity, str):
        raise ValueError(f"quantity must be 'R' or 'T', got {quantity!r}")
    theta = check_angle(angle_deg)
    polarisation = check_polarisation(pol)
    start = stack.thicknesses
    if start.size == 0:
        raise ValueError("stack has no layers, so there is no thickness to fit")
    if wavelengths.size < start.size:
        raise ValueError(
            f"the fit has {plural(start.size, 'free thickness', 'free thicknesses')} but "
            f"{plural(wavelengths.size, 'data point')}: measure at least one wavelength per "
            "layer (many more, to average the noise)"
        )
    low, high = _bounds(bounds, start)
    try:
        least_squares = importlib.import_module("scipy.optimize").least_squares
    except ImportError:
        raise ImportError("fit_thicknesses needs SciPy: pip install 'filmox[fit]'") from None

    n = stack.indices(wavelengths)  # the indices do not depend on the thicknesses
    check_stack(start, n, wavelengths)
    column = 0 if quantity == "R" else 1

    def residuals(thicknesses: FloatArray) -> FloatArray:
        d = np.asarray(thicknesses, dtype=np.float64)
        return spectra(d, n, wavelengths, theta, polarisation)[column] - target

    # Thicknesses of a few nm to a few hundred: scale the steps to the starting values.
    scale = np.maximum(start, 1.0)
    result = least_squares(residuals, start, bounds=(low, high), x_scale=scale, method="trf")
    fitted = np.asarray(result.x, dtype=np.float64)
    remaining = residuals(fitted)
    rms = math.sqrt(float(np.mean(remaining**2)))
    uncertainty = _uncertainty(_jacobian(residuals, fitted, remaining), remaining)
    return FitResult(stack.with_thicknesses(fitted), rms, uncertainty)
