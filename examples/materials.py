"""Refractive indices of common coating and substrate materials, as functions of wavelength.

Every function takes vacuum wavelengths in nanometres and returns the complex refractive index
n + i*k as a complex128 array of the same shape. An absorbing material has k > 0, the sign that
filmox expects. The dispersion formulas are fits to measured bulk data; thin films made by
evaporation or sputtering can differ from them by a few per cent, so treat the results of the
examples as those of idealised coatings.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:  # numpy.typing is only needed by type checkers (and NumPy >= 1.21 has it)
    from numpy.typing import ArrayLike, NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

# h*c in eV*nm: the photon energy in eV is HC_EV_NM / wavelength in nm.
HC_EV_NM = 1239.84198


def _micrometres(wavelength_nm: ArrayLike) -> FloatArray:
    return np.asarray(wavelength_nm, dtype=np.float64) / 1000.0


def sellmeier(wavelength_nm: ArrayLike, b: tuple[float, ...], c: tuple[float, ...]) -> ComplexArray:
    """n(lambda) from the Sellmeier formula n^2 = 1 + sum_i B_i lambda^2 / (lambda^2 - C_i).

    lambda in micrometres, C_i in square micrometres. The result is real (k = 0): the formula
    describes a transparent material.
    """
    lam2 = _micrometres(wavelength_nm) ** 2
    n2 = np.ones_like(lam2)
    for b_i, c_i in zip(b, c):
        n2 = n2 + b_i * lam2 / (lam2 - c_i)
    return np.sqrt(n2).astype(np.complex128)


def bk7(wavelength_nm: ArrayLike) -> ComplexArray:
    """SCHOTT N-BK7 borosilicate crown glass, 0.3 to 2.5 um.

    Sellmeier coefficients from the SCHOTT optical glass data sheet for N-BK7
    (n_d = 1.5168 at 587.56 nm).
    """
    return sellmeier(
        wavelength_nm,
        b=(1.03961212, 0.231792344, 1.01046945),
        c=(0.00600069867, 0.0200179144, 103.560653),
    )


def fused_silica(wavelength_nm: ArrayLike) -> ComplexArray:
    """Fused silica (amorphous SiO2), 0.21 to 3.71 um.

    I. H. Malitson, "Interspecimen comparison of the refractive index of fused silica",
    J. Opt. Soc. Am. 55, 1205-1209 (1965).
    """
    return sellmeier(
        wavelength_nm,
        b=(0.6961663, 0.4079426, 0.8974794),
        c=(0.0684043**2, 0.1162414**2, 9.896161**2),
    )


def magnesium_fluoride(wavelength_nm: ArrayLike) -> ComplexArray:
    """MgF2, ordinary ray, 0.2 to 7 um.

    M. J. Dodge, "Refractive properties of magnesium fluoride", Appl. Opt. 23, 1980-1985 (1984).
    Evaporated MgF2 films are polycrystalline and close to the ordinary index.
    """
    return sellmeier(
        wavelength_nm,
        b=(0.48755108, 0.39875031, 2.3120353),
        c=(0.04338408**2, 0.09461442**2, 23.793604**2),
    )


def titanium_dioxide(wavelength_nm: ArrayLike) -> ComplexArray:
    """TiO2 (rutile), ordinary ray, 0.43 to 1.5 um.

    J. R. DeVore, "Refractive indices of rutile and sphalerite", J. Opt. Soc. Am. 41, 416-419
    (1951): n_o^2 = 5.913 + 0.2441 / (lambda^2 - 0.0803), lambda in micrometres.
    """
    lam2 = _micrometres(wavelength_nm) ** 2
    return np.sqrt(5.913 + 0.2441 / (lam2 - 0.0803)).astype(np.complex128)


def silver_drude(wavelength_nm: ArrayLike) -> ComplexArray:
    """Silver from the Drude model eps = eps_inf - wp^2 / (w^2 + i*gamma*w).

    eps_inf = 3.7, h-bar*wp = 9.1 eV and h-bar*gamma = 0.018 eV: a common fit of the free-electron
    response of silver to the data of P. B. Johnson and R. W. Christy, "Optical constants of the
    noble metals", Phys. Rev. B 6, 4370-4379 (1972). The model omits the interband absorption
    below about 350 nm and is good to a few per cent in eps from about 450 nm into the infrared.
    With the time factor exp(-i*w*t) the loss term gives Im(eps) > 0 and so k > 0.
    """
    energy = HC_EV_NM / np.asarray(wavelength_nm, dtype=np.float64)
    eps_inf, plasma, damping = 3.7, 9.1, 0.018
    eps = eps_inf - plasma**2 / (energy**2 + 1j * damping * energy)
    # The principal square root of eps (Im eps > 0) has a positive imaginary part.
    return np.sqrt(eps).astype(np.complex128)
