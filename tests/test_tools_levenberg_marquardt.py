"""The bounded Levenberg-Marquardt solver of the fits and the tall SVD under it, against known
minima, scipy.optimize.least_squares and LAPACK's SVD."""

from __future__ import annotations

import numpy as np
import pytest

from filmox_tools._tall_svd import thin_svd
from filmox_tools.levenberg_marquardt import levenberg_marquardt

scipy_optimize = pytest.importorskip("scipy.optimize")

TOL = dict(ftol=1e-12, xtol=1e-12, gtol=1e-12)
T = np.linspace(0.0, 4.0, 60)


def _decay(p: np.ndarray) -> np.ndarray:
    return p[0] * np.exp(-p[1] * T) + p[2] - (2.0 * np.exp(-1.3 * T) + 0.5)


def _decay_jacobian(p: np.ndarray) -> np.ndarray:
    e = np.exp(-p[1] * T)
    return np.stack([e, -p[0] * T * e, np.ones_like(T)], axis=1)


def _rosenbrock(p: np.ndarray) -> np.ndarray:
    return np.array([10.0 * (p[1] - p[0] ** 2), 1.0 - p[0]])


def _rosenbrock_jacobian(p: np.ndarray) -> np.ndarray:
    return np.array([[-20.0 * p[0], 10.0], [-1.0, 0.0]])


INF = np.inf
# residuals, Jacobian, start, lower, upper
PROBLEMS = {
    "decay, minimum inside": (_decay, _decay_jacobian, [1.0, 0.5, 0.0], [0, 0, -1], [5, 5, 1]),
    "decay, rate held at 1": (_decay, _decay_jacobian, [1.0, 0.5, 0.0], [0, 0, -1], [5, 1, 1]),
    "decay, unbounded": (_decay, _decay_jacobian, [1.0, 0.5, 0.0], [-INF] * 3, [INF] * 3),
    "rosenbrock": (_rosenbrock, _rosenbrock_jacobian, [-1.2, 1.0], [-2, -2], [2, 2]),
    "rosenbrock, x0 <= 0.5": (_rosenbrock, _rosenbrock_jacobian, [-1.2, 1.0], [-2, -2], [0.5, 2]),
}


@pytest.mark.parametrize("name", list(PROBLEMS))
def test_minimum_as_scipy_and_within_bounds(name: str) -> None:
    f, jac, start, lower, upper = PROBLEMS[name]
    lo, hi = np.array(lower, dtype=float), np.array(upper, dtype=float)
    seen: list[np.ndarray] = []

    def residuals(p: np.ndarray) -> np.ndarray:
        seen.append(p.copy())
        return f(p)

    fit = levenberg_marquardt(residuals, jac, np.array(start, dtype=float), lo, hi, **TOL)
    peer = scipy_optimize.least_squares(
        f, start, jac=jac, bounds=(lo, hi), method="trf", x_scale="jac", **TOL
    )
    np.testing.assert_allclose(fit.x, peer.x, rtol=1e-7, atol=1e-9)
    assert fit.cost == pytest.approx(peer.cost, rel=1e-8, abs=1e-20)
    assert all(np.all((lo <= p) & (p <= hi)) for p in seen)
    at_bound = np.where(np.isclose(peer.x, lo), -1, np.where(np.isclose(peer.x, hi), 1, 0))
    np.testing.assert_array_equal(fit.active_mask, at_bound)
    assert fit.status > 0 and fit.nfev == len(seen)


def test_steps_outside_the_domain_are_refused() -> None:
    # log(p) - log(2): the Gauss-Newton step from 10 lands below 0, where it is undefined.
    def residuals(p: np.ndarray) -> np.ndarray:
        return np.array([np.log(p[0]) - np.log(2.0)]) if p[0] > 0 else np.array([np.inf])

    fit = levenberg_marquardt(
        residuals, lambda p: np.array([[1.0 / p[0]]]), np.array([10.0]), np.array([-10.0]),
        np.array([10.0]), **TOL,
    )  # fmt: skip
    assert fit.x[0] == pytest.approx(2.0, rel=1e-10)


def test_start_must_be_finite() -> None:
    with pytest.raises(ValueError, match="start"):
        levenberg_marquardt(
            lambda p: np.array([np.nan]), lambda p: np.ones((1, 1)), np.zeros(1),
            -np.ones(1), np.ones(1), **TOL,
        )  # fmt: skip


def _matrix(condition: float, duplicate: bool) -> np.ndarray:
    rng = np.random.default_rng(3)
    q, _ = np.linalg.qr(rng.standard_normal((3000, 6)))
    v, _ = np.linalg.qr(rng.standard_normal((6, 6)))
    a = (q * np.geomspace(1.0, 1.0 / condition, 6)) @ v.T * 1e3
    if duplicate:
        a[:, 5] = a[:, 0]
    return a


@pytest.mark.parametrize(
    ("condition", "duplicate"),
    [(1.0, False), (1e4, False), (1e6, False), (1e10, False), (10.0, True)],
)
def test_thin_svd_against_lapack(condition: float, duplicate: bool) -> None:
    a = _matrix(condition, duplicate)
    u, s, vt = thin_svd(a)
    s_lapack = np.linalg.svd(a, compute_uv=False)
    np.testing.assert_allclose(s, s_lapack, rtol=0.0, atol=1e-13 * s_lapack[0])
    np.testing.assert_allclose((u * s) @ vt, a, rtol=0.0, atol=1e-13 * s_lapack[0])
    kept = s > 1e-12 * s[0]
    np.testing.assert_allclose(u[:, kept].T @ u[:, kept], np.eye(kept.sum()), atol=1e-13)
    np.testing.assert_allclose(vt @ vt.T, np.eye(6), atol=1e-13)
