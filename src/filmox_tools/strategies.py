"""Monitoring strategies: how the chamber decides when a layer is thick enough.

Each strategy sees the coating actually made so far (the errors of the layers below included)
and cuts the growing layer by its own rule; `simulate_deposition` makes virtual runs with one.
The error models (computational manufacturing: Tikhonravov, Trubetskov and Amotchkina, Appl.
Opt. 45, 7026 (2006); the self-compensation of turning-point monitoring: Tikhonravov and
Trubetskov, Appl. Opt. 46, 2084 (2007); the monitoring methods themselves: Macleod, Thin-Film
Optical Filters, 5th ed., chapter 12):

- `TimeMonitoring`: a timer (or a quartz crystal) stops each layer after its design thickness
  at the nominal rate; the layer is off by the rate error, independently of every other layer.
- `TurningPoint`: stop at an extremum of the signal at one wavelength. An error of the layers
  below moves the extremum, and the cut follows it: for a quarter-wave stack the next layer
  again ends where the coating's phase is a multiple of pi / 2, so errors partly compensate.
  Extrema are flat, so the cut is sensitive to reading noise.
- `LevelMonitoring`: stop where the signal at one wavelength (one per layer allowed) reaches the
  value the design predicts for the layer on the films actually deposited: steep signals cut
  precisely; an index error shifts the level crossing.
- `BroadbandMonitoring`: stop where the spectrum measured over a band is closest, in least
  squares, to the spectrum expected at the design thickness on the films actually deposited.

Optical cuts are found to a fraction of the reading step: the readings near the decision are
compared with the monitor's model of the signal (the design's indices on the films below), the
difference is fitted by a least-squares parabola over `fit_readings` readings (which averages
the noise), and the cut is the thickness where model plus parabola meets the criterion, found by
regula falsi. Without noise or errors the model is the signal and the cut is exact.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable, Mapping, Sequence

import numpy as np

from ._chamber import LayerPlan, Readings, deposit, expected_growth
from ._checks import check_angle, check_polarisation, check_real, is_real
from ._media import label
from .monitoring import Witness, check_signal_quantity, check_step, check_witness

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Polarisation
    from ._material import MaterialLike
    from .monitoring import SignalQuantity
    from .stack import Stack

    FloatArray = NDArray[np.float64]
    IntArray = NDArray[np.int_]

__all__ = [
    "BroadbandMonitoring",
    "LevelMonitoring",
    "Strategy",
    "TimeMonitoring",
    "TurningPoint",
]

# How far (a fraction of the layer) a design thickness may lie from the turning point that
# turning-point monitoring cuts it at.
TURNING_POINT_TOLERANCE = 0.01
# Steps of the root finder: enough for a bracket of a few readings to shrink to the
# resolution of a double (regula falsi converges superlinearly on these smooth functions;
# eight steps reach 1e-12 nm), and for the first estimate of a cut, which only places the model.
ROOT_STEPS = 12
ESTIMATE_STEPS = 5


class Strategy:
    """A monitoring strategy (see the module): `TimeMonitoring`, `TurningPoint`,
    `LevelMonitoring` or `BroadbandMonitoring`."""

    def plan(self, design: Stack) -> list[LayerPlan | None]:
        """How each layer of `design` is monitored (None: by time)."""
        raise NotImplementedError

    def cut(self, layer: int, plan: LayerPlan, readings: Readings) -> FloatArray:
        """The nominal thickness at which each run stops the layer."""
        raise NotImplementedError

    def thickness_errors(
        self,
        stack: Stack,
        *,
        runs: int,
        seed: int,
        rate_error_rel: float | Sequence[float] = 0.0,
        signal_noise: float = 0.0,
        index_error: Mapping[MaterialLike, float] | None = None,
        delay_s: float = 0.0,
        rate_nm_s: float | Sequence[float] = 0.5,
        client: Any = None,
    ) -> FloatArray:
        """The thickness errors (runs, layers), nm, of `runs` coatings of the design `stack`
        made with this strategy: what `simulate_deposition` with the same arguments makes,
        minus the design. The same seed gives the same errors (the same draws whatever the
        design: common random numbers, for comparing designs or strategies)."""
        made = deposit(
            stack,
            self,
            runs=runs,
            seed=seed,
            rate_error_rel=rate_error_rel,
            signal_noise=signal_noise,
            index_error=index_error,
            delay_s=delay_s,
            rate_nm_s=rate_nm_s,
            client=client,
        )
        return made.thicknesses - stack.thicknesses


class TimeMonitoring(Strategy):
    """Each layer is deposited for its design thickness at the nominal rate (a timer, or a
    quartz crystal calibrated on the rate): its error is the rate error, independent from
    layer to layer, as `tolerance` samples it with sigma_rel = rate_error_rel."""

    def plan(self, design: Stack) -> list[LayerPlan | None]:
        return [None] * len(design.layers)

    def __repr__(self) -> str:
        return "TimeMonitoring()"


def _fit_weights(half: int) -> FloatArray:
    """Least-squares weights (3, 2 half + 1) of the coefficients c0, c1, c2 of a parabola
    c0 + c1 t + c2 t^2 through values at t = -half..half (the normal equations, solved in
    closed form: the odd and even parts separate on a symmetric grid)."""
    t = np.arange(-half, half + 1, dtype=np.float64)
    count = float(t.size)
    s2 = float(np.sum(t**2))
    s4 = float(np.sum(t**4))
    det = count * s4 - s2 * s2
    return np.array([(s4 - s2 * t**2) / det, t / s2, (count * t**2 - s2) / det])


class _LocalSignal:
    """The measured signal near a decision, to a fraction of a reading: the monitor's model
    plus a least-squares parabola through the readings' differences from it, over the window
    of 2 half + 1 readings around `centre` (R, positions in the grid).

    shift (R, nm): the model is taken `shift` later (its value at u - shift), so that its
    feature (extremum, level, best match) lies where the readings put theirs; the parabola then
    fits only what differs in shape, and its error (which grows as the square of the window)
    shrinks by as much as the difference did."""

    def __init__(
        self,
        readings: Readings,
        centre: IntArray,
        half: int,
        step: float,
        shift: FloatArray | None = None,
    ) -> None:
        grid = readings.grid
        middle = np.clip(centre, half, grid.size - 1 - half)
        positions = middle[:, np.newaxis] + np.arange(-half, half + 1)
        rows = np.arange(middle.size)[:, np.newaxis]
        self._shift = np.zeros(middle.size) if shift is None else shift
        expected = readings.model.signal(grid[positions] - self._shift[:, np.newaxis])
        residual = readings.values[rows, positions] - expected
        weights = _fit_weights(half)
        coefficients = []
        for row in weights:
            total = row[0] * residual[:, 0]
            for m in range(1, row.size):
                total = total + row[m] * residual[:, m]
            coefficients.append(total)
        self._c0, self._c1, self._c2 = coefficients
        self._model = readings.model
        self._step = step
        self.centre = grid[middle]
        self.lo = grid[middle - half]
        self.hi = grid[middle + half]
        self._ends: tuple[FloatArray, FloatArray, FloatArray, FloatArray] | None = None

    def ends(self) -> tuple[FloatArray, FloatArray, FloatArray, FloatArray]:
        """The signal and its slope at the window's ends: value and slope at lo, then at hi."""
        if self._ends is None:
            self._ends = (*self.at(self.lo), *self.at(self.hi))
        return self._ends

    def at(self, u: FloatArray) -> tuple[FloatArray, FloatArray]:
        """The signal and its slope (per nm) at the nominal thicknesses u (R): each (R, W)."""
        value, slope = self._model.signal_and_slope((u - self._shift)[:, np.newaxis])
        t = ((u - self.centre) / self._step)[:, np.newaxis]
        value = value[:, 0] + self._c0 + (self._c1 + self._c2 * t) * t
        slope = slope[:, 0] + (self._c1 + 2.0 * self._c2 * t) / self._step
        return value, slope


def _root(
    function: Callable[[FloatArray], FloatArray],
    lo: FloatArray,
    hi: FloatArray,
    steps: int = ROOT_STEPS,
    ends: tuple[FloatArray, FloatArray] | None = None,
) -> FloatArray:
    """A root of `function` (R) -> (R) between lo and hi, each run where it changes sign
    there (other runs get a meaningless value): the Illinois variant of regula falsi (Dowell
    and Jarratt, BIT 11, 168 (1971)), which keeps the root bracketed and converges
    superlinearly; the secant point is replaced by the midpoint wherever it is not strictly
    inside the bracket, and the point with the smallest |function| found is returned. ends:
    the function's values at lo and hi, where the caller has them."""
    f_lo, f_hi = (function(lo), function(hi)) if ends is None else ends
    kept = np.zeros(lo.shape, dtype=np.int8)  # which end stayed in the last step: -1 lo, +1 hi
    best = np.where(np.abs(f_lo) <= np.abs(f_hi), lo, hi)
    f_best = np.minimum(np.abs(f_lo), np.abs(f_hi))
    for _ in range(steps):
        with np.errstate(divide="ignore", invalid="ignore"):
            secant = (lo * f_hi - hi * f_lo) / (f_hi - f_lo)
        guess = np.where((secant > lo) & (secant < hi), secant, 0.5 * (lo + hi))
        value = function(guess)
        closer = np.abs(value) < f_best
        best = np.where(closer, guess, best)
        f_best = np.where(closer, np.abs(value), f_best)
        right = (value > 0) == (f_lo > 0)  # the root lies between the guess and hi
        lo, f_lo, hi, f_hi = (
            np.where(right, guess, lo),
            np.where(right, value, f_lo),
            np.where(right, hi, guess),
            np.where(right, f_hi, value),
        )
        # An end kept twice running has its value halved, so the next secant moves it.
        f_hi = np.where(right & (kept == 1), 0.5 * f_hi, f_hi)
        f_lo = np.where(~right & (kept == -1), 0.5 * f_lo, f_lo)
        kept = np.where(right, 1, -1).astype(np.int8)
    return best


def _turns(expected: FloatArray) -> tuple[NDArray[np.bool_], FloatArray]:
    """Where the expected signal (R, K) turns: True at the reading nearest each extremum (not
    at the first reading, where a layer on a flat phase starts level), and its differences."""
    steps = np.diff(expected, axis=1)
    turn = np.zeros(expected.shape, dtype=bool)
    turn[:, 1:-1] = steps[:, :-1] * steps[:, 1:] < 0
    return turn, steps


def _check_fit_readings(value: object) -> int:
    if (
        isinstance(value, bool)
        or not isinstance(value, (int, np.integer))
        or value < 3
        or value % 2 == 0
    ):
        raise ValueError(
            f"fit_readings must be an odd whole number >= 3 (the readings a parabola is fitted "
            f"through around a cut), got {value!r}: pass for example 7"
        )
    return int(value)


class _Optical(Strategy):
    """What the optical strategies share: the monitor's light, the witness, the readings."""

    per_layer_wavelength = True

    def __init__(
        self,
        wl_nm: float | ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "u",
        *,
        quantity: SignalQuantity = "T",
        witness: Witness | None = None,
        step_nm: float = 0.5,
        fit_readings: int = 7,
    ) -> None:
        self._wl = self._check_wavelengths(wl_nm)
        self._angle_deg = float(angle_deg) if is_real(angle_deg) else angle_deg
        self._theta = check_angle(angle_deg)
        self._pol: Polarisation = check_polarisation(pol)
        self._quantity: SignalQuantity = check_signal_quantity(quantity)
        if witness is not None and not isinstance(witness, Witness):
            raise TypeError(
                f"witness must be a filmox_tools.Witness or None (the part itself), got "
                f"{type(witness).__name__}: pass for example Witness(materials.BK7)"
            )
        self._witness = witness
        self._step = check_step(step_nm)
        self._fit = _check_fit_readings(fit_readings)

    def _check_wavelengths(self, wl_nm: object) -> FloatArray:
        if is_real(wl_nm):
            values = np.array([check_real(wl_nm, "wl_nm", "nm")])
        else:
            array = np.asarray(wl_nm)
            if array.ndim != 1 or array.size == 0 or array.dtype.kind not in "iuf":
                what = "one per layer" if self.per_layer_wavelength else "the band's wavelengths"
                raise TypeError(
                    f"wl_nm must be a wavelength in nm or a 1-D sequence of them ({what}), got "
                    f"{type(wl_nm).__name__} of shape {array.shape}"
                )
            values = array.astype(np.float64)
        if not np.all(np.isfinite(values) & (values > 0)):
            j = int(np.flatnonzero(~(np.isfinite(values) & (values > 0)))[0])
            raise ValueError(f"wl_nm must hold positive, finite wavelengths in nm, got {values[j]}")
        return values

    @property
    def wl_nm(self) -> FloatArray:
        """The monitoring wavelengths, nm (a copy)."""
        return self._wl.copy()

    @property
    def witness(self) -> Witness | None:
        return self._witness

    @property
    def step_nm(self) -> float:
        return self._step

    def _layer_wavelengths(self, layers: int) -> list[FloatArray]:
        if not self.per_layer_wavelength or self._wl.size == 1:
            return [self._wl] * layers
        if self._wl.size != layers:
            raise ValueError(
                f"wl_nm has {self._wl.size} wavelengths but the stack has {layers} layers: give "
                "one monitoring wavelength, or one per layer"
            )
        return [self._wl[j : j + 1] for j in range(layers)]

    def _reading_range(self, thickness: float) -> tuple[int, int]:
        """The first and last reading of a layer of this design thickness: from the start to
        half as far again (past the cut of a slow run), and the readings of a fit beyond."""
        half = self._fit // 2
        return 0, math.ceil(1.5 * thickness / self._step) + half + 2

    def plan(self, design: Stack) -> list[LayerPlan | None]:
        layers = len(design.layers)
        check_witness(self._witness, layers)
        plans: list[LayerPlan | None] = []
        for j, (wl, d) in enumerate(zip(self._layer_wavelengths(layers), design.thicknesses)):
            first, last = self._reading_range(float(d))
            plan = LayerPlan(
                wl, self._theta, self._pol, self._quantity, self._witness, self._step, first, last
            )
            # Every monitored layer's materials are evaluated here, so that a wavelength out of
            # a material's range is refused before any run starts.
            expected_growth(design, j, plan, self._design_below(design, j, plan))
            plans.append(self._planned(design, j, plan))
        return plans

    @staticmethod
    def _design_below(design: Stack, j: int, plan: LayerPlan) -> FloatArray:
        """The design thicknesses of the films below layer j that its monitor sees (1, n)."""
        films = design.thicknesses[j + 1 :]
        if plan.witness is not None:
            films = design.thicknesses[
                j + 1 : plan.witness.chip_end(j, design.thicknesses.size) + 1
            ]
        return films[np.newaxis]

    def _planned(self, design: Stack, j: int, plan: LayerPlan) -> LayerPlan:
        return plan

    def _describe(self) -> str:
        wl = f"{self._wl[0]:g}" if self._wl.size == 1 else f"<{self._wl.size} wavelengths>"
        witness = "" if self._witness is None else f", witness={self._witness!r}"
        return (
            f"{type(self).__name__}({wl}, angle_deg={self._angle_deg:g}, pol={self._pol!r}, "
            f"quantity={self._quantity!r}{witness}, step_nm={self._step:g}, "
            f"fit_readings={self._fit})"
        )

    def __repr__(self) -> str:
        return self._describe()


class TurningPoint(_Optical):
    """Stops each layer at a turning point (extremum) of the signal at the monitoring
    wavelength wl_nm (one, or one per layer): the extremum the design ends the layer at, so a
    quarter-wave layer stops at its first extremum, a half-wave layer at its second (not
    counting the extremum a layer on a quarter-wave stack starts at). Each layer's design
    thickness must lie at an extremum of its design signal (within 1 % of the layer).

    angle_deg, pol: the monitor's light; quantity: "T" (default) or "R"; witness: a `Witness`
    chip instead of the part; step_nm: nominal growth between readings (nm); fit_readings: how
    many readings around the extremum the parabola is fitted through (an extremum is flat, so
    more readings than for a level: 21 span 10 nm at the default step)."""

    def __init__(
        self,
        wl_nm: float | ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "u",
        *,
        quantity: SignalQuantity = "T",
        witness: Witness | None = None,
        step_nm: float = 0.5,
        fit_readings: int = 21,
    ) -> None:
        super().__init__(
            wl_nm,
            angle_deg,
            pol,
            quantity=quantity,
            witness=witness,
            step_nm=step_nm,
            fit_readings=fit_readings,
        )

    def _planned(self, design: Stack, j: int, plan: LayerPlan) -> LayerPlan:
        d = float(design.thicknesses[j])
        if d == 0.0:
            return plan
        model = expected_growth(design, j, plan, self._design_below(design, j, plan))
        grid = plan.grid
        expected = model.signal(grid[np.newaxis])[:, :, 0]
        turn, steps = _turns(expected)
        places = np.flatnonzero(turn[0])
        name = label(design.layers[j][0])
        signal = f"{self._quantity} at {plan.wl[0]:g} nm"
        if places.size == 0:
            raise ValueError(
                f"layer {j} ({name}, {d:g} nm) passes no turning point of {signal}, so "
                "turning-point monitoring cannot stop it: give that layer a shorter monitoring "
                "wavelength (wl_nm may hold one per layer), or use LevelMonitoring"
            )
        nearest = int(np.argmin(np.abs(grid[places] - d)))
        k = int(places[nearest])
        sign = 1.0 if steps[0, k - 1] > 0 else -1.0

        def slope(u: FloatArray) -> FloatArray:
            return sign * model.slope(u[:, np.newaxis])[:, 0, 0]

        where = float(_root(slope, grid[k - 1 : k], grid[k + 1 : k + 2])[0])
        if abs(where - d) > TURNING_POINT_TOLERANCE * d:
            raise ValueError(
                f"layer {j} ({name}, {d:g} nm) does not end at a turning point of {signal}: "
                f"the nearest is at {where:.4g} nm, where turning-point monitoring would cut it; "
                "monitor that layer at a wavelength where it ends at an extremum (wl_nm may "
                "hold one per layer), or use LevelMonitoring"
            )
        return plan

    def cut(self, layer: int, plan: LayerPlan, readings: Readings) -> FloatArray:
        values = readings.values[:, :, 0]
        runs, count = values.shape
        turn, steps = _turns(readings.expected[:, :, 0])
        k = np.arange(count)
        # The expected extremum nearest the design thickness (a layer on a quarter-wave stack
        # starts at an extremum, which a small error below may move to just after the start:
        # counting extrema from the start would take it for the first), and its neighbours.
        at_design = (readings.design_nm - readings.grid[0]) / plan.step_nm
        distance = np.where(turn, np.abs(k - at_design), np.inf)
        at = np.where(np.any(turn, axis=1), np.argmin(distance, axis=1), count - 1)
        before = np.max(np.where(turn & (k < at[:, np.newaxis]), k, 0), axis=1)
        after = np.min(np.where(turn & (k > at[:, np.newaxis]), k, count - 1), axis=1)
        # Search between the midpoints to the neighbouring extrema of the expected signal.
        low, high = (before + at) // 2, (at + after) // 2
        rows = np.arange(runs)
        sign = np.where(steps[rows, np.maximum(at - 1, 0)] > 0, 1.0, -1.0)  # +1: a maximum
        inside = (k >= low[:, np.newaxis]) & (k <= high[:, np.newaxis])
        centre = np.argmax(np.where(inside, sign[:, np.newaxis] * values, -np.inf), axis=1)
        # The expected extremum itself, between the readings around it.
        grid = readings.grid

        def expected_rising(u: FloatArray) -> FloatArray:
            return sign * readings.model.slope(u[:, np.newaxis])[:, 0, 0]

        lo = grid[np.maximum(at - 1, 0)]
        hi = grid[np.minimum(at + 1, count - 1)]
        bracketed = (expected_rising(lo) > 0) & (expected_rising(hi) < 0)
        reference = np.where(bracketed, _root(expected_rising, lo, hi), np.nan)
        half = self._fit // 2
        local = _LocalSignal(readings, centre, half, plan.step_nm)
        first = self._extremum(local, sign, ESTIMATE_STEPS)
        shift = np.where(np.isnan(reference), 0.0, first - reference)
        return self._extremum(_LocalSignal(readings, centre, half, plan.step_nm, shift), sign)

    @staticmethod
    def _extremum(local: _LocalSignal, sign: FloatArray, steps: int = ROOT_STEPS) -> FloatArray:
        """Where the local signal turns (a maximum where sign is +1, else a minimum); the more
        extreme end of the window where it does not turn inside it."""

        def rising(u: FloatArray) -> FloatArray:
            return sign * local.at(u)[1][:, 0]

        value_lo, slope_lo, value_hi, slope_hi = local.ends()
        ends = (sign * slope_lo[:, 0], sign * slope_hi[:, 0])
        root = _root(rising, local.lo, local.hi, steps, ends)
        turned = (ends[0] > 0) & (ends[1] < 0)
        end = np.where(sign * value_hi[:, 0] > sign * value_lo[:, 0], local.hi, local.lo)
        return np.where(turned, root, end)


class LevelMonitoring(_Optical):
    """Stops each layer where the signal at the monitoring wavelength wl_nm (one, or one per
    layer) reaches the level the design predicts for that layer on the films actually deposited
    below it: the first crossing after the extremum before the design thickness. Where the
    signal never reaches the level (an extremum short of it), the cut is at its closest
    approach. Arguments as `TurningPoint`."""

    def cut(self, layer: int, plan: LayerPlan, readings: Readings) -> FloatArray:
        values = readings.values[:, :, 0]
        expected = readings.expected[:, :, 0]
        runs, count = values.shape
        design = np.full((runs, 1), readings.design_nm)
        level = readings.model.signal(design)[:, 0, 0]
        turn, _ = _turns(expected)
        k = np.arange(count)
        at_design = (readings.design_nm - readings.grid[0]) / plan.step_nm
        start = np.max(np.where(turn & (k < at_design - 1), k, 0), axis=1)
        stop = np.min(np.where(turn & (k > at_design + 1), k, count - 1), axis=1)
        rows = np.arange(runs)
        direction = np.where(level >= expected[rows, start], 1.0, -1.0)
        inside = (k >= start[:, np.newaxis]) & (k <= stop[:, np.newaxis])
        crossed = inside & (direction[:, np.newaxis] * (values - level[:, np.newaxis]) >= 0)
        distance = np.where(inside, np.abs(values - level[:, np.newaxis]), np.inf)
        centre = np.where(
            np.any(crossed, axis=1), np.argmax(crossed, axis=1), np.argmin(distance, axis=1)
        )
        half = self._fit // 2
        # The step before the reading that crossed the level.
        before = readings.grid[np.maximum(centre - 1, 0)]
        after = readings.grid[centre]
        local = _LocalSignal(readings, centre, half, plan.step_nm)
        first = self._crossing(local, level, before, after, ESTIMATE_STEPS)
        # The model reaches the level at the design thickness.
        shift = first - readings.design_nm
        local = _LocalSignal(readings, centre, half, plan.step_nm, shift)
        return self._crossing(local, level, before, after)

    @staticmethod
    def _crossing(
        local: _LocalSignal,
        level: FloatArray,
        before: FloatArray,
        after: FloatArray,
        steps: int = ROOT_STEPS,
    ) -> FloatArray:
        """Where the local signal crosses the level: between `before` and `after` if it does
        there, else anywhere in the window; without a crossing, its closest approach (an
        extremum inside the window, or an end)."""

        def above(u: FloatArray) -> FloatArray:
            return local.at(u)[0][:, 0] - level

        def slope(u: FloatArray) -> FloatArray:
            return local.at(u)[1][:, 0]

        value_lo, slope_lo, value_hi, slope_hi = local.ends()
        above_lo, above_hi = value_lo[:, 0] - level, value_hi[:, 0] - level
        lo = np.maximum(before, local.lo)
        hi = np.minimum(after, local.hi)
        in_step = (above(lo) > 0) != (above(hi) > 0)
        in_window = (above_lo > 0) != (above_hi > 0)
        crossing = _root(
            above, np.where(in_step, lo, local.lo), np.where(in_step, hi, local.hi), steps
        )
        turned = (slope_lo[:, 0] > 0) != (slope_hi[:, 0] > 0)
        extremum = _root(slope, local.lo, local.hi, steps, (slope_lo[:, 0], slope_hi[:, 0]))
        end = np.where(np.abs(above_hi) < np.abs(above_lo), local.hi, local.lo)
        return np.where(in_step | in_window, crossing, np.where(turned, extremum, end))


class BroadbandMonitoring(_Optical):
    """Stops each layer where the spectrum measured over the wavelengths wl_nm (a 1-D array,
    nm) is closest, in least squares, to the spectrum the design predicts for the layer on the
    films actually deposited below it. The merit is searched over the readings within
    window_rel of the design thickness (0.2: from 80 to 120 %). Other arguments as
    `TurningPoint`."""

    per_layer_wavelength = False

    def __init__(
        self,
        wl_nm: ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "u",
        *,
        quantity: SignalQuantity = "T",
        witness: Witness | None = None,
        step_nm: float = 0.5,
        fit_readings: int = 7,
        window_rel: float = 0.2,
    ) -> None:
        super().__init__(
            wl_nm,
            angle_deg,
            pol,
            quantity=quantity,
            witness=witness,
            step_nm=step_nm,
            fit_readings=fit_readings,
        )
        window = check_real(window_rel, "window_rel")
        if not 0.0 < window < 1.0:
            raise ValueError(
                f"window_rel must be a fraction of the layer between 0 and 1, got {window:g}: "
                "pass for example 0.2 to search from 80 to 120 % of each layer"
            )
        self._window = window

    def _reading_range(self, thickness: float) -> tuple[int, int]:
        half = self._fit // 2
        first = max(0, math.floor((1.0 - self._window) * thickness / self._step) - half)
        last = max(
            math.ceil((1.0 + self._window) * thickness / self._step) + half, first + 2 * half
        )
        return first, last

    def cut(self, layer: int, plan: LayerPlan, readings: Readings) -> FloatArray:
        runs = readings.values.shape[0]
        design = np.full((runs, 1), readings.design_nm)
        target = readings.model.signal(design)[:, 0]  # (R, W)
        merit = np.mean((readings.values - target[:, np.newaxis]) ** 2, axis=2)
        centre = np.argmin(merit, axis=1)
        half = self._fit // 2
        local = _LocalSignal(readings, centre, half, plan.step_nm)
        first = self._best_match(local, target, ESTIMATE_STEPS)
        # The model matches the target best at the design thickness.
        shift = first - readings.design_nm
        local = _LocalSignal(readings, centre, half, plan.step_nm, shift)
        return self._best_match(local, target)

    @staticmethod
    def _best_match(local: _LocalSignal, target: FloatArray, steps: int = ROOT_STEPS) -> FloatArray:
        """Where the mean square difference of the local spectrum from the target is least
        (a zero of its derivative inside the window, else the better end)."""

        def descent(u: FloatArray) -> FloatArray:
            value, slope = local.at(u)
            return np.asarray(np.mean((value - target) * slope, axis=1))  # d merit / du / 2

        value_lo, slope_lo, value_hi, slope_hi = local.ends()
        ends = (
            np.asarray(np.mean((value_lo - target) * slope_lo, axis=1)),
            np.asarray(np.mean((value_hi - target) * slope_hi, axis=1)),
        )
        root = _root(descent, local.lo, local.hi, steps, ends)
        found = (ends[0] < 0) & (ends[1] > 0)
        merit_lo = np.mean((value_lo - target) ** 2, axis=1)
        merit_hi = np.mean((value_hi - target) ** 2, axis=1)
        return np.where(found, root, np.where(merit_hi < merit_lo, local.hi, local.lo))

    def __repr__(self) -> str:
        return f"{self._describe()[:-1]}, window_rel={self._window:g})"
