"""What instruments see of a stack, and its exact derivatives: the forward model of a fit.

`observe(stack, quantity, wl, angle_deg, pol, *, convention, instrument)` is R, T, A, Psi or
Delta of a stack as an instrument records it, averaged over the instrument's bandwidth, angle
spread and the film's thickness spread across the spot (`Instrument`); `observe_sensitivities`
gives it with its derivatives with respect to any layer's thickness and any parameter of a
dispersion model used in the stack (`Handle`):

    ("thickness", i)             layer i's thickness, nm;
    ("parameter", material, p)   the parameter p of that material object (a
                                 `parametric.ModelMaterial`, such as `materials.tauc_lorentz`)
                                 wherever the stack uses it: the incidence medium, any layers,
                                 the exit medium (several uses add up).

The derivatives are exact, by the chain rule through the native core's derivatives of r and t
with respect to every medium's complex index and every thickness, and through the models'
analytic dn/dp: d value / dp = sum_j [d value / d Re n_j Re(dn_j/dp) + d value / d Im n_j
Im(dn_j/dp)] at every wavelength the value depends on (with a bandwidth, at every node of the
slit function). No finite differences are taken.

What is averaged: powers, never angles. R, T and A are averaged as they are; Psi and Delta come
from the averaged Mueller-matrix elements of the reflected light, R_s, R_p and the cross term
X = sum r_p conj(r_s) (see `_intensities`): the detector adds intensities, so the average is
weighted by them, and Psi and Delta are the angles of the normalised Stokes quantities N, C, S
of the averaged beam. Averaging mixes beams of different polarisation states, so the averaged
beam is partly depolarised; `Sensitivities.depolarisation` reports 1 - sqrt(N^2 + C^2 + S^2).
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Literal, NamedTuple, Sequence, Tuple, Union

import numpy as np

from ._checks import (
    check_angle,
    check_convention,
    check_polarisation,
    check_wavelengths,
)
from ._evaluation import CORE, normal_index, transverse_index
from ._intensities import QUANTITIES, Intensities, contract, observe_intensities, weighted_sum
from ._jets import Jet
from ._media import label
from .checks import check_stack
from .incoherent import incoherent_intensities
from .instrument import Instrument, angle_nodes, slit_nodes, thickness_nodes
from .parametric import ModelMaterial
from .stack import Stack

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Convention, Polarisation
    from ._intensities import Directions, Quantity

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = [
    "Handle",
    "Instrument",
    "ParameterHandle",
    "Sensitivities",
    "ThicknessHandle",
    "observe",
    "observe_sensitivities",
]

ThicknessHandle = Tuple[Literal["thickness"], int]
ParameterHandle = Tuple[Literal["parameter"], ModelMaterial, str]
Handle = Union[ThicknessHandle, ParameterHandle]


class Sensitivities(NamedTuple):
    """An observable and its derivatives.

    value: (W,), as `observe` gives it. jacobian: (len(wrt), W), d value / d handle, per nm
    for a thickness and per unit of the parameter for a model parameter (Psi and Delta in
    degrees). depolarisation: (W,) for Psi and Delta, 1 - sqrt(N^2 + C^2 + S^2) of the light
    the value was computed from (0 for one coherent beam), else None.
    """

    value: FloatArray
    jacobian: FloatArray
    depolarisation: FloatArray | None


def observe(
    stack: Stack,
    quantity: Quantity,
    wl: ArrayLike,
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
    *,
    convention: Convention = "instrument",
    instrument: Instrument | None = None,
) -> FloatArray:
    """`quantity` of `stack` as `instrument` records it: (W,) for the wavelengths `wl` (1-D
    float64, nm).

    quantity: "R", "T" or "A" (= 1 - R - T), fractions of the incident power, in `pol` ("s",
    "p" or "u"); or "psi" or "delta", degrees, in `convention` ("instrument": Delta as
    ellipsometers report it, in [0, 360); "tmm": as tmm.ellips gives it; pol must be "u",
    they compare p with s). angle_deg: the angle of incidence in the incidence medium.
    instrument: None (or `Instrument()`) for the stack's own spectrum, which is then the same
    as `Stack.spectrum` or `Stack.ellipsometry` give, to the bit.
    """
    return _observe(stack, quantity, wl, angle_deg, pol, convention, instrument, ()).value


def observe_sensitivities(
    stack: Stack,
    quantity: Quantity,
    wl: ArrayLike,
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
    *,
    convention: Convention = "instrument",
    instrument: Instrument | None = None,
    wrt: Sequence[Handle] = (),
) -> Sensitivities:
    """`observe`'s value with its exact derivatives with respect to each handle in `wrt`:
    ("thickness", i) for layer i, ("parameter", material, name) for a parameter of a dispersion
    model used in the stack (see the module's docstring). Returns `Sensitivities(value,
    jacobian, depolarisation)`, the jacobian (len(wrt), W)."""
    return _observe(stack, quantity, wl, angle_deg, pol, convention, instrument, wrt)


# -- checks ---------------------------------------------------------------------------------


def _check_quantity(quantity: object) -> Quantity:
    for option in QUANTITIES:
        if isinstance(quantity, str) and quantity == option:
            return option
    names = ", ".join(repr(q) for q in QUANTITIES)
    raise ValueError(f"quantity must be one of {names}, got {quantity!r}")


def stack_media(stack: Stack) -> list[object]:
    """The stack's media in the rows of its index matrix: incidence, layers, exit."""
    return [stack.incidence, *(layer[0] for layer in stack.layers), stack.exit]


def _check_handles(stack: Stack, wrt: object) -> list[tuple[str, object, object]]:
    """The handles as (kind, layer index or material, parameter name or None), checked."""
    if isinstance(wrt, (str, bytes)) or not isinstance(wrt, Sequence):
        raise TypeError(
            f"wrt must be a sequence of handles, got {type(wrt).__name__}: pass for example "
            "[('thickness', 0), ('parameter', film, 'eg')]"
        )
    layers = len(stack.layers)
    media = stack_media(stack)
    checked: list[tuple[str, object, object]] = []
    for k, handle in enumerate(wrt):
        where = f"wrt[{k}]"
        if isinstance(handle, tuple) and len(handle) == 2 and handle[0] == "thickness":
            index = handle[1]
            if isinstance(index, (bool, np.bool_)) or not isinstance(index, (int, np.integer)):
                raise TypeError(
                    f"{where} = {handle!r}: a thickness handle is ('thickness', i) with i the "
                    f"index of a layer, an int"
                )
            if not 0 <= index < layers:
                raise ValueError(
                    f"{where} = {handle!r}: the stack has {layers} layers, so i must be from 0 "
                    f"to {layers - 1}"
                    if layers
                    else f"{where} = {handle!r}: the stack has no layers, so no thickness"
                )
            checked.append(("thickness", int(index), None))
            continue
        if isinstance(handle, tuple) and len(handle) == 3 and handle[0] == "parameter":
            _, material, name = handle
            if not isinstance(material, ModelMaterial):
                raise TypeError(
                    f"{where}: {label(material)} has no parameters: a parameter handle is "
                    "('parameter', material, name) with a dispersion model such as "
                    "materials.tauc_lorentz(...)"
                )
            if not isinstance(name, str) or name not in material.parameters:
                raise ValueError(
                    f"{where}: {material.name} has no parameter {name!r}: its parameters are "
                    f"{', '.join(material.parameters)}"
                )
            if not any(medium is material for medium in media):
                raise ValueError(
                    f"{where}: {material.name} is not a medium of this stack: pass the very "
                    "material object of its layers, incidence or exit (with_parameters makes "
                    "a new one)"
                )
            checked.append(("parameter", material, name))
            continue
        raise TypeError(
            f"{where} must be ('thickness', layer_index) or ('parameter', material, name), "
            f"got {handle!r}"
        )
    return checked


# -- the evaluation -------------------------------------------------------------------------


def _observe(
    stack: Stack,
    quantity: object,
    wl: ArrayLike,
    angle_deg: float,
    pol: object,
    convention: object,
    instrument: object,
    wrt: object,
) -> Sensitivities:
    if not isinstance(stack, Stack):
        raise TypeError(
            f"stack must be a filmox_tools.Stack, got {type(stack).__name__}: pass for example "
            "Stack([(film, 100.0)], exit=materials.SILICON)"
        )
    what = _check_quantity(quantity)
    wavelengths = check_wavelengths(wl)
    theta = check_angle(angle_deg)
    polarisation = check_polarisation(pol)
    if what in ("psi", "delta") and polarisation != "u":
        raise ValueError(
            f"pol of {what!r} must be 'u', got {polarisation!r}: Psi and Delta compare p with s"
        )
    delta_convention = check_convention(convention)
    if instrument is None:
        instrument = Instrument()
    if not isinstance(instrument, Instrument):
        raise TypeError(
            f"instrument must be an Instrument or None, got {type(instrument).__name__}: pass "
            "for example Instrument(bandwidth_nm=2.0)"
        )
    handles = _check_handles(stack, wrt)
    ellipsometric = what in ("psi", "delta")
    if instrument.ideal:
        # The stack's own values, to the bit; one coherent beam is not depolarised, and
        # without handles the values are all there is to compute.
        value = _plain_value(stack, what, wavelengths, angle_deg, polarisation, delta_convention)
        coherent = not stack.incoherent_layers
        if not handles and (coherent or not ellipsometric):
            depolarisation = np.zeros(wavelengths.size) if ellipsometric else None
            return Sensitivities(value, np.zeros((0, wavelengths.size)), depolarisation)
    plan = ObservationPlan(stack, wavelengths, theta, instrument, handles)
    observed = observe_intensities(plan.intensities(), what, polarisation, delta_convention)
    jacobian = observed.jacobian
    if jacobian is None:
        jacobian = np.zeros((0, wavelengths.size))
    depolarisation = observed.depolarisation
    if instrument.ideal:
        if depolarisation is not None and coherent:
            depolarisation = np.zeros(wavelengths.size)
    else:
        value = observed.value
    return Sensitivities(value, np.ascontiguousarray(jacobian), depolarisation)


def _plain_value(
    stack: Stack,
    quantity: Quantity,
    wl: FloatArray,
    angle_deg: float,
    pol: Polarisation,
    convention: Convention,
) -> FloatArray:
    if quantity in ("psi", "delta"):
        psi, delta = stack.ellipsometry(wl, angle_deg, convention=convention)
        return psi if quantity == "psi" else delta
    r, t = stack.spectrum(wl, angle_deg, pol)
    return r if quantity == "R" else t if quantity == "T" else 1.0 - r - t


class ObservationPlan:
    """The quadrature of one observation: the wavelength, angle and thickness nodes, the
    indices at the wavelength nodes and the handles' coefficients there."""

    def __init__(
        self,
        stack: Stack,
        wl: FloatArray,
        theta: float,
        instrument: Instrument,
        handles: Sequence[tuple[object, ...]],
    ) -> None:
        self.stack = stack
        self.wl = wl
        self.theta = theta
        self.handles = handles
        self.incoherent = stack.incoherent_layers
        d = stack.thicknesses
        n = stack.cached_indices(wl)
        check_stack(d, n, wl)
        self.d = d
        # What oscillates: the phase of a coherent layer, 2 pi q d / lambda each way, and the
        # exponent of an incoherent layer's attenuation, 2 pi Im(q) d / lambda.
        coherent = np.ones(d.size, dtype=bool)
        coherent[list(self.incoherent)] = False
        self.coherent = coherent
        size = np.where(coherent[:, np.newaxis], np.abs(n[1:-1]), np.abs(n[1:-1].imag))
        phase = 4.0 * math.pi * (size * d[:, np.newaxis]).sum(axis=0) / wl
        path = float(np.max(phase)) if wl.size else 0.0
        # The phase swept over each distribution (see `instrument`).
        self.slit = slit_nodes(instrument, _bandwidth_span(path, wl, instrument.bandwidth_nm))
        angle_span = _angle_span(n, d, coherent, wl, theta, instrument)
        self.angles = angle_nodes(instrument, angle_span)
        # The Gaussian of the angles must stay below grazing incidence: beyond 6 standard
        # deviations lies 2e-9 of it (and the nodes reach no further than that).
        reach = max(float(np.max(np.abs(self.angles.points))), 6.0 * instrument.angle_sigma_deg)
        if abs(math.degrees(theta)) + reach >= 90.0:
            raise ValueError(
                f"the angle spread of angle_spread_deg = {instrument.angle_spread_deg:g} is "
                f"averaged over angles up to {reach:.3g} degrees from angle_deg = "
                f"{math.degrees(theta):g}, which reaches 90: measure at a smaller angle, or "
                "narrow the spread"
            )
        self.scales = thickness_nodes(instrument, path * 2.0 * instrument.thickness_spread)
        offsets = self.slit.points
        grid = (wl[np.newaxis, :] + offsets[:, np.newaxis]).ravel()
        if grid.size and np.min(grid) <= 0:
            raise ValueError(
                f"the slit function of bandwidth_nm = {instrument.bandwidth_nm:g} reaches "
                f"{np.min(grid):g} nm from wl = {wl.min():g} nm: wavelengths must stay > 0; "
                "narrow the bandwidth or start wl higher"
            )
        self.grid = grid
        self.n = n if offsets.size == 1 else stack.cached_indices(grid)
        if offsets.size > 1:
            check_stack(d, self.n, grid)
        self.terms = self._terms()

    def _terms(self) -> list[list[tuple[int, float | FloatArray]]]:
        return handle_terms(stack_media(self.stack), self.grid, self.handles)

    def _scaled_terms(self, scale: float) -> list[list[tuple[int, float | FloatArray]]]:
        """The terms at a thickness node d * scale: d/d d_l = scale d/d (scale d_l)."""
        if scale == 1.0:
            return self.terms
        thickness_from = 2 * (self.d.size + 2)
        return [
            [(v, c * scale if v >= thickness_from else c) for v, c in rows] for rows in self.terms
        ]

    def intensities(self) -> Intensities:
        """The five power quantities averaged over every node, with their derivatives along
        the handles."""
        derivatives = bool(self.handles)
        parts: list[tuple[float, Intensities]] = []
        for angle, angle_weight in zip(*self.angles):
            theta = self.theta + math.radians(float(angle))
            for scale, scale_weight in zip(*self.scales):
                d = self.d * float(scale)
                terms = self._scaled_terms(float(scale)) if derivatives else None
                node = _stack_intensities(d, self.n, self.grid, theta, self.incoherent, terms)
                parts.append((float(angle_weight * scale_weight), node))
        total = parts[0][1] if len(parts) == 1 and parts[0][0] == 1.0 else weighted_sum(parts)
        return _average_slit(total, self.slit.weights, self.wl.size)


def handle_terms(
    media: Sequence[object], wl: FloatArray, handles: Sequence[tuple[object, ...]]
) -> list[list[tuple[int, float | FloatArray]]]:
    """Per handle (checked: ("thickness", l[, None]) or ("parameter", material, name)), the
    directions of the core's derivatives (Re n_j: j, Im n_j: N + j, thickness l: 2 N + l, for
    the N `media` from the incidence side) and their coefficients at the wavelengths `wl`: 1
    for a thickness, Re and Im of dn/dp for a parameter wherever its material stands (the
    models' analytic derivatives, each material evaluated once for all its parameters)."""
    count = len(media)
    derivatives: dict[int, dict[str, ComplexArray]] = {}
    wanted: dict[int, list[str]] = {}
    materials: dict[int, ModelMaterial] = {}
    for kind, what, *named in handles:
        if kind == "parameter":
            name = named[0]
            assert isinstance(what, ModelMaterial) and isinstance(name, str)
            materials[id(what)] = what
            wanted.setdefault(id(what), [])
            if name not in wanted[id(what)]:
                wanted[id(what)].append(name)
    for key, names in wanted.items():
        derivatives[key] = materials[key].parameter_derivatives(wl, names)
    terms: list[list[tuple[int, float | FloatArray]]] = []
    for kind, what, *named in handles:
        if kind == "thickness":
            assert isinstance(what, int)
            terms.append([(2 * count + what, 1.0)])
            continue
        name = named[0]
        assert isinstance(name, str)
        dn = derivatives[id(what)][name]
        rows: list[tuple[int, float | FloatArray]] = []
        for j, medium in enumerate(media):
            if medium is what:
                rows.append((j, np.ascontiguousarray(dn.real)))
                if j > 0:  # the incidence medium is lossless: its k is no variable
                    rows.append((count + j, np.ascontiguousarray(dn.imag)))
        terms.append(rows)
    return terms


def _stack_intensities(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    theta: float,
    incoherent: tuple[int, ...],
    terms: Directions | None,
) -> Intensities:
    """The power quantities of the stack's arrays at one angle (see `_intensities`), with
    their derivatives along `terms` (None: no derivatives)."""
    if incoherent:
        powers = incoherent_intensities(d, n, wl, theta, incoherent, derivatives=terms is not None)
        if terms is None:
            return powers
        return Intensities(*(contract(x, terms) for x in powers.fields()))
    # A coherent stack's amplitude derivatives are combined along the terms first.
    return CORE.intensities(d, n, wl, theta, derivatives=terms is not None, terms=terms)


def _average_slit(x: Intensities, weights: FloatArray, wavelengths: int) -> Intensities:
    """The quantities on the grid of B slit nodes x W wavelengths averaged over the nodes."""
    if weights.size == 1:
        return x

    def average(field: Jet) -> Jet:
        value = np.tensordot(weights, field.v.reshape(weights.size, wavelengths), axes=1)
        if field.d1 is None:
            return Jet(value)
        d1 = field.d1.reshape(field.d1.shape[0], weights.size, wavelengths)
        return Jet(value, np.einsum("b,hbw->hw", weights, d1))

    return Intensities(*(average(field) for field in x.fields()))


def _bandwidth_span(path: float, wl: FloatArray, bandwidth: float) -> float:
    """The phase swept across one FWHM of the slit at the shortest wavelength: the round-trip
    phase 4 pi sum |n| d / lambda (`path` at its largest) changes by path * b / lambda."""
    if bandwidth == 0 or wl.size == 0:
        return 0.0
    return path * bandwidth / float(np.min(wl))


def _angle_span(
    n: ComplexArray,
    d: FloatArray,
    coherent: NDArray[np.bool_],
    wl: FloatArray,
    theta: float,
    instrument: Instrument,
) -> float:
    """The change, per FWHM of the angle spread, of the round-trip phase 4 pi sum q_j d_j /
    lambda of the coherent layers and of the exponent 4 pi Im(q_j) d_j / lambda of the
    incoherent ones: the largest change from theta to theta +- 2 FWHM, halved (at normal
    incidence the phase changes with the square of the angle, so its change over the nodes'
    reach grows faster than over one FWHM)."""
    spread = math.radians(instrument.angle_spread_deg)
    if spread == 0 or d.size == 0 or wl.size == 0:
        return 0.0
    limit = math.radians(89.9)

    def phase(angle: float) -> ComplexArray:
        q = normal_index(n[1:-1], transverse_index(n[0], angle))
        size = np.where(coherent[:, np.newaxis], q, 1j * q.imag)
        return np.asarray(4.0 * math.pi * size * d[:, np.newaxis] / wl, dtype=np.complex128)

    centre = phase(theta)
    change = [
        np.abs(phase(min(max(theta + sign * 2.0 * spread, -limit), limit)) - centre).sum(axis=0)
        for sign in (-1.0, 1.0)
    ]
    return 0.5 * float(np.max(change))
