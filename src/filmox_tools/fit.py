"""Thicknesses of a coating fitted to a measured spectrum (needs SciPy: filmox[fit])."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal, NamedTuple, Sequence

import numpy as np

from . import _engine_seam as engine
from ._checks import check_angle, check_array, check_polarisation, check_wavelengths, plural
from .design import check_bounds, least_squares_solver, refine
from .stack import Stack
from .targets import Target, fraction_problem

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Polarisation

    FloatArray = NDArray[np.float64]

__all__ = ["FitResult", "fit_thicknesses"]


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
    problem = fraction_problem(target, wavelengths, "measured", scalar=False)
    if problem is not None:
        raise ValueError(problem)
    if quantity not in ("R", "T") or not isinstance(quantity, str):
        raise ValueError(f"quantity must be 'R' or 'T', got {quantity!r}")
    check_angle(angle_deg)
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
    check_bounds(bounds, start, "fit")
    least_squares_solver("fit_thicknesses")
    # The fit is a refinement against one target, the measured spectrum; the deviations it
    # minimises are the residuals, so its merit is their root mean square.
    measurement = Target(quantity, wavelengths, target, angle_deg, polarisation)
    result = refine(stack, measurement, bounds)
    jacobian = engine.thickness_jacobian(
        result.stack, wavelengths, angle_deg, polarisation, quantity
    )
    uncertainty = _uncertainty(jacobian, result.deviations)
    return FitResult(result.stack, result.merit, uncertainty)
