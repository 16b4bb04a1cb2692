"""The result of a characterisation fit: values, fitted stacks, uncertainties, confidence
limits, correlations and the MSE, with a readable report (see `fit_statistics` for the
formulas)."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Literal

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from .measurement import Measurement
    from .stack import Stack

    FloatArray = NDArray[np.float64]

__all__ = ["Characterisation"]


@dataclass(frozen=True)
class Characterisation:
    """What `characterise` found.

    names: the free parameters' names, in order. values: name -> fitted value. stacks: the
    fitted stacks, one per sample, with every `Free` replaced by its value. uncertainty: name
    -> one standard deviation, sqrt of the diagonal of C = (J^T J)^-1 MSE^2 (J the Jacobian of
    the weighted residuals at the solution); inf where the data do not determine it, NaN for a
    parameter at a bound. confidence_90: name -> (low, high), value -+ t_0.95(N - M) sigma
    (Student's t). correlation: (M, M) in the order of `names`. covariance: C, (M, M).
    mse: sqrt(chi^2 / (N - M)), about 1 when the model is right and the sigmas true. chi2: the
    sum of the squared weighted residuals. points: N, the data points of all measurements.
    iterations: the Jacobians the local fit evaluated (least_squares' njev); evaluations: its
    evaluations of the residuals. at_bound: name -> "lower" or "upper" for a parameter the fit
    left at a bound (held fixed: its uncertainty is not meaningful). start: name -> the value
    the kept local fit started from (after the start search, if any). measurements and fitted:
    per sample, the measurements and the fitted model's values at them. jacobian: J (N, M),
    the rows in the order of the measurements.
    """

    names: tuple[str, ...]
    values: dict[str, float]
    stacks: tuple[Stack, ...]
    uncertainty: dict[str, float]
    confidence_90: dict[str, tuple[float, float]]
    correlation: FloatArray
    covariance: FloatArray
    mse: float
    chi2: float
    points: int
    iterations: int
    evaluations: int
    at_bound: dict[str, Literal["lower", "upper"]]
    start: dict[str, float]
    measurements: tuple[tuple[Measurement, ...], ...]
    fitted: tuple[tuple[FloatArray, ...], ...]
    jacobian: FloatArray

    def report(self) -> str:
        """The fit as a table: MSE, each parameter with its uncertainty and 90 % confidence
        limits (or why there are none), and the correlation matrix."""
        count = len(self.names)
        samples = len(self.stacks)
        lines = [
            f"Characterisation of {samples} sample{'s' * (samples != 1)}: {self.points} data "
            f"points, {count} free parameter{'s' * (count != 1)}",
            f"MSE {self.mse:.4g} (chi^2 {self.chi2:.6g}, {self.points - count} degrees of "
            f"freedom), {self.iterations} iterations",
            "",
        ]
        width = max([9, *(len(name) for name in self.names)])
        lines.append(
            f"{'parameter':<{width}}  {'value':>13}  {'1 sigma':>11}  90 % confidence limits"
        )
        for name in self.names:
            value, sigma = self.values[name], self.uncertainty[name]
            if name in self.at_bound:
                note = f"at its {self.at_bound[name]} bound (held there; no limits)"
            elif math.isinf(sigma):
                note = "not determined by the data"
            else:
                low, high = self.confidence_90[name]
                note = f"{low:.6g} to {high:.6g}"
            lines.append(f"{name:<{width}}  {value:>13.6g}  {sigma:>11.3g}  {note}")
        if count > 1:
            lines += ["", "correlation"]
            labels = [str(k) for k in range(count)]
            lines.append(" " * (width + 6) + " ".join(f"{label:>6}" for label in labels))
            for k, name in enumerate(self.names):
                row = " ".join(_correlation_cell(x) for x in self.correlation[k])
                lines.append(f"{name:<{width}} {k:>4} {row}")
        return "\n".join(lines)

    def __repr__(self) -> str:
        listed = ", ".join(f"{name}={self.values[name]:.6g}" for name in self.names)
        return f"Characterisation({listed}; mse={self.mse:.4g})"


def _correlation_cell(value: float) -> str:
    return f"{'--':>6}" if not np.isfinite(value) else f"{value:>6.3f}"
