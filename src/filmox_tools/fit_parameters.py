"""The free parameters of one or several samples: where each stands, its name, and the stacks
at any trial values.

A characterisation fit adjusts every `Free` that stands in its stacks: a layer's thickness
(`Stack.free_thicknesses`) or a parameter of a dispersion model (`ModelMaterial.free`) used as
the incidence medium, a layer or the exit medium. One `Free` object is one parameter wherever
it stands. `FitParameters` finds them, names them, and builds the stacks of a trial vector of
values with the handles of the forward model (`("thickness", layer)` and `("parameter",
material, name)`) through which the fit's Jacobian follows by the chain rule.

Names. A `Free` given a name keeps it. Another is named after the place it stands: a model
parameter after its material (when the material's name is a word, as in "film.eg"; else after
its position, "layer1.eg", "incidence.n0", "exit.A_0"), a thickness "layer0.thickness". A
parameter standing in several places is named after a direct parameter of a named material if
it has one (the film's "eg" rather than its roughness layer's "a.eg"), else after the first
place in the order of the stacks. With several samples, a parameter found in one sample only
is prefixed with it ("sample1.layer0.thickness"); a shared one is not. Names are unique: a
name taken already moves to the position name, then to a numbered one ("film.eg_2").
"""

from __future__ import annotations

import math
import re
from typing import TYPE_CHECKING, Any, NamedTuple, Sequence

import numpy as np

from .free import Free
from .parametric import ModelMaterial
from .stack import Stack

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._material import MaterialLike

    FloatArray = NDArray[np.float64]

__all__ = ["FitParameters", "Place", "SampleAt"]

_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_\-]*")


class Place(NamedTuple):
    """Where a free parameter stands: in sample `sample`, the thickness of layer `layer`
    (material None, name "thickness"), or the parameter `name` of the model `material` (the
    object in the stack) at the position `position` ("incidence", "layer<i>", "exit")."""

    sample: int
    position: str
    layer: int
    material: ModelMaterial | None
    name: str


class SampleAt(NamedTuple):
    """One sample at trial values: its stack, the forward model's handles of every place a
    free parameter stands in it, and for each handle the index of its parameter."""

    stack: Stack
    handles: list[tuple[Any, ...]]
    columns: list[int]


class FitParameters:
    """The free parameters of the stacks `stacks` (see the module's docstring): `frees`,
    `names`, `start`, `lower` and `upper` in one order, the order in which they first stand
    in the stacks (incidence, then each layer's material and its thickness, then the exit
    medium, sample by sample). Thickness bounds are cut to >= 0."""

    def __init__(self, stacks: Sequence[Stack]) -> None:
        self._stacks = list(stacks)
        places: dict[int, list[Place]] = {}
        frees: list[Free] = []

        def add(free: Free, place: Place) -> None:
            if id(free) not in places:
                places[id(free)] = []
                frees.append(free)
            places[id(free)].append(place)

        for sample, stack in enumerate(self._stacks):
            for position, layer, material in _media(stack):
                if isinstance(material, ModelMaterial):
                    for name, free in material.free.items():
                        add(free, Place(sample, position, layer, material, name))
                if layer >= 0 and layer in stack.free_thicknesses:
                    add(stack.free_thicknesses[layer], Place(sample, position, layer, None, ""))
        self.frees: tuple[Free, ...] = tuple(frees)
        self.places: tuple[tuple[Place, ...], ...] = tuple(tuple(places[id(f)]) for f in frees)
        self.names: tuple[str, ...] = tuple(_names(self.frees, self.places, len(self._stacks)))
        self.start: FloatArray = np.array([f.value for f in frees], dtype=np.float64)
        lower = np.array([f.lower for f in frees], dtype=np.float64)
        for k, where in enumerate(self.places):
            if any(place.material is None for place in where):
                lower[k] = max(lower[k], 0.0)
        self.lower: FloatArray = lower
        self.upper: FloatArray = np.array([f.upper for f in frees], dtype=np.float64)
        # Per sample: the materials with free parameters (each object once) and the layers
        # with free thicknesses, with the indices of their parameters.
        index = {id(f): k for k, f in enumerate(frees)}
        self._models: list[list[tuple[ModelMaterial, dict[str, int]]]] = []
        self._thicknesses: list[dict[int, int]] = []
        for stack in self._stacks:
            seen: dict[int, tuple[ModelMaterial, dict[str, int]]] = {}
            for _, _, material in _media(stack):
                if isinstance(material, ModelMaterial) and material.free:
                    columns = {name: index[id(f)] for name, f in material.free.items()}
                    seen.setdefault(id(material), (material, columns))
            self._models.append(list(seen.values()))
            self._thicknesses.append(
                {layer: index[id(f)] for layer, f in stack.free_thicknesses.items()}
            )

    @property
    def count(self) -> int:
        return len(self.frees)

    def sample_at(self, sample: int, x: FloatArray) -> SampleAt:
        """Sample `sample` with every free parameter at its value in `x`: a stack of fixed
        materials and thicknesses (ValueError where a value lies outside a model's domain)."""
        stack = self._stacks[sample]
        replaced: dict[int, MaterialLike] = {}
        handles: list[tuple[Any, ...]] = []
        columns: list[int] = []
        for material, names in self._models[sample]:
            fixed = material.with_parameters({name: float(x[k]) for name, k in names.items()})
            replaced[id(material)] = fixed
            for name, k in names.items():
                handles.append(("parameter", fixed, name))
                columns.append(k)
        thicknesses = stack.thicknesses
        for layer, k in self._thicknesses[sample].items():
            thicknesses[layer] = x[k]
            handles.append(("thickness", layer))
            columns.append(k)

        def fixed_medium(material: MaterialLike) -> MaterialLike:
            return replaced.get(id(material), material)

        # Each layer as it was (an incoherent one stays incoherent), its medium and thickness
        # at the trial values.
        layers = [
            (fixed_medium(layer[0]), float(h), *layer[2:])
            for layer, h in zip(stack.layers, thicknesses)
        ]
        fitted = Stack(
            layers, incidence=fixed_medium(stack.incidence), exit=fixed_medium(stack.exit)
        )
        return SampleAt(fitted, handles, columns)

    def stacks_at(self, x: FloatArray) -> list[Stack]:
        """Every sample's stack at the values `x`."""
        return [self.sample_at(sample, x).stack for sample in range(len(self._stacks))]


def _media(stack: Stack) -> list[tuple[str, int, MaterialLike]]:
    """(position, layer index or -1, material) of every medium, from the incidence side."""
    media: list[tuple[str, int, MaterialLike]] = [("incidence", -1, stack.incidence)]
    media += [(f"layer{i}", i, layer[0]) for i, layer in enumerate(stack.layers)]
    media.append(("exit", -1, stack.exit))
    return media


def _candidates(place: Place) -> list[tuple[int, str]]:
    """The names a place gives its parameter, each with its rank (lower is better)."""
    if place.material is None:
        return [(2, f"{place.position}.thickness")]
    direct = "." not in place.name
    named = [] if not _WORD.fullmatch(place.material.name) else [place.material.name]
    return [(0 if direct else 1, f"{label}.{place.name}") for label in named] + [
        (3, f"{place.position}.{place.name}")
    ]


def _names(frees: Sequence[Free], places: Sequence[Sequence[Place]], samples: int) -> list[str]:
    given: dict[str, Free] = {}
    for free in frees:
        if free.name is not None:
            if free.name in given and given[free.name] is not free:
                raise ValueError(
                    f"two different Free parameters are named {free.name!r}: name them apart, "
                    "or use one Free object where one parameter is meant"
                )
            given[free.name] = free
    taken = set(given)
    names = []
    for free, where in zip(frees, places):
        if free.name is not None:
            names.append(free.name)
            continue
        in_samples = {place.sample for place in where}
        prefix = f"sample{where[0].sample}." if samples > 1 and len(in_samples) == 1 else ""
        ranked = sorted(
            (
                (rank, order, name)
                for order, place in enumerate(where)
                for rank, name in _candidates(place)
            ),
        )
        options = [prefix + name for _, _, name in ranked]
        name = next((option for option in options if option not in taken), None)
        if name is None:
            number = 2
            while f"{options[0]}_{number}" in taken:
                number += 1
            name = f"{options[0]}_{number}"
        taken.add(name)
        names.append(name)
    return names


def finite_box(parameters: FitParameters, selected: Sequence[int]) -> None:
    """ValueError naming the first selected parameter without two finite bounds."""
    for k in selected:
        if not (math.isfinite(parameters.lower[k]) and math.isfinite(parameters.upper[k])):
            raise ValueError(
                f"{parameters.names[k]} has bounds [{parameters.lower[k]:g}, "
                f"{parameters.upper[k]:g}]: a start search samples between two finite bounds; "
                "give its Free a lower and an upper bound, or leave it out of search"
            )
