"""The nine dispersion formulas of the refractiveindex.info database, as index models.

A page of the database (M. N. Polyanskiy, "Refractiveindex.info database of optical constants",
Sci. Data 11, 94 (2024)) gives n either as a table or as one of nine formulas in the wavelength
x in micrometres, with coefficients C1, C2, ... listed in the page's ``coefficients`` field.
Coefficients a page leaves out are zero. The formulas, as the database defines them:

====  ==================  =====================================================================
type  name                formula (x in um)
====  ==================  =====================================================================
1     Sellmeier           n^2 - 1 = C1 + sum_i C(2i) x^2 / (x^2 - C(2i+1)^2), i = 1..8
2     Sellmeier-2         n^2 - 1 = C1 + sum_i C(2i) x^2 / (x^2 - C(2i+1)), i = 1..8
3     polynomial          n^2 = C1 + sum_i C(2i) x^C(2i+1), i = 1..8
4     RefractiveIndex.    n^2 = C1 + C2 x^C3 / (x^2 - C4^C5) + C6 x^C7 / (x^2 - C8^C9)
      INFO                      + C10 x^C11 + C12 x^C13 + C14 x^C15 + C16 x^C17
5     Cauchy              n = C1 + sum_i C(2i) x^C(2i+1), i = 1..5
6     gases               n - 1 = C1 + sum_i C(2i) / (C(2i+1) - x^-2), i = 1..5
7     Herzberger          n = C1 + C2 / (x^2 - 0.028) + C3 / (x^2 - 0.028)^2 + C4 x^2 + C5 x^4
                              + C6 x^6
8     Retro               (n^2 - 1) / (n^2 + 2) = C1 + C2 x^2 / (x^2 - C3) + C4 x^2
9     Exotic              n^2 = C1 + C2 / (x^2 - C3) + C4 (x - C5) / ((x - C5)^2 + C6)
====  ==================  =====================================================================

Each formula is an `IndexModel` (kind ``"refractiveindex.info formula N"``) holding only its
coefficients, with analytic first and second derivatives in the wavelength for the group delay.
The index is real (k = 0); where a formula gives n^2 < 0 its square root is imaginary and a
`Material` refuses it. `FormulaWithTabulatedK` adds a table of k to a formula's n, as pages that
give both do.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, ClassVar, Mapping, Sequence

import numpy as np

from ._checks import is_real
from ._index_table import TabulatedIndex
from ._model import IndexModel, model_class

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]
    # A function of x and its first two derivatives in x, or the function alone.
    Series = list[FloatArray]

__all__ = [
    "FORMULAS",
    "Cauchy",
    "Exotic",
    "FormulaWithTabulatedK",
    "Gases",
    "Herzberger",
    "Polynomial",
    "RefractiveIndexFormula",
    "RefractiveIndexInfo",
    "Retro",
    "Sellmeier",
    "Sellmeier2",
    "formula",
]


class RefractiveIndexFormula(IndexModel):
    """A refractiveindex.info dispersion formula with its coefficients C1, C2, ... (x in um).

    Subclasses give the formula's `number`, its `title`, the largest number of coefficients
    it takes (`most`), and `_series(x, derivatives)`: the formula's right-hand side and, when
    `derivatives` is true, its first two derivatives in x. `squared` says whether that
    right-hand side is n^2 (else n).
    """

    number: ClassVar[int] = 0
    title: ClassVar[str] = ""
    most: ClassVar[int] = 17
    squared: ClassVar[bool] = True

    def __init__(self, coefficients: Sequence[float]) -> None:
        what = f"the coefficients of formula {self.number} ({self.title})"
        if isinstance(coefficients, (str, bytes)) or not isinstance(coefficients, Sequence):
            raise TypeError(
                f"{what} must be a sequence of numbers, got {type(coefficients).__name__}: "
                "pass them as a list, C1 first"
            )
        if not 1 <= len(coefficients) <= self.most:
            raise ValueError(
                f"{what} must be 1 to {self.most} numbers, got {len(coefficients)}: pass C1, "
                f"C2, ... as the page lists them (formula {self.number} takes at most "
                f"{self.most})"
            )
        values = []
        for position, value in enumerate(coefficients, start=1):
            if not is_real(value) or not math.isfinite(float(value)):
                raise ValueError(f"{what}: C{position} must be a finite real number, got {value!r}")
            values.append(float(value))
        self.coefficients = tuple(values)
        self._check()

    def _check(self) -> None:
        """Refuse coefficients for which the formula is not a real function (subclasses)."""

    def c(self, position: int) -> float:
        """The coefficient C<position> (counted from 1), zero where the page gives none."""
        return self.coefficients[position - 1] if position <= len(self.coefficients) else 0.0

    def pairs(self, first: int, count: int) -> list[tuple[float, float]]:
        """(C(first), C(first+1)), (C(first+2), C(first+3)), ...: `count` pairs, zeros left out.

        A pair whose first coefficient is zero adds nothing to any of the formulas."""
        found = [(self.c(first + 2 * j), self.c(first + 2 * j + 1)) for j in range(count)]
        return [(a, b) for a, b in found if a != 0.0]

    def _series(self, x: FloatArray, derivatives: bool) -> Series:
        raise NotImplementedError

    def __call__(self, wl: FloatArray) -> ComplexArray:
        (value,) = self._series(np.asarray(wl, dtype=np.float64) / 1000.0, False)
        if self.squared:
            return np.sqrt(value.astype(np.complex128))
        return value.astype(np.complex128)

    def derivatives(self, wl: FloatArray) -> tuple[ComplexArray, ComplexArray]:
        """dn/dlambda (per nm) and d2n/dlambda2 (per nm^2) at `wl` (nm), from the formula."""
        value, first, second = (
            part.astype(np.complex128)
            for part in self._series(np.asarray(wl, dtype=np.float64) / 1000.0, True)
        )
        if self.squared:
            # n = sqrt(e): n' = e' / (2 n), n'' = (e'' - 2 n'^2) / (2 n).
            n = np.sqrt(value)
            first = first / (2.0 * n)
            second = (second - 2.0 * first**2) / (2.0 * n)
        # x = lambda / 1000: d/dlambda = d/dx / 1000.
        return first / 1000.0, second / 1e6

    def to_json(self) -> dict[str, Any]:
        return {"coefficients": list(self.coefficients)}

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> RefractiveIndexFormula:
        if set(data) != {"coefficients"} or not isinstance(data["coefficients"], list):
            raise ValueError(
                f"a {cls.kind!r} model is written as {{'coefficients': [C1, C2, ...]}}, got "
                f"{dict(data)!r}"
            )
        return cls(data["coefficients"])


def _pole_squared(b: float, c: float, u: FloatArray, derivatives: bool, x: FloatArray) -> Series:
    """b u / (u - c) with u = x^2, and its derivatives in x: -2 b c x / (u - c)^2 and
    2 b c (3 u + c) / (u - c)^3."""
    value = b * u / (u - c)
    if not derivatives:
        return [value]
    gap = u - c
    return [value, -2.0 * b * c * x / gap**2, 2.0 * b * c * (3.0 * u + c) / gap**3]


def _power(b: float, p: float, x: FloatArray, derivatives: bool) -> Series:
    """b x^p and its derivatives b p x^(p-1), b p (p-1) x^(p-2)."""
    value = b * x**p
    if not derivatives:
        return [value]
    return [value, b * p * x ** (p - 1.0), b * p * (p - 1.0) * x ** (p - 2.0)]


def _sum(start: float, x: FloatArray, terms: Sequence[Series], derivatives: bool) -> Series:
    """start + the terms, added in the order given (value and, if asked, two derivatives)."""
    total = [np.full(x.shape, start)]
    if derivatives:
        total += [np.zeros(x.shape), np.zeros(x.shape)]
    for term in terms:
        total = [a + b for a, b in zip(total, term)]
    return total


class Sellmeier(RefractiveIndexFormula):
    """Formula 1: n^2 = 1 + C1 + sum_i C(2i) x^2 / (x^2 - C(2i+1)^2), x in um."""

    kind = "refractiveindex.info formula 1"
    number = 1
    title = "Sellmeier"

    def _series(self, x: FloatArray, derivatives: bool) -> Series:
        u = x**2
        terms = [_pole_squared(b, c**2, u, derivatives, x) for b, c in self.pairs(2, 8)]
        return _sum(1.0 + self.c(1), x, terms, derivatives)


class Sellmeier2(RefractiveIndexFormula):
    """Formula 2: n^2 = 1 + C1 + sum_i C(2i) x^2 / (x^2 - C(2i+1)), x in um."""

    kind = "refractiveindex.info formula 2"
    number = 2
    title = "Sellmeier-2"

    def _series(self, x: FloatArray, derivatives: bool) -> Series:
        u = x**2
        terms = [_pole_squared(b, c, u, derivatives, x) for b, c in self.pairs(2, 8)]
        return _sum(1.0 + self.c(1), x, terms, derivatives)


class Polynomial(RefractiveIndexFormula):
    """Formula 3: n^2 = C1 + sum_i C(2i) x^C(2i+1), x in um."""

    kind = "refractiveindex.info formula 3"
    number = 3
    title = "polynomial"

    def _series(self, x: FloatArray, derivatives: bool) -> Series:
        terms = [_power(b, p, x, derivatives) for b, p in self.pairs(2, 8)]
        return _sum(self.c(1), x, terms, derivatives)


class RefractiveIndexInfo(RefractiveIndexFormula):
    """Formula 4: n^2 = C1 + C2 x^C3 / (x^2 - C4^C5) + C6 x^C7 / (x^2 - C8^C9) + C10 x^C11
    + C12 x^C13 + C14 x^C15 + C16 x^C17, x in um."""

    kind = "refractiveindex.info formula 4"
    number = 4
    title = "RefractiveIndex.INFO"

    def _poles(self) -> list[tuple[float, float, float]]:
        """(C2, C3, C4^C5) and (C6, C7, C8^C9), the two pole terms, zeros left out."""
        poles = []
        for first in (2, 6):
            b, p = self.c(first), self.c(first + 1)
            if b != 0.0:
                with np.errstate(invalid="ignore", over="ignore"):
                    pole = float(np.power(self.c(first + 2), self.c(first + 3)))
                poles.append((b, p, pole))
        return poles

    def _check(self) -> None:
        for first, (_, _, pole) in zip((4, 8), self._poles()):
            if not math.isfinite(pole):
                raise ValueError(
                    f"formula 4 (RefractiveIndex.INFO): C{first}^C{first + 1} = "
                    f"{self.c(first)!r}^{self.c(first + 1)!r} is not a finite real number: "
                    "check the coefficients"
                )

    def _series(self, x: FloatArray, derivatives: bool) -> Series:
        terms = []
        for b, p, pole in self._poles():
            # b u / v with u = x^p, v = x^2 - pole: (u/v)' = (u' v - u v') / v^2 and
            # (u/v)'' = u''/v - 2 u' v'/v^2 - u v''/v^2 + 2 u v'^2/v^3, with v' = 2x, v'' = 2.
            u = x**p
            v = x**2 - pole
            if not derivatives:
                terms.append([b * u / v])
                continue
            u1 = p * x ** (p - 1.0)
            u2 = p * (p - 1.0) * x ** (p - 2.0)
            v1 = 2.0 * x
            terms.append(
                [
                    b * u / v,
                    b * (u1 * v - u * v1) / v**2,
                    b * (u2 / v - 2.0 * u1 * v1 / v**2 - 2.0 * u / v**2 + 2.0 * u * v1**2 / v**3),
                ]
            )
        terms += [_power(b, p, x, derivatives) for b, p in self.pairs(10, 4)]
        return _sum(self.c(1), x, terms, derivatives)


class Cauchy(RefractiveIndexFormula):
    """Formula 5: n = C1 + sum_i C(2i) x^C(2i+1), x in um."""

    kind = "refractiveindex.info formula 5"
    number = 5
    title = "Cauchy"
    most = 11
    squared = False

    def _series(self, x: FloatArray, derivatives: bool) -> Series:
        terms = [_power(b, p, x, derivatives) for b, p in self.pairs(2, 5)]
        return _sum(self.c(1), x, terms, derivatives)


class Gases(RefractiveIndexFormula):
    """Formula 6: n = 1 + C1 + sum_i C(2i) / (C(2i+1) - x^-2), x in um."""

    kind = "refractiveindex.info formula 6"
    number = 6
    title = "gases"
    most = 11
    squared = False

    def _series(self, x: FloatArray, derivatives: bool) -> Series:
        terms = []
        for b, c in self.pairs(2, 5):
            # b / w with w = c - x^-2: w' = 2 x^-3, w'' = -6 x^-4;
            # (b/w)' = -b w' / w^2, (b/w)'' = b (2 w'^2 / w^3 - w'' / w^2).
            w = c - x**-2.0
            if not derivatives:
                terms.append([b / w])
                continue
            w1 = 2.0 * x**-3.0
            w2 = -6.0 * x**-4.0
            terms.append([b / w, -b * w1 / w**2, b * (2.0 * w1**2 / w**3 - w2 / w**2)])
        return _sum(1.0 + self.c(1), x, terms, derivatives)


class Herzberger(RefractiveIndexFormula):
    """Formula 7: n = C1 + C2 / (x^2 - 0.028) + C3 / (x^2 - 0.028)^2 + C4 x^2 + C5 x^4 + C6 x^6,
    x in um."""

    kind = "refractiveindex.info formula 7"
    number = 7
    title = "Herzberger"
    most = 6
    squared = False

    def _series(self, x: FloatArray, derivatives: bool) -> Series:
        u = x**2
        s = u - 0.028
        c2, c3 = self.c(2), self.c(3)
        terms = [[c2 / s], [c3 / s**2]]
        if derivatives:
            # 1/s: -2x/s^2, (6x^2 + 0.056)/s^3; 1/s^2: -4x/s^3, -4/s^3 + 24x^2/s^4.
            terms[0] += [-2.0 * c2 * x / s**2, c2 * (6.0 * u + 0.056) / s**3]
            terms[1] += [-4.0 * c3 * x / s**3, c3 * (24.0 * u / s**4 - 4.0 / s**3)]
        terms += [_power(self.c(i), 2.0 * (i - 3), x, derivatives) for i in (4, 5, 6)]
        return _sum(self.c(1), x, terms, derivatives)


class Retro(RefractiveIndexFormula):
    """Formula 8: (n^2 - 1) / (n^2 + 2) = C1 + C2 x^2 / (x^2 - C3) + C4 x^2, x in um.

    With R the right-hand side, n^2 = (1 + 2R) / (1 - R) = -2 + 3 / (1 - R)."""

    kind = "refractiveindex.info formula 8"
    number = 8
    title = "Retro"
    most = 4

    def _series(self, x: FloatArray, derivatives: bool) -> Series:
        u = x**2
        terms = [_pole_squared(self.c(2), self.c(3), u, derivatives, x)]
        terms.append(_power(self.c(4), 2.0, x, derivatives))
        r = _sum(self.c(1), x, terms, derivatives)
        square = (1.0 + 2.0 * r[0]) / (1.0 - r[0])
        if not derivatives:
            return [square]
        # e = -2 + 3 / (1 - R): e' = 3 R' / (1 - R)^2, e'' = 3 R'' / (1 - R)^2 + 6 R'^2 / (1 - R)^3.
        rest = 1.0 - r[0]
        return [square, 3.0 * r[1] / rest**2, 3.0 * r[2] / rest**2 + 6.0 * r[1] ** 2 / rest**3]


class Exotic(RefractiveIndexFormula):
    """Formula 9: n^2 = C1 + C2 / (x^2 - C3) + C4 (x - C5) / ((x - C5)^2 + C6), x in um."""

    kind = "refractiveindex.info formula 9"
    number = 9
    title = "Exotic"
    most = 6

    def _series(self, x: FloatArray, derivatives: bool) -> Series:
        u = x**2
        c2, c3, c4, c5, c6 = (self.c(position) for position in range(2, 7))
        gap = u - c3
        y = x - c5
        q = y**2 + c6
        terms = [[c2 / gap], [c4 * y / q]]
        if derivatives:
            # C2 / (u - C3): -2 C2 x / gap^2, C2 (6u + 2 C3) / gap^3;
            # C4 y / q: C4 (C6 - y^2) / q^2, 2 C4 y (y^2 - 3 C6) / q^3.
            terms[0] += [-2.0 * c2 * x / gap**2, c2 * (6.0 * u + 2.0 * c3) / gap**3]
            terms[1] += [c4 * (c6 - y**2) / q**2, 2.0 * c4 * y * (y**2 - 3.0 * c6) / q**3]
        return _sum(self.c(1), x, terms, derivatives)


FORMULAS: dict[int, type[RefractiveIndexFormula]] = {
    cls.number: cls
    for cls in (
        Sellmeier,
        Sellmeier2,
        Polynomial,
        RefractiveIndexInfo,
        Cauchy,
        Gases,
        Herzberger,
        Retro,
        Exotic,
    )
}


def formula(number: int, coefficients: Sequence[float]) -> RefractiveIndexFormula:
    """The refractiveindex.info formula `number` (1 to 9) with `coefficients` C1, C2, ..."""
    if isinstance(number, bool) or not isinstance(number, (int, np.integer)):
        raise TypeError(f"number must be an int from 1 to 9, got {type(number).__name__}")
    if int(number) not in FORMULAS:
        raise ValueError(
            f"refractiveindex.info has formulas 1 to 9, got formula {number}: check the page's "
            "'type' field"
        )
    return FORMULAS[int(number)](coefficients)


class FormulaWithTabulatedK(IndexModel):
    """n from a refractiveindex.info formula, k interpolated linearly in a table (nm).

    The pages that give n as a formula and k as a table (glasses with their absorption, for
    example) are evaluated as such: n + ik with k interpolated between the table's rows as
    `materials.tabulated` does, and the derivatives of k taken from the natural cubic spline
    through the table, as for a table's n and k. `wl_nm` is increasing, `k` >= 0.
    """

    kind = "refractiveindex.info formula with k table"

    def __init__(self, n: RefractiveIndexFormula, wl_nm: ArrayLike, k: ArrayLike) -> None:
        if not isinstance(n, RefractiveIndexFormula):
            raise TypeError(
                f"n must be a refractiveindex.info formula, got {type(n).__name__}: pass "
                "refractiveindex_formulas.formula(number, coefficients)"
            )
        wl = np.array(wl_nm, dtype=np.float64)
        values = np.array(k, dtype=np.float64)
        if wl.ndim != 1 or wl.shape != values.shape or wl.size < 2:
            raise ValueError(
                f"wl_nm and k must be 1-D of the same length, at least 2, got shapes {wl.shape} "
                f"and {values.shape}: pass one k per wavelength"
            )
        if not (np.all(np.isfinite(wl)) and np.all(np.isfinite(values))):
            raise ValueError("the k table has NaN or infinite entries: remove those rows")
        if np.any(np.diff(wl) <= 0) or wl[0] <= 0:
            raise ValueError("wl_nm of the k table must be positive and strictly increasing")
        if np.any(values < 0):
            raise ValueError(
                f"k must be >= 0 (n + ik with k > 0 absorbs), got {float(values.min()):g}"
            )
        wl.flags.writeable = False
        values.flags.writeable = False
        self.n = n
        self.wl_nm = wl
        self.k = values
        self._k_derivatives: TabulatedIndex | None = None

    def __call__(self, wl: FloatArray) -> ComplexArray:
        return self.n(wl) + 1j * np.interp(wl, self.wl_nm, self.k)

    def derivatives(self, wl: FloatArray) -> tuple[ComplexArray, ComplexArray]:
        """The formula's dn/dlambda and d2n/dlambda2 plus i times those of the k spline."""
        if self._k_derivatives is None:
            self._k_derivatives = TabulatedIndex(self.wl_nm, np.zeros_like(self.k), self.k)
        n_derivatives = self.n.derivatives(wl)
        assert n_derivatives is not None  # every refractiveindex.info formula has them
        first, second = n_derivatives
        k_first, k_second = self._k_derivatives.derivatives(wl)
        return first + k_first, second + k_second

    def to_json(self) -> dict[str, Any]:
        return {
            "n": {"kind": self.n.kind, **self.n.to_json()},
            "wl_nm": [float(x) for x in self.wl_nm],
            "k": [float(x) for x in self.k],
        }

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> FormulaWithTabulatedK:
        shape = "{'n': {'kind': ..., 'coefficients': [...]}, 'wl_nm': [...], 'k': [...]}"
        if set(data) != {"n", "wl_nm", "k"} or not isinstance(data["n"], Mapping):
            raise ValueError(f"a {cls.kind!r} model is written as {shape}, got {dict(data)!r}")
        written = dict(data["n"])
        n_class = model_class(str(written.pop("kind", "")))
        if not issubclass(n_class, RefractiveIndexFormula):
            raise ValueError(
                f"the n of a {cls.kind!r} model must be a refractiveindex.info formula, got "
                f"{n_class.kind!r}"
            )
        return cls(n_class.from_json(written), data["wl_nm"], data["k"])

    def __getstate__(self) -> dict[str, Any]:
        # The spline of k is rebuilt where it is needed, not carried.
        state = self.__dict__.copy()
        state["_k_derivatives"] = None
        return state
