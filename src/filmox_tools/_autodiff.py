"""What the PyTorch and JAX wrappers share: the checks of the stack they differentiate, as
NumPy arrays, with the messages of the rest of the toolkit.

Both wrappers take the thicknesses as a tensor of their framework, (L) for one stack or (S, L)
for S stacks sharing the indices `n` (media x wavelengths, row 0 the incidence medium, the
last row the exit medium, as `filmox.DataPy` takes them) and the vacuum wavelengths `wl` (nm);
each converts its tensors to NumPy and leaves the rest to these checks.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from ._checks import check_angle, check_array, check_polarisation, check_wavelengths
from .checks import check_stack

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._checks import Polarisation

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["Problem", "as_rows", "check_layout", "check_problem", "check_thickness_values"]


class Problem(NamedTuple):
    """Everything of an evaluation but the thicknesses: checked indices (media, W), wavelengths
    (W), the angle of incidence in radians and the polarisation."""

    n: ComplexArray
    wl: FloatArray
    theta: float
    pol: Polarisation


def as_rows(values: NDArray[Any]) -> NDArray[Any]:
    """An array (..., X) as (rows, X): the thicknesses (L) or (S, L) of a call, with any batch
    axes a framework added in front, as the (S, L) rows of one core call (also for L = 0)."""
    return values.reshape(math.prod(values.shape[:-1]), values.shape[-1])


def check_layout(shape: tuple[int, ...]) -> None:
    """The shape of the thicknesses: (L) or (S, L)."""
    if len(shape) not in (1, 2):
        raise ValueError(
            f"thicknesses must be (L,) for one stack or (S, L) for S stacks, one thickness per "
            f"layer in nm, got shape {tuple(shape)}"
        )


def check_problem(
    n: object, wl: object, angle_deg: object, pol: object, layers: int, conversion: str
) -> Problem:
    """The indices, wavelengths, angle and polarisation of stacks of `layers` layers, checked
    as `check_stack` checks them; `conversion` says how to pass n as complex128 (in the
    caller's framework)."""
    wavelengths = check_wavelengths(wl)
    indices: ComplexArray = check_array(n, "n", np.complex128, 2, conversion)
    media = indices.shape[0]
    # check_stack's rules for n (two media at least, one column per wavelength, finite indices
    # with real parts > 0, a lossless incidence medium), with thicknesses that fit: the
    # caller's are checked apart, and related to n here. Gain is refused without check_stack's
    # allow_gain, which these wrappers do not take.
    check_stack(np.zeros(max(media - 2, 0)), indices, wavelengths, allow_gain=True)
    gain = indices[1:].imag < 0
    if np.any(gain):
        row, column = (int(i) for i in np.argwhere(gain)[0])
        raise ValueError(
            f"n has k < 0 (gain) at row {row + 1}, column {column} (wl = "
            f"{wavelengths[column]:g}), got {indices[row + 1, column]}: absorption is n + ik "
            "with k > 0; pass np.conj(n) if the data use n - ik"
        )
    if media != layers + 2:
        raise ValueError(
            f"n has {media} media but thicknesses has {layers} layers per stack: n needs one row "
            "per layer plus the incidence and exit media"
        )
    return Problem(indices, wavelengths, check_angle(angle_deg), check_polarisation(pol))


def check_thickness_values(d: FloatArray) -> None:
    """Finite thicknesses >= 0, the first offender named by layer (and stack, for (S, L))."""
    bad = ~(np.isfinite(d) & (d >= 0))
    if np.any(bad):
        where = [int(i) for i in np.argwhere(bad)[0]]
        place = f"layer {where[-1]}" + (f" of stack {where[0]}" if d.ndim == 2 else "")
        raise ValueError(
            f"thicknesses must be finite and >= 0 nm, got {d[tuple(where)]} for {place}"
        )
