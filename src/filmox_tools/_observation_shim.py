"""Temporary stand-in for the forward model of characterisation (observe and its derivatives),
by central differences, for coherent stacks without instrument effects. Replaced by the real
module as soon as it lands."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple, Sequence, Tuple, Union

import numpy as np

from .parametric import ModelMaterial
from .stack import Stack

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

Handle = Union[Tuple[str, int], Tuple[str, Any, str]]


class Instrument:
    """Placeholder."""


class Sensitivities(NamedTuple):
    value: FloatArray
    jacobian: FloatArray
    depolarisation: FloatArray | None


def observe(
    stack: Stack,
    quantity: str,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: Any = "u",
    *,
    convention: Any = "instrument",
    instrument: Instrument | None = None,
) -> FloatArray:
    if quantity in ("psi", "delta"):
        angles = stack.ellipsometry(wl, angle_deg, convention=convention)
        return angles.psi if quantity == "psi" else angles.delta
    r, t = stack.spectrum(wl, angle_deg, pol)
    return {"R": r, "T": t, "A": 1.0 - r - t}[quantity]


def _moved(stack: Stack, handle: Handle, step: float) -> Stack:
    if handle[0] == "thickness":
        d = stack.thicknesses
        d[int(handle[1])] += step
        return stack.with_thicknesses(d)
    _, material, name = handle  # type: ignore[misc]
    assert isinstance(material, ModelMaterial)
    moved = material.with_parameters({name: material.parameters[name] + step})

    def swap(m: Any) -> Any:
        return moved if m is material else m

    return Stack(
        [(swap(m), h) for m, h in stack.layers],
        incidence=swap(stack.incidence),
        exit=swap(stack.exit),
    )


def observe_sensitivities(
    stack: Stack,
    quantity: str,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: Any = "u",
    *,
    convention: Any = "instrument",
    instrument: Instrument | None = None,
    wrt: Sequence[Handle] = (),
) -> Sensitivities:
    value = observe(stack, quantity, wl, angle_deg, pol, convention=convention)
    rows = []
    for handle in wrt:
        h = 1e-6
        plus = observe(
            _moved(stack, handle, h), quantity, wl, angle_deg, pol, convention=convention
        )
        minus = observe(
            _moved(stack, handle, -h), quantity, wl, angle_deg, pol, convention=convention
        )
        difference = plus - minus
        if quantity == "delta":
            difference = np.remainder(difference + 180.0, 360.0) - 180.0
        rows.append(difference / (2 * h))
    jacobian = np.array(rows).reshape(len(wrt), wl.size)
    return Sensitivities(value, jacobian, None)
