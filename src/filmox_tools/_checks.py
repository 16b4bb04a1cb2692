"""Checks of the toolkit's arguments, shared by its modules, with messages that say what to pass.

Each check returns the value in the form the caller computes with (a float, a float64 array,
radians) or raises TypeError (wrong kind of value) or ValueError (right kind, wrong value),
naming the argument, the value and the fix.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Literal

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

# "u" is unpolarised light: the mean of the s and p results.
Polarisation = Literal["s", "p", "u"]
POLARISATIONS: tuple[Polarisation, ...] = ("s", "p", "u")

# The sign conventions of the ellipsometric angle Delta: that of ellipsometers and pyElli, or
# that of the tmm package (see `optics.ellipsometry_arrays`).
Convention = Literal["instrument", "tmm"]
CONVENTIONS: tuple[Convention, ...] = ("instrument", "tmm")


def plural(count: int, word: str, many: str | None = None) -> str:
    return f"{count} {word if count == 1 else (many or word + 's')}"


def is_real(value: object) -> bool:
    """An int or float, Python's or NumPy's; not a bool, which is a flag and not a number."""
    return not isinstance(value, (bool, np.bool_)) and isinstance(
        value, (int, float, np.integer, np.floating)
    )


def is_real_dtype(dtype: np.dtype[Any]) -> bool:
    """Integers or floats; not bool (kind "b") nor complex, text or objects."""
    return dtype.kind in "iuf"


def is_number(value: object) -> bool:
    """A real number (see `is_real`) or a complex one."""
    return is_real(value) or isinstance(value, (complex, np.complexfloating))


def check_real(value: object, name: str, unit: str | None = None) -> float:
    """`value` as a finite float, or TypeError/ValueError naming `name` (in `unit`, if any)."""
    if not is_real(value):
        of_unit = f" of {unit}" if unit else ""
        raise TypeError(
            f"{name} must be a real number{of_unit}, got {type(value).__name__}: pass a float"
        )
    number = float(value)  # type: ignore[arg-type]
    if not math.isfinite(number):
        raise ValueError(f"{name} must be finite, got {number}: pass a finite float")
    return number


def is_sequence_of_values(value: object) -> bool:
    """A list, a tuple, or an array-like (a pandas Series or column, anything with __array__)
    that NumPy converts to an array of numbers; not text, bytes or a mapping."""
    if isinstance(value, (str, bytes, bytearray, dict)):
        return False
    return isinstance(value, (list, tuple)) or hasattr(value, "__array__")


def refuse_masked(value: object, name: str) -> None:
    """TypeError for a masked array: filmox and NumPy's conversions read the values under its
    mask as data, and which fill value is right is the caller's decision."""
    if isinstance(value, np.ma.MaskedArray):
        raise TypeError(
            f"{name} is a masked array, but filmox would use the values under its mask: pass "
            f"{name}.filled(value) with the value you mean, or drop the masked entries"
        )


def core_ready(array: NDArray[Any]) -> NDArray[Any]:
    """`array` itself if its strides are whole numbers of elements (any order, reversed, read-only
    arrays included), else a C-ordered copy: a column of a structured array whose records mix
    field sizes (np.genfromtxt(..., names=True)["wl"]) steps by a byte count no element divides."""
    size = array.dtype.itemsize
    if all(stride % size == 0 for stride in array.strides):
        return array
    return np.ascontiguousarray(array)


def check_array(
    value: object,
    name: str,
    dtype: type[np.generic],
    ndim: int,
    conversion: str,
    *,
    convert: bool = False,
) -> NDArray[Any]:
    """`value` as an ndarray of exactly `dtype` and `ndim`, or TypeError/ValueError saying why.

    A masked array is refused: filmox reads the values under the mask as if they were data.
    With `convert`, a list, a tuple or an array-like such as a pandas Series is taken as the
    array NumPy makes of it (its dtype must still be `dtype`: nothing is cast), and an array
    whose strides the native core cannot step through is copied (`core_ready`); without it,
    only an ndarray is accepted, as `filmox.DataPy` accepts it."""
    refuse_masked(value, name)
    if convert and not isinstance(value, np.ndarray) and is_sequence_of_values(value):
        try:
            value = np.asarray(value)
        except (TypeError, ValueError) as error:
            raise TypeError(
                f"{name} must be an array of numbers, got a {type(value).__name__} that NumPy "
                f"cannot convert ({error}): pass {conversion}"
            ) from None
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
    return core_ready(value) if convert else value


def check_wavelengths(wl: object, *, convert: bool = True) -> FloatArray:
    """wl as a 1-D float64 array of positive, finite wavelengths: an ndarray, or with `convert`
    (the toolkit's entry points) also a list, tuple or pandas Series of floats (see
    `check_array`)."""
    array: FloatArray = check_array(
        wl, "wl", np.float64, 1, "np.asarray(wl, dtype=float)", convert=convert
    )
    good = np.isfinite(array) & (array > 0)
    if not np.all(good):
        j = int(np.flatnonzero(~good)[0])
        raise ValueError(
            f"wl must hold positive, finite vacuum wavelengths, got {array[j]} at index {j}"
        )
    return array


def check_wavelength_grid(wl: object) -> tuple[FloatArray, tuple[int, ...]]:
    """The wavelengths of an entry point that also takes one wavelength as a number, as the
    materials do: a 1-D float64 array (see `check_wavelengths`) and the shape of the results,
    () for a single wavelength, else the shape of `wl`."""
    if is_real(wl) or (isinstance(wl, np.ndarray) and wl.ndim == 0 and not np.ma.isMA(wl)):
        value = np.asarray(wl)
        if not is_real_dtype(value.dtype):
            raise TypeError(
                f"wl must be a real number of nm or a 1-D float64 array, got dtype {value.dtype}: "
                "pass np.asarray(wl, dtype=float)"
            )
        return check_wavelengths(value.astype(np.float64).reshape(1)), ()
    array = check_wavelengths(wl)
    return array, array.shape


def check_angle(angle_deg: object, name: str = "angle_deg") -> float:
    """An angle of incidence in degrees, finite and below 90 in magnitude, as radians."""
    if not is_real(angle_deg):
        raise TypeError(
            f"{name} must be a real number of degrees, got {type(angle_deg).__name__}: "
            "pass a float such as 45.0"
        )
    value = float(angle_deg)  # type: ignore[arg-type]
    if not (math.isfinite(value) and abs(value) < 90.0):
        raise ValueError(
            f"{name} must be an angle of incidence in degrees, between -90 and 90 (exclusive), "
            f"got {value}: pass an angle below 90 degrees"
        )
    return math.radians(value)


def check_polarisation(pol: object) -> Polarisation:
    """'s', 'p' or 'u' (unpolarised: the mean of s and p)."""
    for option in POLARISATIONS:
        if isinstance(pol, str) and pol == option:
            return option
    raise ValueError(f"pol must be 's', 'p' or 'u' (unpolarised), got {pol!r}")


def check_angles(angles_deg: object, name: str = "angles_deg") -> FloatArray:
    """A 1-D sequence of angles of incidence in degrees (see `check_angle`), as radians."""
    refuse_masked(angles_deg, name)
    angles = np.asarray(angles_deg)
    if angles.ndim != 1 or not is_real_dtype(angles.dtype):
        raise TypeError(
            f"{name} must be a 1-D sequence of angles in degrees, got dtype {angles.dtype} and "
            f"shape {angles.shape}: pass for example np.linspace(0.0, 80.0, 81)"
        )
    return np.array(
        [check_angle(float(a), f"{name}[{i}]") for i, a in enumerate(angles)], dtype=np.float64
    )


def check_choice(value: object, allowed: tuple[str, ...], name: str) -> str:
    """`value` if it is one of the strings `allowed`, else ValueError listing them."""
    if not isinstance(value, str) or value not in allowed:
        choices = ", ".join(repr(a) for a in allowed)
        raise ValueError(f"{name} must be one of {choices}, got {value!r}")
    return value


def check_phase_polarisation(pol: object, theta: float, what: str) -> Polarisation:
    """The polarisation of a phase-type quantity (`what`: the phase, group delay or GDD): 's'
    or 'p', or 'u' at normal incidence, where s and p light share their phases."""
    polarisation = check_polarisation(pol)
    if polarisation == "u" and theta != 0.0:
        raise ValueError(
            f"pol of the {what} at {math.degrees(theta):g} degrees must be 's' or 'p', got "
            "'u': s and p light have different phases at oblique incidence ('u' is accepted at "
            "normal incidence, where they agree)"
        )
    return polarisation


def check_convention(convention: object) -> Convention:
    """'instrument' (ellipsometers, pyElli) or 'tmm' (tmm.ellips)."""
    for option in CONVENTIONS:
        if isinstance(convention, str) and convention == option:
            return option
    raise ValueError(
        f"convention must be 'instrument' (Delta as ellipsometers and pyElli report it, in "
        f"[0, 360)) or 'tmm' (as tmm.ellips gives it, 180 - Delta), got {convention!r}"
    )


def check_depths(z_nm: object) -> FloatArray:
    """Depths in nm: a 1-D sequence of finite real numbers, as float64."""
    refuse_masked(z_nm, "z_nm")
    z = np.asarray(z_nm)
    if z.ndim != 1 or not is_real_dtype(z.dtype):
        raise TypeError(
            f"z_nm must be a 1-D array of depths in nm, got dtype {z.dtype} and shape {z.shape}"
        )
    depth = z.astype(np.float64)
    if not np.all(np.isfinite(depth)):
        raise ValueError(f"z_nm must be finite, got {depth[~np.isfinite(depth)][0]}")
    return depth


# The moduli of the refractive indices the toolkit evaluates. Beyond 1e154 n^2 overflows and
# below 1e-154 it leaves the normal range: every spectrum is NaN. Well before, a boundary of a
# contrast c between its media gives interface matrices of size c whose products cancel in a
# layer of small phase thickness, to a relative error of about c 1e-16 divided by that phase: a
# layer of index 1e-20 and 100 nm gives R = 1 where it is 0.39. Within 1e-4 to 1e4 the spectra of
# films from 0.01 nm thick stay within 1e-11 of a 60-digit model (tests/test_tools_strict_range.py),
# and no material comes near either bound: metals reach |n| of a few hundred in the far infrared,
# epsilon-near-zero films a few hundredths.
SMALLEST_INDEX = 1e-4
LARGEST_INDEX = 1e4


def index_range_problem(index: ComplexArray) -> NDArray[np.bool_]:
    """Where |index| lies outside [SMALLEST_INDEX, LARGEST_INDEX] (finite indices)."""
    size = np.hypot(index.real, index.imag)
    return (size < SMALLEST_INDEX) | (size > LARGEST_INDEX)


INDEX_RANGE = (
    f"indices of modulus {SMALLEST_INDEX:g} to {LARGEST_INDEX:g} are evaluated (beyond, the "
    "Fresnel coefficients of a boundary lose their precision to the contrast)"
)


def check_index(values: object, wl: FloatArray, what: str) -> ComplexArray:
    """The indices a material returned for `wl`, as complex128, or ValueError/TypeError naming
    `what`: one finite index per wavelength with a positive real part and k >= 0."""
    if not isinstance(values, np.ndarray) or values.shape != wl.shape:
        shape = getattr(values, "shape", None)
        raise ValueError(
            f"{what} returned shape {shape} for {wl.size} wavelengths: a material must return "
            "one index per wavelength"
        )
    if not (is_real_dtype(values.dtype) or values.dtype.kind == "c"):
        raise TypeError(f"{what} returned dtype {values.dtype}: a material must return numbers")
    index = values.astype(np.complex128)
    # A zero k written as -0 (np.conj of a real index) is k = 0: store it as +0, the side of
    # the branch cut the square roots of the transfer-matrix method expect for a lossless medium.
    index.imag[index.imag == 0] = 0.0
    finite = np.isfinite(index.real) & np.isfinite(index.imag)
    if not np.all(finite):
        j = np.argwhere(~finite)[0]
        raise ValueError(
            f"{what} returned {index[tuple(j)]} at {wl[tuple(j)]:g} nm: indices must be finite; "
            "check the material's formula or data there"
        )
    if np.any(index.real <= 0):
        j = np.argwhere(index.real <= 0)[0]
        raise ValueError(
            f"{what} returned {index[tuple(j)]} at {wl[tuple(j)]:g} nm: the real part of an "
            "index must be positive; check the material's coefficients and that wl is in nm"
        )
    if np.any(index.imag < 0):
        j = np.argwhere(index.imag < 0)[0]
        raise ValueError(
            f"{what} returned k < 0 ({index[tuple(j)]} at {wl[tuple(j)]:g} nm): absorption is "
            "n + ik with k > 0 here; if the material uses n - ik, return np.conj of it"
        )
    outside = index_range_problem(index)
    if np.any(outside):
        j = np.argwhere(outside)[0]
        raise ValueError(
            f"{what} returned {index[tuple(j)]:g} at {wl[tuple(j)]:g} nm: {INDEX_RANGE}; check "
            "the material's coefficients and that wl is in nm"
        )
    return index


def _column_text(column: int, stack: int | None, wl: FloatArray) -> str:
    of_stack = "" if stack is None else f" of stack {stack}"
    return f"column {column}{of_stack} (wl = {wl[column]:g})"


def _stack_values_pass(
    d: FloatArray, n: ComplexArray, wl: FloatArray, allow_gain: bool
) -> tuple[bool, NDArray[np.bool_]]:
    """Whether the arrays pass every value check, in a few passes over n (a batch of stacks
    with their own indices is large), and the sign bits of n's imaginary parts, which say
    where k is negative or -0."""
    if not np.all(np.isfinite(d) & (d >= 0)):
        return False, np.zeros(0, dtype=bool)
    size = np.abs(n)  # NaN for NaN parts, inf for infinite ones
    good = bool(np.all((size >= SMALLEST_INDEX) & (size <= LARGEST_INDEX)))
    good = good and bool(np.all(n.real > 0)) and not np.any(n[..., 0, :].imag != 0)
    signs = np.signbit(n.imag)
    if good and not allow_gain and np.any(signs[..., 1:, :]):
        good = not np.any(signs[..., 1:, :] & (n[..., 1:, :].imag != 0))
    if good:
        # The phases: a bound from each medium's largest index and the shortest wavelength first.
        largest = size.max(axis=-1)  # (..., media)
        bound = 2.0 * np.pi * (largest + largest[..., :1]) / wl.min(initial=np.inf)
        with np.errstate(over="ignore", invalid="ignore"):
            layers = bound[..., 1:-1] * d
        good = bool(np.all(bound <= LARGEST_PHASE)) and bool(np.all(layers <= LARGEST_PHASE))
        if not good:
            try:
                check_phases(d, n, wl)
            except ValueError:
                return False, signs
            good = True
    return good, signs


def check_stack_values(
    d: FloatArray, n: ComplexArray, wl: FloatArray, *, allow_gain: bool, gain_option: bool
) -> None:
    """The value checks of `check_stack`, for every entry point that evaluates arrays: d (L) or
    (S, L) finite and >= 0; n (N, W) or (S, N, W) finite, with a real part > 0, a modulus within
    [SMALLEST_INDEX, LARGEST_INDEX], k >= 0 after the first row unless `allow_gain`, and a
    lossless first row (the incidence medium); phases below LARGEST_PHASE (`check_phases`). The
    shapes are checked already. `gain_option` says whether the caller has an allow_gain option
    to name in the message about gain. The first problem in this order is raised."""
    if n.size and _stack_values_pass(d, n, wl, allow_gain)[0]:
        return
    bad = ~(np.isfinite(d) & (d >= 0))
    if np.any(bad):
        index = tuple(int(i) for i in np.argwhere(bad)[0])
        where = f"index {index[0]}"
        if len(index) == 2:
            where = f"index {index} (layer {index[1]} of stack {index[0]})"
        raise ValueError(
            f"d must hold finite thicknesses >= 0 in the unit of wl, got {d[index]} at {where}"
        )

    def first(mask: NDArray[np.bool_]) -> tuple[int, int, int | None]:
        """(row, column, stack or None) of the first True entry of a mask shaped as n."""
        found = [int(i) for i in np.argwhere(mask)[0]]
        return (found[0], found[1], None) if len(found) == 2 else (found[1], found[2], found[0])

    def at(row: int, column: int, stack: int | None) -> complex:
        return complex(n[row, column] if stack is None else n[stack, row, column])

    finite = np.isfinite(n)
    if not np.all(finite):
        row, column, stack = first(~finite)
        raise ValueError(
            f"n has a NaN or infinite index at row {row}, {_column_text(column, stack, wl)}: "
            "check the material of that medium"
        )
    if np.any(n.real <= 0):
        row, column, stack = first(n.real <= 0)
        raise ValueError(
            f"n has an index with a real part <= 0 at row {row}, "
            f"{_column_text(column, stack, wl)}, got {at(row, column, stack)}: the real part of a "
            "refractive index is positive; check the material of that medium"
        )
    gain = np.zeros(n.shape, dtype=bool)
    gain[..., 1:, :] = n[..., 1:, :].imag < 0
    if not allow_gain and np.any(gain):
        row, column, stack = first(gain)
        option = ", or allow_gain=True if the gain is intended" if gain_option else ""
        raise ValueError(
            f"n has k < 0 (gain) at row {row}, {_column_text(column, stack, wl)}, got "
            f"{at(row, column, stack)}: absorption is n + ik with k > 0; pass np.conj(n) if the "
            f"data use n - ik{option}"
        )
    lossy = np.zeros(n.shape, dtype=bool)
    lossy[..., 0, :] = n[..., 0, :].imag != 0
    if np.any(lossy):
        _, column, stack = first(lossy)
        name = "n[0]" if stack is None else f"n[{stack}, 0]"
        raise ValueError(
            f"{name} is the incidence medium and must be lossless (real), got "
            f"{at(0, column, stack)} at wl = {wl[column]:g}: light must arrive through a "
            "transparent medium"
        )
    outside = index_range_problem(n)
    if np.any(outside):
        row, column, stack = first(outside)
        value = at(row, column, stack)
        raise ValueError(
            f"n has an index of modulus {abs(value):g} at row {row}, "
            f"{_column_text(column, stack, wl)}: {INDEX_RANGE}; check the material of that "
            "medium"
        )
    check_phases(d, n, wl)


# The largest phase (radians) the evaluation forms: 2 pi q / wl per unit of length and
# 2 pi q d / wl across a layer must stay finite for every medium's q (|q| <= |n| + |n_0|).
LARGEST_PHASE = 1e300


def phase_reach(n: ComplexArray, wl: FloatArray) -> FloatArray:
    """2 pi (|n| + |n_0|) / wl of every medium and wavelength, a bound on |2 pi q / wl|."""
    size = np.abs(n)
    with np.errstate(over="ignore"):
        return np.asarray(2.0 * np.pi * (size + size[..., :1, :]) / wl, dtype=np.float64)


def check_phases(d: FloatArray, n: ComplexArray, wl: FloatArray) -> None:
    """ValueError where a wavelength is so short, or a layer so many wavelengths thick, that
    its phase overflows (the spectra would be NaN). d (L) or (S, L), n (N, W) or (S, N, W)."""
    reach = phase_reach(n, wl)
    if np.any(reach > LARGEST_PHASE):
        j = int(np.argwhere(reach > LARGEST_PHASE)[0][-1])
        raise ValueError(
            f"wl = {wl[j]:g} is too short for the indices at that wavelength: 2 pi n / wl "
            f"exceeds {LARGEST_PHASE:g} per unit of length; check that wl and d share one unit"
        )
    with np.errstate(over="ignore", invalid="ignore"):
        phases = reach[..., 1:-1, :] * d[..., :, np.newaxis]
    if np.any(phases > LARGEST_PHASE):
        index = [int(i) for i in np.argwhere(phases > LARGEST_PHASE)[0]]
        layer, column = index[-2], index[-1]
        thickness = d[tuple(index[:-1])]
        raise ValueError(
            f"d holds a layer of {thickness:g} (layer {layer}) whose phase thickness at wl = "
            f"{wl[column]:g} exceeds {LARGEST_PHASE:g} radians: no spectrum resolves it; check "
            "that wl and d share one unit"
        )


def positive_zero_k(n: ComplexArray) -> ComplexArray:
    """n with every zero imaginary part +0: a k written -0 (np.conj of a real index) is k = 0,
    and the square roots of Snell's law take the sign of a zero imaginary part as the side of
    their branch cut. `n` itself when it has no -0."""
    signs = np.signbit(n.imag)
    if not np.any(signs) or not np.any(signs & (n.imag == 0)):
        return n
    return np.asarray(np.where(n.imag == 0, n.real + 0j, n), dtype=np.complex128)
