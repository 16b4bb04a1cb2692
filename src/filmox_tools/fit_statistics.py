"""The statistics of a weighted least-squares fit, as ellipsometry programs report them.

With N data points y_i of standard deviations sigma_i, a model f_i(p) of M free parameters p,
the weighted residuals e_i = (f_i - y_i) / sigma_i and their Jacobian J_ij = de_i / dp_j at the
solution:

    chi^2 = sum_i e_i^2,
    MSE = sqrt(chi^2 / (N - M))                  (about 1 when the model is right and the
                                                  sigmas are the noise's),
    C = (J^T J)^-1 MSE^2                          (the covariance of p),
    sigma_j = sqrt(C_jj),  r_jk = C_jk / (sigma_j sigma_k),
    90 % limits: p_j -+ t_0.95(N - M) sigma_j     (Student's t with N - M degrees of freedom).

This is the MSE of J. A. Woollam's programs (for Psi and Delta it counts each pair as two
points) and the scaling of the covariance by the reduced chi-square of Press et al., Numerical
Recipes, 3rd ed., sec. 15.4 and 15.6: the limits hold when the noise is normal and the sigmas
are right up to one common factor, which the MSE estimates.

Parameters at a bound are held fixed (their direction of J is left out): their uncertainty is
NaN, as is their correlation with the others. A direction of J that the data do not determine
(a singular value below 1e-9 of the largest, the columns scaled to unit length) gives every
parameter in it an infinite uncertainty.
"""

from __future__ import annotations

import importlib
import math
from typing import TYPE_CHECKING, NamedTuple

import numpy as np

from ._tall_svd import thin_svd

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    BoolArray = NDArray[np.bool_]

__all__ = ["CORRELATION_WARNING", "FitStatistics", "fit_statistics", "student_t_95"]

# |r_jk| above which two parameters are reported as not told apart by the data.
CORRELATION_WARNING = 0.98

# Relative singular value below which a direction of the (column-scaled) Jacobian counts as
# undetermined. The Jacobian is exact, so this is far below the rounding of a difference
# Jacobian, and far above the rounding of an SVD (1e-16).
_UNDETERMINED = 1e-9


class FitStatistics(NamedTuple):
    """chi^2, the MSE, the covariance (M, M), the one-sigma uncertainties (M), the
    correlation matrix (M, M) and the half widths of the 90 % confidence intervals (M)."""

    chi2: float
    mse: float
    covariance: FloatArray
    uncertainty: FloatArray
    correlation: FloatArray
    half_width_90: FloatArray


def student_t_95(degrees_of_freedom: int) -> float:
    """The 95th percentile of Student's t with the given degrees of freedom: the factor of the
    two-sided 90 % confidence interval (1.645 for many degrees of freedom, the normal one)."""
    # scipy.special's inverse of the t distribution function: scipy.stats takes seconds to import.
    inverse_t = importlib.import_module("scipy.special").stdtrit
    return float(inverse_t(degrees_of_freedom, 0.95))


def fit_statistics(jacobian: FloatArray, residuals: FloatArray, fixed: BoolArray) -> FitStatistics:
    """The statistics of the module's docstring from the weighted Jacobian (N, M) and residuals
    (N) at the solution; `fixed` marks the parameters at a bound (M)."""
    points, count = jacobian.shape
    chi2 = float(residuals @ residuals)
    freedom = points - count
    mse = math.sqrt(chi2 / freedom) if freedom > 0 else math.nan
    covariance = np.full((count, count), np.nan)
    moving = np.flatnonzero(~fixed)
    if moving.size:
        covariance[np.ix_(moving, moving)] = _unscaled_covariance(jacobian[:, moving])
    if freedom > 0:
        covariance = covariance * mse**2
    else:
        covariance[np.ix_(moving, moving)] = np.inf
    variance = np.diag(covariance)
    uncertainty = np.sqrt(variance)
    with np.errstate(invalid="ignore", divide="ignore"):
        correlation = covariance / np.outer(uncertainty, uncertainty)
    correlation[~np.isfinite(correlation)] = np.nan
    np.fill_diagonal(correlation, np.where(np.isfinite(uncertainty), 1.0, np.nan))
    factor = student_t_95(freedom) if freedom > 0 else math.inf
    return FitStatistics(chi2, mse, covariance, uncertainty, correlation, factor * uncertainty)


def _unscaled_covariance(jacobian: FloatArray) -> FloatArray:
    """(J^T J)^-1 through the SVD of J with its columns scaled to unit length (so that
    parameters of any unit compare), inf where a parameter takes part in an undetermined
    direction."""
    count = jacobian.shape[1]
    scale = np.sqrt(np.sum(jacobian**2, axis=0))
    result = np.full((count, count), np.inf)
    live = scale > 0
    if not np.any(live):
        return result
    scaled = jacobian[:, live] / scale[live]
    _, singular, vt = thin_svd(scaled)
    kept = singular > _UNDETERMINED * singular[0]
    inverse = (vt[kept].T / singular[kept] ** 2) @ vt[kept]
    inverse = inverse / np.outer(scale[live], scale[live])
    undetermined = np.any(np.abs(vt[~kept]) > 1e-3, axis=0)
    inverse[undetermined, :] = np.inf
    inverse[:, undetermined] = np.inf
    result[np.ix_(live, live)] = inverse
    return result
