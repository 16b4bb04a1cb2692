"""Free parameters: the quantities a characterisation fit adjusts.

A `Free` stands where a number would: for a thickness in a stack,
`Stack([(film, Free(100.0, 50.0, 150.0))])`, or for a parameter of a dispersion model,
`materials.tauc_lorentz(Free(1.2, 0.5, 3.0, "eg"), 1.0, [(100.0, Free(3.5, 2.0, 6.0), 1.0)])`.
Its value is the start of the fit and its bounds limit it. A `Free` is one parameter wherever
it stands: the same object in two layers, in two materials or in the stacks of two samples is
fitted as one (the same film deposited on silicon and on glass), as refnx and lmfit share a
`Parameter` by identity. Two `Free` objects are two parameters, even with equal values.

Until it is fitted, a stack or a model evaluates a `Free` at its value.
"""

from __future__ import annotations

import math
import re
from typing import Mapping, Union

from ._checks import is_real

__all__ = ["Free", "FreeOr", "split_free", "value_of"]

# A name of a free parameter: letters, digits, "_", "." (as in "film.eg") and "-", starting with
# a letter or "_".
_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_.\-]*")


class Free:
    """A free parameter of a fit: its start `value`, the bounds `lower` <= value <= `upper`
    (-inf and inf: unbounded) and an optional `name` (letters, digits, "_", "." and "-"; by
    default the fit names it after where it stands, such as "layer0.thickness" or "film.eg").

    Immutable; compared and hashed by identity (each `Free` is one parameter). `float(free)`
    is its value.
    """

    __slots__ = ("_lower", "_name", "_upper", "_value")

    def __init__(
        self,
        value: float,
        lower: float = -math.inf,
        upper: float = math.inf,
        name: str | None = None,
    ) -> None:
        start = _number(value, "value of a Free parameter", finite=True)
        low = _number(lower, "lower bound of a Free parameter", finite=False)
        high = _number(upper, "upper bound of a Free parameter", finite=False)
        if not low < high:
            raise ValueError(
                f"the bounds of a Free parameter must have lower < upper, got lower = {low!r} "
                f"and upper = {high!r}: pass Free(value, lower, upper) with lower below upper"
            )
        if not low <= start <= high:
            raise ValueError(
                f"the value of a Free parameter must lie within its bounds [{low!r}, {high!r}], "
                f"got {start!r}: start the fit inside the bounds"
            )
        if name is not None and (not isinstance(name, str) or not _NAME.fullmatch(name)):
            raise ValueError(
                f"name of a Free parameter must be None or a word of letters, digits, '_', '.' "
                f"and '-' starting with a letter, got {name!r}: pass for example 'film.eg'"
            )
        self._value = start
        self._lower = low
        self._upper = high
        self._name = name

    @property
    def value(self) -> float:
        """The start value."""
        return self._value

    @property
    def lower(self) -> float:
        """The lower bound (-inf: none)."""
        return self._lower

    @property
    def upper(self) -> float:
        """The upper bound (inf: none)."""
        return self._upper

    @property
    def name(self) -> str | None:
        """The name given, or None (the fit then names it after where it stands)."""
        return self._name

    def __float__(self) -> float:
        return self._value

    def __format__(self, spec: str) -> str:
        return format(self._value, spec)

    def __repr__(self) -> str:
        parts = [repr(self._value)]
        if self._lower != -math.inf or self._upper != math.inf:
            parts += [repr(self._lower), repr(self._upper)]
        if self._name is not None:
            parts.append(f"name={self._name!r}")
        return f"Free({', '.join(parts)})"

    def __setattr__(self, name: str, value: object) -> None:
        if hasattr(self, "_name"):  # set once, in __init__
            raise AttributeError(f"a Free parameter is immutable: make a new one, not {name}")
        object.__setattr__(self, name, value)

    def __reduce__(self) -> tuple[object, ...]:
        return (Free, (self._value, self._lower, self._upper, self._name))


# A number, or a Free parameter standing for one.
FreeOr = Union[float, Free]


def value_of(value: object) -> object:
    """The value of a `Free` parameter, anything else as it is."""
    return value.value if isinstance(value, Free) else value


def split_free(values: Mapping[str, object]) -> tuple[dict[str, object], dict[str, Free]]:
    """`values` with each `Free` replaced by its value, and the `Free` ones by name."""
    free = {name: value for name, value in values.items() if isinstance(value, Free)}
    return {name: value_of(value) for name, value in values.items()}, free


def _number(value: object, what: str, *, finite: bool) -> float:
    if not is_real(value):
        raise TypeError(f"{what} must be a real number, got {type(value).__name__}: pass a float")
    number = float(value)  # type: ignore[arg-type]
    if math.isnan(number) or (finite and math.isinf(number)):
        kind = "finite" if finite else "a number or +-inf"
        raise ValueError(f"{what} must be {kind}, got {number}")
    return number
