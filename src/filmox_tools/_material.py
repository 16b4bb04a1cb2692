"""`Material`, the toolkit's refractive index as a function of wavelength, and the constructors
of materials from numbers, formulas, tables and files (re-exported by `materials`, which adds the
named materials, the refractiveindex.info readers and the catalogue).

A material is a callable from vacuum wavelengths in nanometres to complex refractive indices
n + ik, complex128, of the same shape. An absorbing material has k > 0 (time dependence
exp(-iwt)), the sign filmox expects. The constructors make their materials from index models
(`Material.model`), which hold nothing but their coefficients or table, so that such a
material pickles, copies and is written to a design file (`Stack.to_json`).
"""

from __future__ import annotations

import copy
import csv
import math
import os
import pickle
from typing import TYPE_CHECKING, Any, Callable, Iterable, Iterator, Sequence, Union

import numpy as np

from ._checks import check_index, check_real, is_number, is_real, is_real_dtype
from ._index_formulas import CauchyIndex, ConstantIndex, SellmeierIndex
from ._index_table import TabulatedIndex, checked_table
from ._model import IndexDomainError, IndexModel

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._model import DispersionFunction

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = [
    "HC_EV_NM",
    "Material",
    "MaterialLike",
    "built_in",
    "cauchy",
    "constant",
    "load_nk",
    "pickling_problem",
    "register_built_in",
    "sellmeier",
    "tabulated",
]

# h*c in eV*nm (CODATA 2018, exact): photon energy in eV = HC_EV_NM / wavelength in nm.
HC_EV_NM = 1239.841984

# The named materials of this module by name: what a pickled named material becomes.
_BUILT_IN: dict[str, Material] = {}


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

    `index` is an index model (`model`, what the constructors of this module give) or any
    function of a float64 array. Materials pickle and copy (see the module's docstring); one
    whose index is a lambda or a nested function raises TypeError when pickled.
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
        # dn/dlambda and d2n/dlambda2 given with the function (None: the model's, if any).
        self._dispersion = dispersion
        self.name = name
        self.range_nm = range_nm
        self.extrapolate = bool(extrapolate)
        if doc is not None:
            self.__doc__ = doc

    @property
    def model(self) -> IndexModel | None:
        """The index model this material evaluates, or None for a plain function."""
        return self._index if isinstance(self._index, IndexModel) else None

    @property
    def dispersion(self) -> DispersionFunction | None:
        """dn/dlambda and d2n/dlambda2 as a function of wl (nm), or None (see `dispersion`)."""
        if self._dispersion is not None:
            return self._dispersion
        model = self.model
        return model.derivatives if model is not None else None

    @property
    def _range_word(self) -> str:
        return "tabulated" if isinstance(self._index, TabulatedIndex) else "valid"

    def __call__(self, wl_nm: ArrayLike, *, extrapolate: bool = False) -> ComplexArray:
        wl = _wavelengths(wl_nm, self.name)
        if self.range_nm is not None and wl.size and not (extrapolate or self.extrapolate):
            low, high = self.range_nm
            outside = wl[(wl < low) | (wl > high)]
            if outside.size:
                self._refuse(float(outside.flat[0]))
        try:
            values = self._index(wl)
        except IndexDomainError as error:
            raise ValueError(f"{self.name} {error.problem}") from None
        return check_index(np.asarray(values), wl, self.name)

    def extrapolated(self) -> Material:
        """This material evaluated at any wavelength, also outside `range_nm` (same name)."""
        return Material(
            self._index,
            self.name,
            self.__dict__.get("__doc__"),
            self.range_nm,
            self._dispersion,
            extrapolate=True,
        )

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

    def is_built_in(self) -> bool:
        """Whether this is one of the named materials of this module (AIR, BK7, ...) itself."""
        return _BUILT_IN.get(self.name) is self

    # Pickling and copying. A named material stands for itself: it pickles as its name and
    # copies as itself. Any other material pickles and copies its attributes (the model, the
    # name, the range, ...); a deep copy copies the model, whose evaluation gives the same bits.

    def __reduce_ex__(self, protocol: Any) -> Any:
        if self.is_built_in():
            return (built_in, (self.name,))
        problem = pickling_problem(self)
        if problem is not None:
            raise TypeError(f"Material {self.name!r} cannot be pickled: it {problem}")
        return super().__reduce_ex__(protocol)

    def __copy__(self) -> Material:
        if self.is_built_in():
            return self
        twin = object.__new__(type(self))
        twin.__dict__.update(self.__dict__)
        return twin

    def __deepcopy__(self, memo: dict[int, Any]) -> Material:
        if self.is_built_in():
            return self
        twin = object.__new__(type(self))
        memo[id(self)] = twin
        twin.__dict__.update(copy.deepcopy(self.__dict__, memo))
        return twin

    def __repr__(self) -> str:
        return f"<Material {self.name}>"


def built_in(name: str) -> Material:
    """The named material of this module called `name` ("BK7", "TIO2", ...), or ValueError.

    Pickled named materials are rebuilt by this function in the receiving process, and the
    design file refers to them by these names.
    """
    if not isinstance(name, str) or name not in _BUILT_IN:
        known = ", ".join(_BUILT_IN)
        raise ValueError(
            f"there is no built-in material called {name!r}: the built-in materials are {known}"
        )
    return _BUILT_IN[name]


def register_built_in(material: Material) -> Material:
    """Enter `material` among the named materials under its name: it then pickles and copies
    as itself (see `built_in`). Used by `materials` for its named materials."""
    assert material.model is not None and material.name not in _BUILT_IN
    _BUILT_IN[material.name] = material
    return material


def pickling_problem(material: object) -> str | None:
    """Why `material` (a Material or a plain callable) cannot be pickled, and what to do
    instead, as a clause that follows the material ("is computed by ..."); None if it can.
    A named material, a material made from an index model and a function defined at module
    level can; a lambda or a nested function cannot."""
    if isinstance(material, Material):
        if material.is_built_in():
            return None
        functions: list[object] = [] if material.model is not None else [material._index]
        if material._dispersion is not None:
            functions.append(material._dispersion)
        label = material.name
    else:
        functions = [material]
        label = getattr(material, "__name__", type(material).__name__)
    for function in functions:
        try:
            pickle.dumps(function)
        except Exception:  # pickle raises several kinds, all meaning "cannot"
            what = getattr(function, "__qualname__", type(function).__name__)
            return (
                f"is computed by the Python function {what}, which pickle cannot send to another "
                f"process or save (a lambda or a function defined inside another cannot be "
                f"pickled): make it a table of its values, materials.tabulated(wl, n.real, "
                f"n.imag, name={label!r}) with n = {label}(wl) on the wavelengths you need, or a "
                "formula (materials.constant, sellmeier, cauchy), or define the function at "
                "module level"
            )
    return None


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
    return Material(ConstantIndex(value), label)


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
    model = SellmeierIndex(b, c)
    label = name if name is not None else f"sellmeier({_listed(b)}, {_listed(c)})"
    return Material(model, label, range_nm=range_nm)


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
    model = CauchyIndex(check_real(A, "A"), check_real(B, "B"), check_real(C, "C"))
    label = name if name is not None else model.label()
    return Material(model, label, range_nm=range_nm)


def tabulated(wl_nm: ArrayLike, n: ArrayLike, k: ArrayLike, *, name: str | None = None) -> Material:
    """A material interpolated linearly in n and in k between tabulated wavelengths (nm).

    The rows may come in any order; at least two distinct wavelengths are needed and k must be
    >= 0. Calling the material with a wavelength outside the table raises ValueError naming the
    table's range: a table is not extrapolated.
    """
    label = name if name is not None else "tabulated"
    wl, n_values, k_values = checked_table(wl_nm, n, k, label)
    model = TabulatedIndex(wl, n_values, k_values)
    return Material(model, label, range_nm=(float(wl[0]), float(wl[-1])))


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
        for line_number, row in enumerate(_csv_rows(handle, name), start=1):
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
    for columns in [("wl", "n", "k"), ("wl", "n"), ("wl", "k")]:
        if columns in tables and not tables[columns].size:
            raise ValueError(
                f"{name} has the header {','.join(columns)!r} but no rows of numbers under it: "
                "export the data again from refractiveindex.info, one row per wavelength"
            )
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


def _csv_rows(handle: Iterable[str], name: str) -> Iterator[list[str]]:
    """The rows of a CSV file, or ValueError if it is not text (load_nk's files)."""
    try:
        yield from csv.reader(handle)
    except (UnicodeDecodeError, csv.Error):
        raise ValueError(
            f"{name} is not a text file: pass the CSV file that refractiveindex.info exports "
            "(a 'wl,n,k' header, then one row of numbers per wavelength)"
        ) from None


# What a stack accepts as a medium: a material, any callable that behaves like one, or a number
# (a constant index).
MaterialLike = Union[Material, Callable[["FloatArray"], "ComplexArray"], float, complex]
