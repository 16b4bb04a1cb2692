"""Checks of the arrays and arguments that reach filmox, with messages that say what to pass.

`filmox.DataPy` converts nothing and relates no sizes: a float32 or integer array is refused
with a terse TypeError, and a stack whose sizes do not fit its wavelengths fails only in
`simulate()`, with `InternalFailure`, a BaseException that `except Exception` and the workers of
`multiprocessing.Pool` do not catch. `check_stack` finds all of these first, in the calling
process, and raises ordinary ValueError or TypeError naming the array at fault.
"""

from __future__ import annotations

import numpy as np

from ._checks import check_array, check_wavelengths, plural

__all__ = ["check_stack"]


def check_stack(d: object, n: object, wl: object, *, allow_gain: bool = False) -> None:
    """Raise ValueError or TypeError unless filmox.DataPy(d, n, wl, ...) can evaluate the stack.

    Checks, in order: `wl`, `d` and `n` are NumPy arrays (not masked arrays, whose masked
    values filmox would read as data) of dtype float64, float64 and complex128 with 1, 1 and 2
    dimensions; `n` has at least two rows (incidence and exit media) and one column per
    wavelength; `d` has exactly one thickness for each of the other rows of `n` (filmox would
    ignore extra thicknesses); the wavelengths are positive and finite, the thicknesses finite
    and not negative, the indices finite with a positive real part, no medium with k < 0 (gain)
    unless `allow_gain` is true, and the incidence medium (row 0) lossless. The message names
    the array and says what to pass instead.
    """
    wl_array = check_wavelengths(wl)
    d_array = check_array(d, "d", np.float64, 1, "np.asarray(d, dtype=float)")
    n_array = check_array(n, "n", np.complex128, 2, "np.asarray(n, dtype=complex)")
    rows, columns = n_array.shape
    if rows < 2:
        raise ValueError(
            f"n has {plural(rows, 'row')}, but a stack needs at least 2 (the incidence medium "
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
    thicknesses = plural(layers, "thickness", "thicknesses")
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
    if np.any(n_array.real <= 0):
        row, column = (int(i) for i in np.argwhere(n_array.real <= 0)[0])
        raise ValueError(
            f"n has an index with a real part <= 0 at row {row}, column {column} "
            f"(wl = {wl_array[column]:g}), got {n_array[row, column]}: the real part of a "
            "refractive index is positive; check the material of that medium"
        )
    gain = n_array[1:].imag < 0
    if not allow_gain and np.any(gain):
        row, column = (int(i) for i in np.argwhere(gain)[0])
        raise ValueError(
            f"n has k < 0 (gain) at row {row + 1}, column {column} (wl = {wl_array[column]:g}), "
            f"got {n_array[row + 1, column]}: absorption is n + ik with k > 0; pass np.conj(n) "
            "if the data use n - ik, or allow_gain=True if the gain is intended"
        )
    lossy = np.flatnonzero(n_array[0].imag != 0)
    if lossy.size:
        j = int(lossy[0])
        raise ValueError(
            f"n[0] is the incidence medium and must be lossless (real), got {n_array[0, j]} at "
            f"wl = {wl_array[j]:g}: light must arrive through a transparent medium"
        )
