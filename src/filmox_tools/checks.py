"""Checks of the arrays and arguments that reach filmox, with messages that say what to pass.

`filmox.DataPy` converts nothing and relates no sizes: a float32 or integer array is refused
with a terse TypeError, and a stack whose sizes do not fit its wavelengths fails only in
`simulate()`, with `InternalFailure`, a BaseException that `except Exception` and the workers of
`multiprocessing.Pool` do not catch. `check_stack` finds all of these first, in the calling
process, and raises ordinary ValueError or TypeError naming the array at fault.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from ._checks import check_array, check_stack_values, check_wavelengths, plural, positive_zero_k

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["check_stack"]


def check_stack(d: object, n: object, wl: object, *, allow_gain: bool = False) -> None:
    """Raise ValueError or TypeError unless filmox.DataPy(d, n, wl, ...) can evaluate the stack.

    Checks, in order: `wl`, `d` and `n` are NumPy arrays (not masked arrays, whose masked
    values filmox would read as data) of dtype float64, float64 and complex128 with 1, 1 and 2
    dimensions; `n` has at least two rows (incidence and exit media) and one column per
    wavelength; `d` has exactly one thickness for each of the other rows of `n` (filmox would
    ignore extra thicknesses); the wavelengths are positive and finite, the thicknesses finite
    and not negative, the indices finite with a positive real part and a modulus from 1e-4 to
    1e4, no medium with k < 0 (gain) unless `allow_gain` is true, and the incidence medium
    (row 0) lossless. The message names the array and says what to pass instead.
    """
    checked_stack(d, n, wl, allow_gain=allow_gain, convert=False, gain_option=True)


def checked_stack(
    d: object,
    n: object,
    wl: object,
    *,
    allow_gain: bool = False,
    convert: bool = True,
    gain_option: bool = False,
) -> tuple[FloatArray, ComplexArray, FloatArray]:
    """`check_stack`'s checks, returning the arrays as the toolkit evaluates them: with
    `convert` (every entry point of the toolkit), lists, tuples and pandas Series of the right
    dtype are accepted and arrays whose strides the core cannot step through are copied; the
    indices come back with k = -0 read as +0. Without it, exactly what `filmox.DataPy` accepts
    (check_stack). `gain_option`: the caller has an allow_gain option, which the message about
    gain names."""
    wl_array = check_wavelengths(wl, convert=convert)
    d_array = check_array(d, "d", np.float64, 1, "np.asarray(d, dtype=float)", convert=convert)
    n_array = check_array(n, "n", np.complex128, 2, "np.asarray(n, dtype=complex)", convert=convert)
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
    check_stack_values(d_array, n_array, wl_array, allow_gain=allow_gain, gain_option=gain_option)
    return d_array, positive_zero_k(n_array), wl_array
