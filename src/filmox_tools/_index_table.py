"""The index model of a table of measured n and k: linear interpolation of each in wavelength,
differentiated through the natural cubic splines through the same points.

Linear interpolation reproduces every row exactly and never overshoots between rows, which is
what a table of measurements is for; but its first derivative jumps at each row and its second
is zero, which would make the group delay of a stack jump and its GDD miss the material's
dispersion. So the derivatives are those of the natural cubic spline through the points (twice
continuously differentiable, second derivative zero at both ends; C. de Boor, "A Practical
Guide to Splines", Springer 1978, ch. IV). Beyond the ends the index holds the end values (an
extrapolated table) and the derivatives continue the end pieces of the spline.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Mapping, Tuple

import numpy as np

from ._checks import is_real_dtype
from ._model import IndexModel, json_keys, json_numbers

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["TabulatedIndex", "checked_table"]

Derivatives = Tuple["ComplexArray", "ComplexArray"]


def checked_table(
    wl_nm: ArrayLike, n: ArrayLike, k: ArrayLike, label: str
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """The columns of a table as float64 arrays sorted by wavelength, or TypeError/ValueError
    naming `label` and what to pass: 1-D real columns of one length, finite, wl > 0, n > 0,
    k >= 0, at least two distinct wavelengths and none repeated."""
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
    return wl, n_values, k_values


def natural_spline_moments(x: FloatArray, y: FloatArray) -> FloatArray:
    """Second derivatives at the knots of the natural cubic spline through (x, y).

    The moments solve a symmetric tridiagonal system, strictly diagonally dominant (diagonal
    2 (h_i + h_i+1), off-diagonal h_i+1), so elimination without pivoting (the Thomas
    algorithm) is stable; it takes O(n) time and memory, for tables of any length.
    """
    size = x.size
    moments = np.zeros(size)
    if size < 3:
        return moments
    h = np.diff(x)
    diagonal = (2.0 * (h[:-1] + h[1:])).tolist()
    off = h[1:-1].tolist()
    rhs = (6.0 * np.diff(np.diff(y) / h)).tolist()
    for i in range(1, len(diagonal)):
        factor = off[i - 1] / diagonal[i - 1]
        diagonal[i] -= factor * off[i - 1]
        rhs[i] -= factor * rhs[i - 1]
    solution = [0.0] * len(diagonal)
    solution[-1] = rhs[-1] / diagonal[-1]
    for i in range(len(diagonal) - 2, -1, -1):
        solution[i] = (rhs[i] - off[i] * solution[i + 1]) / diagonal[i]
    moments[1:-1] = solution
    return moments


class TabulatedIndex(IndexModel):
    """n and k interpolated linearly between the rows of a table (wavelengths in nm, sorted,
    distinct), held at the end values beyond it; derivatives from natural cubic splines.

    Construct it from checked columns (`checked_table`). JSON {"wl_nm": [...], "n": [...],
    "k": [...]}, one entry per row. The spline's moments are worked out at the first call of
    `derivatives` and kept, but not pickled: they follow from the table.
    """

    kind = "table"

    def __init__(self, wl_nm: FloatArray, n: FloatArray, k: FloatArray) -> None:
        self._hold(wl_nm, n, k)

    def _hold(self, wl_nm: FloatArray, n: FloatArray, k: FloatArray) -> None:
        """Keeps read-only float64 copies of the columns."""
        self.wl_nm, self.n, self.k = (np.array(c, dtype=np.float64) for c in (wl_nm, n, k))
        for column in (self.wl_nm, self.n, self.k):
            column.flags.writeable = False

    def __call__(self, wl: FloatArray) -> ComplexArray:
        return np.interp(wl, self.wl_nm, self.n) + 1j * np.interp(wl, self.wl_nm, self.k)

    def _moments(self) -> tuple[FloatArray, FloatArray]:
        kept: tuple[FloatArray, FloatArray] | None = self.__dict__.get("_kept_moments")
        if kept is None:
            kept = (
                natural_spline_moments(self.wl_nm, self.n),
                natural_spline_moments(self.wl_nm, self.k),
            )
            self.__dict__["_kept_moments"] = kept
        return kept

    def derivatives(self, wl: FloatArray) -> Derivatives:
        x = self.wl_nm
        i = np.clip(np.searchsorted(x, wl, side="right") - 1, 0, x.size - 2)
        h = x[i + 1] - x[i]
        a = (x[i + 1] - wl) / h
        b = (wl - x[i]) / h
        parts = []
        for y, m in zip((self.n, self.k), self._moments()):
            first = (
                (y[i + 1] - y[i]) / h
                - (3 * a**2 - 1) * h * m[i] / 6
                + (3 * b**2 - 1) * h * m[i + 1] / 6
            )
            second = a * m[i] + b * m[i + 1]
            parts.append((first, second))
        (n1, n2), (k1, k2) = parts
        return n1 + 1j * k1, n2 + 1j * k2

    def __getstate__(self) -> dict[str, Any]:
        return {key: self.__dict__[key] for key in ("wl_nm", "n", "k")}

    def __setstate__(self, state: Mapping[str, Any]) -> None:
        self._hold(state["wl_nm"], state["n"], state["k"])

    def to_json(self) -> dict[str, Any]:
        return {"wl_nm": self.wl_nm.tolist(), "n": self.n.tolist(), "k": self.k.tolist()}

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> TabulatedIndex:
        json_keys(data, ("wl_nm", "n", "k"))
        wl, n, k = (json_numbers(data, key) for key in ("wl_nm", "n", "k"))
        return cls(*checked_table(wl, n, k, "the table"))
