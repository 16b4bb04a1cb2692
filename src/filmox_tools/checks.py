"""Checks of the arrays and arguments that reach filmox, with messages that say what to pass.

`filmox.DataPy` converts nothing and relates no sizes: a float32 or integer array is refused
with a terse TypeError, and a stack whose sizes do not fit its wavelengths fails only in
`simulate()`, with `InternalFailure`, a BaseException that `except Exception` and the workers of
`multiprocessing.Pool` do not catch. `check_stack` finds all of these first, in the calling
process, and raises ordinary ValueError or TypeError naming the array at fault.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, cast

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

__all__ = ["check_stack"]

POLARISATIONS = ("s", "p", "u")


def _plural(count: int, word: str, plural: str | None = None) -> str:
    return f"{count} {word if count == 1 else (plural or word + 's')}"


def check_array(
    value: object, name: str, dtype: type[np.generic], ndim: int, conversion: str
) -> NDArray[Any]:
    """`value` as an ndarray of exactly `dtype` and `ndim`, or TypeError/ValueError saying why."""
    if not isinstance(value, np.ndarray):
        raise TypeError(
            f"{name} must be a NumPy array, got {type(value).__name__}: pass {conversion}"
        )
    if value.dtype != np.dtype(dtype):
        raise TypeError(
            f"{name} must be {np.dtype(dtype).name}, got {value.dtype}: pass {conversion}"
        )
    if value.ndim != ndim:
        layout = "1-D" if ndim == 1 else "2-D (media x wavelengths)"
        raise ValueError(f"{name} must be {layout}, got shape {value.shape}")
    return value


def check_wavelengths(wl: object) -> NDArray[np.float64]:
    """wl as a 1-D float64 array of positive, finite wavelengths."""
    array = cast(
        "NDArray[np.float64]", check_array(wl, "wl", np.float64, 1, "np.asarray(wl, dtype=float)")
    )
    good = np.isfinite(array) & (array > 0)
    if not np.all(good):
        j = int(np.flatnonzero(~good)[0])
        raise ValueError(
            f"wl must hold positive, finite vacuum wavelengths, got {array[j]} at index {j}"
        )
    return array


def check_stack(d: object, n: object, wl: object) -> None:
    """Raise ValueError or TypeError unless filmox.DataPy(d, n, wl, ...) can evaluate the stack.

    Checks, in order: `wl`, `d` and `n` are NumPy arrays of dtype float64, float64 and
    complex128 with 1, 1 and 2 dimensions; `n` has at least two rows (incidence and exit
    media) and one column per wavelength; `d` has exactly one thickness for each of the other
    rows of `n` (filmox would ignore extra thicknesses); the wavelengths are positive and
    finite, the thicknesses finite and not negative, the indices finite, and the incidence
    medium (row 0) lossless. The message names the array and says what to pass instead.
    """
    wl_array = check_wavelengths(wl)
    d_array = check_array(d, "d", np.float64, 1, "np.asarray(d, dtype=float)")
    n_array = check_array(n, "n", np.complex128, 2, "np.asarray(n, dtype=complex)")
    rows, columns = n_array.shape
    if rows < 2:
        raise ValueError(
            f"n has {_plural(rows, 'row')}, but a stack needs at least 2 (the incidence medium "
            "first, the exit medium last): add the missing media as rows of n"
        )
    if columns != wl_array.size:
        message = f"n has {columns} columns but wl has {wl_array.size} wavelengths"
        if rows == wl_array.size:
            message += ": n looks transposed (rows are media, columns wavelengths), pass n.T"
        elif columns > wl_array.size:
            message += ": filmox would ignore the extra columns; pass one column per wavelength"
        raise ValueError(message)
    layers = rows - 2
    thicknesses = _plural(layers, "thickness", "thicknesses")
    if d_array.size < layers:
        raise ValueError(
            f"n has {rows} rows, so d needs at least {thicknesses}, got {d_array.size}"
        )
    if d_array.size > layers:
        raise ValueError(
            f"n has {rows} rows, so d needs {thicknesses}, got {d_array.size}: filmox would "
            "ignore the extra ones; drop them or add their layers to n"
        )
    bad = ~(np.isfinite(d_array) & (d_array >= 0))
    if np.any(bad):
        j = int(np.flatnonzero(bad)[0])
        raise ValueError(
            f"d must hold finite thicknesses >= 0 in the unit of wl, got {d_array[j]} at index {j}"
        )
    finite = np.isfinite(n_array.real) & np.isfinite(n_array.imag)
    if not np.all(finite):
        row, column = (int(i) for i in np.argwhere(~finite)[0])
        raise ValueError(
            f"n has a NaN or infinite index at row {row}, column {column} "
            f"(wl = {wl_array[column]:g}): check the material of that medium"
        )
    lossy = np.flatnonzero(n_array[0].imag != 0)
    if lossy.size:
        j = int(lossy[0])
        raise ValueError(
            f"n[0] is the incidence medium and must be lossless (real), got {n_array[0, j]} at "
            f"wl = {wl_array[j]:g}: light must arrive through a transparent medium"
        )


def check_angle(angle_deg: object, name: str = "angle_deg") -> float:
    """An angle of incidence in degrees, finite and below 90 in magnitude, as radians."""
    if isinstance(angle_deg, (bool, np.bool_)) or not isinstance(
        angle_deg, (int, float, np.integer, np.floating)
    ):
        raise TypeError(
            f"{name} must be a real number of degrees, got {type(angle_deg).__name__}: "
            "pass a float such as 45.0"
        )
    value = float(angle_deg)
    if not (math.isfinite(value) and abs(value) < 90.0):
        raise ValueError(
            f"{name} must be an angle of incidence in degrees, between -90 and 90 (exclusive), "
            f"got {value}: pass an angle below 90 degrees"
        )
    return math.radians(value)


def check_polarisation(pol: object) -> str:
    """'s', 'p' or 'u' (unpolarised: the mean of s and p)."""
    if pol not in POLARISATIONS or not isinstance(pol, str):
        raise ValueError(f"pol must be 's', 'p' or 'u' (unpolarised), got {pol!r}")
    return pol
