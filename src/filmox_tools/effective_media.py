"""Effective media of two materials: Bruggeman and Maxwell Garnett, for rough and porous films.

Both take any two materials (dispersion models, tables, formulas) and a volume fraction, and
return a `ModelMaterial` whose parameters are the fraction and, under the prefixes "a." and
"b." (Bruggeman) or "host." and "inclusion." (Maxwell Garnett), the parameters of the
constituents that have any. The derivatives with respect to a constituent's parameters follow
by the chain rule, d eps / dp = (d eps / d eps_a) (d eps_a / dp) with d eps_a / dp = 2 n_a
dn_a / dp; those with respect to the wavelength from the constituents' own (analytic where
the constituent has them, `dispersion.index_derivatives`).

Spherical inclusions, isotropic media (D. A. G. Bruggeman, Ann. Phys. 416, 636 (1935);
J. C. Maxwell Garnett, Phil. Trans. R. Soc. A 203, 385 (1904); D. E. Aspnes, Thin Solid
Films 89, 249 (1982)).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Mapping

import numpy as np

from . import _jets
from ._checks import check_real
from ._jets import Jet, Real
from ._material import Material
from .design_file import material_entry, read_material
from .dispersion import index_derivatives
from .free import Free, FreeOr, value_of
from .parametric import ModelMaterial, ParametricModel, embed, seeds, split

if TYPE_CHECKING:
    from .parametric import FloatArray, Mode

__all__ = ["Bruggeman", "MaxwellGarnett", "bruggeman", "maxwell_garnett"]


def _constituent(material: object, what: str) -> Material:
    if not isinstance(material, Material):
        raise TypeError(
            f"{what} must be a Material, got {type(material).__name__}: pass one of "
            "filmox_tools.materials (AIR for voids), or wrap a function as "
            "materials.Material(function, name)"
        )
    return material


def _fraction(value: object, what: str) -> float:
    fraction = check_real(value, what)
    if not 0.0 <= fraction <= 1.0:
        raise ValueError(f"{what} must lie in [0, 1] (a volume fraction), got {fraction!r}")
    return fraction


def _constituent_parameters(material: Material) -> dict[str, float]:
    return material.parameters if isinstance(material, ModelMaterial) else {}


def _epsilon_jet(material: Material, wl: FloatArray, mode: Mode, prefix: str) -> Real:
    """eps = n^2 of a constituent, as a jet of the mixture's mode (its parameters under
    `prefix`)."""
    n = np.asarray(material(wl), dtype=np.complex128)
    own, rows = split(mode, prefix)
    if mode == "wavelength":
        first, second = index_derivatives(material, wl)
        index = Jet(n, first[None, :], second[None, :])
    elif isinstance(own, tuple) and own and isinstance(material, ModelMaterial):
        derivatives = material.parameter_derivatives(wl, own)
        index = embed(Jet(n, np.stack(list(derivatives.values()))), wl, rows, len(mode))
    else:
        return n * n
    return index * index


class _TwoMedia(ParametricModel):
    """A mixture of two constituents by a volume fraction (the common part of the EMAs)."""

    fraction_name = ""
    prefixes = ("", "")

    def __init__(self, first: Material, second: Material, fraction: FreeOr) -> None:
        self.first = _constituent(first, self.prefixes[0].rstrip("."))
        self.second = _constituent(second, self.prefixes[1].rstrip("."))
        self._free_fraction = fraction if isinstance(fraction, Free) else None
        self.fraction = _fraction(value_of(fraction), self.fraction_name)

    @property
    def parameters(self) -> dict[str, float]:
        values = {self.fraction_name: self.fraction}
        for prefix, material in zip(self.prefixes, (self.first, self.second)):
            values.update(
                {prefix + name: x for name, x in _constituent_parameters(material).items()}
            )
        return values

    @property
    def free(self) -> dict[str, Free]:
        values = {} if self._free_fraction is None else {self.fraction_name: self._free_fraction}
        for prefix, material in zip(self.prefixes, (self.first, self.second)):
            if isinstance(material, ModelMaterial):
                values.update({prefix + name: x for name, x in material.free.items()})
        return values

    def _from_parameters(self, values: Mapping[str, FreeOr]) -> _TwoMedia:
        media = []
        for prefix, material in zip(self.prefixes, (self.first, self.second)):
            mine = {k[len(prefix) :]: v for k, v in values.items() if k.startswith(prefix)}
            if mine and isinstance(material, ModelMaterial):
                material = material.with_parameters(mine)
            media.append(material)
        return type(self)(media[0], media[1], values[self.fraction_name])

    def _mixture_jet(self, wl: FloatArray, mode: Mode) -> Jet:
        fraction = seeds([self.fraction_name], [self.fraction], mode)[0]
        eps_first = _epsilon_jet(self.first, wl, mode, self.prefixes[0])
        eps_second = _epsilon_jet(self.second, wl, mode, self.prefixes[1])
        return _jets.lift(self._mix(eps_first, eps_second, fraction))

    def _mix(self, first: Real, second: Real, fraction: Real) -> Real:
        raise NotImplementedError

    def _end(self) -> Material | None:
        """The constituent the mixture is at a fraction of 0 or 1, else None."""
        return {0.0: self.first, 1.0: self.second}.get(self.fraction)

    # At the ends the mixture is its constituent to the bit (the formulas agree with it there
    # up to rounding): values come from the constituent, derivatives from the formula.

    def _epsilon_jet(self, wl: FloatArray, mode: Mode) -> Jet:
        jet = self._mixture_jet(wl, mode)
        end = self._end()
        if end is not None:
            jet.v = np.asarray(end(wl), dtype=np.complex128) ** 2
        return jet

    def _index_jet(self, wl: FloatArray, mode: Mode) -> Jet:
        jet = super()._index_jet(wl, mode)
        end = self._end()
        if end is not None:
            jet.v = np.asarray(end(wl), dtype=np.complex128)
        return jet

    def extrapolated(self) -> _TwoMedia:
        fraction = self.fraction if self._free_fraction is None else self._free_fraction
        return type(self)(self.first.extrapolated(), self.second.extrapolated(), fraction)

    def to_json(self) -> dict[str, Any]:
        first, second = (p.rstrip(".") for p in self.prefixes)
        return {
            first: material_entry(self.first, first),
            second: material_entry(self.second, second),
            self.fraction_name: self.fraction,
        }

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> _TwoMedia:
        first, second = (p.rstrip(".") for p in cls.prefixes)
        if not isinstance(data, Mapping) or set(data) != {first, second, cls.fraction_name}:
            raise ValueError(
                f"a {cls.kind} model must hold exactly {first!r}, {second!r} and "
                f"{cls.fraction_name!r}, got {data!r}"
            )
        return cls(
            read_material(data[first], first),
            read_material(data[second], second),
            data[cls.fraction_name],
        )

    def _key(self) -> tuple[Any, ...]:
        def identity(material: Material) -> object:
            if isinstance(material, ModelMaterial):
                return (material.model, material.name)
            return id(material)

        return (self.kind, identity(self.first), identity(self.second), self.fraction)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, _TwoMedia) and self._key() == other._key()

    def __hash__(self) -> int:
        return hash(self._key())

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}({self.first.name}, {self.second.name}, "
            f"{self.fraction_name}={self.fraction!r})"
        )


class Bruggeman(_TwoMedia):
    """Bruggeman's effective medium of a and b, with b's volume fraction f:

        (1 - f) (eps_a - eps) / (eps_a + 2 eps) + f (eps_b - eps) / (eps_b + 2 eps) = 0,

    that is 2 eps^2 - B eps - eps_a eps_b = 0 with B = (2 - 3 f) eps_a + (3 f - 1) eps_b, whose
    roots are eps = (B ± sqrt(B^2 + 8 eps_a eps_b)) / 4.

    The physical root: when the constituents absorb (Im eps_a, Im eps_b >= 0, not both real),
    exactly one root has Im eps >= 0 and is taken (the other lies in the lower half plane).
    When both roots are real (lossless constituents), the root taken is the one that moves into
    the upper half plane when the constituents are given a small loss: the one where
    Re (d eps / d eps_a + d eps / d eps_b) = Re ((eps + eps_a + eps_b) / (4 eps - B)) > 0. This
    is the limit of lossy media, and at f = 0 and f = 1 it is eps_a and eps_b, so eps is
    continuous with the constituents (which the mixture gives to the bit at those ends)."""

    kind = "bruggeman"
    fraction_name = "fraction_b"
    prefixes = ("a.", "b.")

    def _mix(self, first: Real, second: Real, fraction: Real) -> Real:
        b = (2.0 - 3.0 * fraction) * first + (3.0 * fraction - 1.0) * second
        root = _jets.sqrt(b * b + 8.0 * first * second)
        plus, minus = 0.25 * (b + root), 0.25 * (b - root)
        value = _jets.value
        with np.errstate(divide="ignore", invalid="ignore"):
            lossless_plus = ((value(plus) + value(first) + value(second)) / value(root)).real > 0
        above, below = np.imag(value(plus)), np.imag(value(minus))
        take_plus = np.where(above == below, lossless_plus, above > below)
        return _jets.where(take_plus, plus, minus)


class MaxwellGarnett(_TwoMedia):
    """Maxwell Garnett's medium of spherical inclusions (volume fraction f) in a host:

        (eps - eps_h) / (eps + 2 eps_h) = f (eps_i - eps_h) / (eps_i + 2 eps_h),

    computed as eps = eps_h + 3 f eps_h (eps_i - eps_h) / (2 eps_h + eps_i - f (eps_i - eps_h)),
    (at f = 0 and 1 the host and the inclusion, to the bit). Valid for dilute inclusions (f well
    below 1)."""

    kind = "maxwell_garnett"
    fraction_name = "fraction"
    prefixes = ("host.", "inclusion.")

    def _mix(self, first: Real, second: Real, fraction: Real) -> Real:
        contrast = second - first
        return first + 3.0 * fraction * first * contrast / (
            2.0 * first + second - fraction * contrast
        )


def bruggeman(
    a: Material, b: Material, fraction_b: FreeOr, *, name: str | None = None
) -> ModelMaterial:
    """Bruggeman's effective medium of a and b with b's volume fraction `fraction_b` in [0, 1]:
    a rough surface (b = AIR, fraction_b about 0.5) or a porous film. Symmetric in the two
    media; for the root chosen, see `Bruggeman`. Parameters: fraction_b, then a.<p> and b.<p>
    for the constituents' own parameters."""
    model = Bruggeman(a, b, fraction_b)
    label = name if name is not None else f"bruggeman({a.name}, {b.name}, {model.fraction:g})"
    return ModelMaterial(model, label, Bruggeman.__doc__)


def maxwell_garnett(
    host: Material, inclusion: Material, fraction: FreeOr, *, name: str | None = None
) -> ModelMaterial:
    """Maxwell Garnett's medium of spherical `inclusion`s, volume fraction `fraction` in [0, 1],
    in a `host` (see `MaxwellGarnett`). Parameters: fraction, then host.<p> and inclusion.<p>
    for the constituents' own parameters."""
    model = MaxwellGarnett(host, inclusion, fraction)
    label = (
        name
        if name is not None
        else f"maxwell_garnett({host.name}, {inclusion.name}, {model.fraction:g})"
    )
    return ModelMaterial(model, label, MaxwellGarnett.__doc__)
