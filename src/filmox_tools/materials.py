"""Refractive indices of coating and substrate materials as functions of wavelength.

A material is a callable from vacuum wavelengths in nanometres to complex refractive indices
n + ik, complex128, of the same shape. An absorbing material has k > 0 (time dependence
exp(-iwt)), the sign filmox expects. Any callable with that behaviour can be used where a
material is asked for; the constructors here return `Material` objects, which also carry a name,
a docstring citing where the numbers come from and, for tables, the wavelength range they cover.

Constructors: `constant`, `sellmeier`, `cauchy`, `tabulated`, `load_nk`.

Named materials: `AIR`, `BK7`, `FUSED_SILICA`, `MGF2`, `SIO2`, `TIO2`, `TA2O5`, `SILICON`,
`SILVER`, `GOLD`, `ALUMINIUM`. Bulk dispersion formulas describe bulk samples; deposited films
differ from them by up to a few per cent, which is why the oxide films are taken from
measurements on films.

Travelling. The constructors make their materials from index models (`Material.model`), which
hold nothing but their coefficients or table: such a material pickles (to a `multiprocessing`
worker, a Dask cluster), copies, and is written to a design file (`Stack.to_json`). A named
material pickles and copies by its name, so that it arrives as the very object of the receiving
process (a dict keyed by `TIO2` still finds it). A material made from a plain Python function
pickles only if pickle can send the function itself (a function defined at module level);
a lambda or a nested function is refused with a TypeError that says what to do instead.
"""

from __future__ import annotations

from typing import Sequence

import numpy as np

from . import _tables
from ._index_formulas import LorentzDrudeIndex
from ._material import (
    HC_EV_NM,
    Material,
    MaterialLike,
    built_in,
    cauchy,
    constant,
    load_nk,
    register_built_in,
    sellmeier,
    tabulated,
)
from .catalog import catalog, catalog_pages
from .cody_lorentz import cody_lorentz
from .effective_media import bruggeman, maxwell_garnett
from .oscillators import cauchy_urbach, drude, drude_resistivity, gaussian, lorentz
from .refractiveindex import load_refractiveindex
from .tauc_lorentz import tauc_lorentz

__all__ = [
    "ALUMINIUM",
    "AIR",
    "BK7",
    "FUSED_SILICA",
    "GOLD",
    "MGF2",
    "SILICON",
    "SILVER",
    "SIO2",
    "TA2O5",
    "TIO2",
    "HC_EV_NM",
    "Material",
    "MaterialLike",
    "built_in",
    "catalog",
    "catalog_pages",
    "cauchy",
    "constant",
    "load_nk",
    "load_refractiveindex",
    "sellmeier",
    "tabulated",
    # Dispersion models with named parameters
    "bruggeman",
    "cauchy_urbach",
    "cody_lorentz",
    "drude",
    "drude_resistivity",
    "gaussian",
    "lorentz",
    "maxwell_garnett",
    "tauc_lorentz",
]


def _from_energy_table(rows: Sequence[tuple[float, float, float]], name: str, doc: str) -> Material:
    energy, n, k = np.array(rows, dtype=np.float64).T
    return _named(tabulated(HC_EV_NM / energy, n, k, name=name), name, doc)


def _from_wavelength_table(
    rows: Sequence[tuple[float, float, float]], name: str, doc: str
) -> Material:
    wl, n, k = np.array(rows, dtype=np.float64).T
    return _named(tabulated(wl, n, k, name=name), name, doc)


def _named(
    material: Material, name: str, doc: str, range_nm: tuple[float, float] | None = None
) -> Material:
    """`material` under a name and a docstring, with `range_nm` if given (else its own),
    registered as a named material: it pickles and copies as itself (see `built_in`)."""
    assert material.model is not None
    return register_built_in(Material(material.model, name, doc, range_nm or material.range_nm))


AIR = _named(
    constant(1.0),
    "AIR",
    """Air, taken as n = 1 at every wavelength.

    Dry air at 15 C and 101.325 kPa has n - 1 = 2.77e-4 at 589 nm (P. E. Ciddor, "Refractive
    index of air: new equations for the visible and near infrared", Appl. Opt. 35, 1566-1573
    (1996)); taking 1 changes the reflectance of a glass surface by about 0.1 % of itself.""",
)

BK7 = _named(
    sellmeier((1.03961212, 0.231792344, 1.01046945), (0.00600069867, 0.0200179144, 103.560653)),
    "BK7",
    """SCHOTT N-BK7 borosilicate crown glass, transparent from 300 nm to 2.5 um (k = 0).

    Sellmeier coefficients of the SCHOTT optical glass data sheet for N-BK7; n_d = 1.5168 at
    587.56 nm. The glass absorbs below about 350 nm, which this formula does not describe.""",
    (300.0, 2500.0),
)

FUSED_SILICA = _named(
    sellmeier((0.6961663, 0.4079426, 0.8974794), (0.0684043**2, 0.1162414**2, 9.896161**2)),
    "FUSED_SILICA",
    """Bulk fused silica (amorphous SiO2), 210 nm to 3.71 um (k = 0).

    I. H. Malitson, "Interspecimen comparison of the refractive index of fused silica",
    J. Opt. Soc. Am. 55, 1205-1209 (1965); n = 1.4585 at 587.6 nm.""",
    (210.0, 3710.0),
)

MGF2 = _named(
    sellmeier((0.48755108, 0.39875031, 2.3120353), (0.04338408**2, 0.09461442**2, 23.793604**2)),
    "MGF2",
    """Magnesium fluoride, ordinary ray, 200 nm to 7 um (k = 0).

    M. J. Dodge, "Refractive properties of magnesium fluoride", Appl. Opt. 23, 1980-1985 (1984).
    Evaporated MgF2 films are polycrystalline and close to the ordinary index (about 1.38).""",
    (200.0, 7000.0),
)

SIO2 = _from_wavelength_table(
    _tables.continued(_tables.SIO2_GAO_2013, _tables.SIO2_FRANTA_2016),
    "SIO2",
    """A deposited SiO2 film, 300 to 2503 nm, n = 1.478 at 587.6 nm, weak absorption below 400 nm.

    300 to 1250 nm: L. Gao, F. Lemarchand and M. Lequime, "Refractive index determination of
    SiO2 layer in the UV/Vis/NIR range: spectrophotometric reverse engineering on single and
    bi-layer designs", J. Eur. Opt. Soc. Rapid Publ. 8, 13010 (2013): a 300 nm film deposited
    by ion-assisted electron-beam evaporation; n = 1.470 at 1064 nm.
    Beyond 1250 nm, where that curve ends, n falls as that of a dense electron-beam SiO2 film
    measured into the infrared: D. Franta, D. Necas, I. Ohlidal and A. Giglia, "Optical
    characterization of SiO2 thin films using universal dispersion model over wide spectral
    range", Proc. SPIE 9890, 989014 (2016), the film deposited at 300 C, whose n is raised by
    0.0089 to meet Gao's at 1250 nm (k as published, below 5e-5); n = 1.460 at 2000 nm.
    Rows of the published curves, interpolated linearly (within 2e-4 of the full curves).
    For bulk glass use FUSED_SILICA.""",
)

TIO2 = _from_wavelength_table(
    _tables.TIO2_SIEFKE_2016,
    "TIO2",
    """A TiO2 film grown by atomic layer deposition, 298 to 2511 nm, n = 2.41 at 587.6 nm.

    T. Siefke et al., "Materials pushing the application limits of wire grid polarizers further
    into the deep ultraviolet spectral range", Adv. Opt. Mater. 4, 1780-1786 (2016): a 350 nm
    film, ellipsometry and photometry from the vacuum UV to the far infrared fitted with a
    universal dispersion model. It absorbs below about 400 nm (k = 0.89 at 300 nm); n = 2.308
    at 1064 nm and 2.265 at 2000 nm. Rows of the published curve, interpolated linearly
    (within 5e-4 of the full curve in n and k).""",
)

TA2O5 = _from_wavelength_table(
    _tables.continued(_tables.TA2O5_GAO_2012, _tables.TA2O5_FRANTA_2015),
    "TA2O5",
    """A Ta2O5 film, 350 to 2525 nm, n = 2.146 at 587.6 nm, weak absorption below 600 nm.

    350 to 1800 nm: L. Gao, F. Lemarchand and M. Lequime, "Exploitation of multiple incidences
    spectrometric measurements for thin film reverse engineering", Opt. Express 20,
    15734-15751 (2012): a 400 nm film deposited by ion-assisted electron-beam evaporation;
    n = 2.096 at 1064 nm.
    Beyond 1800 nm, where that curve ends, n falls as that of an electron-beam Ta2O5 film
    measured into the infrared: D. Franta, D. Necas, I. Ohlidal and A. Giglia, "Dispersion
    model for optical thin films applicable in wide spectral range", Proc. SPIE 9628, 96281U
    (2015), whose n is raised by 0.0459 to meet Gao's at 1800 nm (k as published, below 1e-4);
    n = 2.078 at 2000 nm. Rows of the published curves, interpolated linearly (within 2e-4
    of the full curves).""",
)

SILICON = _from_wavelength_table(
    _tables.SILICON_GREEN_2008,
    "SILICON",
    """Crystalline silicon (intrinsic, 300 K), 250 to 1450 nm, n + ik = 3.879 + 0.0164i at 630 nm.

    M. A. Green, "Self-consistent optical parameters of intrinsic silicon at 300 K including
    temperature coefficients", Sol. Energy Mater. Sol. Cells 92, 1305-1310 (2008): the table of
    n and k every 10 nm, interpolated linearly; k is the band-to-band absorption (silicon is
    transparent beyond its 1.1 um gap, k < 1e-6 from 1180 nm). The substrate of SiO2-on-Si
    ellipsometry; a wafer's native oxide (1-2 nm) is a layer of its own.""",
)

SILVER = _from_energy_table(
    _tables.SILVER_JOHNSON_CHRISTY_1972,
    "SILVER",
    """Silver, measured on evaporated films, 292.4 to 1087.6 nm (1.14 to 4.24 eV).

    P. B. Johnson and R. W. Christy, "Optical constants of the noble metals", Phys. Rev. B 6,
    4370-4379 (1972), Table I: n and k at photon energies 0.12 to 0.13 eV apart, interpolated
    linearly in wavelength. For example n = 0.05, k = 4.483 at 1.88 eV (659.5 nm). The
    table gives n to two decimals, and n is only 0.03 to 0.06 from 500 nm on, so the absorption
    of films computed from it is uncertain by up to about a tenth of itself there.""",
)

GOLD = _from_energy_table(
    _tables.GOLD_JOHNSON_CHRISTY_1972,
    "GOLD",
    """Gold, measured on evaporated films, 292.4 to 1087.6 nm (1.14 to 4.24 eV).

    P. B. Johnson and R. W. Christy, "Optical constants of the noble metals", Phys. Rev. B 6,
    4370-4379 (1972), Table I: n and k interpolated linearly in wavelength. For example
    n = 0.21, k = 3.272 at 2.01 eV (616.8 nm).""",
)

_ALUMINIUM_MODEL = (
    14.98,
    (
        (0.523, 0.047, 0.0),
        (0.227, 0.333, 0.162),
        (0.050, 0.312, 1.544),
        (0.166, 1.351, 1.808),
        (0.030, 3.382, 3.473),
    ),
)
ALUMINIUM = _named(
    Material(LorentzDrudeIndex(*_ALUMINIUM_MODEL), "ALUMINIUM"),
    "ALUMINIUM",
    """Aluminium from the Lorentz-Drude model of Rakic et al., a fit to measured data.

    A. D. Rakic, A. B. Djurisic, J. M. Elazar and M. L. Majewski, "Optical properties of
    metallic films for vertical-cavity optoelectronic devices", Appl. Opt. 37, 5271-5283
    (1998): plasma energy 14.98 eV and five terms (f, Gamma, omega in eV): the free
    electrons (0.523, 0.047, 0) and interband terms (0.227, 0.333, 0.162), (0.050, 0.312,
    1.544), (0.166, 1.351, 1.808), (0.030, 3.382, 3.473), the last three giving the absorption
    band near 800 nm. Within 300-1000 nm the model follows the measured film data of
    A. D. Rakic, Appl. Opt. 34, 4755-4767 (1995) to within 12 % in n and 3 % in k;
    for example n + ik = 1.28 + 7.17i at 620 nm. Calls are limited to that range, where the
    model was checked (range_nm); ALUMINIUM.extrapolated() evaluates it at any wavelength.""",
    (300.0, 1000.0),
)
