"""Oscillator dispersion models: Lorentz, Drude, Gaussian and Cauchy-Urbach, as materials.

Each constructor returns a `ModelMaterial` (see `parametric`): the index n + ik = sqrt(eps)
(k >= 0) of a dielectric function eps = eps1 + i eps2 in the photon energy E = hc / wl (eV,
wl in nm), with named parameters, analytic derivatives with respect to each parameter and to
the wavelength, and `+` to add two models' eps. The Tauc-Lorentz and Cody-Lorentz models of
amorphous films are in `tauc_lorentz` and `cody_lorentz`; effective media in
`effective_media`.

Parameters of several oscillators are numbered from 0: "A_0", "E0_0", "gamma_0", "A_1", ...
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Mapping, Sequence

from . import _jets
from ._checks import check_real, is_real
from ._jets import Jet, Real
from .free import Free, FreeOr
from .parametric import EnergyModel, ModelMaterial, require

if TYPE_CHECKING:
    from .parametric import FloatArray, Mode

__all__ = [
    "CauchyUrbach",
    "Drude",
    "DrudeResistivity",
    "Gaussian",
    "Lorentz",
    "cauchy_urbach",
    "drude",
    "drude_resistivity",
    "gaussian",
    "lorentz",
]

# hbar in eV s, from the exact SI values of h and e.
HBAR_EV_S = 6.62607015e-34 / (2.0 * math.pi * 1.602176634e-19)
# The vacuum permittivity in F/cm (CODATA 2022: 8.8541878188e-12 F/m).
EPSILON_0_F_PER_CM = 8.8541878188e-14


def oscillator_values(
    oscillators: Sequence[Sequence[FreeOr]], names: Sequence[str], constructor: str
) -> dict[str, FreeOr]:
    """The oscillators' parameters by name ("A_0", "E0_0", ...), each a finite float or a
    `free.Free`, or TypeError/ValueError saying what to pass."""
    example = "(" + ", ".join(names) + ")"
    if isinstance(oscillators, (str, bytes)) or not isinstance(oscillators, Sequence):
        raise TypeError(
            f"oscillators of {constructor} must be a list of {example} tuples, got "
            f"{type(oscillators).__name__}"
        )
    if oscillators and all(is_real(x) or isinstance(x, Free) for x in oscillators):
        raise TypeError(
            f"oscillators of {constructor} must be a list of {example} tuples, got "
            f"{tuple(oscillators)!r}: for one oscillator pass [{tuple(oscillators)!r}]"
        )
    values: dict[str, FreeOr] = {}
    for index, oscillator in enumerate(oscillators):
        if (
            isinstance(oscillator, (str, bytes))
            or not isinstance(oscillator, Sequence)
            or len(oscillator) != len(names)
        ):
            raise ValueError(
                f"oscillator {index} of {constructor} must be a tuple {example}, got {oscillator!r}"
            )
        for name, value in zip(names, oscillator):
            label = f"{name}_{index}"
            what = f"{label} (oscillator {index}'s {name})"
            values[label] = value if isinstance(value, Free) else check_real(value, what)
    return values


def material(model: EnergyModel, name: str | None, doc: str) -> ModelMaterial:
    return ModelMaterial(model, name if name is not None else model.describe(), doc)


class Lorentz(EnergyModel):
    """eps = eps_inf + sum_j A_j / (E0_j^2 - E^2 - i gamma_j E): damped harmonic oscillators
    (H. A. Lorentz; e.g. H. Fujiwara, Spectroscopic Ellipsometry, Wiley 2007, sec. 5.2).

    A_j (eV^2) >= 0 is the strength, E0_j (eV) >= 0 the resonance, gamma_j (eV) > 0 the
    damping; with exp(-i omega t) every term adds a positive eps2."""

    kind = "lorentz"
    single = ("eps_inf",)
    repeated = ("A", "E0", "gamma")

    def _check(self, values: Mapping[str, float]) -> None:
        for j in range(self._count):
            require(values, f"A_{j}", values[f"A_{j}"] >= 0, ">= 0 (eV^2)")
            require(values, f"E0_{j}", values[f"E0_{j}"] >= 0, ">= 0 (eV)")
            require(values, f"gamma_{j}", values[f"gamma_{j}"] > 0, "> 0 (eV)")

    def _formula(self, energy: Real, p: Mapping[str, Real]) -> Real:
        eps = p["eps_inf"]
        for j in range(self._count):
            e0, gamma = p[f"E0_{j}"], p[f"gamma_{j}"]
            eps = eps + p[f"A_{j}"] / (e0 * e0 - energy * energy - 1j * gamma * energy)
        return eps


class Drude(EnergyModel):
    """eps = eps_inf - plasma_ev^2 / (E^2 + i gamma_ev E): free carriers (P. Drude, Ann. Phys.
    306, 566 (1900)); plasma_ev = hbar omega_p >= 0 and the damping gamma_ev = hbar / tau > 0,
    both in eV."""

    kind = "drude"
    single = ("eps_inf", "plasma_ev", "gamma_ev")

    def _check(self, values: Mapping[str, float]) -> None:
        require(values, "plasma_ev", values["plasma_ev"] >= 0, ">= 0 (eV)")
        require(values, "gamma_ev", values["gamma_ev"] > 0, "> 0 (eV)")

    def _formula(self, energy: Real, p: Mapping[str, Real]) -> Real:
        plasma, gamma = p["plasma_ev"], p["gamma_ev"]
        return p["eps_inf"] - plasma * plasma / (energy * energy + 1j * gamma * energy)


class DrudeResistivity(EnergyModel):
    """The Drude model by the optical resistivity rho (ohm cm) and scattering time tau (fs):
    plasma_ev^2 = hbar^2 / (eps0 rho tau) and gamma_ev = hbar / tau, so that
    eps = eps_inf - hbar^2 / (eps0 rho (tau E^2 + i hbar E)) (hbar in eV s, eps0 in F/cm;
    e.g. H. Fujiwara, Spectroscopic Ellipsometry, Wiley 2007, sec. 5.3.2)."""

    kind = "drude_resistivity"
    single = ("eps_inf", "resistivity_ohm_cm", "scattering_fs")

    def _check(self, values: Mapping[str, float]) -> None:
        require(values, "resistivity_ohm_cm", values["resistivity_ohm_cm"] > 0, "> 0 (ohm cm)")
        require(values, "scattering_fs", values["scattering_fs"] > 0, "> 0 (fs)")

    def _formula(self, energy: Real, p: Mapping[str, Real]) -> Real:
        tau = p["scattering_fs"] * 1e-15
        denominator = EPSILON_0_F_PER_CM * p["resistivity_ohm_cm"]
        denominator = denominator * (tau * energy * energy + 1j * HBAR_EV_S * energy)
        return p["eps_inf"] - HBAR_EV_S * HBAR_EV_S / denominator


# 2 sqrt(ln 2): a Gaussian of full width at half maximum w is exp(-(FWHM_SCALE x / w)^2).
FWHM_SCALE = 2.0 * math.sqrt(math.log(2.0))


class Gaussian(EnergyModel):
    """Gaussian absorption bands and their Kramers-Kronig eps1 (D. De Sousa Meneses, M. Malki
    and P. Echegut, J. Non-Cryst. Solids 351, 769 (2006)):

        eps2 = sum_j A_j (exp(-(x-_j)^2) - exp(-(x+_j)^2)),
        eps1 = eps_inf + sum_j 2 A_j / sqrt(pi) (D(x+_j) - D(x-_j)),
        x±_j = 2 sqrt(ln 2) (E ± E0_j) / fwhm_j,

    D being Dawson's function (scipy.special.dawsn). A_j >= 0, E0_j >= 0 and fwhm_j > 0 (eV).
    The second Gaussian, at -E0_j, makes eps2 odd in E, as causality requires."""

    kind = "gaussian"
    single = ("eps_inf",)
    repeated = ("A", "E0", "fwhm")

    def _check(self, values: Mapping[str, float]) -> None:
        for j in range(self._count):
            require(values, f"A_{j}", values[f"A_{j}"] >= 0, ">= 0")
            require(values, f"E0_{j}", values[f"E0_{j}"] >= 0, ">= 0 (eV)")
            require(values, f"fwhm_{j}", values[f"fwhm_{j}"] > 0, "> 0 (eV)")

    def _formula(self, energy: Real, p: Mapping[str, Real]) -> Real:
        eps = p["eps_inf"] + 0j
        for j in range(self._count):
            a, e0, width = p[f"A_{j}"], p[f"E0_{j}"], p[f"fwhm_{j}"]
            above = FWHM_SCALE * (energy + e0) / width
            below = FWHM_SCALE * (energy - e0) / width
            eps1 = 2.0 / math.sqrt(math.pi) * a * (_jets.dawson(above) - _jets.dawson(below))
            eps2 = a * (_jets.exp(-(below * below)) - _jets.exp(-(above * above)))
            eps = eps + eps1 + 1j * eps2
        return eps


class CauchyUrbach(EnergyModel):
    """A transparent film with an absorption tail: n = n0 + B E^2 + C E^4 and
    k = D exp((E - eg) / eu) (H. Fujiwara, Spectroscopic Ellipsometry, Wiley 2007, p. 258);
    B in eV^-2, C in eV^-4, eg and eu in eV. The index is the formula itself (not a root of
    eps); eps = (n + ik)^2 where the model is added to others.

    D and eg enter only as D exp(-eg / eu): fix one of them when fitting the other."""

    kind = "cauchy_urbach"
    single = ("n0", "B", "C", "D", "eg", "eu")

    def _check(self, values: Mapping[str, float]) -> None:
        require(values, "n0", values["n0"] > 0, "> 0")
        require(values, "D", values["D"] >= 0, ">= 0")
        require(values, "eg", values["eg"] >= 0, ">= 0 (eV)")
        require(values, "eu", values["eu"] > 0, "> 0 (eV)")

    def _index_formula(self, energy: Real, p: Mapping[str, Real]) -> Real:
        e2 = energy * energy
        n = p["n0"] + p["B"] * e2 + p["C"] * (e2 * e2)
        return n + 1j * (p["D"] * _jets.exp((energy - p["eg"]) / p["eu"]))

    def _formula(self, energy: Real, p: Mapping[str, Real]) -> Real:
        index = self._index_formula(energy, p)
        return index * index

    def _index_jet(self, wl: FloatArray, mode: Mode) -> Jet:
        energy, p = self._jets(wl, mode)
        return _jets.lift(self._index_formula(energy, p))


def lorentz(
    eps_inf: FreeOr,
    oscillators: Sequence[tuple[FreeOr, FreeOr, FreeOr]],
    *,
    name: str | None = None,
) -> ModelMaterial:
    """Lorentz oscillators: eps = eps_inf + sum_j A_j / (E0_j^2 - E^2 - i gamma_j E).

    `oscillators` lists (A, E0, gamma) per oscillator: A in eV^2 (>= 0), the resonance E0 in eV
    (>= 0) and the damping gamma in eV (> 0). Parameters: eps_inf, A_j, E0_j, gamma_j."""
    values = {"eps_inf": eps_inf, **oscillator_values(oscillators, Lorentz.repeated, "lorentz")}
    return material(Lorentz(values), name, Lorentz.__doc__ or "")


def drude(
    eps_inf: FreeOr, plasma_ev: FreeOr, gamma_ev: FreeOr, *, name: str | None = None
) -> ModelMaterial:
    """Free carriers: eps = eps_inf - plasma_ev^2 / (E^2 + i gamma_ev E), energies in eV.

    plasma_ev = hbar omega_p (>= 0), gamma_ev = hbar / tau (> 0). By resistivity and
    scattering time: `drude_resistivity`. Parameters: eps_inf, plasma_ev, gamma_ev."""
    values = {"eps_inf": eps_inf, "plasma_ev": plasma_ev, "gamma_ev": gamma_ev}
    return material(Drude(values), name, Drude.__doc__ or "")


def drude_resistivity(
    eps_inf: FreeOr,
    resistivity_ohm_cm: FreeOr,
    scattering_fs: FreeOr,
    *,
    name: str | None = None,
) -> ModelMaterial:
    """Free carriers by their optical resistivity (ohm cm, > 0) and scattering time (fs, > 0):
    eps = eps_inf - hbar^2 / (eps0 rho (tau E^2 + i hbar E)), the Drude model with
    plasma_ev^2 = hbar^2 / (eps0 rho tau) and gamma_ev = hbar / tau (hbar = 0.6582 eV fs).
    Parameters: eps_inf, resistivity_ohm_cm, scattering_fs."""
    values = {
        "eps_inf": eps_inf,
        "resistivity_ohm_cm": resistivity_ohm_cm,
        "scattering_fs": scattering_fs,
    }
    return material(DrudeResistivity(values), name, DrudeResistivity.__doc__ or "")


def gaussian(
    eps_inf: FreeOr,
    oscillators: Sequence[tuple[FreeOr, FreeOr, FreeOr]],
    *,
    name: str | None = None,
) -> ModelMaterial:
    """Gaussian absorption bands (A, E0, fwhm) with their Kramers-Kronig eps1 through Dawson's
    function (see `Gaussian`); needs SciPy. Parameters: eps_inf, A_j, E0_j, fwhm_j."""
    values = {"eps_inf": eps_inf, **oscillator_values(oscillators, Gaussian.repeated, "gaussian")}
    return material(Gaussian(values), name, Gaussian.__doc__ or "")


def cauchy_urbach(
    n0: FreeOr,
    B: FreeOr = 0.0,
    C: FreeOr = 0.0,
    D: FreeOr = 0.0,
    eg: FreeOr = 0.0,
    eu: FreeOr = 1.0,
    *,
    name: str | None = None,
) -> ModelMaterial:
    """n = n0 + B E^2 + C E^4 and k = D exp((E - eg) / eu), E in eV (B in eV^-2, C in eV^-4).

    n0 > 0, D >= 0, eg >= 0, eu > 0. Note that B and C multiply powers of the photon energy,
    not of the inverse wavelength as in `materials.cauchy`. Parameters: n0, B, C, D, eg, eu."""
    values = {"n0": n0, "B": B, "C": C, "D": D, "eg": eg, "eu": eu}
    return material(CauchyUrbach(values), name, CauchyUrbach.__doc__ or "")
