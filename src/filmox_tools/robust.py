"""Yield-aware design: the merit of a design averaged over the coatings a process makes of it.

A deposited coating differs from its design by thickness errors. `Perturbation` describes them
as `tolerance` draws them: every thickness off by a normal error of standard deviation
sigma = sqrt(sigma_nm^2 + (sigma_rel d)^2) (absolute and relative parts in quadrature), a
thickness never below 0. A fixed set of `samples` standard normal draws z (samples x layers,
from `np.random.default_rng(seed)`, the draws of `tolerance` with the same seed) is used for
every design the optimiser tries: the samples of design d are max(d + sigma(d) z, 0), common
random numbers, so that the optimiser compares designs on the same virtual runs and the mean
merit is a smooth function of the thicknesses.

A monitoring strategy of `deposition` (anything with a `thickness_errors(stack, *, runs,
seed, ...)` method) stands for errors that depend on the design itself: `Monitored(strategy,
samples=64, seed=0, **options)` asks the strategy for the errors of `samples` virtual runs of
the current design; `refine` holds them fixed through one round of its optimisation and draws
them again for the design it reached (the strategy's seed makes them common random numbers
too).

`mean_merit(stack, targets, robust)` is the mean of the samples' merits; `refine(stack,
targets, robust=...)` minimises it. All samples' spectra are one batched call of the core,
their thickness Jacobians one core pass per sample.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, NamedTuple, Sequence, Union

import numpy as np

from ._checks import check_real, is_real
from ._evaluation import CORE, Evaluator
from .optics import select_quantity
from .results import Spectrum
from .stack import Stack
from .targets import QUANTITIES, Target, check_targets, deviation_jacobian

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

__all__ = ["Monitored", "Perturbation", "RobustSamples", "mean_merit"]

# A relative error above this is taken for per cent (as in `tolerance`).
MAX_RELATIVE_SIGMA = 0.5

# The quantities whose samples are evaluated in one batch of the core.
BATCHED = ("R", "T", "A")


def _per_layer(value: object, name: str, unit: str) -> FloatArray | float | None:
    """None, one number >= 0, or a 1-D array of numbers >= 0 (one per layer, checked later)."""
    if value is None:
        return None
    if is_real(value):
        number = check_real(value, name, unit)
        if number < 0:
            raise ValueError(f"{name} must be a standard deviation >= 0 ({unit}), got {number:g}")
        return number
    array = np.asarray(value)
    if array.ndim != 1 or array.dtype.kind not in "iuf":
        raise TypeError(
            f"{name} must be a number of {unit} or a sequence of one per layer, got "
            f"{type(value).__name__}: pass a float, or a list of floats"
        )
    values = array.astype(np.float64)
    if not np.all(np.isfinite(values)) or np.any(values < 0):
        j = int(np.flatnonzero(~np.isfinite(values) | (values < 0))[0])
        raise ValueError(
            f"{name} must hold finite standard deviations >= 0 ({unit}), got {values[j]:g} for "
            f"layer {j}"
        )
    values.setflags(write=False)
    return values


def _count(value: object, name: str, meaning: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{name} must be a whole number >= 1, got {value!r}: {meaning}")
    return int(value)


def _seed(value: object) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 0:
        raise ValueError(
            f"seed must be a whole number >= 0, got {value!r}: the same seed gives the same samples"
        )
    return int(value)


class Perturbation:
    """Independent normal thickness errors, as `tolerance` draws them (see the module).

    sigma_nm: standard deviation in nm, one number or one per layer; sigma_rel: relative to
    each thickness (0.01 for 1 %), one number or one per layer; given both, they add in
    quadrature. samples: how many perturbed coatings the mean merit averages. seed: the draws
    depend on it alone (the same as `tolerance(..., samples=samples, seed=seed)`'s)."""

    __slots__ = ("_samples", "_seed", "_sigma_nm", "_sigma_rel")

    def __init__(
        self,
        sigma_nm: float | Sequence[float] | None = None,
        sigma_rel: float | Sequence[float] | None = None,
        samples: int = 64,
        seed: int = 0,
    ) -> None:
        absolute = _per_layer(sigma_nm, "sigma_nm", "nm")
        relative = _per_layer(sigma_rel, "sigma_rel", "a fraction of the thickness")
        if absolute is None and relative is None:
            raise ValueError(
                "Perturbation needs errors to sample: pass sigma_nm (nm) or sigma_rel (a "
                "fraction of each thickness, 0.01 for 1 %)"
            )
        if relative is not None and np.any(np.asarray(relative) > MAX_RELATIVE_SIGMA):
            largest = float(np.max(relative))
            raise ValueError(
                f"sigma_rel is a fraction of each thickness (0.01 for 1 %), got {largest:g}: "
                "divide per cent by 100"
            )
        self._sigma_nm = absolute
        self._sigma_rel = relative
        self._samples = _count(samples, "samples", "pass how many perturbed coatings, such as 64")
        self._seed = _seed(seed)

    @property
    def sigma_nm(self) -> FloatArray | float | None:
        return self._sigma_nm

    @property
    def sigma_rel(self) -> FloatArray | float | None:
        return self._sigma_rel

    @property
    def samples(self) -> int:
        return self._samples

    @property
    def seed(self) -> int:
        return self._seed

    def _sigmas(self, layers: int) -> tuple[FloatArray, FloatArray]:
        """The absolute and relative standard deviations of each of `layers` layers."""
        parts = []
        for value, name in ((self._sigma_nm, "sigma_nm"), (self._sigma_rel, "sigma_rel")):
            if value is None:
                parts.append(np.zeros(layers))
            elif isinstance(value, float):
                parts.append(np.full(layers, value))
            elif value.size != layers:
                raise ValueError(
                    f"{name} of the Perturbation has {value.size} values but the stack has "
                    f"{layers} layers: pass one number for all layers, or one per layer"
                )
            else:
                parts.append(value)
        return parts[0], parts[1]

    def __repr__(self) -> str:
        return (
            f"Perturbation(sigma_nm={self._sigma_nm!r}, sigma_rel={self._sigma_rel!r}, "
            f"samples={self._samples}, seed={self._seed})"
        )


class Monitored:
    """The thickness errors a monitoring strategy makes (see the module): `strategy` is one of
    `deposition`'s strategies (`TimeMonitoring()`, `TurningPoint(wl_nm)`, ...), or anything
    with its `thickness_errors(stack, *, runs, seed, **options)` method; `options` go to it
    (rate_error_rel, signal_noise, ...: the error sources of `simulate_deposition`)."""

    __slots__ = ("_options", "_samples", "_seed", "_strategy")

    def __init__(self, strategy: Any, samples: int = 64, seed: int = 0, **options: Any) -> None:
        if not callable(getattr(strategy, "thickness_errors", None)):
            raise TypeError(
                f"strategy must be a monitoring strategy with a thickness_errors method, got "
                f"{type(strategy).__name__}: pass for example deposition.TurningPoint(wl_nm)"
            )
        self._strategy = strategy
        self._samples = _count(samples, "samples", "pass how many virtual runs, such as 64")
        self._seed = _seed(seed)
        self._options = dict(options)

    @property
    def strategy(self) -> Any:
        return self._strategy

    @property
    def samples(self) -> int:
        return self._samples

    @property
    def seed(self) -> int:
        return self._seed

    def errors(self, stack: Stack) -> FloatArray:
        """The thickness errors (samples, layers), nm, of the virtual runs of `stack`."""
        errors = np.asarray(
            self._strategy.thickness_errors(
                stack, runs=self._samples, seed=self._seed, **self._options
            ),
            dtype=np.float64,
        )
        expected = (self._samples, len(stack.layers))
        if errors.shape != expected:
            raise ValueError(
                f"{type(self._strategy).__name__}.thickness_errors returned shape "
                f"{errors.shape}, not (samples, layers) = {expected}"
            )
        return errors

    def __repr__(self) -> str:
        options = "".join(f", {k}={v!r}" for k, v in self._options.items())
        return f"Monitored({self._strategy!r}, samples={self._samples}, seed={self._seed}{options})"


Robust = Union[Perturbation, Monitored]


def check_robust(robust: object) -> Robust | None:
    """`robust` as given (None, a Perturbation or Monitored), or TypeError saying what to pass."""
    if robust is None or isinstance(robust, (Perturbation, Monitored)):
        return robust
    if callable(getattr(robust, "thickness_errors", None)):
        raise TypeError(
            f"robust is the monitoring strategy {robust!r}; say how many virtual runs and "
            "which error sources: pass robust=Monitored(strategy, samples=64, seed=0, "
            "rate_error_rel=..., signal_noise=...)"
        )
    raise TypeError(
        f"robust must be a Perturbation or a Monitored strategy, got {type(robust).__name__}: "
        "pass for example Perturbation(sigma_rel=0.01)"
    )


class RobustSamples:
    """The perturbed coatings of one round of a robust refinement: thickness rows as functions
    of the design's thicknesses d, with their derivatives.

    For a `Perturbation` the rows are max(d + sigma(d) z, 0) with the draws z fixed; for
    `Monitored` they are max(d + e, 0) with the errors e drawn for the design at the round's
    start and held fixed."""

    def __init__(self, robust: Robust, stack: Stack) -> None:
        layers = len(stack.layers)
        self._absolute = np.zeros(layers)
        self._relative = np.zeros(layers)
        if isinstance(robust, Perturbation):
            self._absolute, self._relative = robust._sigmas(layers)
            rng = np.random.default_rng(robust.seed)
            self._draws = rng.standard_normal((robust.samples, layers))
            self._errors = None
        else:
            self._draws = np.zeros((robust.samples, layers))
            self._errors = robust.errors(stack)

    @property
    def count(self) -> int:
        return int(self._draws.shape[0])

    def rows(self, d: FloatArray) -> FloatArray:
        """The samples' thicknesses (samples, layers) for the design thicknesses d."""
        if self._errors is not None:
            return np.maximum(d + self._errors, 0.0)
        sigma = np.sqrt(self._absolute**2 + (self._relative * d) ** 2)
        return np.maximum(d + sigma * self._draws, 0.0)

    def row_derivatives(self, d: FloatArray) -> FloatArray:
        """d rows[s, i] / d d_i (samples, layers): 1 + z dsigma/dd (dsigma/dd = sigma_rel^2 d /
        sigma), 0 where a thickness is held at 0."""
        rows = self.rows(d)
        if self._errors is not None:
            slope = np.ones_like(rows)
        else:
            sigma = np.sqrt(self._absolute**2 + (self._relative * d) ** 2)
            with np.errstate(divide="ignore", invalid="ignore"):
                growth = np.where(sigma > 0, self._relative**2 * d / sigma, 0.0)
            slope = 1.0 + self._draws * growth
        return np.asarray(np.where(rows > 0.0, slope, 0.0), dtype=np.float64)


def _batched_values(
    stack: Stack, target: Target, rows: FloatArray, evaluator: Evaluator
) -> FloatArray:
    """The target's values (samples, points) for every row of thicknesses."""
    rule = QUANTITIES[target.quantity]
    if rule.of_spectra is not None:
        wl = target.wl
        r, t = evaluator.spectra(
            rows,
            stack.cached_indices(wl),
            wl,
            np.array([math.radians(target.angle_deg)]),
            target.pol,
        )
        return np.asarray(rule.of_spectra(r[:, 0], t[:, 0], target), dtype=np.float64)
    assert rule.of_stack is not None  # one of the two is given
    return np.array([rule.of_stack(stack.with_thicknesses(row), target) for row in rows])


def sample_deviations(
    stack: Stack, targets: Sequence[Target], rows: FloatArray, evaluator: Evaluator = CORE
) -> FloatArray:
    """The weighted deviations (samples, points) of the stacks of `stack`'s materials with the
    thickness rows `rows`, the points of all targets in their order."""
    return np.concatenate(
        [target.deviations(_batched_values(stack, target, rows, evaluator)) for target in targets],
        axis=1,
    )


def sample_jacobians(
    stack: Stack, targets: Sequence[Target], rows: FloatArray, evaluator: Evaluator = CORE
) -> FloatArray:
    """d deviations / d row thicknesses, (samples, points, layers): for R, T and A targets one
    core pass per row, for the others `targets.deviation_jacobian` of each row's stack."""
    blocks = []
    for target in targets:
        if target.quantity in BATCHED:
            wl = target.wl
            jacobians = evaluator.power_jacobian_rows(
                rows,
                stack.cached_indices(wl),
                wl,
                math.radians(target.angle_deg),
                target.pol,
            )
            selected = select_quantity(Spectrum(*jacobians), target.quantity)  # type: ignore[arg-type]
            block = target.weight * selected.transpose(0, 2, 1)
            if target.kind != "equal":
                values = _batched_values(stack, target, rows, evaluator)
                active = target.deviations(values) != 0.0
                block = np.where(active[:, :, None], block, 0.0)
        else:
            block = np.array(
                [
                    deviation_jacobian(stack.with_thicknesses(row), [target], evaluator)
                    for row in rows
                ]
            )
        blocks.append(block)
    return np.concatenate(blocks, axis=1)


class RobustMerits(NamedTuple):
    """The samples' merits (samples,) and their mean."""

    merits: FloatArray
    mean: float


def sample_merits(
    stack: Stack, targets: Sequence[Target], samples: RobustSamples, evaluator: Evaluator = CORE
) -> RobustMerits:
    e = sample_deviations(stack, targets, samples.rows(stack.thicknesses), evaluator)
    merits = np.sqrt(np.mean(e**2, axis=1))
    return RobustMerits(merits, float(np.mean(merits)))


def mean_merit(
    stack: Stack,
    targets: Target | Sequence[Target],
    robust: Perturbation | Monitored,
    evaluator: Evaluator | None = None,
) -> float:
    """The mean over the perturbed coatings of `robust` of the merit of each against `targets`
    (the quantity `refine(..., robust=robust)` minimises); with a Perturbation of another seed
    than the refinement's, the figure of a design on fresh virtual runs."""
    if not isinstance(stack, Stack):
        raise TypeError(
            f"stack must be a filmox_tools.Stack, got {type(stack).__name__}: build one with "
            "Stack([(material, thickness_nm), ...])"
        )
    checked = check_targets(targets)
    chosen = check_robust(robust)
    if chosen is None:
        raise TypeError("robust must be a Perturbation or a Monitored strategy, got None")
    samples = RobustSamples(chosen, stack)
    return sample_merits(stack, checked, samples, CORE if evaluator is None else evaluator).mean
