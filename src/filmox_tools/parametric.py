"""Parametric dispersion models: index functions with named parameters and exact derivatives.

A `ParametricModel` is an `IndexModel` (picklable, written to design files by `kind`) whose
index follows from a dielectric function eps = eps1 + i eps2 with eps2 >= 0, through the
principal root n + ik = sqrt(eps) (k >= 0). Besides the index it gives

- `parameters`: an ordered dict from parameter name to value;
- `with_parameters(values)`: the same model with some parameters replaced (checked);
- `parameter_derivatives(wl)`: dn/dp for every parameter (complex), dn = d eps / (2 n);
- `derivatives(wl)`: dn/dlambda and d2n/dlambda2, for the group delay.

Every derivative is analytic: each model writes its formula once over jets (`_jets`), which
carry the derivatives with respect to the parameters or the wavelength through the formula by
the chain rule. Photon energies are in eV, E = 1239.8419843320026 / wl with wl in nm (h c in
eV nm from the exact SI values of h, c and e).

`ModelMaterial` is the `materials.Material` built on such a model: the constructors of
`oscillators` and `effective_media` return one, and it passes the model's `parameters`,
`with_parameters` and `parameter_derivatives` through. Two dielectric-function models add with
`+` (`DielectricSum`): their eps add, so the sum's background is the sum of the terms'
eps_inf; give one term the background and the others eps_inf = 0.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, ClassVar, Literal, Mapping, Sequence, Tuple, Union

import numpy as np

from . import _jets
from ._checks import check_real, is_real_dtype
from ._jets import Jet, Real
from ._material import Material
from ._model import IndexModel, model_class
from .free import Free, FreeOr, split_free

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = [
    "HC_EV_NM",
    "DielectricSum",
    "EnergyModel",
    "ModelMaterial",
    "ParametricModel",
]

# h c / e in eV nm from the exact SI values h = 6.62607015e-34 J s, c = 299792458 m/s,
# e = 1.602176634e-19 C: photon energy in eV = HC_EV_NM / wavelength in nm.
HC_EV_NM = 1239.8419843320026

# What a model's jets carry: nothing ("value"), the first and second derivatives with respect
# to the wavelength ("wavelength", one direction), or the first derivatives with respect to the
# parameters named in a tuple (one direction each, in the tuple's order).
Mode = Union[Literal["value", "wavelength"], Tuple[str, ...]]


class ParametricModel(IndexModel):
    """An index model n + ik = sqrt(eps) with named parameters (see the module's docstring).

    Subclasses give `parameters`, `_from_parameters` (a new model from a complete, checked
    mapping) and `_epsilon_jet` (eps over a flat array of wavelengths, as a jet of the mode).
    """

    @property
    def parameters(self) -> dict[str, float]:
        """Parameter name -> value, in the model's order."""
        raise NotImplementedError

    @property
    def free(self) -> dict[str, Free]:
        """The parameters given as `free.Free` objects (a fit adjusts them), by name."""
        return {}

    def _from_parameters(self, values: Mapping[str, FreeOr]) -> ParametricModel:
        raise NotImplementedError

    def _epsilon_jet(self, wl: FloatArray, mode: Mode) -> Jet:
        raise NotImplementedError

    def _index_jet(self, wl: FloatArray, mode: Mode) -> Jet:
        """n + ik as a jet: the principal root of eps, where eps2 = 0 counts as +0."""
        eps = self._epsilon_jet(wl, mode)
        eps.v = eps.v + 0j  # -0 + 0 is +0: a lossless eps1 < 0 gives n = +ik, not -ik
        if eps.d1 is None and eps.d2 is None:
            return Jet(np.sqrt(eps.v))
        return _jets.lift(_jets.sqrt(eps))

    def with_parameters(self, values: Mapping[str, FreeOr]) -> ParametricModel:
        """This model with the parameters named in `values` replaced; the others are kept
        (free ones stay free). A value may be a `free.Free`, which frees that parameter.

        Raises ValueError for a name the model does not have, or a value outside the
        model's domain (with the parameter's name)."""
        if not isinstance(values, Mapping):
            raise TypeError(
                f"values must be a mapping from parameter name to value, got "
                f"{type(values).__name__}: pass for example {{'{next(iter(self.parameters))}': "
                "1.0}"
            )
        current = self.parameters
        unknown = [name for name in values if name not in current]
        if unknown:
            raise ValueError(
                f"{type(self).__name__} has no parameter {unknown[0]!r}: its parameters are "
                f"{', '.join(current)}"
            )
        free = self.free
        merged: dict[str, FreeOr] = {name: free.get(name, x) for name, x in current.items()}
        for name, value in values.items():
            free_value = isinstance(value, Free)
            merged[name] = value if free_value else check_real(value, f"parameter {name!r}")
        return self._from_parameters(merged)

    def epsilon(self, wl: FloatArray) -> ComplexArray:
        """The dielectric function eps1 + i eps2 at the wavelengths `wl` (nm)."""
        flat = _flat(wl)
        return _value_array(self._epsilon_jet(flat, "value"), flat).reshape(np.shape(wl))

    def __call__(self, wl: FloatArray) -> ComplexArray:
        flat = _flat(wl)
        return _value_array(self._index_jet(flat, "value"), flat).reshape(np.shape(wl))

    def derivatives(self, wl: FloatArray) -> tuple[ComplexArray, ComplexArray]:
        """dn/dlambda (per nm) and d2n/dlambda2 (per nm^2) at `wl`, analytic."""
        flat = _flat(wl)
        jet = self._index_jet(flat, "wavelength")
        first = _direction(jet.d1, flat, 1)[0]
        second = _direction(jet.d2, flat, 1)[0]
        return first.reshape(np.shape(wl)), second.reshape(np.shape(wl))

    def parameter_derivatives(
        self, wl: FloatArray, names: Sequence[str] | None = None
    ) -> dict[str, ComplexArray]:
        """dn/dp at `wl` for every parameter p named in `names` (by default all, in the order
        of `parameters`), complex128, analytic: d eps / dp / (2 n). A fit that frees a few of
        a model's parameters asks for those: the cost grows with their number."""
        flat = _flat(wl)
        selected = self._selected(names)
        jet = self._index_jet(flat, selected)
        rows = _direction(jet.d1, flat, len(selected))
        return {name: rows[k].reshape(np.shape(wl)) for k, name in enumerate(selected)}

    def _selected(self, names: Sequence[str] | None) -> tuple[str, ...]:
        known = self.parameters
        if names is None:
            return tuple(known)
        if isinstance(names, str) or not isinstance(names, Sequence):
            raise TypeError(
                f"names must be a sequence of parameter names, got {type(names).__name__}: "
                f"pass for example [{next(iter(known))!r}]"
            )
        for name in names:
            if name not in known:
                raise ValueError(
                    f"{type(self).__name__} has no parameter {name!r}: its parameters are "
                    f"{', '.join(known)}"
                )
        if len(set(names)) != len(names):
            raise ValueError(f"names must not repeat a parameter, got {list(names)!r}")
        return tuple(names)

    def extrapolated(self) -> ParametricModel:
        """The model evaluated at any wavelength (a model of constituents with validity
        ranges gives their extrapolated copies; a formula is already valid everywhere)."""
        return self

    def __add__(self, other: object) -> DielectricSum:
        if not isinstance(other, ParametricModel):
            return NotImplemented
        return DielectricSum([self, other])


def _flat(wl: ArrayLike) -> FloatArray:
    return np.asarray(wl, dtype=np.float64).reshape(-1)


def _value_array(jet: Jet, wl: FloatArray) -> ComplexArray:
    value = jet.v
    if isinstance(value, np.ndarray) and value.shape == wl.shape:
        return value.astype(np.complex128, copy=False)  # a new array of the formula's
    return np.broadcast_to(value, wl.shape).astype(np.complex128)


def _direction(derivative: NDArray[Any] | None, wl: FloatArray, count: int) -> ComplexArray:
    """Derivatives as a (directions, wavelengths) complex array (zero where untracked)."""
    if derivative is None:
        return np.zeros((count, wl.size), dtype=np.complex128)
    return np.broadcast_to(derivative, (count, wl.size)).astype(np.complex128)


def seeds(names: Sequence[str], values: Sequence[float], mode: Mode) -> list[Real]:
    """The parameters as the formulas take them: plain numbers (values only, and the
    parameters not asked for), constant jets (wavelength derivatives), or for the parameters
    named in a mode tuple, jets of direction k for the k-th name of the tuple."""
    if mode == "wavelength":
        return [Jet(float(value)) for value in values]
    if mode == "value":
        return [float(value) for value in values]
    identity = np.eye(len(mode))
    direction = {name: k for k, name in enumerate(mode)}
    return [
        Jet(float(value), identity[:, direction[name] : direction[name] + 1])
        if name in direction
        else float(value)
        for name, value in zip(names, values)
    ]


def energy_jet(wl: FloatArray, mode: Mode) -> Real:
    """E = hc / wl in eV (a plain array unless in wavelength mode, where it carries
    dE/dwl = -E / wl and d2E/dwl2 = 2 E / wl^2)."""
    energy = HC_EV_NM / wl
    if mode != "wavelength":
        return energy
    return Jet(energy, (-energy / wl)[None, :], (2.0 * energy / wl**2)[None, :])


def embed(jet: Jet, wl: FloatArray, rows: Sequence[int], total: int) -> Jet:
    """A jet of parameter directions 0..K-1 moved to the directions `rows` of `total` (values
    broadcast over the wavelengths)."""
    value = np.broadcast_to(jet.v, wl.shape)
    if jet.d1 is None or not rows:
        return Jet(value)
    d1 = np.zeros((total, wl.size), dtype=np.result_type(jet.d1, np.float64))
    d1[list(rows)] = np.broadcast_to(jet.d1, (len(rows), wl.size))
    return Jet(value, d1)


def split(mode: Mode, prefix: str) -> tuple[Mode, list[int]]:
    """A part's mode: the names of a parameter mode under `prefix` (without it) and their
    directions in the whole; other modes as they are."""
    if not isinstance(mode, tuple):
        return mode, []
    rows = [k for k, name in enumerate(mode) if name.startswith(prefix)]
    return tuple(mode[k][len(prefix) :] for k in rows), rows


class EnergyModel(ParametricModel):
    """A model whose eps is a formula in the photon energy E (eV) and its parameters.

    Subclasses name their parameters: `single` (one value each) and `repeated` (one value per
    oscillator, named with the oscillator's index: "A_0", "E0_0", ..., "A_1", ...). They give
    `_check` (the physical domain, a ValueError naming the parameter) and `_formula` (eps from
    E and the parameters, each a jet or a plain value: see `_jets`). They are built from a
    mapping of every parameter by name.
    """

    single: ClassVar[tuple[str, ...]] = ()
    repeated: ClassVar[tuple[str, ...]] = ()

    def __init__(self, values: Mapping[str, FreeOr]) -> None:
        plain, self._free = split_free(values)
        names = self._names(plain)
        missing = [name for name in names if name not in plain]
        extra = [name for name in plain if name not in names]
        if missing or extra:
            problem = f"lacks {missing[0]!r}" if missing else f"has no parameter {extra[0]!r}"
            raise ValueError(
                f"{type(self).__name__} {problem}: it takes {', '.join(names)}"
                + (" (one of each per oscillator, numbered from 0)" if self.repeated else "")
            )
        checked = {name: check_real(plain[name], f"parameter {name!r}") for name in names}
        # The number of oscillators, which `_check` and `_formula` loop over.
        self._count = (len(names) - len(self.single)) // max(len(self.repeated), 1)
        self._check(checked)
        self._parameters = checked
        # The formula's view of the parameters, made once: their names and values in order.
        self._order = tuple(checked)
        self._values = tuple(checked.values())

    def _names(self, values: Mapping[str, object]) -> list[str]:
        names = list(self.single)
        if self.repeated:
            first = self.repeated[0]
            count = sum(1 for name in values if _oscillator_index(name, first) is not None)
            for index in range(count):
                names += [f"{name}_{index}" for name in self.repeated]
        return names

    @property
    def oscillators(self) -> list[tuple[float, ...]]:
        """The repeated parameters, one tuple per oscillator."""
        return [
            tuple(self._parameters[f"{name}_{index}"] for name in self.repeated)
            for index in range(self._count)
        ]

    @property
    def parameters(self) -> dict[str, float]:
        """Parameter name -> value: the single parameters, then each oscillator's."""
        return dict(self._parameters)

    @property
    def free(self) -> dict[str, Free]:
        return dict(self._free)

    def _from_parameters(self, values: Mapping[str, FreeOr]) -> EnergyModel:
        return type(self)(values)

    def _check(self, values: Mapping[str, float]) -> None:
        raise NotImplementedError

    def _formula(self, energy: Real, p: Mapping[str, Real]) -> Real:
        raise NotImplementedError

    def _jets(self, wl: FloatArray, mode: Mode) -> tuple[Real, dict[str, Real]]:
        return energy_jet(wl, mode), dict(zip(self._order, seeds(self._order, self._values, mode)))

    def _epsilon_jet(self, wl: FloatArray, mode: Mode) -> Jet:
        energy, p = self._jets(wl, mode)
        return _jets.lift(self._formula(energy, p))

    def to_json(self) -> dict[str, Any]:
        data: dict[str, Any] = {name: self._parameters[name] for name in self.single}
        if self.repeated:
            data["oscillators"] = [list(oscillator) for oscillator in self.oscillators]
        return data

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> EnergyModel:
        if not isinstance(data, Mapping):
            raise ValueError(f"a {cls.kind} model must be a JSON object, got {data!r}")
        keys = [*cls.single, *(["oscillators"] if cls.repeated else [])]
        unknown = [key for key in data if key not in keys]
        if unknown:
            raise ValueError(
                f"a {cls.kind} model has no key {unknown[0]!r}: its keys are {', '.join(keys)}"
            )
        values: dict[str, Any] = {name: data[name] for name in cls.single if name in data}
        if cls.repeated:
            oscillators = data.get("oscillators")
            if not isinstance(oscillators, list) or not all(
                isinstance(row, list) and len(row) == len(cls.repeated) for row in oscillators
            ):
                raise ValueError(
                    f"'oscillators' of a {cls.kind} model must be a list of "
                    f"[{', '.join(cls.repeated)}] lists, got {oscillators!r}"
                )
            for index, row in enumerate(oscillators):
                values.update({f"{name}_{index}": x for name, x in zip(cls.repeated, row)})
        return cls(values)

    def describe(self) -> str:
        """The model as a call of its constructor, e.g. "lorentz(eps_inf=1, A_0=2, ...)"."""
        listed = ", ".join(f"{name}={value:g}" for name, value in self._parameters.items())
        return f"{self.kind}({listed})"


def _oscillator_index(name: str, stem: str) -> int | None:
    prefix = stem + "_"
    if name.startswith(prefix) and name[len(prefix) :].isdigit():
        return int(name[len(prefix) :])
    return None


def require(values: Mapping[str, float], name: str, ok: bool, condition: str) -> None:
    """ValueError naming parameter `name` and its value unless `ok` (`condition` says what
    the value must satisfy)."""
    if not ok:
        raise ValueError(f"{name} must be {condition}, got {values[name]!r}")


class DielectricSum(ParametricModel):
    """eps = the sum of the terms' eps (`a + b` of two parametric models).

    The parameters are the terms' under "term<i>." (term0.eps_inf, term1.A_0, ...); the
    sum's background eps_inf is the sum of the terms' eps_inf. A sum of sums is flattened.
    """

    kind = "dielectric_sum"

    def __init__(self, terms: Sequence[ParametricModel]) -> None:
        flat: list[ParametricModel] = []
        for term in terms:
            if not isinstance(term, ParametricModel):
                raise TypeError(
                    f"terms of a sum must be dispersion models, got {type(term).__name__}: "
                    "add models such as lorentz(...).model"
                )
            flat += list(term.terms) if isinstance(term, DielectricSum) else [term]
        if len(flat) < 2:
            raise ValueError(f"a sum needs at least two terms, got {len(flat)}")
        self.terms: list[ParametricModel] = flat

    @property
    def parameters(self) -> dict[str, float]:
        return {
            f"term{index}.{name}": value
            for index, term in enumerate(self.terms)
            for name, value in term.parameters.items()
        }

    @property
    def free(self) -> dict[str, Free]:
        return {
            f"term{index}.{name}": value
            for index, term in enumerate(self.terms)
            for name, value in term.free.items()
        }

    def _from_parameters(self, values: Mapping[str, FreeOr]) -> DielectricSum:
        terms = []
        for index, term in enumerate(self.terms):
            prefix = f"term{index}."
            mine = {k[len(prefix) :]: v for k, v in values.items() if k.startswith(prefix)}
            terms.append(term.with_parameters(mine))
        return DielectricSum(terms)

    def _epsilon_jet(self, wl: FloatArray, mode: Mode) -> Jet:
        jets = []
        for index, term in enumerate(self.terms):
            own, rows = split(mode, f"term{index}.")
            jet = term._epsilon_jet(wl, own)
            jets.append(embed(jet, wl, rows, len(mode)) if isinstance(mode, tuple) else jet)
        result = jets[0]
        for jet in jets[1:]:
            result = result + jet
        return result

    def extrapolated(self) -> DielectricSum:
        return DielectricSum([term.extrapolated() for term in self.terms])

    def to_json(self) -> dict[str, Any]:
        return {"terms": [{"kind": term.kind, "data": term.to_json()} for term in self.terms]}

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> DielectricSum:
        terms = data.get("terms") if isinstance(data, Mapping) else None
        if not isinstance(terms, list) or not all(
            isinstance(term, Mapping) and set(term) == {"kind", "data"} for term in terms
        ):
            raise ValueError(
                "a dielectric_sum model must hold 'terms', a list of {'kind': ..., 'data': "
                f"...}} objects, got {data!r}"
            )
        models = [model_class(term["kind"]).from_json(term["data"]) for term in terms]
        parametric = [model for model in models if isinstance(model, ParametricModel)]
        if len(parametric) != len(models):
            raise ValueError("every term of a dielectric_sum must be a dispersion model")
        return cls(parametric)


class ModelMaterial(Material):
    """A `Material` built on a `ParametricModel`, with the model's parameters at hand.

    `parameters`, `with_parameters(values)` (a new material of the same name) and
    `parameter_derivatives(wl)` (dn/dp per parameter at wavelengths in nm, checked as a call
    is) pass through to `model`; `+` adds two such materials' dielectric functions.
    """

    def __init__(
        self,
        model: ParametricModel,
        name: str,
        doc: str | None = None,
        *,
        extrapolate: bool = False,
    ) -> None:
        if not isinstance(model, ParametricModel):
            raise TypeError(
                f"model of {name!r} must be a ParametricModel, got {type(model).__name__}"
            )
        super().__init__(model, name, doc, None, model.derivatives, extrapolate=extrapolate)
        self._model = model

    @property
    def model(self) -> ParametricModel:
        """The dispersion model this material evaluates."""
        return self._model

    @property
    def parameters(self) -> dict[str, float]:
        """Parameter name -> value (see the model's docstring for each)."""
        return self.model.parameters

    @property
    def free(self) -> dict[str, Free]:
        """The parameters given as `free.Free` objects (a fit adjusts them), by name."""
        return self.model.free

    def with_parameters(self, values: Mapping[str, FreeOr]) -> ModelMaterial:
        """The same material with the named parameters replaced (ValueError outside the
        model's domain or for an unknown name); a `free.Free` value frees that parameter."""
        model = self.model.with_parameters(values)
        return ModelMaterial(model, self.name, self.__doc__, extrapolate=self.extrapolate)

    def parameter_derivatives(
        self, wl_nm: ArrayLike, names: Sequence[str] | None = None
    ) -> dict[str, ComplexArray]:
        """dn/dp at the wavelengths `wl_nm` (complex128, wl's shape, read-only) for the
        parameters named in `names` (by default every parameter, in the order of
        `parameters`). The last few results are kept: a fit asks for the same derivatives at
        the same wavelengths once per measurement."""
        wl = _wavelengths(wl_nm, self.name)
        key = (wl.shape, wl.tobytes(), None if names is None else tuple(names))
        kept: dict[Any, dict[str, ComplexArray]] = self.__dict__.setdefault("_kept_derivatives", {})
        if key not in kept:
            derivatives = self.model.parameter_derivatives(wl, names)
            for array in derivatives.values():
                array.flags.writeable = False
            if len(kept) >= _DERIVATIVES_KEPT:
                del kept[next(iter(kept))]
            kept[key] = derivatives
        return dict(kept[key])

    def epsilon(self, wl_nm: ArrayLike) -> ComplexArray:
        """The dielectric function eps1 + i eps2 at the wavelengths `wl_nm`."""
        return self.model.epsilon(_wavelengths(wl_nm, self.name))

    def extrapolated(self) -> ModelMaterial:
        return ModelMaterial(self.model.extrapolated(), self.name, self.__doc__, extrapolate=True)

    def __add__(self, other: object) -> ModelMaterial:
        if not isinstance(other, ModelMaterial):
            raise TypeError(
                f"{self.name} + {getattr(other, 'name', type(other).__name__)}: only two "
                "dispersion models add (their dielectric functions add); build both with the "
                "constructors of filmox_tools.oscillators"
            )
        return ModelMaterial(self.model + other.model, f"{self.name} + {other.name}")

    def __reduce__(self) -> tuple[Any, ...]:
        return (_rebuild, (self.model, self.name, self.__doc__, self.extrapolate))

    def __repr__(self) -> str:
        return f"<ModelMaterial {self.name}>"


# How many (wavelengths, names) a model material keeps the parameter derivatives of.
_DERIVATIVES_KEPT = 4


def _rebuild(
    model: ParametricModel, name: str, doc: str | None, extrapolate: bool
) -> ModelMaterial:
    return ModelMaterial(model, name, doc, extrapolate=extrapolate)


def _wavelengths(wl_nm: ArrayLike, name: str) -> FloatArray:
    """Wavelengths in nm as a float64 array (any shape), or TypeError/ValueError naming
    the material."""
    array = np.asarray(wl_nm)
    if not is_real_dtype(array.dtype):
        raise TypeError(
            f"wavelengths for {name} must be real numbers in nm, got dtype {array.dtype}: "
            "pass np.asarray(wl, dtype=float)"
        )
    wl = array.astype(np.float64)
    good = np.isfinite(wl) & (wl > 0)
    if not np.all(good):
        raise ValueError(
            f"wavelengths for {name} must be positive and finite (nm), got "
            f"{wl[~good].flat[0]}: check the wavelength grid"
        )
    return wl
