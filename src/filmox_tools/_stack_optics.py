"""The methods of `Stack` that evaluate it with the native core (optics.py): amplitudes, batches
of thicknesses, the thickness Jacobian, phase, group delay and GDD, absorptance and fields.

A stack evaluates the indices of its media once per wavelength grid and keeps them (a few grids
at a time): a Monte Carlo run or a fit that calls `batch` or `jacobian` again and again on the
same wavelengths interpolates no material after the first call. Stacks are immutable and a
material is a function of the wavelength, so the kept indices stay right.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Callable, Tuple

import numpy as np

from . import optics
from ._checks import check_wavelengths
from .dispersion import index_derivatives

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from .materials import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["StackOptics"]

# How many wavelength grids a stack keeps the indices of.
_GRIDS_KEPT = 4

_Key = Tuple[int, bytes]


class StackOptics:
    """Mixed into `Stack`, which gives `thicknesses`, `indices`, `incidence`, `layers`, `exit`."""

    if TYPE_CHECKING:

        @property
        def thicknesses(self) -> FloatArray: ...

        def indices(self, wl: ArrayLike) -> ComplexArray: ...

        @property
        def layers(self) -> tuple[tuple[MaterialLike, float], ...]: ...

        @property
        def incidence(self) -> MaterialLike: ...

        @property
        def exit(self) -> MaterialLike: ...

    def _kept(self, kind: str, wl: FloatArray, make: Callable[[], ComplexArray]) -> ComplexArray:
        """The array `make()` for this wavelength grid, made once and kept read-only."""
        store: dict[tuple[str, _Key], ComplexArray] = self.__dict__.setdefault("_kept_arrays", {})
        key = (kind, (wl.size, wl.tobytes()))
        if key not in store:
            if len(store) >= 3 * _GRIDS_KEPT:
                del store[next(iter(store))]
            array = make()
            array.flags.writeable = False
            store[key] = array
        return store[key]

    def cached_indices(self, wl: ArrayLike) -> ComplexArray:
        """`indices(wl)`, evaluated once per wavelength grid and kept (a read-only array)."""
        wavelengths = check_wavelengths(wl)
        return self._kept("n", wavelengths, lambda: self.indices(wavelengths))

    def _dispersion(self, wl: FloatArray) -> tuple[ComplexArray, ComplexArray]:
        """dn/dlambda and d2n/dlambda2 of every medium, shaped as the index matrix."""

        def both() -> ComplexArray:
            media = [self.incidence, *(m for m, _ in self.layers), self.exit]
            pairs = [index_derivatives(medium, wl) for medium in media]
            return np.array([np.stack(p) for p in pairs]).transpose(1, 0, 2).copy()

        derivatives = self._kept("dn", wl, both)
        return derivatives[0], derivatives[1]

    def amplitudes(self, wl: ArrayLike, angle_deg: float = 0.0) -> optics.Amplitudes:
        """r_s, r_p, t_s, t_p at each wavelength (nm), tmm's conventions (equal to tmm.coh_tmm's
        r and t)."""
        wavelengths = check_wavelengths(wl)
        return optics.amplitudes(
            self.thicknesses, self.cached_indices(wavelengths), wavelengths, angle_deg
        )

    def batch(
        self,
        wl: ArrayLike,
        thicknesses: ArrayLike,
        angles_deg: ArrayLike = (0.0,),
        pol: str = "u",
    ) -> tuple[FloatArray, FloatArray]:
        """(R, T), each (stacks, angles, len(wl)), of these materials with each row of the
        (stacks, layers) array `thicknesses` (nm) in turn, at each angle (degrees)."""
        wavelengths = check_wavelengths(wl)
        d = np.asarray(thicknesses)
        if d.dtype.kind in "iu":
            d = d.astype(np.float64)
        return optics.batch(d, self.cached_indices(wavelengths), wavelengths, angles_deg, pol)

    def jacobian(
        self, wl: ArrayLike, angle_deg: float = 0.0, pol: str = "u", quantity: str = "R"
    ) -> FloatArray:
        """dR/dd (or dT/dd, `quantity` "T") per nm of every layer: shape (len(wl), layers)."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.jacobian(self.thicknesses, n, wavelengths, angle_deg, pol, quantity)

    def phase(
        self, wl: ArrayLike, angle_deg: float = 0.0, pol: str = "s", of: str = "r"
    ) -> FloatArray:
        """The phase of r (or t, `of`="t") in rad, polarisation "s" or "p"."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.phase(self.thicknesses, n, wavelengths, angle_deg, pol, of)

    def group_delay(
        self, wl: ArrayLike, angle_deg: float = 0.0, pol: str = "s", of: str = "r"
    ) -> FloatArray:
        """Group delay dphi/domega in fs, analytic, the materials' dispersion included."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        dn, d2n = self._dispersion(wavelengths)
        return optics.group_delay(self.thicknesses, n, dn, d2n, wavelengths, angle_deg, pol, of)

    def gdd(
        self, wl: ArrayLike, angle_deg: float = 0.0, pol: str = "s", of: str = "r"
    ) -> FloatArray:
        """Group-delay dispersion d2phi/domega2 in fs^2, analytic, dispersion included."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        dn, d2n = self._dispersion(wavelengths)
        return optics.gdd(self.thicknesses, n, dn, d2n, wavelengths, angle_deg, pol, of)

    def absorptance(self, wl: ArrayLike, angle_deg: float = 0.0, pol: str = "u") -> FloatArray:
        """The fraction of the incident power absorbed in each layer: (layers, len(wl))."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.absorptance(self.thicknesses, n, wavelengths, angle_deg, pol)

    def field(
        self, wl: ArrayLike, z_nm: ArrayLike, angle_deg: float = 0.0, pol: str = "s"
    ) -> FloatArray:
        """|E|^2 relative to the incident wave at depths z_nm (nm from the first boundary):
        shape (len(z_nm), len(wl))."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.field(self.thicknesses, n, wavelengths, z_nm, angle_deg, pol)
