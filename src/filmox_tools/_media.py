"""Media as the toolkit takes them: a material, any callable standing for one, or a number.

`as_medium` turns what a caller passed into a callable of the wavelength, `medium_index`
evaluates one with the checks every index gets, `label` names one in messages.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, cast

import numpy as np

from ._checks import check_index, is_real
from ._material import Material, constant

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._material import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["as_medium", "label", "medium_index"]


def as_medium(value: object, what: str) -> MaterialLike:
    """A material, any callable standing for one, or a number turned into a constant index."""
    if isinstance(value, (complex, np.complexfloating)):
        return constant(complex(value))
    if is_real(value):
        return constant(float(cast("float", value)))
    if callable(value):
        return cast("MaterialLike", value)
    raise TypeError(
        f"{what} must be a material (a callable from wavelengths in nm to complex indices) or "
        f"a number, got {type(value).__name__}: pass for example materials.BK7 or 1.52"
    )


def label(material: object) -> str:
    """The name of a material in messages: its `name`, else the callable's own name."""
    name = getattr(material, "name", None)
    if isinstance(name, str):
        return name
    return getattr(material, "__name__", type(material).__name__)


def medium_index(material: MaterialLike, wl: FloatArray, what: str) -> ComplexArray:
    """The index of `material` at `wl`, checked: one finite complex value per wavelength with a
    positive real part and k >= 0. `what` names the medium in messages."""
    values = material(wl)  # type: ignore[operator]  # numbers are constants by now
    if type(material).__call__ is Material.__call__:
        # A Material checks what it returns with this same check (by its own name, which
        # its messages carry): checking its values again would find nothing new.
        return cast("ComplexArray", values)
    return check_index(np.asarray(values), wl, what)
