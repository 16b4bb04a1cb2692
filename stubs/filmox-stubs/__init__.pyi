"""Reflectance and transmittance spectra of planar thin-film stacks (transfer-matrix method).

Type information for the native module ``filmox``. Conventions: row 0 of ``n`` is the incidence
medium, the last row the exit medium, the rows between are the layers in stack order and ``d``
holds their thicknesses; column j of ``n`` belongs to ``wl[j]``; thicknesses and wavelengths share
one length unit; angles are in radians; an absorbing medium has a positive imaginary index.

Failures inside an evaluation raise ``filmox.InternalFailure``, a subclass of ``BaseException``
that is not an attribute of the module (catch it with ``except BaseException``).
"""

from typing import SupportsFloat, SupportsIndex, final

import numpy as np
from numpy.typing import NDArray

__all__ = ["DataPy", "Simulation"]

@final
class DataPy:
    """A layer stack and the illumination under which it is evaluated.

    The three arrays are copied at construction; later changes to the caller's arrays do not
    affect the instance. Instances are immutable, have no ``__dict__`` and cannot be subclassed.
    """

    def __new__(
        cls,
        d: NDArray[np.float64],
        n: NDArray[np.complex128],
        wl: NDArray[np.float64],
        theta: SupportsFloat | SupportsIndex,
        phi: SupportsFloat | SupportsIndex,
    ) -> DataPy:
        """Store a stack.

        d: 1-D float64 layer thicknesses, one per interior medium (extra entries are ignored).
        n: 2-D complex128 refractive indices, one row per medium (incidence medium first, exit
           medium last) and one column per wavelength.
        wl: 1-D float64 vacuum wavelengths, in the unit of ``d``.
        theta: angle of incidence in the incidence medium, radians.
        phi: polarisation mixing angle: s weighted by cos(phi)**2, p by sin(phi)**2.

        Raises TypeError for arguments of the wrong type, dtype or number of dimensions and
        ``filmox.InternalFailure`` when ``n`` is not two-dimensional.
        """

    @property
    def d(self) -> NDArray[np.float64]:
        """Layer thicknesses (a new copy on every read)."""

    @property
    def n(self) -> NDArray[np.complex128]:
        """Refractive indices, media x wavelengths (a new copy on every read)."""

    @property
    def wl(self) -> NDArray[np.float64]:
        """Vacuum wavelengths (a new copy on every read)."""

    @property
    def theta(self) -> float:
        """Angle of incidence in radians."""

    @property
    def phi(self) -> float:
        """Polarisation mixing angle in radians."""

    def simulate(self) -> Simulation:
        """Evaluate the reflectance and transmittance at every wavelength of ``wl``.

        Raises ``filmox.InternalFailure`` when the stack does not fit the wavelengths (fewer than
        two media, fewer columns in ``n`` than wavelengths, fewer thicknesses than layers).
        """

@final
class Simulation:
    """The spectra computed by ``DataPy.simulate``; it has no public constructor."""

    @property
    def r(self) -> NDArray[np.float64]:
        """Reflectance, one value per wavelength (a new copy on every read)."""

    @property
    def t(self) -> NDArray[np.float64]:
        """Transmittance, one value per wavelength (a new copy on every read)."""
