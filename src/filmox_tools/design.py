"""Refinement of a design's layer thicknesses against targets (needs SciPy: filmox[fit]).

`refine` adjusts the thicknesses of a stack, materials fixed, to lower the merit of `targets`
(the root mean square of the weighted deviations, see `targets`) by SciPy's trust-region least
squares, with the derivatives of every target point with respect to every thickness supplied by
the core. Several targets are fitted at once, which is also how
reverse engineering works: R and T measured at several angles in s and p as "equal" targets.
Given `robust` (see `robust`), the mean merit of perturbed coatings of the design is lowered
instead of the design's own merit.
"""

from __future__ import annotations

import importlib
import math
from typing import TYPE_CHECKING, Any, Callable, Iterable, Literal, NamedTuple, Sequence

import numpy as np

from ._checks import check_real
from ._evaluation import CORE, Evaluator
from .robust import (
    Monitored,
    Perturbation,
    RobustSamples,
    check_robust,
    sample_deviations,
    sample_jacobians,
    sample_merits,
)
from .stack import Stack
from .targets import Target, check_targets, deviation_jacobian, deviations

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

__all__ = ["RefineResult", "refine", "solve_thicknesses", "thickness_uncertainty", "within_total"]

# A total thickness above the limit costs sqrt(points) per nm in the sum of squares: next to
# deviations of order 1e-2 whose derivatives are of order 1e-3 per nm, the optimum oversteps
# the limit by about 1e-5 nm, which `within_total` then takes off.
TOTAL_PENALTY = 1.0

# Rounds of reweighting of a robust refinement, and the relative fall of the mean merit below
# which they stop.
ROBUST_ROUNDS = 8
ROBUST_ROUND_GAIN = 1e-4


class _Refined(NamedTuple):
    stack: Stack
    merit: float
    start_merit: float
    iterations: int
    evaluations: int
    deviations: FloatArray


class RefineResult(_Refined):
    """The result of `refine`; unpacks as (stack, merit, start_merit, iterations, evaluations,
    deviations) and also carries `uncertainty`.

    stack: the refined stack. merit: its merit against the targets. start_merit: the merit of
    the starting stack. iterations: the iterations of the optimiser (the Jacobians it
    evaluated). evaluations: the merit evaluations it made. deviations: the weighted
    deviations of every target point at the result, in the order of the targets.
    uncertainty: the standard uncertainty of each refined thickness in nm, as
    `fit_thicknesses` gives it (see `thickness_uncertainty`): meaningful where the targets are
    measurements with noise (reverse engineering), inf for a thickness they do not determine.
    robust_merit, start_robust_merit: with `robust`, the mean merit over the perturbed coatings
    of the result and of the start (None without)."""

    uncertainty: FloatArray
    robust_merit: float | None
    start_robust_merit: float | None

    def __new__(
        cls,
        stack: Stack,
        merit: float,
        start_merit: float,
        iterations: int,
        evaluations: int,
        deviations: FloatArray,
        uncertainty: FloatArray,
        robust_merit: float | None = None,
        start_robust_merit: float | None = None,
    ) -> RefineResult:
        result = super().__new__(
            cls, stack, merit, start_merit, iterations, evaluations, deviations
        )
        result.uncertainty = uncertainty
        result.robust_merit = robust_merit
        result.start_robust_merit = start_robust_merit
        return result

    def __repr__(self) -> str:
        return f"{super().__repr__()[:-1]}, uncertainty={self.uncertainty!r})".replace(
            "_Refined(", "RefineResult(", 1
        )


def thickness_uncertainty(jacobian: FloatArray, residuals: FloatArray) -> FloatArray:
    """Standard uncertainties (nm) of the thicknesses of a least-squares fit from the Jacobian
    J (points, layers) of its weighted residuals e at the solution: the square roots of the
    diagonal of s^2 (J^T J)^-1, s^2 = sum e^2 / (points - layers) (the linearised covariance
    of a least-squares estimate; e.g. Press et al., Numerical Recipes, 3rd ed., section 15.4).

    It is inf for a thickness the data do not determine (a singular value of J below 1e-6 of
    the largest in a direction the thickness takes part in, as for two adjacent layers of one
    material, of which only the sum shows) and when there are no more points than layers
    (nothing left to estimate the noise from). It describes the noise of the data only, not
    errors of the materials' indices."""
    points, parameters = jacobian.shape
    if points <= parameters:
        return np.full(parameters, np.inf)
    variance = float(residuals @ residuals) / (points - parameters)
    _, singular, vt = np.linalg.svd(jacobian, full_matrices=False)
    # Directions with singular values below 1e-6 of the largest are taken as undetermined
    # (a Jacobian from differences is good to about 1e-9 of it).
    kept = singular > 1e-6 * singular[0]
    covariance_diagonal = ((vt[kept] / singular[kept, None]) ** 2).sum(axis=0)
    sigma = np.sqrt(variance * covariance_diagonal)
    # A thickness with a share in an undetermined direction is not determined by the data.
    undetermined = np.any(np.abs(vt[~kept]) > 1e-3, axis=0)
    return np.where(undetermined, np.inf, sigma)


def check_evaluator(evaluator: object) -> Evaluator:
    """The evaluator of a design entry point: an `optics.Evaluator`, None for the core's."""
    if evaluator is None:
        return CORE
    if not isinstance(evaluator, Evaluator):
        raise TypeError(
            f"evaluator must be a filmox_tools.optics.Evaluator, got {type(evaluator).__name__}: "
            "pass None for the native core, or for example optics.DataPyEvaluator()"
        )
    return evaluator


def check_design_stack(stack: object, what: str = "refine") -> Stack:
    if not isinstance(stack, Stack):
        raise TypeError(
            f"stack must be a filmox_tools.Stack, got {type(stack).__name__}: build one with "
            "Stack([(material, thickness_nm), ...])"
        )
    stack.check_coherent(what)
    return stack


def check_bounds(
    bounds: Sequence[tuple[float, float]] | None, start: FloatArray, what: str = "fit"
) -> tuple[FloatArray, FloatArray]:
    """(low, high) arrays of thickness bounds, nm, one pair per layer; None is [0, inf)."""
    if bounds is None:
        return np.zeros(start.size), np.full(start.size, np.inf)
    if isinstance(bounds, (str, bytes)) or not isinstance(bounds, Iterable):
        raise TypeError(
            "bounds must be a sequence of (low, high) pairs of numbers in nm, one per layer"
        )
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
            f"({low[i]:g}, {high[i]:g}): start the {what} inside the bounds"
        )
    return low, high


def least_squares_solver(caller: str) -> object:
    try:
        return importlib.import_module("scipy.optimize").least_squares
    except ImportError:
        raise ImportError(f"{caller} needs SciPy: pip install 'filmox[fit]'") from None


def within_total(x: FloatArray, low: FloatArray, limit: float) -> FloatArray | None:
    """Thicknesses x brought within a total of `limit` nm: the excess taken from the layers in
    proportion to their room above `low`, so no layer goes below its bound; None if the bounds
    alone exceed the limit."""
    excess = float(np.sum(x)) - limit
    if excess <= 0.0:
        return x
    room = np.maximum(x - low, 0.0)
    if float(np.sum(room)) <= excess:
        return None
    y: FloatArray = np.maximum(x - excess * room / np.sum(room), low)
    # Rounding may leave the sum a few units in the last place above the limit.
    for _ in range(8):
        over = float(np.sum(y)) - limit
        if over <= 0.0:
            return y
        k = int(np.argmax(y - low))
        y[k] -= 2.0 * over
    return None


def refine(
    stack: Stack,
    targets: Target | Sequence[Target],
    bounds: Sequence[tuple[float, float]] | None = None,
    *,
    max_evaluations: int | None = None,
    tolerance: float = 1e-8,
    method: Literal["trf", "dogbox"] = "trf",
    evaluator: Evaluator | None = None,
    robust: Perturbation | Monitored | None = None,
) -> RefineResult:
    """Local optimisation of the layer thicknesses of `stack` against `targets`.

    The thicknesses of `stack` are the start; its materials and media stay fixed. `targets` is
    one `Target` or a sequence of them (several quantities, angles and polarisations at once).
    `bounds` is None (every thickness >= 0) or one (low, high) pair in nm per layer.
    `max_evaluations` caps the merit evaluations (None: SciPy's default, 100 per layer).
    `tolerance`: the optimiser stops when a step changes the sum of squares, or the
    thicknesses, by less than this fraction (SciPy's ftol and xtol). `method`: SciPy's
    trust-region reflective method "trf" (robust on many-layer fits), or "dogbox", which
    leaves the long flat valleys of anti-reflection merits far sooner (`needle` uses it).
    The optimisation is SciPy's least_squares (a trust-region method) with the thickness
    derivatives of the targets from the native core; it is local: it finds the nearest minimum.
    `evaluator`: how the spectra and their thickness derivatives are computed (None: the native
    core; `optics.DataPyEvaluator()` for a loop of `filmox.DataPy` calls, to compare).
    `robust`: a `Perturbation` (or `Monitored` strategy) of the thicknesses: the mean merit of
    the perturbed coatings is minimised instead of the design's own (yield-aware design, see
    `robust`), by rounds of least squares over all samples' deviations, each sample weighted by
    1 / sqrt(its merit at the round's start): the majorisation of the square root, whose
    rounds lower the mean merit and stop at its stationary point; `max_evaluations` and
    `tolerance` apply to each round.
    Returns a `RefineResult` (`.stack`, `.merit`, `.iterations`, `.uncertainty`, ...).
    """
    start_stack = check_design_stack(stack, "refine")
    checked = check_targets(targets)
    start = start_stack.thicknesses
    if start.size == 0:
        raise ValueError("stack has no layers, so there is no thickness to refine")
    low, high = check_bounds(bounds, start, "refinement")
    if max_evaluations is not None and (
        isinstance(max_evaluations, bool)
        or not isinstance(max_evaluations, (int, np.integer))
        or max_evaluations < 1
    ):
        raise ValueError(
            f"max_evaluations must be a whole number >= 1, got {max_evaluations!r}: pass None "
            "for SciPy's default"
        )
    stop = check_real(tolerance, "tolerance")
    if not 0.0 < stop < 1.0:
        raise ValueError(
            f"tolerance must be a fraction between 0 and 1, got {stop:g}: pass for example 1e-8"
        )
    if method not in ("trf", "dogbox"):
        raise ValueError(
            f"method must be 'trf' or 'dogbox', got {method!r}: pass 'trf' (the default) or "
            "'dogbox' (faster on anti-reflection merits)"
        )
    evaluating = check_evaluator(evaluator)
    chosen = check_robust(robust)
    least_squares_solver("refine")
    return solve_thicknesses(
        start_stack,
        checked,
        low,
        high,
        tolerance=stop,
        max_evaluations=None if max_evaluations is None else int(max_evaluations),
        method=method,
        evaluator=evaluating,
        robust=chosen,
    )


def solve_thicknesses(
    stack: Stack,
    targets: Sequence[Target],
    low: FloatArray,
    high: FloatArray,
    *,
    tolerance: float,
    max_evaluations: int | None,
    method: Literal["trf", "dogbox"],
    evaluator: Evaluator,
    max_total_nm: float | None = None,
    robust: Perturbation | Monitored | None = None,
) -> RefineResult:
    """`refine` on checked arguments (`needle` and `global_search` call it): the thicknesses
    of `stack` within [low, high] per layer and, with `max_total_nm`, a total of at most that
    (a penalty on the excess inside the least squares, then `within_total`)."""
    least_squares = least_squares_solver("refine")
    # Evaluate the targets once at the start: a material outside its range or a bad index
    # raises here, with the toolkit's message, before the optimiser runs.
    start_deviations = deviations(stack, targets, evaluator)
    points = start_deviations.size
    penalty = TOTAL_PENALTY * math.sqrt(points)

    last: list[tuple[bytes, Stack]] = []

    def at(thicknesses: FloatArray) -> Stack:
        # SciPy asks for the residuals and then the Jacobian at the same thicknesses: the stack
        # of the last ones is kept.
        key = thicknesses.tobytes()
        if last and last[0][0] == key:
            return last[0][1]
        # The optimiser may step a hair below a bound of 0; a thickness is never negative.
        made = stack.with_thicknesses(np.maximum(thicknesses, 0.0))
        last[:] = [(key, made)]
        return made

    def with_total(values: FloatArray, thicknesses: FloatArray) -> FloatArray:
        if max_total_nm is None:
            return values
        excess = max(float(np.sum(thicknesses)) - max_total_nm, 0.0)
        return np.append(values, penalty * excess)

    def with_total_row(jacobian: FloatArray, thicknesses: FloatArray) -> FloatArray:
        if max_total_nm is None:
            return jacobian
        active = float(np.sum(thicknesses)) > max_total_nm
        row = np.full((1, thicknesses.size), penalty if active else 0.0)
        return np.concatenate([jacobian, row])

    def solve(
        residuals: Callable[[FloatArray], FloatArray],
        jacobian: Callable[[FloatArray], FloatArray],
        x0: FloatArray,
    ) -> Any:
        return least_squares(  # type: ignore[operator]
            lambda x: with_total(residuals(x), x),
            x0,
            jac=lambda x: with_total_row(jacobian(x), x),
            bounds=(low, high),
            # Thicknesses of a few nm to a few hundred: scale the steps to the starting values.
            x_scale=np.maximum(x0, 1.0),
            method=method,
            max_nfev=max_evaluations,
            ftol=tolerance,
            xtol=tolerance,
        )

    def finished(x: FloatArray) -> FloatArray:
        if max_total_nm is None:
            return x
        inside = within_total(x, low, max_total_nm)
        return x if inside is None else inside

    if robust is None:
        result = solve(
            lambda x: deviations(at(x), targets, evaluator),
            lambda x: deviation_jacobian(at(x), targets, evaluator),
            stack.thicknesses,
        )
        x = finished(np.asarray(result.x, dtype=np.float64))
        refined = at(x)
        # SciPy returns the residuals and the Jacobian at its solution (it evaluates the
        # Jacobian after every accepted step), so they cost nothing more here.
        remaining = np.asarray(result.fun, dtype=np.float64)[:points]
        if not np.array_equal(x, result.x):
            remaining = deviations(refined, targets, evaluator)
        return RefineResult(
            stack=refined,
            merit=math.sqrt(float(np.mean(remaining**2))),
            start_merit=math.sqrt(float(np.mean(start_deviations**2))),
            iterations=int(result.njev or 0),
            evaluations=int(result.nfev),
            deviations=remaining,
            uncertainty=thickness_uncertainty(
                np.asarray(result.jac, dtype=np.float64)[:points], remaining
            ),
        )

    x = stack.thicknesses
    samples = RobustSamples(robust, stack)
    start_mean = mean = sample_merits(stack, targets, samples, evaluator).mean
    iterations = evaluations = 0
    for _ in range(ROBUST_ROUNDS):
        merits = sample_merits(at(x), targets, samples, evaluator).merits
        # Each sample's deviations scaled by 1 / sqrt(S N m_s): the sum of squares is the mean
        # merit at the round's start, and its gradient there the mean merit's.
        floor = max(1e-12 * float(np.max(merits)), 1e-300)
        scale = 1.0 / np.sqrt(merits.size * points * np.maximum(merits, floor))

        def residuals(
            x: FloatArray, scale: FloatArray = scale, samples: RobustSamples = samples
        ) -> FloatArray:
            e = sample_deviations(stack, targets, samples.rows(np.maximum(x, 0.0)), evaluator)
            return np.asarray((e * scale[:, None]).ravel(), dtype=np.float64)

        def jacobian(
            x: FloatArray, scale: FloatArray = scale, samples: RobustSamples = samples
        ) -> FloatArray:
            d = np.maximum(x, 0.0)
            blocks = sample_jacobians(stack, targets, samples.rows(d), evaluator)
            chained = blocks * samples.row_derivatives(d)[:, None, :] * scale[:, None, None]
            return np.asarray(chained.reshape(-1, d.size), dtype=np.float64)

        result = solve(residuals, jacobian, x)
        iterations += int(result.njev or 0)
        evaluations += int(result.nfev)
        candidate = finished(np.asarray(result.x, dtype=np.float64))
        if isinstance(robust, Monitored):
            # The errors of the strategy belong to the design: draw them for the new one.
            samples = RobustSamples(robust, at(candidate))
        now = sample_merits(at(candidate), targets, samples, evaluator).mean
        if now >= mean:
            break
        gain = mean - now
        x, mean = candidate, now
        if gain <= ROBUST_ROUND_GAIN * mean:
            break
    refined = at(x)
    remaining = deviations(refined, targets, evaluator)
    return RefineResult(
        stack=refined,
        merit=math.sqrt(float(np.mean(remaining**2))),
        start_merit=math.sqrt(float(np.mean(start_deviations**2))),
        iterations=iterations,
        evaluations=evaluations,
        deviations=remaining,
        uncertainty=thickness_uncertainty(
            deviation_jacobian(refined, targets, evaluator), remaining
        ),
        robust_merit=mean,
        start_robust_merit=start_mean,
    )
