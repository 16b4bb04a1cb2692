"""Realistic layer stacks for the benchmarks.

Every stack is a function of the number of wavelengths W and returns the five arguments of
``filmox.DataPy``: thicknesses ``d`` (nm, one per interior layer), indices ``n`` (complex, one
row per medium from the incidence medium to the exit medium, one column per wavelength),
vacuum wavelengths ``wl`` (nm), the angle of incidence ``theta`` and the polarisation mixing
angle ``phi`` (radians). All indices are dispersive; absorbing media have a positive
imaginary part. ``phi`` is pi/4 everywhere (unpolarised light), so both polarisations count.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import numpy as np

# ---------------------------------------------------------------------------------------------
# Materials: refractive index as a function of the vacuum wavelength in nm.


def _sellmeier(b: tuple[float, ...], c: tuple[float, ...]) -> Callable[[np.ndarray], np.ndarray]:
    def index(wl_nm: np.ndarray) -> np.ndarray:
        lam2 = (wl_nm * 1e-3) ** 2  # um^2
        eps = 1.0 + sum(bi * lam2 / (lam2 - ci) for bi, ci in zip(b, c))
        return np.sqrt(eps).astype(np.complex128)

    return index


def _cauchy(a: float, b: float) -> Callable[[np.ndarray], np.ndarray]:
    def index(wl_nm: np.ndarray) -> np.ndarray:
        return (a + b / (wl_nm * 1e-3) ** 2).astype(np.complex128)

    return index


def _drude(eps_inf: float, plasma_ev: float, damping_ev: float) -> Callable:
    """Free-electron metal: eps = eps_inf - wp^2 / (E^2 + i gamma E), n = sqrt(eps), Im n > 0."""

    def index(wl_nm: np.ndarray) -> np.ndarray:
        energy = 1239.841984 / wl_nm  # photon energy in eV
        eps = eps_inf - plasma_ev**2 / (energy**2 + 1j * damping_ev * energy)
        return np.sqrt(eps.astype(np.complex128))

    return index


def _air(wl_nm: np.ndarray) -> np.ndarray:
    return np.ones(wl_nm.shape, np.complex128)


MATERIALS = {
    "air": _air,
    "BK7": _sellmeier(
        (1.03961212, 0.231792344, 1.01046945), (0.00600069867, 0.0200179144, 103.560653)
    ),
    "SiO2": _sellmeier(
        (0.6961663, 0.4079426, 0.8974794), (0.0684043**2, 0.1162414**2, 9.896161**2)
    ),
    "MgF2": _cauchy(1.372, 0.0030),
    "ZrO2": _cauchy(2.02, 0.0110),
    "TiO2": _cauchy(2.21, 0.0728),
    "Nb2O5": _cauchy(2.22, 0.0343),
    "Al": _drude(1.0, 14.98, 0.047),
    "Cr": _drude(1.0, 8.0, 0.9),
}


# ---------------------------------------------------------------------------------------------
# Stacks


@dataclass(frozen=True)
class Stack:
    name: str
    description: str
    materials: tuple[str, ...]  # incidence medium, layers..., exit medium
    thickness: tuple[float, ...]  # nm, one per interior layer
    wl_range: tuple[float, float]  # nm
    theta: float
    phi: float = np.pi / 4

    @property
    def layers(self) -> int:
        return len(self.thickness)

    def arguments(self, w: int):
        """(d, n, wl, theta, phi) of this stack on W evenly spaced wavelengths."""
        wl = np.linspace(self.wl_range[0], self.wl_range[1], w)
        cache: dict[str, np.ndarray] = {}
        n = np.empty((len(self.materials), w), np.complex128)
        for row, name in enumerate(self.materials):
            if name not in cache:
                cache[name] = MATERIALS[name](wl)
            n[row] = cache[name]
        return np.array(self.thickness, np.float64), n, wl, float(self.theta), float(self.phi)


def _quarter_wave(material: str, centre_nm: float, theta: float) -> float:
    """Thickness of a quarter-wave layer at centre_nm for light entering from air at theta."""
    n = MATERIALS[material](np.array([centre_nm]))[0]
    n_cos = np.sqrt(n * n - np.sin(theta) ** 2).real
    return float(centre_nm / (4.0 * n_cos))


def _bragg40() -> Stack:
    theta = np.pi / 4
    high = _quarter_wave("TiO2", 800.0, theta)
    low = _quarter_wave("SiO2", 800.0, theta)
    return Stack(
        "bragg40",
        "40-layer quarter-wave TiO2/SiO2 mirror at 45 deg, centred at 800 nm, on BK7",
        ("air",) + ("TiO2", "SiO2") * 20 + ("BK7",),
        (high, low) * 20,
        (500.0, 1200.0),
        theta,
    )


def _bragg200() -> Stack:
    theta = np.deg2rad(20.0)
    high = _quarter_wave("TiO2", 1000.0, theta)
    low = _quarter_wave("SiO2", 1000.0, theta)
    return Stack(
        "bragg200",
        "200-layer quarter-wave TiO2/SiO2 mirror at 20 deg, centred at 1000 nm, on BK7",
        ("air",) + ("TiO2", "SiO2") * 100 + ("BK7",),
        (high, low) * 100,
        (600.0, 1500.0),
        theta,
    )


def _random200() -> Stack:
    rng = np.random.default_rng(20240611)
    thickness = tuple(float(x) for x in rng.uniform(20.0, 250.0, 200))
    return Stack(
        "random200",
        "200-layer Nb2O5/SiO2 filter, random thicknesses 20-250 nm, 20 deg, on BK7",
        ("air",) + ("Nb2O5", "SiO2") * 100 + ("BK7",),
        thickness,
        (400.0, 1000.0),
        np.deg2rad(20.0),
    )


STACKS = {
    s.name: s
    for s in (
        Stack(
            "ar2",
            "2-layer ZrO2/MgF2 anti-reflection coating on BK7, 8 deg",
            ("air", "MgF2", "ZrO2", "BK7"),
            (95.0, 30.0),
            (400.0, 800.0),
            np.deg2rad(8.0),
        ),
        _bragg40(),
        _bragg200(),
        _random200(),
        Stack(
            "absorber",
            "SiO2/Cr/SiO2/Cr/SiO2/Al metal-dielectric absorber on BK7, 20 deg",
            ("air", "SiO2", "Cr", "SiO2", "Cr", "SiO2", "Al", "BK7"),
            (90.0, 6.0, 95.0, 6.0, 70.0, 150.0),
            (350.0, 1500.0),
            np.deg2rad(20.0),
        ),
    )
}
