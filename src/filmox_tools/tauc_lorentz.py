"""The Tauc-Lorentz model of amorphous semiconductors and dielectrics (Jellison and Modine).

G. E. Jellison Jr. and F. A. Modine, "Parameterization of the optical functions of amorphous
materials in the interband region", Appl. Phys. Lett. 69, 371 (1996), and its erratum, Appl.
Phys. Lett. 69, 2137 (1996): above the band gap Eg each oscillator absorbs as a Lorentz
oscillator times the Tauc joint density of states,

    eps2(E) = sum_j A_j E0_j C_j (E - Eg)^2 / (((E^2 - E0_j^2)^2 + C_j^2 E^2) E)   for E > Eg,
    eps2(E) = 0                                                                    for E <= Eg,

and eps1 = eps_inf + (2 / pi) P int_Eg^inf xi eps2(xi) / (xi^2 - E^2) dxi in their closed form
(with the erratum), written out in `_eps1` below. Energies in eV; A_j in eV, E0_j > Eg, and
0 < C_j < 2 E0_j (the closed form's alpha = sqrt(4 E0^2 - C^2) is real).
"""

from __future__ import annotations

import math
from typing import Mapping, Sequence

from . import _jets
from ._jets import Real
from .free import FreeOr
from .oscillators import material, oscillator_values
from .parametric import EnergyModel, ModelMaterial, require

__all__ = ["TaucLorentz", "tauc_lorentz"]


def _eps1(energy: Real, eg: Real, a: Real, e0: Real, c: Real) -> Real:
    """One oscillator's Kramers-Kronig eps1 - eps_inf, Jellison and Modine's closed form.

    With alpha = sqrt(4 E0^2 - C^2), gamma^2 = E0^2 - C^2 / 2,
    a_ln = (Eg^2 - E0^2) E^2 + Eg^2 C^2 - E0^2 (E0^2 + 3 Eg^2),
    a_atan = (E^2 - E0^2)(E0^2 + Eg^2) + Eg^2 C^2 and zeta^4 = (E^2 - gamma^2)^2 + alpha^2 C^2 / 4:

        A C a_ln / (2 pi zeta^4 alpha E0) ln((E0^2 + Eg^2 + alpha Eg) / (E0^2 + Eg^2 - alpha Eg))
      - A a_atan / (pi zeta^4 E0) (pi - atan((2 Eg + alpha) / C) + atan((alpha - 2 Eg) / C))
      + 2 A E0 Eg (E^2 - gamma^2) / (pi zeta^4 alpha) (pi + 2 atan(2 (gamma^2 - Eg^2) / (alpha C)))
      - A E0 C (E^2 + Eg^2) / (pi zeta^4 E) ln(|E - Eg| / (E + Eg))
      + 2 A E0 C Eg / (pi zeta^4) ln(|E - Eg| (E + Eg) / sqrt((E0^2 - Eg^2)^2 + Eg^2 C^2)).

    The last two terms hold ln|E - Eg| with the factors -(E^2 + Eg^2) / E and 2 Eg, which sum
    to -(E - Eg)^2 / E: they are computed as
    A E0 C / (pi zeta^4) ((E + Eg)^2 ln(E + Eg) / E - (E - Eg)^2 ln|E - Eg| / E
    - Eg ln((E0^2 - Eg^2)^2 + Eg^2 C^2)), finite at E = Eg (where the two logarithms would
    give infinity minus infinity) and free of their cancellation near it.
    """
    pi = math.pi
    e2, eg2, e02, c2 = energy * energy, eg * eg, e0 * e0, c * c
    alpha2 = 4.0 * e02 - c2
    alpha = _jets.sqrt(alpha2)
    gamma2 = e02 - 0.5 * c2
    a_ln = (eg2 - e02) * e2 + eg2 * c2 - e02 * (e02 + 3.0 * eg2)
    a_atan = (e2 - e02) * (e02 + eg2) + eg2 * c2
    shifted = e2 - gamma2
    zeta4 = shifted * shifted + 0.25 * alpha2 * c2
    ratio = (e02 + eg2 + alpha * eg) / (e02 + eg2 - alpha * eg)
    term_ln = a * c * a_ln / (2.0 * pi * zeta4 * alpha * e0) * _jets.log(ratio)
    angles = pi - _jets.arctan((2.0 * eg + alpha) / c) + _jets.arctan((alpha - 2.0 * eg) / c)
    term_atan = -(a * a_atan) / (pi * zeta4 * e0) * angles
    angle = pi + 2.0 * _jets.arctan(2.0 * (gamma2 - eg2) / (alpha * c))
    term_gap = 2.0 * a * e0 * eg * shifted / (pi * zeta4 * alpha) * angle
    above = energy + eg
    edge = above * above * _jets.log(above) - _jets.square_log_abs(energy - eg)
    offset = (e02 - eg2) * (e02 - eg2) + eg2 * c2
    term_edge = a * e0 * c / (pi * zeta4) * (edge / energy - eg * _jets.log(offset))
    return term_ln + term_atan + term_gap + term_edge


def _eps2(energy: Real, eg: Real, a: Real, e0: Real, c: Real) -> Real:
    e2 = energy * energy
    below = energy - eg
    lorentz = (e2 - e0 * e0) * (e2 - e0 * e0) + c * c * e2
    absorbing = a * e0 * c * (below * below) / (lorentz * energy)
    return _jets.where(_jets.value(energy) > _jets.value(eg), absorbing, 0.0)


class TaucLorentz(EnergyModel):
    """Tauc-Lorentz oscillators sharing one band gap (see the module's docstring).

    Parameters: eg (eV, >= 0), eps_inf, and per oscillator j: A_j (eV, >= 0), E0_j (eV,
    > eg) and C_j (eV, 0 < C_j < 2 E0_j)."""

    kind = "tauc_lorentz"
    single = ("eg", "eps_inf")
    repeated = ("A", "E0", "C")

    def _check(self, values: Mapping[str, float]) -> None:
        eg = values["eg"]
        require(values, "eg", eg >= 0, ">= 0 (eV)")
        for j in range(self._count):
            e0, c = values[f"E0_{j}"], values[f"C_{j}"]
            require(values, f"A_{j}", values[f"A_{j}"] >= 0, ">= 0 (eV)")
            require(values, f"E0_{j}", e0 > eg, f"above the band gap eg = {eg!r} (eV)")
            require(values, f"C_{j}", c > 0, "> 0 (eV)")
            require(
                values,
                f"C_{j}",
                c < 2.0 * e0,
                f"below 2 E0_{j} = {2.0 * e0!r} (eV), where Jellison and Modine's closed form "
                "holds",
            )

    def _formula(self, energy: Real, p: Mapping[str, Real]) -> Real:
        eg = p["eg"]
        eps1 = p["eps_inf"]
        eps2: Real = 0.0
        for j in range(self._count):
            args = (p[f"A_{j}"], p[f"E0_{j}"], p[f"C_{j}"])
            eps1 = eps1 + _eps1(energy, eg, *args)
            eps2 = eps2 + _eps2(energy, eg, *args)
        return eps1 + 1j * eps2


def tauc_lorentz(
    eg: FreeOr,
    eps_inf: FreeOr,
    oscillators: Sequence[tuple[FreeOr, FreeOr, FreeOr]],
    *,
    name: str | None = None,
) -> ModelMaterial:
    """A Tauc-Lorentz film (Jellison and Modine, Appl. Phys. Lett. 69, 371 and 2137 (1996)).

    eps2 = sum_j A_j E0_j C_j (E - eg)^2 / (((E^2 - E0_j^2)^2 + C_j^2 E^2) E) above the gap
    eg (eV), 0 below; eps1 = eps_inf + its Kramers-Kronig transform in closed form.
    `oscillators` lists (A, E0, C) in eV per oscillator, with E0 > eg and 0 < C < 2 E0. A
    typical amorphous silicon: tauc_lorentz(1.2, 1.15, [(122.0, 3.45, 2.54)]).
    Parameters: eg, eps_inf, A_j, E0_j, C_j."""
    values = {
        "eg": eg,
        "eps_inf": eps_inf,
        **oscillator_values(oscillators, TaucLorentz.repeated, "tauc_lorentz"),
    }
    return material(TaucLorentz(values), name, TaucLorentz.__doc__ or "")
