"""The Cody-Lorentz model of amorphous films, with its Urbach tail (Ferlauto et al.).

A. S. Ferlauto, G. M. Ferreira, J. M. Pearce, C. R. Wronski, R. W. Collins, X. Deng and
G. Ganguly, "Analytical model for the optical functions of amorphous semiconductors from the
near-infrared to ultraviolet: Applications in thin film photovoltaics", J. Appl. Phys. 92,
2424 (2002):

    eps2(E) = E1 / E exp((E - Et) / Eu)        for 0 < E <= Et  (the Urbach tail),
    eps2(E) = G(E) L(E)                         for E > Et,
    G(E) = (E - Eg)^2 / ((E - Eg)^2 + Ep^2),
    L(E) = A E0 gamma E / ((E^2 - E0^2)^2 + gamma^2 E^2),

E1 = Et G(Et) L(Et) making eps2 continuous at Et. Energies in eV.

eps1 = eps_inf + (2 / pi) P int_0^inf xi eps2(xi) / (xi^2 - E^2) dxi is computed exactly, in
closed form (no quadrature):

- The band part, from Et to infinity: xi G(xi) L(xi) / (xi^2 - E^2) is a rational function
  of xi whose poles are simple: q = Eg + i Ep, the roots u± = (± s + i gamma) / 2 of
  xi^2 - i gamma xi - E0^2 (s = sqrt(4 E0^2 - gamma^2), principal), their conjugates, and
  ±E. Its integral is minus the sum over the poles p of residue(p) Log(Et - p): the residues
  sum to zero (the degree of the denominator exceeds the numerator's by four), so the upper
  limit contributes nothing, and each Log(xi - p) of a pole off the real axis stays on one
  branch along the real axis. The conjugate poles give the complex conjugates of the upper
  ones' terms, and the real poles ±E take ln|Et -+ E|, the principal value:

      I_band = -2 Re sum_{p = q, u+, u-} c_p Log(Et - p) - c_E ln|Et - E| - c_-E ln(Et + E),
      c_q = i A E0 gamma Ep q^2 / (2 Q(q) (q^2 - E^2)),   Q(x) = (x^2 - E0^2)^2 + gamma^2 x^2,
      c_u = ± A E0 u (u - Eg)^2 / (2 i s P(u) (u^2 - E^2)),   P(x) = (x - Eg)^2 + Ep^2,
      c_±E = ± A E0 gamma E (E -+ Eg)^2 / (2 P(±E) Q(E))     (that is, G(±E) L(±E) / 2).

- The Urbach part, from 0 to Et: with 1 / (xi^2 - E^2) = (1/(xi - E) - 1/(xi + E)) / (2 E),
  each piece is an exponential integral Ei (principal value across xi = E):

      I_tail = E1 / (2 E) (S((Et - E) / Eu) - S((Et + E) / Eu)
                           - exp(-Et / Eu) (S(-E / Eu) - S(E / Eu))),

  with S(x) = exp(-x) Ei(x), bounded where Ei overflows.

At E = Et the two parts carry ln|Et - E| with opposite coefficients (eps2 is continuous
there); the energy is then moved by one unit in the last place, which changes eps1 by less
than 1e-15 of itself. At gamma = 2 E0 the poles u± coincide (s = 0): the model then averages
gamma (1 ± 2^-20), whose error is of order 2^-40.

Domain: 0 <= Eg <= Et (Et = Eg: no tail), Eu > 0, A >= 0, E0 > 0, gamma > 0, Ep > 0.
"""

from __future__ import annotations

import math
from typing import Mapping

import numpy as np

from . import _jets
from ._jets import Real
from .free import FreeOr
from .oscillators import material
from .parametric import EnergyModel, ModelMaterial, require

__all__ = ["CodyLorentz", "cody_lorentz"]

# The relative step of gamma on either side of gamma = 2 E0, where the poles u± coincide.
_DOUBLE_POLE_STEP = 2.0**-20


def _band(x: Real, eg: Real, a: Real, e0: Real, gamma: Real, ep: Real) -> Real:
    """G(x) L(x), continued to any real or complex x."""
    gap = x - eg
    square = x * x - e0 * e0
    cody = gap * gap / (gap * gap + ep * ep)
    return cody * (a * e0 * gamma * x) / (square * square + gamma * gamma * x * x)


def _eps1(energy: Real, p: Mapping[str, Real]) -> Real:
    """(2 / pi) P int_0^inf xi eps2(xi) / (xi^2 - E^2) dxi (see the module's docstring)."""
    eg, a, e0, gamma, ep, et, eu = (p[k] for k in ("eg", "A", "E0", "gamma", "Ep", "Et", "Eu"))
    e2 = energy * energy

    def lorentz_denominator(x: Real) -> Real:
        square = x * x - e0 * e0
        return square * square + gamma * gamma * x * x

    def gap_denominator(x: Real) -> Real:
        gap = x - eg
        return gap * gap + ep * ep

    # The band part: residues at q, u+, u- (upper half plane) and at +E, -E.
    q = eg + 1j * ep
    s = _jets.sqrt(4.0 * e0 * e0 - gamma * gamma + 0j)
    total = 1j * a * e0 * gamma * ep * (q * q) / (2.0 * lorentz_denominator(q) * (q * q - e2))
    total = total * _jets.log(et - q)
    for sign in (1.0, -1.0):
        u = 0.5 * (sign * s + 1j * gamma)
        residue = sign * a * e0 * u * ((u - eg) * (u - eg))
        residue = residue / (2j * s * gap_denominator(u) * (u * u - e2))
        total = total + residue * _jets.log(et - u)
    # The real poles: c_E = G(E) L(E) / 2 and c_-E = -(this magnitude) at -E.
    lorentz = lorentz_denominator(energy)
    below, above = energy - eg, energy + eg
    c_plus = a * e0 * gamma * energy * (below * below) / (2.0 * gap_denominator(energy) * lorentz)
    c_minus = a * e0 * gamma * energy * (above * above) / (2.0 * gap_denominator(-energy) * lorentz)
    band = -2.0 * _jets.real(total) - c_plus * _jets.log_abs(et - energy)
    band = band + c_minus * _jets.log(et + energy)  # - c_-E ln(Et + E)

    # The Urbach part, through S(x) = exp(-x) Ei(x).
    e1 = et * _band(et, eg, a, e0, gamma, ep)
    decay = _jets.exp(-et / eu)
    tail = _jets.scaled_ei((et - energy) / eu) - _jets.scaled_ei((et + energy) / eu)
    tail = tail - decay * (_jets.scaled_ei(-energy / eu) - _jets.scaled_ei(energy / eu))
    tail = e1 / (2.0 * energy) * tail
    return 2.0 / math.pi * (band + tail)


class CodyLorentz(EnergyModel):
    """The Cody-Lorentz model with its Urbach tail (see the module's docstring).

    Parameters (eV, except eps_inf and A): eg >= 0, eps_inf, A >= 0, E0 > 0, gamma > 0,
    Ep > 0, Et >= eg, Eu > 0."""

    kind = "cody_lorentz"
    single = ("eg", "eps_inf", "A", "E0", "gamma", "Ep", "Et", "Eu")

    def _check(self, values: Mapping[str, float]) -> None:
        require(values, "eg", values["eg"] >= 0, ">= 0 (eV)")
        require(values, "A", values["A"] >= 0, ">= 0")
        require(values, "E0", values["E0"] > 0, "> 0 (eV)")
        require(values, "gamma", values["gamma"] > 0, "> 0 (eV)")
        require(values, "Ep", values["Ep"] > 0, "> 0 (eV)")
        require(
            values,
            "Et",
            values["Et"] >= values["eg"],
            f">= eg = {values['eg']!r} (eV; Et = eg for no Urbach tail)",
        )
        require(values, "Eu", values["Eu"] > 0, "> 0 (eV)")

    def _formula(self, energy: Real, p: Mapping[str, Real]) -> Real:
        et, gamma, e0 = p["Et"], p["gamma"], p["E0"]
        # At E = Et the band and tail parts' ln|Et - E| cancel: step off that energy.
        energies = _jets.value(energy)
        on_edge = energies == _jets.value(et)
        if np.any(on_edge):
            stepped = np.where(on_edge, np.nextafter(energies, np.inf), energies)
            energy = _jets.with_value(energy, stepped)
        if _jets.value(gamma) == 2.0 * _jets.value(e0):
            # The poles u+ and u- coincide: the mean of gamma (1 + 2^-20) and gamma (1 - 2^-20).
            eps1 = 0.0
            for step in (_DOUBLE_POLE_STEP, -_DOUBLE_POLE_STEP):
                moved = _jets.with_value(gamma, _jets.value(gamma) * (1.0 + step))
                eps1 = eps1 + 0.5 * _eps1(energy, {**p, "gamma": moved})
        else:
            eps1 = _eps1(energy, p)
        band = _band(energy, p["eg"], p["A"], e0, gamma, p["Ep"])
        e1 = et * _band(et, p["eg"], p["A"], e0, gamma, p["Ep"])
        tail = e1 / energy * _jets.exp((energy - et) / p["Eu"])
        eps2 = _jets.where(_jets.value(energy) > _jets.value(et), band, tail)
        return p["eps_inf"] + eps1 + 1j * eps2


def cody_lorentz(
    eg: FreeOr,
    eps_inf: FreeOr,
    A: FreeOr,
    E0: FreeOr,
    gamma: FreeOr,
    Ep: FreeOr,
    Et: FreeOr,
    Eu: FreeOr,
    *,
    name: str | None = None,
) -> ModelMaterial:
    """A Cody-Lorentz film with an Urbach tail (Ferlauto et al., J. Appl. Phys. 92, 2424
    (2002)): eps2 = G(E) L(E) above Et, E1 / E exp((E - Et) / Eu) below, with
    G = (E - eg)^2 / ((E - eg)^2 + Ep^2) and L = A E0 gamma E / ((E^2 - E0^2)^2 + gamma^2 E^2);
    eps1 = eps_inf + its exact Kramers-Kronig transform (closed form, see `cody_lorentz`'s
    module). Energies in eV: eg >= 0, E0 > 0, gamma > 0, Ep > 0, Et >= eg (Et = eg: no tail),
    Eu > 0; A >= 0. Needs SciPy (the exponential integral).
    Parameters: eg, eps_inf, A, E0, gamma, Ep, Et, Eu."""
    values = {
        "eg": eg,
        "eps_inf": eps_inf,
        "A": A,
        "E0": E0,
        "gamma": gamma,
        "Ep": Ep,
        "Et": Et,
        "Eu": Eu,
    }
    return material(CodyLorentz(values), name, CodyLorentz.__doc__ or "")
