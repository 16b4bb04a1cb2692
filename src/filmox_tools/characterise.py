"""Characterisation: the thicknesses and optical constants of real films fitted to measurements.

`characterise(stack, measurements)` adjusts every `Free` parameter that stands in `stack` (a
thickness, or a parameter of a dispersion model) so that the stack's R, T, A, Psi and Delta
match the measurements, by bounded least squares of the weighted residuals

    e_i = (f_i(p) - y_i) / sigma_i     (for Delta, f_i - y_i modulo 360 in [-180, 180))

by a Levenberg-Marquardt method that keeps within the bounds (`levenberg_marquardt`; or
scipy.optimize.least_squares' "trf" or "dogbox"), whose Jacobian is exact: the forward model's
derivatives with respect to the thicknesses and the model parameters (`fit_model`, as
`observation.observe_sensitivities` gives them), summed over every place a parameter stands by
the chain rule, divided by sigma_i. Several samples sharing parameters are one fit of all their
data: `characterise([stack_1, stack_2], [measurements_1, measurements_2])`.

A trial step outside a model's domain (a band gap above its oscillator, say) cannot be
evaluated: its residuals count as infinite, and the step is refused (the damping grows, or the
trust region shrinks). Before the local fit an optional start search (`start_search`) draws
points in the box of the bounds.
"""

from __future__ import annotations

import importlib
import math
import warnings
from typing import TYPE_CHECKING, Any, Callable, Literal, Sequence, Union

import numpy as np

from ._checks import plural
from .characterisation import Characterisation
from .fit_model import FitModel
from .fit_parameters import FitParameters, finite_box
from .fit_statistics import CORRELATION_WARNING, fit_statistics
from .levenberg_marquardt import levenberg_marquardt
from .measurement import Measurement
from .progress_bar import progress_bar
from .stack import Stack
from .start_search import search_starts

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

__all__ = ["characterise"]

Measurements = Union[Measurement, Sequence[Measurement]]


def characterise(
    stacks: Stack | Sequence[Stack],
    measurements: Measurements | Sequence[Measurements],
    *,
    search: Literal["all"] | Sequence[str] | None = None,
    starts: int = 64,
    keep: int = 3,
    seed: int = 0,
    progress: bool = False,
    max_evaluations: int | None = None,
    tolerance: float = 1e-10,
    method: Literal["lm", "trf", "dogbox"] = "lm",
) -> Characterisation:
    """Fit the `Free` parameters of one sample, or of several that share some, to measurements.

    stacks: a `Stack`, or a sequence of them (one per sample), holding `Free` parameters as
    thicknesses or model parameters. measurements: a `Measurement` or a sequence of them for
    one stack; for several stacks, one such entry per stack. The fit starts from the values of
    the `Free` parameters and keeps within their bounds (a thickness also >= 0).

    search: None (no search), "all" or a sequence of parameter names (see `Characterisation
    .names`): before the local fit, `starts` points are drawn in the box of these parameters'
    bounds (which must be finite) by Latin hypercube sampling seeded with `seed`; the `keep`
    best (lowest chi^2, the given start included) are refined and the best result kept.
    progress: show a progress bar of the search (tqdm if installed). max_evaluations: the
    most evaluations of the residuals per local fit (None: the solver's default); tolerance:
    its ftol, xtol and gtol. method: "lm", the bounded Levenberg-Marquardt method of
    `levenberg_marquardt` (the fewest Jacobians on fits of thin films: about as many as
    MINPACK's unbounded lmder), or scipy.optimize.least_squares' "trf" (trust-region
    reflective) or "dogbox"; all reach the same minimum from a good start.

    Returns a `Characterisation` (values, fitted stacks, uncertainties, 90 % confidence limits,
    correlations, MSE and a `report()`); warns (UserWarning) for every pair of parameters that
    correlate above 0.98, which the data cannot tell apart. Needs SciPy.
    """
    samples, measured = _samples(stacks, measurements)
    parameters = FitParameters(samples)
    if parameters.count == 0:
        raise ValueError(
            "the stacks hold no Free parameter, so there is nothing to fit: put Free(value, "
            "lower, upper) where a thickness or a model parameter should be fitted"
        )
    points = sum(m.points for sample in measured for m in sample)
    if points < parameters.count:
        raise ValueError(
            f"the fit has {plural(parameters.count, 'free parameter')} but "
            f"{plural(points, 'data point')}: measure more (at least one point per parameter, "
            "many more to average the noise)"
        )
    selected = _searched(search, parameters)
    count_starts = _whole(starts, "starts", 1)
    count_keep = _whole(keep, "keep", 1)
    if not isinstance(seed, (int, np.integer)) or isinstance(seed, bool):
        raise TypeError(f"seed must be an integer, got {type(seed).__name__}")
    if max_evaluations is not None:
        _whole(max_evaluations, "max_evaluations", 1)
    if not (isinstance(tolerance, float) and 0.0 < tolerance < 1.0):
        raise ValueError(f"tolerance must be a float in (0, 1), got {tolerance!r}")
    if method not in ("lm", "trf", "dogbox"):
        raise ValueError(f"method must be 'lm', 'trf' or 'dogbox', got {method!r}")
    least_squares: Callable[..., Any] = _least_squares()

    problem = _Problem(parameters, measured, points)
    start = parameters.start
    problem.residuals(start, strict=True)  # the start must evaluate: its errors are the user's
    if selected:
        bar = progress_bar(count_starts + 1, "start search", progress)
        try:
            candidates = search_starts(
                problem.chi2,
                start,
                parameters.lower,
                parameters.upper,
                selected,
                count_starts,
                count_keep,
                int(seed),
                bar,
            )
        finally:
            bar.close()
    else:
        candidates = [start]

    best = None
    for candidate in candidates:
        if method == "lm":
            fit = levenberg_marquardt(
                problem.residuals,
                problem.jacobian,
                candidate,
                parameters.lower,
                parameters.upper,
                ftol=tolerance,
                xtol=tolerance,
                gtol=tolerance,
                max_evaluations=max_evaluations,
            )
        else:
            fit = least_squares(
                problem.residuals,
                candidate,
                jac=problem.jacobian,
                bounds=(parameters.lower, parameters.upper),
                method=method,
                x_scale="jac",
                ftol=tolerance,
                xtol=tolerance,
                gtol=tolerance,
                max_nfev=max_evaluations,
            )
        if best is None or fit.cost < best[0].cost:
            best = (fit, candidate)
    assert best is not None
    fit, began = best
    return _result(problem, fit, began)


class _Problem:
    """The weighted residuals and their Jacobian at a vector of parameter values.

    A least-squares solver asks for the residuals at a trial point, and for the Jacobian only
    at a point it has just evaluated and taken: the forward model (`FitModel`) keeps that
    point's stacks, indices and models, so that the Jacobian adds only the derivatives. The
    last point's residuals and Jacobian are kept too."""

    def __init__(
        self, parameters: FitParameters, measured: list[list[Measurement]], points: int
    ) -> None:
        self.parameters = parameters
        self.measured = measured
        self.points = points
        self.model = FitModel(parameters, measured)
        self._residuals: tuple[FloatArray, FloatArray] | None = None
        self._jacobian: tuple[FloatArray, FloatArray] | None = None
        self._values: tuple[FloatArray, list[list[FloatArray]]] | None = None

    def residuals(self, x: FloatArray, strict: bool = False) -> FloatArray:
        """The weighted residuals (N) at `x`; inf everywhere where the models cannot be
        evaluated at `x` (unless `strict`: then the models' error)."""
        if self._residuals is not None and np.array_equal(self._residuals[0], x):
            return self._residuals[1]
        try:
            values = self.model.values(x)
        except ValueError:
            if strict:
                raise
            return np.full(self.points, np.inf)
        e = np.concatenate(
            [
                m.residuals(v)
                for sample, fitted in zip(self.measured, values)
                for m, v in zip(sample, fitted)
            ]
        )
        self._residuals = (np.array(x, dtype=np.float64), e)
        self._values = (self._residuals[0], values)
        return e

    def chi2(self, x: FloatArray) -> float:
        """The sum of the squared residuals at `x` (inf outside the models' domain)."""
        e = self.residuals(x)
        return float(e @ e) if np.all(np.isfinite(e)) else math.inf

    def jacobian(self, x: FloatArray) -> FloatArray:
        """d e / d p (N, M): each measurement's derivatives with respect to the parameters
        over its sigma."""
        if self._jacobian is not None and np.array_equal(self._jacobian[0], x):
            return self._jacobian[1]
        blocks = self.model.jacobian(x)
        jacobian = np.concatenate(
            [
                block.T / m.sigma[:, np.newaxis]
                for sample, derivatives in zip(self.measured, blocks)
                for m, block in zip(sample, derivatives)
            ]
        )
        self._jacobian = (np.array(x, dtype=np.float64), jacobian)
        return jacobian

    def values(self, x: FloatArray) -> list[list[FloatArray]]:
        """The model's values at every measurement (those of the last residuals at x)."""
        if self._values is not None and np.array_equal(self._values[0], x):
            return self._values[1]
        return self.model.values(x)


def _result(problem: _Problem, fit: Any, began: FloatArray) -> Characterisation:
    parameters = problem.parameters
    x = np.asarray(fit.x, dtype=np.float64)
    residuals = problem.residuals(x, strict=True)
    jacobian = problem.jacobian(x)
    at_lower = np.isclose(x, parameters.lower, rtol=0.0, atol=1e-10) | (fit.active_mask < 0)
    at_upper = np.isclose(x, parameters.upper, rtol=0.0, atol=1e-10) | (fit.active_mask > 0)
    fixed = at_lower | at_upper
    stats = fit_statistics(jacobian, residuals, fixed)
    names = parameters.names
    _warn_of_correlations(names, stats.correlation)
    values = {name: float(v) for name, v in zip(names, x)}
    uncertainty = {name: float(s) for name, s in zip(names, stats.uncertainty)}
    limits = {
        name: (float(v - h), float(v + h)) for name, v, h in zip(names, x, stats.half_width_90)
    }
    bound: dict[str, Literal["lower", "upper"]] = {}
    for name, low, high in zip(names, at_lower, at_upper):
        if low or high:
            bound[name] = "lower" if low else "upper"
    fitted = problem.values(x)
    return Characterisation(
        names=names,
        values=values,
        stacks=tuple(parameters.stacks_at(x)),
        uncertainty=uncertainty,
        confidence_90=limits,
        correlation=stats.correlation,
        covariance=stats.covariance,
        mse=stats.mse,
        chi2=stats.chi2,
        points=problem.points,
        iterations=int(fit.njev),
        evaluations=int(fit.nfev),
        at_bound=bound,
        start={name: float(v) for name, v in zip(names, began)},
        measurements=tuple(tuple(sample) for sample in problem.measured),
        fitted=tuple(tuple(sample) for sample in fitted),
        jacobian=jacobian,
    )


def _warn_of_correlations(names: Sequence[str], correlation: FloatArray) -> None:
    count = len(names)
    for j in range(count):
        for k in range(j + 1, count):
            r = correlation[j, k]
            if np.isfinite(r) and abs(r) > CORRELATION_WARNING:
                warnings.warn(
                    f"{names[j]} and {names[k]} correlate at {r:.4f}: the data hardly tell "
                    "them apart, so their values and uncertainties are unreliable; fix one of "
                    "them, or add data that separates them (another angle, T besides R)",
                    UserWarning,
                    stacklevel=4,
                )


def _samples(stacks: object, measurements: object) -> tuple[list[Stack], list[list[Measurement]]]:
    """The samples' stacks and measurements, checked."""
    if isinstance(stacks, Stack):
        return [stacks], [_measurement_list(measurements, "measurements")]
    if isinstance(stacks, (str, bytes)) or not isinstance(stacks, Sequence):
        raise TypeError(
            f"stacks must be a Stack or a sequence of them (one per sample), got "
            f"{type(stacks).__name__}: pass for example Stack([(film, Free(100.0, 50.0, 150.0))])"
        )
    checked = list(stacks)
    if not checked:
        raise ValueError("stacks is empty: pass a Stack, or one per sample")
    for i, stack in enumerate(checked):
        if not isinstance(stack, Stack):
            raise TypeError(
                f"stacks[{i}] must be a Stack, got {type(stack).__name__}: build one with "
                "Stack([(material, thickness_nm), ...])"
            )
    if (
        isinstance(measurements, (str, bytes, Measurement))
        or not isinstance(measurements, Sequence)
        or len(measurements) != len(checked)
    ):
        given = (
            f"{len(measurements)} entries"
            if isinstance(measurements, Sequence) and not isinstance(measurements, str)
            else type(measurements).__name__
        )
        raise ValueError(
            f"stacks holds {plural(len(checked), 'sample')} but measurements has {given}: pass "
            "one entry per stack, each a Measurement or a list of them"
        )
    lists = [_measurement_list(entry, f"measurements[{i}]") for i, entry in enumerate(measurements)]
    return checked, lists


def _measurement_list(entry: object, name: str) -> list[Measurement]:
    if isinstance(entry, Measurement):
        return [entry]
    if isinstance(entry, (str, bytes)) or not isinstance(entry, Sequence):
        raise TypeError(
            f"{name} must be a Measurement or a sequence of them, got {type(entry).__name__}: "
            "make one with Measurement(quantity, wl, value, sigma, angle_deg)"
        )
    checked = list(entry)
    if not checked:
        raise ValueError(f"{name} is empty: pass at least one Measurement")
    for i, m in enumerate(checked):
        if not isinstance(m, Measurement):
            raise TypeError(
                f"{name}[{i}] must be a Measurement, got {type(m).__name__}: make one with "
                "Measurement(quantity, wl, value, sigma, angle_deg)"
            )
    return checked


def _searched(search: object, parameters: FitParameters) -> list[int]:
    if search is None:
        return []
    if isinstance(search, str):
        if search != "all":
            raise ValueError(
                f"search must be None, 'all' or a list of parameter names, got {search!r}: "
                f"for one parameter pass [{search!r}]"
            )
        selected = list(range(parameters.count))
    elif isinstance(search, Sequence):
        selected = []
        for name in search:
            if name not in parameters.names:
                raise ValueError(
                    f"search names {name!r}, which is no free parameter of the stacks: they "
                    f"are {', '.join(parameters.names)}"
                )
            selected.append(parameters.names.index(name))
        if not selected:
            raise ValueError("search is empty: pass None for no start search, or names")
    else:
        raise TypeError(
            f"search must be None, 'all' or a list of parameter names, got {type(search).__name__}"
        )
    finite_box(parameters, selected)
    return selected


def _whole(value: object, name: str, least: int) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < least:
        raise ValueError(f"{name} must be a whole number >= {least}, got {value!r}")
    return int(value)


def _least_squares() -> Callable[..., Any]:
    try:
        solver: Callable[..., Any] = importlib.import_module("scipy.optimize").least_squares
    except ImportError:
        raise ImportError("characterise needs SciPy: pip install 'filmox[fit]'") from None
    return solver
