"""The virtual chamber: the layers of a design deposited one after the other in many runs at
once, each layer cut where the run's monitoring strategy says.

A run is one coating made in the chamber. Its errors, drawn from the seed:

- the deposition rate of each layer is off by a relative error, the same normal draws as
  `tolerance` makes (`default_rng(seed).standard_normal((runs, layers))`, times
  `rate_error_rel` times the design thickness: the thickness error e of a layer that is timed
  to its design thickness D), so that the film reaches x(u) = u + e u / D when the monitor's
  clock, counting at the nominal rate, says u;
- each material listed in `index_error` has its real index off by one normal shift per run (the
  draws that follow, as `tolerance` draws them);
- every reading of an optical monitor carries normal noise of `signal_noise` (absolute), from a
  generator of the run's own (SeedSequence(seed, spawn_key=(run,))), drawn layer by layer;
- the shutter closes `delay_s` after the stop is decided, at the layer's actual rate.

A run depends on nothing but the seed and its number, so runs may be computed in any grouping,
in this process or on the workers of a Dask cluster, with the same bits. The monitor reads its
signal every `step_nm` of nominal growth; the signal of the growing layer on the films deposited
before it comes from `growth.LayerGrowth` (one core call per layer for all the runs at hand).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Mapping, NamedTuple, Protocol, Sequence

import numpy as np

from ._checks import check_real, is_real
from ._evaluation import CORE, Evaluator
from ._media import label
from .growth import LayerGrowth
from .monitoring import Witness, monitored_indices
from .progress_bar import Progress

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._checks import Polarisation
    from ._material import MaterialLike
    from .monitoring import SignalQuantity
    from .stack import Stack

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = [
    "MAX_RATE_ERROR",
    "MAX_SIGNAL_NOISE",
    "Deposited",
    "LayerPlan",
    "Monitor",
    "Readings",
    "deposit",
    "deposit_runs",
    "expected_growth",
]

# A relative rate error above this is taken for per cent (as tolerance's sigma_rel).
MAX_RATE_ERROR = 0.5
# Reading noise is absolute, in fractions of the incident power.
MAX_SIGNAL_NOISE = 0.2
# Arrays of readings are built for this many (run, reading, wavelength) values at a time.
CHUNK_VALUES = 1_000_000


class LayerPlan(NamedTuple):
    """How one layer is monitored, the same in every run (made by a strategy from the design).

    wl: the monitoring wavelengths (W), nm. theta: the monitor's angle of incidence, rad. pol,
    quantity: its light and what it measures ("R" or "T"). witness: None (the part) or the
    witness chip. step_nm: nominal growth between readings; readings first to last (inclusive)
    are taken, at u = k step_nm."""

    wl: FloatArray
    theta: float
    pol: Polarisation
    quantity: SignalQuantity
    witness: Witness | None
    step_nm: float
    first: int
    last: int

    @property
    def grid(self) -> FloatArray:
        """The nominal thicknesses of the readings, nm."""
        return np.arange(self.first, self.last + 1, dtype=np.float64) * self.step_nm


class Readings:
    """What an optical monitor has to decide on, for the runs at hand (R) of one layer.

    grid: the nominal thicknesses of the readings (K), nm. values: the measured signal (R, K,
    W), noise included. model: the signal the monitor expects (design indices, the films
    actually deposited below) at any thickness. design_nm: the layer's design thickness.
    `expected` is the model at the grid (R, K, W), computed when first asked for."""

    __slots__ = ("_expected", "design_nm", "grid", "model", "values")

    def __init__(
        self,
        grid: FloatArray,
        values: FloatArray,
        model: LayerGrowth,
        design_nm: float,
        expected: FloatArray | None = None,
    ) -> None:
        self.grid = grid
        self.values = values
        self.model = model
        self.design_nm = design_nm
        self._expected = expected

    @property
    def expected(self) -> FloatArray:
        if self._expected is None:
            runs = self.values.shape[0]
            step = self.grid[1] - self.grid[0] if self.grid.size > 1 else 1.0
            self._expected = self.model.signal_on_grid(
                np.full(runs, self.grid[0]), np.full(runs, step), self.grid.size
            )
        return self._expected


class Monitor(Protocol):
    """What the chamber needs of a monitoring strategy."""

    def plan(self, design: Stack) -> list[LayerPlan | None]:
        """One plan per layer of `design`; None: the layer is cut by time."""
        ...

    def cut(self, layer: int, plan: LayerPlan, readings: Readings) -> FloatArray:
        """The nominal thickness u (R) at which each run's monitor stops the layer."""
        ...


class Deposited(NamedTuple):
    """The made coatings: thicknesses (runs, layers), nm, in the order of `Stack.layers`; the
    real index shift of each material of `materials` in each run (runs, materials)."""

    thicknesses: FloatArray
    index_shifts: FloatArray
    materials: tuple[MaterialLike, ...]


def _per_layer(value: object, name: str, layers: int, unit: str) -> FloatArray:
    """A number for every layer, or one number >= 0 per layer, finite."""
    if is_real(value):
        values = np.full(layers, check_real(value, name, unit))
    else:
        array = np.asarray(value)
        if array.ndim != 1 or array.dtype.kind not in "iuf":
            raise TypeError(
                f"{name} must be a number of {unit} or a sequence of one per layer, got "
                f"{type(value).__name__}: pass a float, or a list of {layers} floats"
            )
        if array.size != layers:
            raise ValueError(
                f"{name} has {array.size} values but the stack has {layers} layers: pass one "
                "number for all layers, or one per layer"
            )
        values = array.astype(np.float64)
    bad = ~np.isfinite(values) | (values < 0)
    if np.any(bad):
        j = int(np.flatnonzero(bad)[0])
        raise ValueError(
            f"{name} must be finite and >= 0 ({unit}), got {values[j]:g} for layer {j}"
        )
    return values


def _index_errors(
    design: Stack, index_error: object
) -> tuple[tuple[MaterialLike, ...], FloatArray, FloatArray]:
    """The materials of `index_error`, their standard deviations and the (materials, media)
    matrix with 1 where a row of the design's index matrix is a layer of that material."""
    layers = [material for material, _ in design.layer_pairs]
    media = len(layers) + 2
    if index_error is None:
        return (), np.zeros(0), np.zeros((0, media))
    if not isinstance(index_error, Mapping):
        raise TypeError(
            f"index_error must be a mapping from materials of the stack to the standard "
            f"deviation of their real index, got {type(index_error).__name__}: pass for example "
            "{materials.TIO2: 0.01}"
        )
    chosen = tuple(index_error)
    sigmas = np.empty(len(chosen))
    membership = np.zeros((len(chosen), media))
    for i, material in enumerate(chosen):
        rows = [row + 1 for row, layer in enumerate(layers) if layer is material]
        if not rows:
            raise ValueError(
                f"index_error has an entry for {label(material)}, which is the material of no "
                "layer of the stack: give the very material objects of stack.layers"
            )
        sigma = check_real(index_error[material], f"index_error[{label(material)}]")
        if sigma < 0:
            raise ValueError(
                f"index_error must hold standard deviations >= 0, got {sigma:g} for "
                f"{label(material)}: pass the spread of the real index"
            )
        sigmas[i] = sigma
        membership[i, rows] = 1.0
    return chosen, sigmas, membership


def _count(value: object, name: str, smallest: int, meaning: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < smallest:
        raise ValueError(f"{name} must be a whole number >= {smallest}, got {value!r}: {meaning}")
    return int(value)


def deposit(
    design: Stack,
    monitor: Monitor,
    *,
    runs: int,
    seed: int,
    rate_error_rel: float | Sequence[float] = 0.0,
    signal_noise: float = 0.0,
    index_error: Mapping[MaterialLike, float] | None = None,
    delay_s: float = 0.0,
    rate_nm_s: float | Sequence[float] = 0.5,
    client: Any = None,
    progress: bool = False,
) -> Deposited:
    """`runs` coatings of `design` made under `monitor`, checked arguments (see the module)."""
    layers = len(design.layers)
    if layers == 0:
        raise ValueError("stack has no layers, so there is nothing to deposit")
    count = _count(runs, "runs", 1, "pass how many coatings to make, such as 1000")
    seed_value = _count(seed, "seed", 0, "the same seed gives the same runs")
    rate_error = _per_layer(rate_error_rel, "rate_error_rel", layers, "a fraction of the rate")
    if np.any(rate_error > MAX_RATE_ERROR):
        j = int(np.argmax(rate_error))
        raise ValueError(
            f"rate_error_rel is a fraction of the deposition rate (0.01 for 1 %), got "
            f"{rate_error[j]:g} for layer {j}: divide per cent by 100"
        )
    noise = check_real(signal_noise, "signal_noise")
    if not 0.0 <= noise <= MAX_SIGNAL_NOISE:
        raise ValueError(
            f"signal_noise is the standard deviation of a reading in fractions of the incident "
            f"power (0.001 for 0.1 %), from 0 to {MAX_SIGNAL_NOISE:g}, got {noise:g}: divide per "
            "cent by 100"
        )
    delay = check_real(delay_s, "delay_s", "s")
    if delay < 0:
        raise ValueError(f"delay_s must be a reaction time >= 0 s, got {delay:g}")
    rates = _per_layer(rate_nm_s, "rate_nm_s", layers, "nm/s")
    if np.any(rates == 0):
        raise ValueError(
            f"rate_nm_s must be a deposition rate > 0 nm/s, got 0 for layer "
            f"{int(np.flatnonzero(rates == 0)[0])}"
        )
    materials, sigmas, membership = _index_errors(design, index_error)
    if client is not None and not (hasattr(client, "map") and hasattr(client, "gather")):
        raise TypeError(
            f"client must be a distributed.Client, got {type(client).__name__}: pass None to "
            "compute in this process"
        )
    plans = monitor.plan(design)

    # The draws of `tolerance(stack, wl, sigma_rel=rate_error_rel, index_sigma=index_error)`,
    # in its order: thickness errors at the design thickness, then index shifts.
    design_nm = design.thicknesses
    rng = np.random.default_rng(seed_value)
    sigma = np.sqrt((rate_error * design_nm) ** 2)
    errors = sigma * rng.standard_normal((count, layers))
    shifts = sigmas * rng.standard_normal((count, len(materials)))
    delay_nm = rates * delay
    if client is None:
        made = deposit_runs(
            design,
            monitor,
            plans,
            np.arange(count),
            errors,
            shifts,
            membership,
            seed_value,
            noise,
            delay_nm,
            progress=progress,
        )
    else:
        workers = max(1, sum(client.nthreads().values()))
        parts = np.array_split(np.arange(count), min(workers, count))
        futures = client.map(
            deposit_runs,
            [design] * len(parts),
            [monitor] * len(parts),
            [plans] * len(parts),
            parts,
            [errors[part] for part in parts],
            [shifts[part] for part in parts],
            membership=membership,
            seed=seed_value,
            noise=noise,
            delay_nm=delay_nm,
            pure=False,
        )
        made = np.concatenate(client.gather(futures))
    return Deposited(made, shifts, materials)


def _actual_indices(
    n: ComplexArray, rows: Sequence[int], shifts: FloatArray, membership: FloatArray
) -> ComplexArray:
    """The indices n (media, W) of a monitored stack in each run, (runs, media, W): the real
    part of each layer's index moved by its material's shift in that run. rows: the row of the
    design's index matrix that each row of n stands for (-1: a medium without errors)."""
    actual = np.repeat(n[np.newaxis], shifts.shape[0], axis=0)
    for m in range(membership.shape[0]):
        for row, design_row in enumerate(rows):
            if design_row >= 0 and membership[m, design_row]:
                actual[:, row] += shifts[:, m, np.newaxis]
    return actual


def deposit_runs(
    design: Stack,
    monitor: Monitor,
    plans: Sequence[LayerPlan | None],
    run_ids: NDArray[np.int_],
    errors: FloatArray,
    shifts: FloatArray,
    membership: FloatArray,
    seed: int,
    noise: float,
    delay_nm: FloatArray,
    evaluator: Evaluator = CORE,
    progress: bool = False,
) -> FloatArray:
    """The thicknesses (runs, layers) of the runs `run_ids` (their errors and index shifts the
    rows of `errors` and `shifts`): the unit of work of a Dask task (module level, so that
    workers import it).

    Layer after layer from the substrate, one core call gives the layers below the growing one
    in every run; the readings and cuts then follow in groups of runs small enough for the
    arrays of readings (runs x readings x wavelengths)."""
    design_nm = design.thicknesses
    layers = design_nm.size
    runs = run_ids.size
    per_run = max([(p.last - p.first + 1) * p.wl.size for p in plans if p is not None], default=1)
    group = max(1, CHUNK_VALUES // per_run)
    parts = [slice(start, start + group) for start in range(0, runs, group)]
    bar = Progress(layers * len(parts), "deposition (layers x groups of runs)", progress)
    made = np.zeros((runs, layers))
    generators = [
        np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(int(i),))))
        for i in run_ids
    ]
    # Deposition runs from the substrate: the last layer of the design first.
    for j in reversed(range(layers)):
        d = design_nm[j]
        plan = plans[j]
        e = errors[:, j]
        if d == 0.0 or plan is None:
            bar.update(len(parts))
            if d == 0.0:
                continue  # a layer of 0 nm is not deposited
            stop = np.full(runs, d + delay_nm[j])
        else:
            model, truth = _growths(design, j, plan, made, shifts, membership, evaluator)
            stop = np.empty(runs)
            for part in parts:
                readings = _readings(
                    design_nm[j], plan, model.rows(part), truth.rows(part), e[part],
                    generators[part], noise,
                )  # fmt: skip
                stop[part] = monitor.cut(j, plan, readings) + delay_nm[j]
                bar.update()
        # The film reaches x(u) = u + e u / D at the nominal thickness u (e: the thickness
        # error of the layer timed to D); at u = D exactly D + e, tolerance's sample.
        made[:, j] = np.maximum(stop + e * (stop / d), 0.0)
    bar.close()
    return made


def expected_growth(
    design: Stack, j: int, plan: LayerPlan, below_d: FloatArray, evaluator: Evaluator = CORE
) -> LayerGrowth:
    """The signal the monitor of layer j expects (the design's indices) with the films below
    it at the thicknesses below_d (runs, films on the part or the chip below layer j)."""
    n = monitored_indices(design, j, plan.witness, plan.wl)
    below = [0, *range(2, n.shape[0])]
    return LayerGrowth(
        below_d, n[below], n[1], plan.wl, plan.theta, plan.pol, plan.quantity, evaluator
    )


def _growths(
    design: Stack,
    j: int,
    plan: LayerPlan,
    made: FloatArray,
    shifts: FloatArray,
    membership: FloatArray,
    evaluator: Evaluator,
) -> tuple[LayerGrowth, LayerGrowth]:
    """The signal the monitor of layer j expects in every run (design indices) and the one it
    measures (each run's indices), both on the layers actually deposited below."""
    n = monitored_indices(design, j, plan.witness, plan.wl)
    on_chip = n.shape[0] - 3  # the films below the growing layer on the part or the chip
    below_d = np.ascontiguousarray(made[:, j + 1 : j + 1 + on_chip])
    model = expected_growth(design, j, plan, below_d, evaluator)
    if not (membership.shape[0] and np.any(shifts != 0)):
        return model, model
    # Rows of the design's index matrix: the incidence medium and the substrate of a witness
    # have no errors; the layers j.. are rows j + 1...
    rows = [-1, *range(j + 1, j + 1 + on_chip + 1), -1]
    actual = _actual_indices(n, rows, shifts, membership)
    below = [0, *range(2, n.shape[0])]
    truth = LayerGrowth(
        below_d,
        actual[:, below],
        np.ascontiguousarray(actual[:, 1]),
        plan.wl,
        plan.theta,
        plan.pol,
        plan.quantity,
        evaluator,
    )
    return model, truth


def _readings(
    design_nm: float,
    plan: LayerPlan,
    model: LayerGrowth,
    truth: LayerGrowth,
    e: FloatArray,
    generators: Sequence[np.random.Generator],
    noise: float,
) -> Readings:
    """The readings of a layer in some runs: the signal of the films actually deposited (the
    truth), read at the plan's grid of nominal thicknesses, noise added."""
    grid = plan.grid
    runs = e.size
    first = np.full(runs, grid[0])
    step = np.full(runs, plan.step_nm)
    expected = None
    if truth.same_as(model) and not np.any(e):
        expected = model.signal_on_grid(first, step, grid.size)
        values = expected.copy()
    else:
        # The film grows at the rate factor 1 + e / D (a negative rate grows nothing).
        factor = np.maximum(1.0 + e / design_nm, 0.0)
        values = truth.signal_on_grid(first * factor, step * factor, grid.size)
    if noise > 0.0:
        shape = values.shape[1:]
        for run, generator in enumerate(generators):
            values[run] += noise * generator.standard_normal(shape)
    return Readings(grid, values, model, design_nm, expected)
