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
"""

from __future__ import annotations

import csv
import math
import os
from typing import TYPE_CHECKING, Callable, Sequence, Union

import numpy as np

from . import _tables
from ._checks import check_index, check_real, is_number, is_real, is_real_dtype
from .dispersion import (
    cauchy_dispersion,
    constant_dispersion,
    lorentz_drude_dispersion,
    sellmeier_dispersion,
    spline_dispersion,
)

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from .dispersion import DispersionFunction

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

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
    "Material",
    "cauchy",
    "constant",
    "load_nk",
    "sellmeier",
    "tabulated",
    # Dispersion models with named parameters (imported at the end of this module)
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

# h*c in eV*nm (CODATA 2018, exact): photon energy in eV = HC_EV_NM / wavelength in nm.
HC_EV_NM = 1239.841984


class Material:
    """A refractive index n + ik (k >= 0) as a function of the vacuum wavelength in nm.

    Call it with wavelengths in nm (a float or an array of real numbers) to get complex128
    indices of the same shape; every index is checked (finite, positive real part, k >= 0) and
    a ValueError names the material and the wavelength otherwise. `name` labels the material
    in messages; `range_nm` is the wavelength range of its table or of the measurements its
    formula was fitted to (None: any wavelength). A call outside the range raises ValueError
    unless it passes `extrapolate=True`; `extrapolated()` is the same material evaluated
    anywhere, for use in a stack. Extrapolating a formula evaluates it outside its range;
    extrapolating a table holds its end values.
    """

    def __init__(
        self,
        index: Callable[[FloatArray], ComplexArray],
        name: str,
        doc: str | None = None,
        range_nm: tuple[float, float] | None = None,
        dispersion: DispersionFunction | None = None,
        *,
        extrapolate: bool = False,
    ) -> None:
        if not callable(index):
            raise TypeError(
                f"index of Material {name!r} must be a function from wavelengths in nm (a "
                f"float64 array) to complex indices, got {type(index).__name__}: pass such a "
                "function, or use constant(n) for a fixed index"
            )
        if not isinstance(name, str):
            raise TypeError(f"name of a Material must be a str, got {type(name).__name__}")
        if doc is not None and not isinstance(doc, str):
            raise TypeError(f"doc of {name} must be a str or None, got {type(doc).__name__}")
        if range_nm is not None:
            try:
                low, high = (check_real(x, f"range_nm of {name}", "nm") for x in range_nm)
            except ValueError:
                raise ValueError(
                    f"range_nm of {name} must be a (low, high) pair of wavelengths in nm, got "
                    f"{range_nm!r}: pass for example (300.0, 2500.0), or None for any wavelength"
                ) from None
            if not 0 < low < high:
                raise ValueError(
                    f"range_nm of {name} must satisfy 0 < low < high (nm), got {range_nm!r}"
                )
            range_nm = (low, high)
        self._index = index
        # dn/dlambda and d2n/dlambda2 as functions of wl (dispersion.py), or None.
        self.dispersion = dispersion
        self.name = name
        self.range_nm = range_nm
        self.extrapolate = bool(extrapolate)
        self._range_word = "valid"  # "tabulated" for tables, in messages
        if doc is not None:
            self.__doc__ = doc

    def __call__(self, wl_nm: ArrayLike, *, extrapolate: bool = False) -> ComplexArray:
        wl = _wavelengths(wl_nm, self.name)
        if self.range_nm is not None and wl.size and not (extrapolate or self.extrapolate):
            low, high = self.range_nm
            outside = wl[(wl < low) | (wl > high)]
            if outside.size:
                self._refuse(float(outside.flat[0]))
        return check_index(np.asarray(self._index(wl)), wl, self.name)

    def extrapolated(self) -> Material:
        """This material evaluated at any wavelength, also outside `range_nm` (same name)."""
        copy = Material(
            self._index, self.name, self.__doc__, self.range_nm, self.dispersion, extrapolate=True
        )
        copy._range_word = self._range_word
        return copy

    def _refuse(self, wavelength: float) -> None:
        assert self.range_nm is not None
        low, high = self.range_nm
        bound = low if wavelength < low else high
        digits = 6  # as many as it takes to tell the wavelength from the end of the range
        while digits < 17 and f"{wavelength:.{digits}g}" == f"{bound:.{digits}g}":
            digits += 1
        message = (
            f"{self.name} is {self._range_word} from {low:.{digits}g} to {high:.{digits}g} nm, "
            f"but a wavelength of {wavelength:.{digits}g} nm was asked for"
        )
        if low <= wavelength * 1000.0 <= high:
            message += (
                f": {wavelength:g} looks like micrometres, but wavelengths here are in nm; "
                "multiply wl (and thicknesses in um) by 1000"
            )
        elif self._range_word == "tabulated":
            message += ": keep wl within that range or use another material"
        else:
            message += (
                f": keep wl within that range, or evaluate the formula outside it with "
                f"extrapolate=True ({self.name}.extrapolated() in a stack)"
            )
        raise ValueError(message)

    def __repr__(self) -> str:
        return f"<Material {self.name}>"


def _wavelengths(wl_nm: ArrayLike, name: str) -> FloatArray:
    """Wavelengths as a float64 array, refusing what is not a positive finite real number."""
    array = np.asarray(wl_nm)
    if not is_real_dtype(array.dtype):
        raise TypeError(
            f"wavelengths for {name} must be real numbers in nm, got dtype {array.dtype}: "
            "pass np.asarray(wl, dtype=float)"
        )
    wl = array.astype(np.float64)
    if not np.all(np.isfinite(wl) & (wl > 0)):
        raise ValueError(
            f"wavelengths for {name} must be positive and finite (nm), got "
            f"{_first_bad(wl, np.isfinite(wl) & (wl > 0))}: check the wavelength grid"
        )
    return wl


def _first_bad(values: FloatArray, good: NDArray[np.bool_]) -> float:
    return float(values[~good].flat[0])


def constant(n: complex, *, name: str | None = None) -> Material:
    """A material of the same index n (a real number, or n + ik with k >= 0) at every wavelength.

    Raises ValueError for k < 0 (gain) or a real part that is not positive.
    """
    if not is_number(n):
        raise TypeError(f"n must be a number, got {type(n).__name__}: pass a float or a complex")
    value = complex(n)
    if not (math.isfinite(value.real) and math.isfinite(value.imag)):
        raise ValueError(f"n must be finite, got {value}: pass a finite index")
    if value.real <= 0 or value.imag < 0:
        raise ValueError(
            f"n must have a positive real part and k >= 0 (n + ik, k > 0 absorbs), got {value}: "
            "for an absorbing material pass n + 1j*k with k > 0"
        )
    value = complex(value.real, value.imag + 0.0)  # k = -0 is k = 0
    label = name if name is not None else f"constant({n!r})"

    def index(wl: FloatArray) -> ComplexArray:
        return np.full(wl.shape, value, dtype=np.complex128)

    return Material(index, label, dispersion=constant_dispersion())


def _coefficients(values: float | Sequence[float], what: str) -> list[float]:
    """One coefficient (a number) or a sequence of them, as floats."""
    if is_real(values):
        return [check_real(values, what)]
    if isinstance(values, (str, bytes)) or not isinstance(values, Sequence):
        raise TypeError(
            f"{what} must be a number or a sequence of numbers, got {type(values).__name__}: "
            "pass for example (1.03961212, 0.231792344, 1.01046945)"
        )
    return [check_real(x, f"each {what} coefficient") for x in values]


def sellmeier(
    B: float | Sequence[float],
    C: float | Sequence[float],
    *,
    name: str | None = None,
    range_nm: tuple[float, float] | None = None,
) -> Material:
    """A transparent material from the Sellmeier formula n^2 = 1 + sum_i B_i L^2 / (L^2 - C_i).

    L is the wavelength in micrometres and the C_i are in square micrometres (the convention of
    glass catalogues). B and C are sequences of the same length, or two numbers for one term.
    The index is real (k = 0); near a pole C_i = L^2 the formula is not valid, and where it
    gives n^2 <= 0 (between poles) a call raises ValueError. `range_nm`, the range the
    coefficients were fitted over, makes calls outside it raise ValueError (see `Material`).
    """
    b = _coefficients(B, "B")
    c = _coefficients(C, "C")
    if not b or len(b) != len(c):
        raise ValueError(
            f"B and C must have the same, non-zero number of terms, got {len(b)} and {len(c)}: "
            "pass one C_i (um^2) for each B_i"
        )
    terms = tuple(zip(b, c))

    def index(wl: FloatArray) -> ComplexArray:
        lam2 = (wl / 1000.0) ** 2
        n2 = np.ones_like(lam2)
        for b_i, c_i in terms:
            n2 = n2 + b_i * lam2 / (lam2 - c_i)
        # Principal square root: a negative n^2 (between poles) gives n = 0 + ik, refused.
        return np.sqrt(n2.astype(np.complex128))

    label = name if name is not None else f"sellmeier({_listed(b)}, {_listed(c)})"
    return Material(index, label, range_nm=range_nm, dispersion=sellmeier_dispersion(terms))


def _listed(values: Sequence[float]) -> str:
    return repr(values[0]) if len(values) == 1 else repr(tuple(values))


def cauchy(
    A: float,
    B: float = 0.0,
    C: float = 0.0,
    *,
    name: str | None = None,
    range_nm: tuple[float, float] | None = None,
) -> Material:
    """A transparent material from Cauchy's formula n = A + B / L^2 + C / L^4.

    L is the wavelength in micrometres, so B is in um^2 and C in um^4. The index is real (k = 0).
    The formula describes the weak, normal dispersion of a transparent material: a call where
    the dispersion terms B / L^2 + C / L^4 exceed A in magnitude raises ValueError (they do for
    coefficients in nm^2 and nm^4, a million and a million million times too large).
    `range_nm` as for `sellmeier`.
    """
    a = check_real(A, "A")
    b = check_real(B, "B")
    c = check_real(C, "C")
    given = [a, b, c][: 3 if c else 2 if b else 1]
    label = name if name is not None else f"cauchy({', '.join(repr(x) for x in given)})"

    def index(wl: FloatArray) -> ComplexArray:
        lam2 = (wl / 1000.0) ** 2
        dispersion = b / lam2 + c / lam2**2
        strong = np.abs(dispersion) > abs(a)
        if np.any(strong):
            j = np.argwhere(strong)[0]
            raise ValueError(
                f"{label} has dispersion terms B/L^2 + C/L^4 = {dispersion[tuple(j)]:g} at "
                f"{wl[tuple(j)]:g} nm, more than A = {a:g}: Cauchy's formula does not hold "
                "there; B is in um^2 and C in um^4 (divide nm^2 by 1e6, nm^4 by 1e12)"
            )
        return (a + dispersion).astype(np.complex128)

    return Material(index, label, range_nm=range_nm, dispersion=cauchy_dispersion(a, b, c))


def tabulated(wl_nm: ArrayLike, n: ArrayLike, k: ArrayLike, *, name: str | None = None) -> Material:
    """A material interpolated linearly in n and in k between tabulated wavelengths (nm).

    The rows may come in any order; at least two distinct wavelengths are needed and k must be
    >= 0. Calling the material with a wavelength outside the table raises ValueError naming the
    table's range: a table is not extrapolated.
    """
    label = name if name is not None else "tabulated"
    columns = []
    for values, what in ((wl_nm, "wl_nm"), (n, "n"), (k, "k")):
        array = np.asarray(values)
        if not is_real_dtype(array.dtype) or array.ndim != 1:
            raise TypeError(
                f"{what} of {label} must be a 1-D array of real numbers, got dtype {array.dtype} "
                f"and shape {array.shape}: pass np.asarray({what}, dtype=float)"
            )
        columns.append(array.astype(np.float64))
    wl, n_values, k_values = columns
    if not (wl.size == n_values.size == k_values.size):
        raise ValueError(
            f"wl_nm, n and k of {label} must have the same length, got {wl.size}, "
            f"{n_values.size} and {k_values.size}: pass one n and one k per wavelength"
        )
    if not all(np.all(np.isfinite(column)) for column in columns):
        raise ValueError(f"the table of {label} has NaN or infinite entries: remove those rows")
    if np.any(wl <= 0):
        raise ValueError(f"wl_nm of {label} must be positive (nm), got {float(wl.min()):g}")
    if np.any(n_values <= 0):
        raise ValueError(f"n of {label} must be positive, got {float(n_values.min()):g}")
    if np.any(k_values < 0):
        raise ValueError(
            f"k of {label} must be >= 0 (n + ik with k > 0 absorbs), got "
            f"{float(k_values.min()):g}: if the source uses n - ik, pass abs(k)"
        )
    order = np.argsort(wl, kind="stable")
    wl, n_values, k_values = wl[order], n_values[order], k_values[order]
    if wl.size < 2 or np.any(np.diff(wl) == 0):
        raise ValueError(
            f"the table of {label} needs at least two distinct wavelengths and no repeated "
            f"one, got {wl.size} rows: pass one row per wavelength"
        )

    def index(x: FloatArray) -> ComplexArray:
        return np.interp(x, wl, n_values) + 1j * np.interp(x, wl, k_values)

    table = Material(
        index,
        label,
        range_nm=(float(wl[0]), float(wl[-1])),
        dispersion=spline_dispersion(wl, n_values, k_values),
    )
    table._range_word = "tabulated"
    return table


def load_nk(path: str | os.PathLike[str]) -> Material:
    """The material in a CSV file as exported by refractiveindex.info.

    Wavelengths are in micrometres. Two layouts are read: one table with the header
    ``wl,n,k`` (or ``wl,n`` for a transparent material), or an ``wl,n`` table followed by a
    ``wl,k`` table, each with its own header line. When the n and k tables have different
    wavelengths, k is interpolated onto the wavelengths of n within the range both cover.
    The result is a `tabulated` material named after the file.
    """
    name = os.path.basename(os.fspath(path))
    blocks: list[tuple[list[str], list[list[float]]]] = []
    with open(path, newline="", encoding="utf-8") as handle:
        for line_number, row in enumerate(csv.reader(handle), start=1):
            cells = [cell.strip() for cell in row]
            if not any(cells):
                continue
            try:
                numbers = [float(cell) for cell in cells if cell]
            except ValueError:
                blocks.append(([cell.lower() for cell in cells if cell], []))
                continue
            if not blocks:
                raise ValueError(
                    f"{name}, line {line_number}: data before a header line; the file must "
                    "start with a header such as 'wl,n,k'"
                )
            header, rows = blocks[-1]
            if len(numbers) != len(header):
                raise ValueError(
                    f"{name}, line {line_number}: {len(numbers)} numbers under the header "
                    f"{','.join(header)!r}: each row needs one value per column"
                )
            rows.append(numbers)
    tables = {tuple(header): np.array(rows, dtype=np.float64) for header, rows in blocks}
    if ("wl", "n", "k") in tables:
        wl, n, k = tables[("wl", "n", "k")].T
    elif ("wl", "n") in tables:
        wl, n = tables[("wl", "n")].T
        k = np.zeros_like(n)
        if ("wl", "k") in tables:
            wl_k, k_values = tables[("wl", "k")].T
            inside = (wl >= wl_k.min()) & (wl <= wl_k.max())
            wl, n = wl[inside], n[inside]
            k = np.interp(wl, wl_k, k_values)
    else:
        found = "; ".join(",".join(header) for header in tables) or "nothing"
        raise ValueError(
            f"{name} has no 'wl,n,k' or 'wl,n' table (found: {found}): export the data from "
            "refractiveindex.info as CSV"
        )
    return tabulated(wl * 1000.0, n, k, name=name)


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
    """`material` under a name and a docstring, with `range_nm` if given (else its own)."""
    named = Material(material._index, name, doc, range_nm or material.range_nm, material.dispersion)
    named._range_word = material._range_word
    return named


def _lorentz_drude(
    plasma_ev: float, oscillators: Sequence[tuple[float, float, float]]
) -> Callable[[FloatArray], ComplexArray]:
    """eps(E) = 1 - f0 Wp^2 / (E (E + i G0)) + sum_j fj Wp^2 / (wj^2 - E^2 - i E Gj), E in eV.

    `oscillators` lists (f, G, w) in eV, the free-electron (Drude) term first with w = 0. With
    the time dependence exp(-iwt) every loss term adds a positive imaginary part to eps.
    """
    (f0, gamma0, _), *bound = oscillators

    def index(wl: FloatArray) -> ComplexArray:
        energy = HC_EV_NM / wl
        eps = 1.0 - f0 * plasma_ev**2 / (energy * (energy + 1j * gamma0))
        for strength, damping, resonance in bound:
            eps = eps + strength * plasma_ev**2 / (resonance**2 - energy**2 - 1j * energy * damping)
        return np.sqrt(eps)  # Im(eps) > 0, so the principal root has k > 0

    return index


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
ALUMINIUM = Material(
    _lorentz_drude(*_ALUMINIUM_MODEL),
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
    dispersion=lorentz_drude_dispersion(*_ALUMINIUM_MODEL),
)

# What a stack accepts as a medium: a material, any callable that behaves like one, or a number
# (a constant index).
MaterialLike = Union[Material, Callable[["FloatArray"], "ComplexArray"], float, complex]

# Dispersion models with named parameters and analytic derivatives, for characterisation. They
# are imported last: their materials subclass Material, defined above.
from .cody_lorentz import cody_lorentz  # noqa: E402
from .effective_media import bruggeman, maxwell_garnett  # noqa: E402
from .oscillators import cauchy_urbach, drude, drude_resistivity, gaussian, lorentz  # noqa: E402
from .tauc_lorentz import tauc_lorentz  # noqa: E402
