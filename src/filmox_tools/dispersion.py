"""Derivatives of refractive indices with respect to the wavelength: dn/dlambda (per nm) and
d2n/dlambda2 (per nm^2), for the group delay and GDD of a stack.

The dispersion formulas are differentiated analytically: Sellmeier and Cauchy in the squared
wavelength u = (lambda / 1 um)^2, Lorentz-Drude in the photon energy E = hc / lambda, then by the
chain rule in lambda. A table is differentiated through the natural cubic spline through its
points (twice continuously differentiable; the table's own values are interpolated linearly,
which has no second derivative and a first one that jumps at every point). A material without
any of these (a plain callable) is differentiated numerically by central differences.

`index_derivatives(material, wl)` returns both arrays for any material; the `Material` objects of
`materials` carry their analytic derivatives in the attribute `dispersion`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable, Sequence, Tuple

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = [
    "cauchy_dispersion",
    "constant_dispersion",
    "index_derivatives",
    "lorentz_drude_dispersion",
    "sellmeier_dispersion",
    "spline_dispersion",
]

Derivatives = Tuple["ComplexArray", "ComplexArray"]
DispersionFunction = Callable[["FloatArray"], Derivatives]

# h*c in eV*nm, as in materials.
HC_EV_NM = 1239.841984


def _root_derivatives(
    square: ComplexArray, d_square: ComplexArray, d2_square: ComplexArray
) -> Derivatives:
    """n = sqrt(e) (principal root): n' = e' / (2 n), n'' = (e'' - 2 n'^2) / (2 n)."""
    n = np.sqrt(square.astype(np.complex128))
    first = d_square / (2.0 * n)
    return first, (d2_square - 2.0 * first**2) / (2.0 * n)


def _in_wavelength(
    f_u: ComplexArray, f_uu: ComplexArray, wl: FloatArray
) -> tuple[ComplexArray, ComplexArray]:
    """Derivatives in u = (wl / 1000)^2 turned into derivatives in wl (nm)."""
    u_l = 2.0 * wl / 1e6
    u_ll = 2.0 / 1e6
    return f_u * u_l, f_uu * u_l**2 + f_u * u_ll


def constant_dispersion() -> DispersionFunction:
    """An index that does not depend on the wavelength."""

    def derivatives(wl: FloatArray) -> Derivatives:
        zero = np.zeros(wl.shape, dtype=np.complex128)
        return zero, zero.copy()

    return derivatives


def sellmeier_dispersion(terms: Sequence[tuple[float, float]]) -> DispersionFunction:
    """n^2 = 1 + sum B u / (u - C), u in um^2: d(n^2)/du = -sum B C / (u - C)^2,
    d2(n^2)/du2 = 2 sum B C / (u - C)^3."""

    def derivatives(wl: FloatArray) -> Derivatives:
        u = (wl / 1000.0) ** 2
        square = np.ones_like(u)
        e_u = np.zeros_like(u)
        e_uu = np.zeros_like(u)
        for b, c in terms:
            square = square + b * u / (u - c)
            e_u = e_u - b * c / (u - c) ** 2
            e_uu = e_uu + 2.0 * b * c / (u - c) ** 3
        e_l, e_ll = _in_wavelength(e_u.astype(np.complex128), e_uu.astype(np.complex128), wl)
        return _root_derivatives(square.astype(np.complex128), e_l, e_ll)

    return derivatives


def cauchy_dispersion(a: float, b: float, c: float) -> DispersionFunction:
    """n = A + B / u + C / u^2, u in um^2."""
    del a  # the constant term does not vary

    def derivatives(wl: FloatArray) -> Derivatives:
        u = (wl / 1000.0) ** 2
        n_u = (-b / u**2 - 2.0 * c / u**3).astype(np.complex128)
        n_uu = (2.0 * b / u**3 + 6.0 * c / u**4).astype(np.complex128)
        return _in_wavelength(n_u, n_uu, wl)

    return derivatives


def lorentz_drude_dispersion(
    plasma_ev: float, oscillators: Sequence[tuple[float, float, float]]
) -> DispersionFunction:
    """eps(E) = 1 - f0 Wp^2 / D0 + sum fj Wp^2 / Dj, D0 = E^2 + i G0 E, Dj = wj^2 - E^2 - i Gj E
    (materials' Lorentz-Drude model), differentiated in E, then in lambda (E = hc / lambda)."""
    (f0, gamma0, _), *bound = oscillators

    def derivatives(wl: FloatArray) -> Derivatives:
        energy = HC_EV_NM / wl
        # A term K / D: (K / D)' = -K D' / D^2, (K / D)'' = K (2 D'^2 - D D'') / D^3.
        terms = [
            (-f0 * plasma_ev**2, energy**2 + 1j * gamma0 * energy, 2 * energy + 1j * gamma0, 2)
        ]
        terms += [
            (f * plasma_ev**2, w**2 - energy**2 - 1j * g * energy, -2 * energy - 1j * g, -2)
            for f, g, w in bound
        ]
        eps = np.ones(wl.shape, dtype=np.complex128)
        eps_e = np.zeros(wl.shape, dtype=np.complex128)
        eps_ee = np.zeros(wl.shape, dtype=np.complex128)
        for k, d, d1, d2 in terms:
            eps = eps + k / d
            eps_e = eps_e - k * d1 / d**2
            eps_ee = eps_ee + k * (2 * d1**2 - d * d2) / d**3
        e_l = -energy / wl
        e_ll = 2.0 * energy / wl**2
        return _root_derivatives(eps, eps_e * e_l, eps_ee * e_l**2 + eps_e * e_ll)

    return derivatives


def _natural_spline_moments(x: FloatArray, y: FloatArray) -> FloatArray:
    """Second derivatives at the knots of the natural cubic spline through (x, y).

    The moments solve a symmetric tridiagonal system, strictly diagonally dominant (diagonal
    2 (h_i + h_i+1), off-diagonal h_i+1), so elimination without pivoting (the Thomas
    algorithm) is stable; it takes O(n) time and memory, for tables of any length.
    """
    size = x.size
    moments = np.zeros(size)
    if size < 3:
        return moments
    h = np.diff(x)
    diagonal = (2.0 * (h[:-1] + h[1:])).tolist()
    off = h[1:-1].tolist()
    rhs = (6.0 * np.diff(np.diff(y) / h)).tolist()
    for i in range(1, len(diagonal)):
        factor = off[i - 1] / diagonal[i - 1]
        diagonal[i] -= factor * off[i - 1]
        rhs[i] -= factor * rhs[i - 1]
    solution = [0.0] * len(diagonal)
    solution[-1] = rhs[-1] / diagonal[-1]
    for i in range(len(diagonal) - 2, -1, -1):
        solution[i] = (rhs[i] - off[i] * solution[i + 1]) / diagonal[i]
    moments[1:-1] = solution
    return moments


def spline_dispersion(wl_nm: FloatArray, n: FloatArray, k: FloatArray) -> DispersionFunction:
    """The derivatives of the natural cubic splines through a table's n and k (wl sorted)."""
    x = np.asarray(wl_nm, dtype=np.float64)
    columns = [np.asarray(c, dtype=np.float64) for c in (n, k)]
    moments = [_natural_spline_moments(x, c) for c in columns]

    def derivatives(wl: FloatArray) -> Derivatives:
        i = np.clip(np.searchsorted(x, wl, side="right") - 1, 0, x.size - 2)
        h = x[i + 1] - x[i]
        a = (x[i + 1] - wl) / h
        b = (wl - x[i]) / h
        parts = []
        for y, m in zip(columns, moments):
            first = (
                (y[i + 1] - y[i]) / h
                - (3 * a**2 - 1) * h * m[i] / 6
                + (3 * b**2 - 1) * h * m[i + 1] / 6
            )
            second = a * m[i] + b * m[i + 1]
            parts.append((first, second))
        (n1, n2), (k1, k2) = parts
        return n1 + 1j * k1, n2 + 1j * k2

    return derivatives


def index_derivatives(material: object, wl: FloatArray) -> Derivatives:
    """(dn/dlambda, d2n/dlambda2) of a material at wl (nm), complex128 arrays of wl's shape.

    Analytic when the material carries them (`dispersion`, as the `materials` constructors
    give), otherwise central differences of the material's values with a step of 1e-4 of the
    wavelength (about 8 significant digits for the first derivative, 5 for the second).
    """
    analytic = getattr(material, "dispersion", None)
    if analytic is not None:
        first, second = analytic(wl)
        return np.asarray(first, dtype=np.complex128), np.asarray(second, dtype=np.complex128)
    step = 1e-4 * wl

    if not callable(material):  # a number: a constant index
        return constant_dispersion()(wl)

    def at(x: FloatArray) -> ComplexArray:
        return np.asarray(material(x), dtype=np.complex128)

    up, middle, down = at(wl + step), at(wl), at(wl - step)
    return (up - down) / (2 * step), (up - 2 * middle + down) / step**2
