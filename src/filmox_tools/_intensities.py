"""The power quantities of a stack's reflected and transmitted light, and what instruments make
of them.

Everything a spectrophotometer or an ellipsometer records of a planar stack follows from five
quantities per wavelength, each a sum over the beams that leave the stack (one beam for a
coherent stack, the incoherent partial beams of a thick layer otherwise):

    R_s, R_p    the reflected power of s and of p light, fractions of the incident power;
    T_s, T_p    the transmitted power of s and p light;
    X           the cross term sum r_p conj(r_s) over the reflected beams (each beam's Jones
                matrix is diag(r_p, r_s): planar isotropic layers do not mix s and p).

They are the independent elements of the reflected beam's Mueller matrix (M00 = (R_s + R_p)/2,
M01 = (R_s - R_p)/2, M22 = Re X, M23 = Im X up to the sign conventions of M23), and, being
powers, they add: an average over a slit function, a spread of angles or of thicknesses is the
weighted sum of their values at the quadrature nodes. The observables follow from them:

    R = mean of R_s and R_p over the polarisations asked for ("u": both), T alike, A = 1 - R - T;
    Psi = atan2(2 |X|, R_s - R_p) / 2, Delta = -arg X (instrument convention, [0, 360)) or
    arg(-X) (tmm's), both in degrees: the angles of the normalised Stokes quantities
    N = (R_s - R_p) / (R_s + R_p), C + iS = 2 X / (R_s + R_p) (conjugated in the instrument's
    time convention), which ellipsometry programs report for a depolarising sample;
    the depolarisation 1 - sqrt(N^2 + C^2 + S^2), zero for one coherent beam.

For one coherent beam, X = r_p conj(r_s) = rho |r_s|^2 with rho = r_p / r_s, so that Psi =
atan|rho| and Delta = -arg(rho): the same angles as `Stack.ellipsometry`.

Each quantity is a `Jet` (`_jets`): its value over the wavelengths and its first derivatives
along V real directions (the real and imaginary parts of every medium's index, every thickness,
or the handles of a fit), shape (V, W); X's derivatives are complex. Derivatives of conj along a
real direction are the conjugates of the derivatives, so the chain rule below is the textbook
one.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Literal, NamedTuple, Sequence, Tuple, Union

import numpy as np

from ._jets import Jet

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._checks import Convention, Polarisation

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = [
    "QUANTITIES",
    "Directions",
    "Intensities",
    "Observed",
    "Quantity",
    "abs_squared",
    "conjugate",
    "contract",
    "delta_degrees",
    "observe_intensities",
    "observe_jacobian",
    "weighted_sum",
]

Quantity = Literal["R", "T", "A", "psi", "delta"]
QUANTITIES: tuple[Quantity, ...] = ("R", "T", "A", "psi", "delta")

# H new directions as combinations of V old ones: for each new direction, the (v, c) pairs of
# an old direction and its coefficient, one number or one per wavelength (see `contract`).
Directions = Sequence[Sequence[Tuple[int, Union[float, "FloatArray"]]]]


def conjugate(x: Jet) -> Jet:
    """conj(x), with its derivatives along real directions."""
    return Jet(np.conj(x.v), None if x.d1 is None else np.conj(x.d1))


def abs_squared(x: Jet) -> Jet:
    """|x|^2, real, d|x|^2 = 2 Re(conj(x) dx)."""
    value = (x.v.real * x.v.real + x.v.imag * x.v.imag).astype(np.float64)
    if x.d1 is None:
        return Jet(value)
    return Jet(value, 2.0 * (np.conj(x.v) * x.d1).real)


@dataclass(frozen=True)
class Intensities:
    """R_s, R_p, T_s, T_p (real) and X = sum r_p conj(r_s) (complex), each a `Jet` over the
    same W wavelengths and V directions (see the module's docstring)."""

    r_s: Jet
    r_p: Jet
    t_s: Jet
    t_p: Jet
    cross: Jet

    def fields(self) -> tuple[Jet, Jet, Jet, Jet, Jet]:
        return (self.r_s, self.r_p, self.t_s, self.t_p, self.cross)


def weighted_sum(parts: Sequence[tuple[float, Intensities]]) -> Intensities:
    """sum w_k I_k: the quantities of an incoherent mixture of the beams I_k with weights w_k
    (quadrature weights of an average), their derivatives likewise."""
    first_weight, first = parts[0]
    totals = [first_weight * field for field in first.fields()]
    for weight, part in parts[1:]:
        totals = [total + weight * field for total, field in zip(totals, part.fields())]
    return Intensities(*totals)


def contract(x: Jet, terms: Directions) -> Jet:
    """x with its V directions replaced by H others: d x / d h = sum_v c_hv dx / dv over the
    (v, c_hv) pairs of terms[h] (c one number, or one per wavelength); a direction that
    terms[h] does not name has c_hv = 0."""
    if x.d1 is None:
        return Jet(x.v)
    out = np.zeros((len(terms), np.size(x.v)), dtype=x.d1.dtype)
    for h, pairs in enumerate(terms):
        for v, c in pairs:
            out[h] += c * x.d1[v]
    return Jet(x.v, out)


class Observed(NamedTuple):
    """An observable's value (W), its derivatives (V, W) or None, and the depolarisation (W)
    of Psi and Delta (None for R, T and A)."""

    value: FloatArray
    jacobian: FloatArray | None
    depolarisation: FloatArray | None


def delta_degrees(cross: ComplexArray, convention: Convention) -> FloatArray:
    """Delta in degrees from X, or from rho = r_p / r_s, which has X's phase (this module's
    coefficients: tmm's sign of r_p, time dependence exp(-i omega t)).

    "instrument": ellipsometers and pyElli write rho = r_p / r_s = tan(Psi) exp(i Delta) in
    the time dependence exp(+i omega t) (indices n - ik), which conjugates every coefficient:
    Delta = -arg(rho), taken in [0, 360). "tmm": tmm.ellips's tan(Psi) exp(i Delta) = -rho,
    Delta in (-180, 180]. So Delta_instrument = 180 - Delta_tmm (mod 360); Psi is the same in
    both.
    """
    if convention == "tmm":
        return np.asarray(np.degrees(np.angle(-cross)), dtype=np.float64)
    delta = np.remainder(-np.degrees(np.angle(cross)), 360.0)
    # The remainder of a tiny negative angle rounds up to 360 itself.
    return np.asarray(np.where(delta >= 360.0, 0.0, delta), dtype=np.float64)


def _mean(s: Jet, p: Jet, pol: Polarisation) -> Jet:
    if pol == "s":
        return s
    if pol == "p":
        return p
    return 0.5 * (s + p)


def _derivatives(x: Jet) -> FloatArray | None:
    return None if x.d1 is None else np.asarray(x.d1, dtype=np.float64)


def observe_intensities(
    intensities: Intensities, quantity: Quantity, pol: Polarisation, convention: Convention
) -> Observed:
    """The observable `quantity` of these quantities (see the module's docstring), with its
    derivatives along the same directions. pol is that of R, T and A; Psi and Delta compare p
    with s whatever it is."""
    if quantity in ("R", "T", "A"):
        r = _mean(intensities.r_s, intensities.r_p, pol)
        t = _mean(intensities.t_s, intensities.t_p, pol)
        x = r if quantity == "R" else t if quantity == "T" else 1.0 - r - t
        return Observed(np.asarray(x.v, dtype=np.float64), _derivatives(x), None)
    r_s, r_p, cross = intensities.r_s, intensities.r_p, intensities.cross
    difference = r_s - r_p
    size = np.abs(cross.v)
    with np.errstate(divide="ignore", invalid="ignore"):
        total = r_s.v + r_p.v
        polarised = np.hypot(difference.v, 2.0 * size) / total
        depolarisation = np.maximum(1.0 - polarised, 0.0)
        if quantity == "psi":
            value = np.degrees(0.5 * np.arctan2(2.0 * size, difference.v))
        else:
            value = delta_degrees(cross.v, convention)
        jacobian = _angle_jacobian(difference, cross, size, quantity, convention)
    return Observed(
        np.asarray(value, dtype=np.float64),
        None if jacobian is None else np.asarray(jacobian, dtype=np.float64),
        np.asarray(depolarisation, dtype=np.float64),
    )


def _angle_jacobian(
    difference: Jet, cross: Jet, size: FloatArray, quantity: Quantity, convention: Convention
) -> FloatArray | None:
    """d Psi or d Delta (degrees) from R_s - R_p, X and |X| (None without derivatives)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        if quantity == "psi":
            if cross.d1 is None or difference.d1 is None:
                return None
            # d atan2(y, x) = (x dy - y dx) / (x^2 + y^2), y = 2 |X|, d|X| = Re(X* dX) / |X|.
            d_size = (np.conj(cross.v) * cross.d1).real / size
            x, y = difference.v, 2.0 * size
            d_angle = (x * 2.0 * d_size - y * difference.d1) / (x * x + y * y)
            return np.asarray(np.degrees(0.5 * d_angle), dtype=np.float64)
        if cross.d1 is None:
            return None
        # d arg X = Im(X* dX) / |X|^2; the instrument's Delta is -arg X.
        d_arg = np.degrees((np.conj(cross.v) * cross.d1).imag / (size * size))
        return np.asarray(d_arg if convention == "tmm" else -d_arg, dtype=np.float64)


def observe_jacobian(
    intensities: Intensities, quantity: Quantity, pol: Polarisation, convention: Convention
) -> FloatArray:
    """The derivatives (V, W) of `observe_intensities(...).jacobian`, to the bit, without the
    value and the depolarisation (a fit's Jacobian at a point whose values it has)."""
    if quantity in ("R", "T", "A"):
        jacobian = observe_intensities(intensities, quantity, pol, convention).jacobian
    else:
        difference = intensities.r_s - intensities.r_p if quantity == "psi" else intensities.r_s
        cross = intensities.cross
        jacobian = _angle_jacobian(difference, cross, np.abs(cross.v), quantity, convention)
    if jacobian is None:
        raise ValueError("the quantities carry no derivatives: evaluate them with derivatives")
    return jacobian
