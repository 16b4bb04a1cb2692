"""A Levenberg-Marquardt least-squares solver that keeps within bounds: the local fit of
`characterise` by default.

It minimises chi^2(p) = |e(p)|^2 over the box lower <= p <= upper, for residuals e (N) with
their Jacobian J (N, M), by the trust-region form of the method that MINPACK's lmder follows
(K. Levenberg, Q. Appl. Math. 2, 164 (1944); D. W. Marquardt, J. SIAM 11, 431 (1963);
J. J. More, "The Levenberg-Marquardt algorithm: implementation and theory", Lecture Notes in
Mathematics 630, 105 (1978)). Each iteration takes the step h that minimises |e + J h| within
the trust region |D h| <= Delta,

    (J^T J + mu D^2) h = -J^T e,   mu = 0 if the Gauss-Newton step lies inside, else mu > 0
                                   such that |D h| = Delta (to 10 %),

with D the column norms of J, the largest seen so far (lmder's scaling, so that the step does
not depend on the units of the parameters). The step comes from the singular value
decomposition of J D^-1 (its condition, not its square, as the normal equations would have
it; `_tall_svd`): with J D^-1 = U S V^T and c = U^T e, D h = -V (s c / (s^2 + mu)). Delta
starts at 100 |D p| and then follows the ratio rho of the actual reduction of chi^2 to the
reduction |e|^2 - |e + J h|^2 that the linear model predicts, as in lmder: below 1/4 it shrinks
by 2 (by up to 10 where chi^2 rose), above 3/4 (or after a Gauss-Newton step) it becomes
2 |D h|. A trial is taken when rho >= 1e-4.

Bounds. A parameter at a bound whose gradient J^T e points out of the box is held there for the
step (its column left out), and the trial point p + h is projected onto the box, so that every
point evaluated lies within it (a projected Levenberg-Marquardt method: C. Kanzow, N. Yamashita,
M. Fukushima, J. Comput. Appl. Math. 172, 375 (2004)); rho is that of the projected step.

The Jacobian is asked for only at points that have been taken, after their residuals. On the
ellipsometric fits of thin films, whose Gauss-Newton steps are good from the start, this takes
as few Jacobians as lmder (scipy's "lm", which knows no bounds), about half of what scipy's
trust-region reflective "trf" takes.

It stops with lmder's tests, each with its tolerance:
- ftol: the actual and the predicted reduction of chi^2 are both at most ftol chi^2;
- xtol: Delta is at most xtol |D p|;
- gtol: no free column of J has a cosine with e above gtol (p is stationary in the box);
- the number of evaluations of the residuals reaches `max_evaluations`.
A trial whose residuals are not all finite (outside a model's domain) counts as a rise of chi^2.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Callable, NamedTuple

import numpy as np

from ._tall_svd import thin_svd

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    IntArray = NDArray[np.int64]
    BoolArray = NDArray[np.bool_]

__all__ = ["BoundedFit", "levenberg_marquardt"]

# lmder's constants: the first trust region in units of |D p|, the ratio below which the
# region shrinks and above which it grows, the least ratio of a step taken, and how closely
# |D h| meets Delta.
_FIRST_REGION = 100.0
_SHRINK_BELOW = 0.25
_GROW_ABOVE = 0.75
_TAKEN_ABOVE = 1e-4
_REGION_MATCH = 0.1
# Singular values below this fraction of the largest count as zero in the Gauss-Newton step.
_SINGULAR = 1e-15


class BoundedFit(NamedTuple):
    """What the solver found, under the names of scipy.optimize.least_squares' result: x, the
    cost chi^2 / 2, nfev and njev (evaluations of the residuals and of the Jacobian),
    active_mask (-1 at a lower bound, +1 at an upper bound, else 0), status (0: the
    evaluations ran out, 1: gtol, 2: ftol, 3: xtol, 4: ftol and xtol) and a message."""

    x: FloatArray
    cost: float
    nfev: int
    njev: int
    active_mask: IntArray
    status: int
    message: str


_MESSAGES = {
    0: "the number of evaluations reached max_evaluations",
    1: "no free parameter's direction reduces chi^2 (gtol)",
    2: "chi^2 falls by less than ftol of itself",
    3: "the trust region is below xtol of the parameters",
    4: "chi^2 falls by less than ftol, and the trust region is below xtol",
}


def levenberg_marquardt(
    residuals: Callable[[FloatArray], FloatArray],
    jacobian: Callable[[FloatArray], FloatArray],
    start: FloatArray,
    lower: FloatArray,
    upper: FloatArray,
    *,
    ftol: float,
    xtol: float,
    gtol: float,
    max_evaluations: int | None = None,
) -> BoundedFit:
    """Minimise |residuals(p)|^2 over lower <= p <= upper from `start` (see the module's
    docstring). residuals(p) gives e (N); jacobian(p) gives de/dp (N, M), asked for only at a
    point whose residuals were just evaluated. max_evaluations: of the residuals; None for
    100 (M + 1), as lmder. The residuals at the start must be finite."""
    x = np.minimum(np.maximum(np.asarray(start, dtype=np.float64), lower), upper)
    limit = 100 * (x.size + 1) if max_evaluations is None else max_evaluations
    e = residuals(x)
    chi2 = float(e @ e)
    if not math.isfinite(chi2):
        raise ValueError("the residuals at the start of the fit are not all finite")
    nfev, njev = 1, 0
    scale = np.zeros(x.size)
    region = math.nan
    status = 0
    while status == 0 and nfev < limit:
        j = jacobian(x)
        njev += 1
        g = j.T @ e
        norms = np.sqrt(np.einsum("nm,nm->m", j, j))
        scale = np.maximum(scale, norms)
        scale[scale == 0.0] = 1.0
        free = ~(((x <= lower) & (g > 0.0)) | ((x >= upper) & (g < 0.0))) & (norms > 0.0)
        if not np.any(free) or _stationary(g, norms, chi2, free, gtol):
            status = 1
            break
        step_of = _Steps(j[:, free] / scale[free], e)
        if math.isnan(region):
            region = _FIRST_REGION * _norm(scale * x) or _FIRST_REGION
        # Trials from x until one is taken or a test stops the fit.
        while nfev < limit:
            scaled, damped = step_of(region)
            trial = x.copy()
            trial[free] += scaled / scale[free]
            trial = np.minimum(np.maximum(trial, lower), upper)
            step = trial - x
            size = _norm(scale * step)
            if njev == 1 and nfev == 1:
                region = min(region, size)
            linear = e + j @ step
            predicted = chi2 - float(linear @ linear)
            e_trial = residuals(trial)
            nfev += 1
            chi2_trial = float(e_trial @ e_trial)
            if not math.isfinite(chi2_trial):
                chi2_trial = math.inf
            actual = chi2 - chi2_trial
            rho = actual / predicted if predicted > 0.0 else -math.inf
            slope = float(e @ (linear - e))
            region = _updated_region(region, size, rho, actual, slope, chi2, damped)
            converged = abs(actual) <= ftol * chi2 and 0.0 <= predicted <= ftol * chi2
            small = region <= xtol * _norm(scale * x)
            if rho >= _TAKEN_ABOVE:
                x, e, chi2 = trial, e_trial, chi2_trial
            if converged or small:
                status = 4 if converged and small else 2 if converged else 3
                break
            if rho >= _TAKEN_ABOVE:
                break
    active = np.where(x <= lower, -1, np.where(x >= upper, 1, 0)).astype(np.int64)
    return BoundedFit(x, 0.5 * chi2, nfev, njev, active, status, _MESSAGES[status])


def _norm(v: FloatArray) -> float:
    return float(np.sqrt(v @ v))


def _stationary(
    g: FloatArray, norms: FloatArray, chi2: float, free: BoolArray, gtol: float
) -> bool:
    """lmder's gtol test over the free parameters: the largest |cos| between e and a column of
    J, |g_k| / (|J_k| |e|), is at most gtol (chi^2 = 0 is stationary too)."""
    if chi2 == 0.0:
        return True
    cosines = np.abs(g[free]) / (norms[free] * math.sqrt(chi2))
    return bool(np.max(cosines) <= gtol)


def _updated_region(
    region: float, size: float, rho: float, actual: float, slope: float, chi2: float, damped: bool
) -> float:
    """lmder's update of the trust region after a trial step of scaled length `size`; `slope`
    is e^T J h, half the derivative of chi^2 along the step."""
    if rho <= _SHRINK_BELOW:
        factor = 0.5
        if actual < 0.0:
            # Where chi^2 rose: the minimum along the step of the parabola through chi^2, its
            # slope at the start and its value at the trial (lmder's temp), at least 1/10.
            factor = 0.1
            if math.isfinite(actual) and actual > -99.0 * chi2:
                denominator = slope + 0.5 * actual
                if denominator < 0.0:
                    factor = min(max(0.5 * slope / denominator, 0.1), 0.5)
        return factor * min(region, size / 0.1)
    if not damped or rho >= _GROW_ABOVE:
        return size / 0.5
    return region


class _Steps:
    """The Levenberg-Marquardt steps of one point, in scaled variables, from the singular
    value decomposition of the scaled free columns of J (see the module's docstring)."""

    def __init__(self, scaled_jacobian: FloatArray, e: FloatArray) -> None:
        u, s, vt = thin_svd(scaled_jacobian)
        kept = s > _SINGULAR * s[0] if s.size and s[0] > 0 else np.zeros(s.size, dtype=bool)
        self.s = s[kept]
        self.c = u[:, kept].T @ e
        self.vt = vt[kept]
        # |D h| of the Gauss-Newton step, and its coefficients s c / s^2 = c / s.
        self.gauss_newton = self.c / self.s

    def _length(self, mu: float) -> float:
        return _norm(self.s * self.c / (self.s * self.s + mu))

    def __call__(self, region: float) -> tuple[FloatArray, bool]:
        """The scaled step D h within the region, and whether it is damped (mu > 0)."""
        if _norm(self.gauss_newton) <= (1.0 + _REGION_MATCH) * region:
            return np.asarray(-(self.vt.T @ self.gauss_newton), dtype=np.float64), False
        mu = self._damping(region)
        coefficients = self.s * self.c / (self.s * self.s + mu)
        return np.asarray(-(self.vt.T @ coefficients), dtype=np.float64), True

    def _damping(self, region: float) -> float:
        """mu > 0 with |D h(mu)| within 10 % of the region: Newton's method on 1 / |D h(mu)|,
        which is nearly linear in mu (More and Sorensen), kept inside a bracket."""
        sc = self.s * self.c
        low, high = 0.0, _norm(sc) / region  # |D h(mu)| <= |J^T e| / mu
        mu = high * 1e-3
        for _ in range(50):
            length = self._length(mu)
            if abs(length - region) <= _REGION_MATCH * region:
                break
            if length > region:
                low = mu
            else:
                high = mu
            # Newton's step on 1 / |D h(mu)| - 1 / region, with d|D h| / dmu =
            # -sum (s c)^2 / (s^2 + mu)^3 / |D h|.
            slope = -float(np.sum(sc * sc / (self.s * self.s + mu) ** 3)) / length
            newton = mu + (region - length) * length / (region * slope)
            mu = newton if low < newton < high else 0.5 * (low + high)
        return mu
