"""Thicknesses of a coating fitted to a measured spectrum (needs SciPy: filmox[fit])."""

from __future__ import annotations

import importlib
import math
from typing import TYPE_CHECKING, Sequence, cast

import numpy as np

from .checks import check_angle, check_array, check_polarisation, check_stack, check_wavelengths
from .stack import Stack, spectra

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    FloatArray = NDArray[np.float64]

__all__ = ["fit_thicknesses"]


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
    quantity: str = "R",
    angle_deg: float = 0.0,
    pol: str = "u",
    bounds: Sequence[tuple[float, float]] | None = None,
) -> tuple[Stack, float]:
    """Least-squares fit of the layer thicknesses of `stack` to a measured spectrum.

    The thicknesses of `stack` are the starting point; its materials and media stay fixed.
    `measured` holds R or T (fractions, not per cent; `quantity` "R" or "T") at the
    wavelengths `wl` (1-D float64, nm), measured at `angle_deg` in polarisation `pol`.
    `bounds` is None (every thickness >= 0) or one (low, high) pair in nm per layer. The fit
    is local (scipy.optimize.least_squares, trust-region reflective): start it near the
    answer, for example from the design. Returns the fitted stack and the root-mean-square
    residual, in the unit of `measured`.
    """
    if not isinstance(stack, Stack):
        raise TypeError(
            f"stack must be a filmox_tools.Stack, got {type(stack).__name__}: build one with "
            "Stack([(material, thickness_nm), ...])"
        )
    wavelengths = check_wavelengths(wl)
    target = cast(
        "FloatArray",
        check_array(measured, "measured", np.float64, 1, "np.asarray(measured, dtype=float)"),
    )
    if target.size != wavelengths.size:
        raise ValueError(
            f"measured has {target.size} values but wl has {wavelengths.size} wavelengths: "
            "pass one measured value per wavelength"
        )
    if not np.all(np.isfinite(target)):
        raise ValueError("measured has NaN or infinite values: drop those wavelengths first")
    if quantity not in ("R", "T") or not isinstance(quantity, str):
        raise ValueError(f"quantity must be 'R' or 'T', got {quantity!r}")
    theta = check_angle(angle_deg)
    polarisation = check_polarisation(pol)
    start = stack.thicknesses
    if start.size == 0:
        raise ValueError("stack has no layers, so there is no thickness to fit")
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
    rms = math.sqrt(float(np.mean(residuals(fitted) ** 2)))
    return stack.with_thicknesses(fitted), rms
