"""Design targets and the merit of a stack against them.

A `Target` asks for one quantity of the stack (R, T, A at every wavelength of a grid; the group
delay "GD" (fs) or group-delay dispersion "GDD" (fs^2) of the reflection; the ellipsometric
"psi" and "delta" (degrees); or the L*, a*, b* colour of its reflection) at one angle and
polarisation, to equal a value, or to stay below or above it. The merit of a stack against a
list of targets is the root mean square of the weighted deviations of all their points together:

    merit = sqrt(sum_i e_i^2 / N),   e_i = weight (f_i - value_i)

over the N points of all targets, f_i the stack's quantity at point i; for a "below" target e_i
counts only where f_i > value_i, for an "above" target only where f_i < value_i (0 elsewhere).

Each quantity is one row of the `QUANTITIES` table: how its values are checked, computed from the
stack and differentiated with respect to the layer thicknesses.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Callable, Literal, NamedTuple, Sequence

import numpy as np

from ._checks import (
    check_angle,
    check_array,
    check_convention,
    check_polarisation,
    check_real,
    check_wavelengths,
    is_real,
)
from ._evaluation import CORE, Evaluator
from .colorimetry import DEFAULT_OBSERVER, check_colour_grid, lab_of, xyz_weights
from .optics import Quantity, select_quantity
from .results import Spectrum

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Convention, Polarisation
    from .stack import Stack

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["QUANTITIES", "Target", "merit"]

Kind = Literal["equal", "below", "above"]
KINDS: tuple[Kind, ...] = ("equal", "below", "above")

# How far outside [0, 1] a measured R or T may lie through noise (absolute).
NOISE_MARGIN = 0.02

# The illuminant and observer of colour targets.
COLOUR_ILLUMINANT = "D65"


def fraction_problem(values: FloatArray, wl: FloatArray, name: str, scalar: bool) -> str | None:
    """The message for R, T or A values outside [0, 1] by more than noise, or None.

    Photometric noise puts a measured R or T near 0 or 1 slightly outside [0, 1]; a value
    further out is a slip of scale (per cent, counts) or baseline."""
    outside = (values < -NOISE_MARGIN) | (values > 1 + NOISE_MARGIN)
    if not np.any(outside):
        return None
    j = int(np.flatnonzero(outside)[0])
    where = "" if scalar else f" at index {j} (wl = {wl[j]:g})"
    message = (
        f"{name} must hold fractions of the incident power, from 0 to 1 (give or take "
        f"{NOISE_MARGIN:g} of noise), got {values[j]:g}{where}"
    )
    if np.all(values >= -NOISE_MARGIN) and np.max(values) <= 100 * (1 + NOISE_MARGIN):
        return message + f": these look like per cent; divide {name} by 100"
    return message + ": check the scale and the baseline of the measurement"


class QuantityRule(NamedTuple):
    """One row of `QUANTITIES`.

    per_wavelength: one value per wavelength of the target (R, T, A, GD, ...), or one for the
    whole spectrum (a colour coordinate). check: raises ValueError for values the quantity
    cannot take. of_spectra: the quantity's values, (S, points), from R and T (S, W) of S
    stacks at the target's wavelengths, angle and polarisation; None for a quantity of the
    amplitudes, which `of_stack` gives instead, (points,) for one stack. jacobian: the
    derivatives of the values of one stack with respect to its layer thicknesses, (points,
    layers), per nm. polarisations: the `pol` a target of it may take; default_pol: the one
    it takes when given None."""

    per_wavelength: bool
    check: Callable[[FloatArray, FloatArray, bool], None]
    of_spectra: Callable[[FloatArray, FloatArray, Target], FloatArray] | None
    jacobian: Callable[[Stack, Target, Evaluator], FloatArray]
    of_stack: Callable[[Stack, Target], FloatArray] | None = None
    polarisations: tuple[str, ...] = ("s", "p", "u")
    default_pol: Polarisation = "u"


def _check_fraction(values: FloatArray, wl: FloatArray, scalar: bool) -> None:
    problem = fraction_problem(values, wl, "value", scalar)
    if problem is not None:
        raise ValueError(problem)


def _power_jacobians(stack: Stack, target: Target, evaluator: Evaluator) -> Spectrum:
    """dR/dd and dT/dd, (L, W), of `stack` at the target's wavelengths, angle and pol."""
    wl = target.wl
    theta = math.radians(target.angle_deg)
    return evaluator.power_jacobians(
        stack.thicknesses, stack.cached_indices(wl), wl, theta, target.pol
    )


def _photometric(quantity: Quantity) -> QuantityRule:
    def of_spectra(r: FloatArray, t: FloatArray, target: Target) -> FloatArray:
        return {"R": r, "T": t, "A": 1.0 - r - t}[quantity]

    def jacobian(stack: Stack, target: Target, evaluator: Evaluator) -> FloatArray:
        d_r, d_t = _power_jacobians(stack, target, evaluator)
        return select_quantity(Spectrum(d_r, d_t), quantity).T

    return QuantityRule(True, _check_fraction, of_spectra, jacobian)


def _check_lightness(values: FloatArray, wl: FloatArray, scalar: bool) -> None:
    value = float(values[0])
    if not 0.0 <= value <= 100.0:
        raise ValueError(
            f"value of an 'L*' target must be a lightness from 0 to 100, got {value:g}"
        )


def _check_chroma(values: FloatArray, wl: FloatArray, scalar: bool) -> None:
    """a* and b* may take any finite value."""


def _colour_of_reflection(
    channel: int, check: Callable[[FloatArray, FloatArray, bool], None]
) -> QuantityRule:
    """L* (0), a* (1) or b* (2) of the reflected light, D65 and the CIE 1931 2 degree observer.

    ASTM E308 weighting is linear in the spectrum, XYZ = R @ M, so d XYZ / d d = M^T dR/dd;
    L*a*b* follows from XYZ through colour-science, differentiated by central differences in
    XYZ (it is smooth away from black)."""

    def of_spectra(r: FloatArray, t: FloatArray, target: Target) -> FloatArray:
        xyz = r @ xyz_weights(target.wl, COLOUR_ILLUMINANT, DEFAULT_OBSERVER)
        return lab_of(xyz, COLOUR_ILLUMINANT, DEFAULT_OBSERVER)[:, channel : channel + 1]

    def jacobian(stack: Stack, target: Target, evaluator: Evaluator) -> FloatArray:
        r, _ = _spectra(stack, target, evaluator)
        weights = xyz_weights(target.wl, COLOUR_ILLUMINANT, DEFAULT_OBSERVER)
        xyz = r[0] @ weights
        step = 1e-6 * max(float(np.max(xyz)), 1e-3)
        shifts = step * np.eye(3)
        lab_plus = lab_of(xyz + shifts, COLOUR_ILLUMINANT, DEFAULT_OBSERVER)[:, channel]
        lab_minus = lab_of(xyz - shifts, COLOUR_ILLUMINANT, DEFAULT_OBSERVER)[:, channel]
        gradient = (lab_plus - lab_minus) / (2 * step)  # d channel / d XYZ
        d_r, _ = _power_jacobians(stack, target, evaluator)
        return (gradient @ (weights.T @ d_r.T))[None, :]

    return QuantityRule(False, check, of_spectra, jacobian)


def _any_finite(values: FloatArray, wl: FloatArray, scalar: bool) -> None:
    """A group delay (fs), a GDD (fs^2) or a Delta (degrees, compared modulo 360) may take any
    finite value."""


# Step of the central differences of the group delay and GDD with respect to a thickness, nm.
# GD and GDD are smooth on the scale of a wavelength inside the layer; over 1e-3 nm the
# truncation error is about 1e-7 of the derivative and rounding less.
DELAY_STEP_NM = 1e-3


def _delay(which: Literal["GD", "GDD"]) -> QuantityRule:
    """Group delay (fs) or GDD (fs^2) of the reflection, analytic from the core, the materials'
    dispersion included. Their thickness derivatives are central differences of those analytic
    values (one-sided, second order, at a layer thinner than the step)."""

    def of_stack(stack: Stack, target: Target) -> FloatArray:
        if which == "GD":
            return stack.group_delay(target.wl, target.angle_deg, target.pol)
        return stack.gdd(target.wl, target.angle_deg, target.pol)

    def jacobian(stack: Stack, target: Target, evaluator: Evaluator) -> FloatArray:
        start = stack.thicknesses
        columns = []
        value = of_stack(stack, target)
        for i, thickness in enumerate(start):
            step = np.zeros(start.size)
            step[i] = DELAY_STEP_NM
            plus = of_stack(stack.with_thicknesses(start + step), target)
            if thickness < DELAY_STEP_NM:
                two = of_stack(stack.with_thicknesses(start + 2 * step), target)
                columns.append((4 * plus - two - 3 * value) / (2 * DELAY_STEP_NM))
            else:
                minus = of_stack(stack.with_thicknesses(start - step), target)
                columns.append((plus - minus) / (2 * DELAY_STEP_NM))
        return np.array(columns).reshape(start.size, target.wl.size).T

    return QuantityRule(True, _any_finite, None, jacobian, of_stack, ("s", "p", "u"), "s")


def _check_psi(values: FloatArray, wl: FloatArray, scalar: bool) -> None:
    outside = (values < 0.0) | (values > 90.0)
    if np.any(outside):
        j = int(np.flatnonzero(outside)[0])
        where = "" if scalar else f" at index {j} (wl = {wl[j]:g})"
        raise ValueError(
            f"value of a 'psi' target must be an angle in degrees from 0 to 90, got "
            f"{values[j]:g}{where}: give Psi in degrees, tan(Psi) = |r_p / r_s|"
        )


def _ellipsometric(channel: Literal[0, 1]) -> QuantityRule:
    """Psi (0) or Delta (1) in degrees in the target's convention, with exact thickness
    derivatives from the core's derivatives of r_s and r_p. Delta is compared with its target
    modulo 360 degrees, so a target may give it in any range."""

    def of_stack(stack: Stack, target: Target) -> FloatArray:
        angles = stack.ellipsometry(target.wl, target.angle_deg, convention=target.convention)
        values = angles[channel]
        if channel == 1:
            # The deviation from the target modulo 360 degrees, in (-180, 180].
            offset = np.remainder(values - target.value + 180.0, 360.0) - 180.0
            values = target.value + np.where(offset == -180.0, 180.0, offset)
        return values

    def jacobian(stack: Stack, target: Target, evaluator: Evaluator) -> FloatArray:
        wl = target.wl
        theta = math.radians(target.angle_deg)
        n = stack.cached_indices(wl)
        derivatives = evaluator.ellipsometry_jacobians(
            stack.thicknesses, n, wl, theta, target.convention
        )
        return np.ascontiguousarray(derivatives[channel].T)

    check = _check_psi if channel == 0 else _any_finite
    return QuantityRule(True, check, None, jacobian, of_stack, ("u",))


# The quantities a target can ask for.
QUANTITIES: dict[str, QuantityRule] = {
    "R": _photometric("R"),
    "T": _photometric("T"),
    "A": _photometric("A"),
    "GD": _delay("GD"),
    "GDD": _delay("GDD"),
    "psi": _ellipsometric(0),
    "delta": _ellipsometric(1),
    "L*": _colour_of_reflection(0, _check_lightness),
    "a*": _colour_of_reflection(1, _check_chroma),
    "b*": _colour_of_reflection(2, _check_chroma),
}


class Target:
    """What a design should do: `quantity` of the stack at the wavelengths `wl` (nm), seen at
    `angle_deg` in polarisation `pol`, equal to `value` (kind "equal"), or at most ("below")
    or at least ("above") `value`, counted with `weight` in the merit (see `merit`).

    quantity: "R", "T" or "A" (fractions; value a number or one per wavelength); "GD" or "GDD",
    the group delay (fs) or group-delay dispersion (fs^2) of r in polarisation "s" or "p"
    ("u" only at normal incidence, where they coincide); "psi" or "delta", the ellipsometric
    angles in degrees in the `convention` of `Stack.ellipsometry` ("instrument", as
    ellipsometers and pyElli report them, or "tmm"; Delta compared modulo 360, so any angle
    will do; pol "u", as they compare p with s); or the colour of the reflection "L*", "a*" or
    "b*" (CIE 1976 under D65, CIE 1931 2 degree observer, through colour-science; value one
    number, wl a colour grid: uniform steps of 1, 5, 10 or 20 nm over at least 400-700 nm).
    pol None takes the quantity's own default: "u" for R, T, A, psi, delta and the colour,
    "s" for GD and GDD. Checked when made; read-only afterwards.
    """

    __slots__ = (
        "_angle_deg",
        "_convention",
        "_kind",
        "_pol",
        "_quantity",
        "_value",
        "_weight",
        "_wl",
    )

    def __init__(
        self,
        quantity: str,
        wl: ArrayLike,
        value: ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation | None = None,
        kind: Kind = "equal",
        weight: float = 1.0,
        *,
        convention: Convention = "instrument",
    ) -> None:
        if not isinstance(quantity, str) or quantity not in QUANTITIES:
            names = ", ".join(repr(name) for name in QUANTITIES)
            raise ValueError(f"quantity must be one of {names}, got {quantity!r}")
        rule = QUANTITIES[quantity]
        wavelengths = check_wavelengths(wl) if rule.per_wavelength else check_colour_grid(wl)
        if wavelengths.size == 0:
            raise ValueError("wl is empty: pass the wavelengths (nm) the target applies to")
        scalar = is_real(value)
        if scalar:
            values = np.full(
                wavelengths.size if rule.per_wavelength else 1,
                check_real(value, "value"),
            )
        elif not rule.per_wavelength:
            raise TypeError(
                f"value of a {quantity!r} target must be one number, the colour of the whole "
                f"spectrum, got {type(value).__name__}: pass a float"
            )
        else:
            values = check_array(
                value,
                "value",
                np.float64,
                1,
                "a number, or np.asarray(value, dtype=float) with one value per wavelength",
            ).copy()
            if values.size != wavelengths.size:
                raise ValueError(
                    f"value has {values.size} values but wl has {wavelengths.size} wavelengths: "
                    "pass one number, or one value per wavelength"
                )
            if not np.all(np.isfinite(values)):
                raise ValueError(
                    "value has NaN or infinite values: drop those wavelengths from wl and value"
                )
        rule.check(values, wavelengths, scalar)
        check_angle(angle_deg)
        if not isinstance(kind, str) or kind not in KINDS:
            raise ValueError(f"kind must be 'equal', 'below' or 'above', got {kind!r}")
        weight_value = check_real(weight, "weight")
        if weight_value <= 0:
            raise ValueError(
                f"weight must be a number > 0, got {weight_value:g}: leave out a target that "
                "should not count"
            )
        polarisation = rule.default_pol if pol is None else check_polarisation(pol)
        if polarisation not in rule.polarisations:
            raise ValueError(
                f"pol of a {quantity!r} target must be 'u' (or None), got {polarisation!r}: Psi "
                "and Delta compare p with s"
            )
        if quantity in ("GD", "GDD") and polarisation == "u" and float(angle_deg) != 0.0:
            raise ValueError(
                f"pol of a {quantity!r} target at {float(angle_deg):g} degrees must be 's' or "
                "'p', got 'u': s and p light are delayed differently at oblique incidence"
            )
        self._convention: Convention = check_convention(convention)
        values.setflags(write=False)
        wavelengths = wavelengths.copy()
        wavelengths.setflags(write=False)
        self._quantity = quantity
        self._wl: FloatArray = wavelengths
        self._value: FloatArray = values
        self._angle_deg = float(angle_deg)
        self._pol: Polarisation = polarisation
        self._kind: Kind = kind
        self._weight = weight_value

    @property
    def quantity(self) -> str:
        return self._quantity

    @property
    def wl(self) -> FloatArray:
        """The wavelengths, nm (read-only array)."""
        return self._wl

    @property
    def value(self) -> FloatArray:
        """The values asked for, one per point (read-only array; one point for a colour)."""
        return self._value

    @property
    def angle_deg(self) -> float:
        return self._angle_deg

    @property
    def pol(self) -> Polarisation:
        """The polarisation, the quantity's default filled in when the target was made."""
        return self._pol

    @property
    def kind(self) -> Kind:
        return self._kind

    @property
    def weight(self) -> float:
        return self._weight

    @property
    def convention(self) -> Convention:
        """The convention of Psi and Delta ("instrument" or "tmm"; no effect on others)."""
        return self._convention

    @property
    def points(self) -> int:
        """How many terms the target adds to the merit."""
        return self._value.size

    def deviations(self, values: FloatArray) -> FloatArray:
        """The weighted deviations e_i of the stack's values (see the module's docstring)."""
        deviation = self._weight * (values - self._value)
        if self._kind == "below":
            return np.maximum(deviation, 0.0)
        if self._kind == "above":
            return np.minimum(deviation, 0.0)
        return deviation

    def __repr__(self) -> str:
        span = f"{self._wl[0]:g}-{self._wl[-1]:g} nm" if self._wl.size > 1 else f"{self._wl[0]:g}"
        convention = (
            f", convention={self._convention!r}" if self._quantity in ("psi", "delta") else ""
        )
        return (
            f"Target({self._quantity!r}, {span} ({self._wl.size}), {self._kind}, "
            f"angle_deg={self._angle_deg:g}, pol={self._pol!r}, weight={self._weight:g}"
            f"{convention})"
        )


def check_targets(targets: object) -> list[Target]:
    """`targets` as a non-empty list of `Target`, or TypeError/ValueError saying what to pass."""
    if isinstance(targets, Target):
        return [targets]
    if isinstance(targets, (str, bytes)) or not isinstance(targets, Sequence):
        raise TypeError(
            f"targets must be a Target or a sequence of them, got {type(targets).__name__}: "
            "pass for example [Target('R', wl, 0.0, kind='below')]"
        )
    checked = list(targets)
    if not checked:
        raise ValueError("targets is empty: pass at least one Target")
    for i, target in enumerate(checked):
        if not isinstance(target, Target):
            raise TypeError(
                f"targets[{i}] must be a Target, got {type(target).__name__}: make it with "
                "Target(quantity, wl, value, ...)"
            )
    return checked


def _spectra(stack: Stack, target: Target, evaluator: Evaluator) -> Spectrum:
    """R and T, each (1, W), of `stack` at the target's wavelengths, angle and polarisation."""
    wl = target.wl
    theta = math.radians(target.angle_deg)
    d = stack.thicknesses
    r, t = evaluator.spectra(
        d[np.newaxis], stack.cached_indices(wl), wl, np.array([theta]), target.pol
    )
    return Spectrum(r[:, 0], t[:, 0])


def evaluate(stack: Stack, target: Target, evaluator: Evaluator = CORE) -> FloatArray:
    """The values of the target's quantity for `stack`, one per point."""
    rule = QUANTITIES[target.quantity]
    if rule.of_stack is not None:
        return np.asarray(rule.of_stack(stack, target), dtype=np.float64)
    assert rule.of_spectra is not None  # one of the two is given
    r, t = _spectra(stack, target, evaluator)
    values = rule.of_spectra(r, t, target)
    return np.asarray(values[0], dtype=np.float64)


def deviations(stack: Stack, targets: Sequence[Target], evaluator: Evaluator = CORE) -> FloatArray:
    """The weighted deviations of all points of `targets`, concatenated in their order."""
    return np.concatenate(
        [target.deviations(evaluate(stack, target, evaluator)) for target in targets]
    )


def deviation_jacobian(
    stack: Stack, targets: Sequence[Target], evaluator: Evaluator = CORE
) -> FloatArray:
    """d deviations / d thicknesses, (points, layers), per nm: the quantity's Jacobian times
    the weight where a point counts, 0 where a below or above target is met."""
    blocks = []
    for target in targets:
        rule = QUANTITIES[target.quantity]
        jacobian = target.weight * rule.jacobian(stack, target, evaluator)
        if target.kind != "equal":
            active = target.deviations(evaluate(stack, target, evaluator)) != 0.0
            jacobian = np.where(active[:, None], jacobian, 0.0)
        blocks.append(jacobian)
    return np.concatenate(blocks)


def merit(stack: Stack, targets: Target | Sequence[Target]) -> float:
    """The root mean square of the weighted deviations of `stack` from `targets`."""
    stack.check_coherent("merit")
    e = deviations(stack, check_targets(targets))
    return math.sqrt(float(np.mean(e**2)))
