"""Derivatives of refractive indices with respect to the wavelength: dn/dlambda (per nm) and
d2n/dlambda2 (per nm^2), for the group delay and GDD of a stack.

The index models behind the `materials` constructors differentiate themselves analytically
(`IndexModel.derivatives`): Sellmeier and Cauchy in the squared wavelength u = (lambda / 1 um)^2,
Lorentz-Drude in the photon energy E = hc / lambda, then by the chain rule in lambda; a table
through the natural cubic spline through its points (twice continuously differentiable; the
table's own values are interpolated linearly, which has no second derivative and a first one
that jumps at every point). A material without any of these (a plain callable, or a model with
no analytic derivatives) is differentiated numerically by central differences.

`index_derivatives(material, wl)` returns both arrays for any material; the `Material` objects of
`materials` carry their analytic derivatives in the attribute `dispersion`. The functions
`constant_dispersion`, `sellmeier_dispersion`, `cauchy_dispersion`, `lorentz_drude_dispersion`
and `spline_dispersion` return the derivative function of one formula or table.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Sequence

import numpy as np

from ._index_formulas import CauchyIndex, ConstantIndex, LorentzDrudeIndex, SellmeierIndex
from ._index_table import TabulatedIndex
from ._material import Material
from ._model import Derivatives, DispersionFunction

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


def constant_dispersion() -> DispersionFunction:
    """An index that does not depend on the wavelength."""
    return ConstantIndex(1.0).derivatives


def sellmeier_dispersion(terms: Sequence[tuple[float, float]]) -> DispersionFunction:
    """n^2 = 1 + sum B u / (u - C), u in um^2, for (B, C) in `terms`."""
    return SellmeierIndex([b for b, _ in terms], [c for _, c in terms]).derivatives


def cauchy_dispersion(a: float, b: float, c: float) -> DispersionFunction:
    """n = A + B / u + C / u^2, u in um^2."""
    return CauchyIndex(a, b, c).derivatives


def lorentz_drude_dispersion(
    plasma_ev: float, oscillators: Sequence[tuple[float, float, float]]
) -> DispersionFunction:
    """The Lorentz-Drude model of `materials` (free-electron term first, (f, G, w) in eV)."""
    return LorentzDrudeIndex(plasma_ev, oscillators).derivatives


def spline_dispersion(wl_nm: FloatArray, n: FloatArray, k: FloatArray) -> DispersionFunction:
    """The derivatives of the natural cubic splines through a table's n and k (wl sorted)."""
    return TabulatedIndex(wl_nm, n, k).derivatives


def index_derivatives(material: object, wl: FloatArray) -> Derivatives:
    """(dn/dlambda, d2n/dlambda2) of a material at wl (nm), complex128 arrays of wl's shape.

    Analytic when the material carries them (`dispersion`, as the `materials` constructors
    give), otherwise central differences of the material's values with a step of 1e-4 of the
    wavelength (about 8 significant digits for the first derivative, 5 for the second).
    """
    analytic = getattr(material, "dispersion", None)
    if analytic is not None:
        derivatives = analytic(wl)
        if derivatives is not None:
            first, second = derivatives
            return np.asarray(first, dtype=np.complex128), np.asarray(second, dtype=np.complex128)
    step = 1e-4 * wl

    if not callable(material):  # a number: a constant index
        return ConstantIndex(1.0).derivatives(wl)

    def at(x: FloatArray) -> ComplexArray:
        # A step beyond the end of a material's range is still a difference of its function.
        values = material(x, extrapolate=True) if isinstance(material, Material) else material(x)
        return np.asarray(values, dtype=np.complex128)

    up, middle, down = at(wl + step), at(wl), at(wl - step)
    return (up - down) / (2 * step), (up - 2 * middle + down) / step**2
