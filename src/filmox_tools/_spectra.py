"""Evaluation helpers shared by the toolkit's modules: indices of materials, spectra of checked
arrays in s, p or unpolarised light, and the `Spectrum` pair they return.

Power transmittance. filmox multiplies |t|^2 by one flux factor, Re(n_exit cos th_exit) /
(n_0 cos th_0), for both polarisations. For p light entering an absorbing exit medium at
oblique incidence the power that crosses the last interface is |t_p|^2
Re(n_exit conj(cos th_exit)) / (n_0 cos th_0) instead; `polarised_spectra` applies that factor
to the p transmittance, so that T is the transmitted power in both polarisations (as in the tmm
package). For a lossless exit medium the two factors are the same and nothing changes.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Callable, Literal, NamedTuple

import filmox
import numpy as np

from ._checks import check_index

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._checks import Polarisation
    from .materials import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["Spectrum"]

# filmox weights s by cos(phi)^2 and p by sin(phi)^2.
_PHI = {"s": 0.0, "p": math.pi / 2}


class Spectrum(NamedTuple):
    """Reflectance and transmittance, fractions of the incident power; unpacks as (R, T)."""

    R: FloatArray
    T: FloatArray


def evaluate_index(material: MaterialLike, wl: FloatArray, what: str) -> ComplexArray:
    """The index of `material` at `wl`, checked: one finite complex value per wavelength with a
    positive real part and k >= 0. `what` names the material in messages."""
    values = material(wl)  # type: ignore[operator]  # numbers are constants by now
    return check_index(np.asarray(values), wl, what)


def transmittance_factor_p(
    n_exit: ComplexArray, n_incidence: FloatArray, theta: float
) -> FloatArray:
    """Re(n conj(cos th)) / Re(n cos th) of the exit medium: filmox's p transmittance times this
    is the power transmitted into an absorbing exit medium. 1 where the exit medium is lossless
    or the transmitted wave is evanescent (T = 0 there anyway)."""
    beta = n_incidence * math.sin(theta)
    q = np.sqrt(n_exit**2 - beta**2)  # n cos th, principal root, as filmox computes it
    with np.errstate(divide="ignore", invalid="ignore"):
        cos_exit = q / n_exit
        factor = (n_exit * np.conj(cos_exit)).real / q.real
    applies = (n_exit.imag != 0) & (q.real != 0) & np.isfinite(factor)
    return np.where(applies, factor, 1.0)


def polarised_spectra(
    d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: Literal["s", "p"]
) -> Spectrum:
    """R and T of checked arrays in one polarisation, "s" or "p" (T as power, see above)."""
    simulation = filmox.DataPy(d, n, wl, theta, _PHI[pol]).simulate()
    r, t = simulation.r, simulation.t
    if pol == "p" and theta != 0.0:
        t = t * transmittance_factor_p(n[-1], n[0].real, theta)
    return Spectrum(r, t)


def in_polarisation(
    evaluate: Callable[[Literal["s", "p"]], tuple[FloatArray, FloatArray]],
    pol: Polarisation,
    theta: float,
) -> Spectrum:
    """`evaluate(pol)` for "s" or "p"; for "u" (unpolarised) the mean of the s and p results,
    or the s result alone at normal incidence, where s and p coincide."""
    if pol != "u":
        return Spectrum(*evaluate(pol))
    r_s, t_s = evaluate("s")
    if theta == 0.0:
        return Spectrum(r_s, t_s)
    r_p, t_p = evaluate("p")
    return Spectrum(0.5 * (r_s + r_p), 0.5 * (t_s + t_p))


def spectra(
    d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: Polarisation
) -> Spectrum:
    """R and T of checked arrays for pol "s", "p" or "u" (the mean of s and p)."""
    return in_polarisation(lambda one: polarised_spectra(d, n, wl, theta, one), pol, theta)
