"""The named records the toolkit returns: spectra, amplitudes and ellipsometric angles.

Every record is a named tuple, so it unpacks as before (`r, t = stack.spectrum(wl)`) and its
fields are also reached by name (`stack.spectrum(wl).R`). Arrays of several stacks, angles or
layers put the wavelength axis last: (W) for one spectrum, (A, W) for a sweep over angles,
(S, A, W) for a batch of stacks at several angles, (L, W) for a quantity per layer.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, NamedTuple

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["Amplitudes", "Ellipsometry", "Spectrum"]


class Spectrum(NamedTuple):
    """Reflectance and transmittance, fractions of the incident power; unpacks as (R, T).

    Also the record of their derivatives with respect to the layer thicknesses (per nm)."""

    R: FloatArray
    T: FloatArray


class Amplitudes(NamedTuple):
    """Complex amplitude coefficients per wavelength, tmm's conventions (r = M10 / M00,
    t = 1 / M00, time dependence exp(-i omega t))."""

    r_s: ComplexArray
    r_p: ComplexArray
    t_s: ComplexArray
    t_p: ComplexArray


class Ellipsometry(NamedTuple):
    """The ellipsometric angles Psi and Delta in degrees; unpacks as (psi, delta).

    tan(Psi) exp(i Delta) = rho, the ratio of the p and s reflection coefficients in the
    convention the angles were asked in (see `filmox_tools.optics.ellipsometry_arrays`)."""

    psi: FloatArray
    delta: FloatArray
