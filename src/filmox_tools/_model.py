"""Index models: the picklable, describable functions behind the toolkit's materials.

A `Material` wraps a function from vacuum wavelengths in nm to complex indices. The functions the
toolkit makes itself (constants, formulas, tables, dispersion models) are `IndexModel` objects:
instances of module-level classes holding nothing but their parameters, so that a material
pickles (to a `multiprocessing` worker, a Dask cluster, a file), copies, and can be written to
a design file and read back to the same bits.

An `IndexModel` subclass gives:

- `kind`: the name under which it is written to a design file (one per class, unique);
- `__call__(wl)`: n + ik (complex128, k >= 0) at the wavelengths `wl` (float64 array, nm);
- `derivatives(wl)`: dn/dlambda (per nm) and d2n/dlambda2 (per nm^2) at `wl`, for the group
  delay; `None` where the model has no analytic derivatives (then the toolkit differentiates
  the index numerically);
- `to_json()`: its parameters as a dict of JSON values (numbers, strings, lists, dicts), and
  the class method `from_json(data)` that rebuilds an equal model from that dict; `data` never
  holds the key "kind", which the design file adds.

Parametric models (the dispersion models of characterisation) also give `parameters`, an
ordered dict from parameter name to value, `with_parameters(values)`, the same model with some
parameters replaced, and `parameter_derivatives(wl)`, dn/dp for each parameter. Subclasses
register themselves by `kind` when they are defined (`model_class(kind)` finds them).

A model whose formula does not hold at some wavelength raises `IndexDomainError` there; a
`Material` turns it into a ValueError that names the material. `from_json` checks what it reads
with `json_number`, `json_numbers` and `json_keys`, which raise ValueError naming the key (the
design-file reader adds where in the file the model stands).
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Callable, ClassVar, Collection, Mapping, Optional, Tuple

import numpy as np

from ._checks import is_real

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

# dn/dlambda (per nm) and d2n/dlambda2 (per nm^2) at a grid of wavelengths; a function giving
# them at the wavelengths it is given, or None where it has none.
Derivatives = Tuple["ComplexArray", "ComplexArray"]
DispersionFunction = Callable[["FloatArray"], Optional[Derivatives]]

__all__ = [
    "Derivatives",
    "DispersionFunction",
    "IndexDomainError",
    "IndexModel",
    "json_keys",
    "json_number",
    "json_numbers",
    "model_class",
]

_REGISTRY: dict[str, type[IndexModel]] = {}


class IndexModel:
    """Base of the toolkit's index functions (see the module's docstring)."""

    kind: ClassVar[str] = ""

    def __init_subclass__(cls, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        if cls.kind:
            if cls.kind in _REGISTRY and _REGISTRY[cls.kind] is not cls:
                raise TypeError(f"two index models are called {cls.kind!r}")
            _REGISTRY[cls.kind] = cls

    def __call__(self, wl: FloatArray) -> ComplexArray:
        raise NotImplementedError

    def derivatives(self, wl: FloatArray) -> tuple[ComplexArray, ComplexArray] | None:
        """dn/dlambda and d2n/dlambda2 at `wl`, or None (no analytic derivatives)."""
        return None

    def to_json(self) -> dict[str, Any]:
        raise NotImplementedError

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> IndexModel:
        raise NotImplementedError

    def __eq__(self, other: object) -> bool:
        return type(other) is type(self) and self.to_json() == other.to_json()

    def __hash__(self) -> int:
        return hash((self.kind, repr(self.to_json())))

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self.to_json()!r})"


def model_class(kind: str) -> type[IndexModel]:
    """The `IndexModel` subclass written as `kind` in design files, or ValueError."""
    try:
        return _REGISTRY[kind]
    except KeyError:
        known = ", ".join(sorted(_REGISTRY))
        raise ValueError(f"unknown index model {kind!r}: known models are {known}") from None


class IndexDomainError(ValueError):
    """A model evaluated where its formula does not hold. `problem` continues a sentence whose
    subject is the material ("has dispersion terms ... at 550 nm, ..."); the message of the
    error itself names the model."""

    def __init__(self, model: IndexModel, problem: str) -> None:
        super().__init__(f"{model!r} {problem}")
        self.problem = problem


def json_keys(data: object, required: Collection[str], optional: Collection[str] = ()) -> None:
    """Checks that `data` is a dict with the `required` keys and no keys but those and
    `optional`; ValueError naming the first missing or unknown key otherwise."""
    if not isinstance(data, dict):
        raise ValueError(f"must be a JSON object, got {type(data).__name__}")
    for key in required:
        if key not in data:
            raise ValueError(f"the key {key!r} is missing")
    for key in data:
        if key not in required and key not in optional:
            known = ", ".join(repr(k) for k in [*required, *optional])
            raise ValueError(f"unknown key {key!r} (the keys here are {known})")


def json_number(data: Mapping[str, Any], key: str) -> float:
    """data[key] as a finite float (a JSON number, not true or false), or ValueError."""
    value = data[key]
    if not is_real(value) or not math.isfinite(float(value)):
        raise ValueError(f"{key} must be a finite number, got {value!r}")
    return float(value)


def json_numbers(data: Mapping[str, Any], key: str) -> list[float]:
    """data[key] as a list of finite floats (a JSON array of numbers), or ValueError."""
    values = data[key]
    if not isinstance(values, list):
        raise ValueError(f"{key} must be an array of numbers, got {values!r}")
    for i, value in enumerate(values):
        if not is_real(value) or not math.isfinite(float(value)):
            raise ValueError(f"{key}[{i}] must be a finite number, got {value!r}")
    return [float(value) for value in values]
