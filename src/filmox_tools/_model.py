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
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, ClassVar, Mapping

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["IndexModel", "model_class"]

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
