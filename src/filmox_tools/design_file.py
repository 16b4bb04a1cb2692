"""The design file: a stack written as JSON text, read back to the same bits.

    {
      "format": "filmox_tools.stack",
      "version": 1,
      "materials": {
        "AIR": {"builtin": "AIR"},
        "TIO2": {"builtin": "TIO2"},
        "film": {"name": "film", "range_nm": [400.0, 900.0],
                 "model": {"kind": "cauchy", "A": 1.45, "B": 0.0042, "C": 0.0}},
        "BK7": {"builtin": "BK7"}
      },
      "incidence": "AIR",
      "layers": [
        {"material": "TIO2", "thickness_nm": 57.2},
        {"material": "film", "thickness_nm": 94.1}
      ],
      "exit": "BK7"
    }

`materials` maps a key of the file to a material, written once however many layers use it:
either a named material of `filmox_tools.materials` by its name (`{"builtin": "BK7"}`, with
`"extrapolate": true` for `BK7.extrapolated()`), or a material by its index model: `name`,
`model` (the model's `kind` and parameters, see below), and optionally `range_nm` ([low, high]
nm, or null), `extrapolate` (false if absent) and `doc`. `incidence`, `exit` and each layer's
`material` are keys of `materials`; `layers` run from the incidence side, thicknesses in nm,
and an incoherent layer has `"coherence": "incoherent"` (absent: coherent).

Models (`kind` and parameters): "constant" {n, k}; "sellmeier" {B: [...], C: [...]} (C in um^2);
"cauchy" {A, B, C} (um^2, um^4); "table" {wl_nm: [...], n: [...], k: [...]}; "lorentz_drude"
{plasma_ev, oscillators: [{f, gamma_ev, omega_ev}, ...]}; and any other `IndexModel` kind the
toolkit defines. Numbers are written in the shortest form that reads back to the same float
(Python's repr), so a stack read from its file gives the very bits of the stack that wrote it.

A material computed by a plain Python function has no parameters to write: writing it raises
ValueError naming the layer. Reading checks everything and names the place in the file of what
it refuses (`design file, layers[1].material: ...`); a file of another format or version is
refused as a whole.
"""

from __future__ import annotations

import json
from typing import TYPE_CHECKING, Any, Dict, List, Sequence, Tuple, Union, cast

from ._checks import is_real
from ._material import Material, built_in
from ._model import json_keys, model_class
from .parametric import ModelMaterial, ParametricModel

if TYPE_CHECKING:
    from ._material import MaterialLike

__all__ = ["FORMAT", "VERSION", "material_entry", "read_design", "read_material", "write_design"]

FORMAT = "filmox_tools.stack"
VERSION = 1

Layers = List[Union[Tuple["MaterialLike", float], Tuple["MaterialLike", float, str]]]
_TOP_KEYS = ("format", "version", "materials", "incidence", "layers", "exit")
_MATERIAL_KEYS = ("name", "model", "range_nm", "extrapolate", "doc")


def _label(material: object) -> str:
    name = getattr(material, "name", None)
    return name if isinstance(name, str) else getattr(material, "__name__", "material")


def material_entry(material: MaterialLike, where: str) -> dict[str, Any]:
    """The JSON object of one material, or ValueError saying why it cannot be written (`where`
    names it in the message). Also the form in which a model that mixes materials (an
    effective medium) writes its constituents."""
    if isinstance(material, Material) and material.is_built_in():
        return {"builtin": material.name}
    if isinstance(material, Material) and material.model is not None:
        base = material.model if material.extrapolate else None
        if base is not None:
            named = _built_in_or_none(material.name)
            if named is not None and named.model is base and named.range_nm == material.range_nm:
                return {"builtin": material.name, "extrapolate": True}
        if material.dispersion != material.model.derivatives:  # derivatives of its own
            raise ValueError(
                f"{where}: the material's derivatives are a Python function, which a design "
                "file cannot hold: make the material without dispersion=, from its index model"
            )
        entry: dict[str, Any] = {"name": material.name}
        if material.range_nm is not None:
            entry["range_nm"] = list(material.range_nm)
        if material.extrapolate:
            entry["extrapolate"] = True
        doc = material.__dict__.get("__doc__")
        if doc is not None:
            entry["doc"] = doc
        entry["model"] = {"kind": material.model.kind, **material.model.to_json()}
        return entry
    label = _label(material)
    raise ValueError(
        f"{where} is computed by a Python function, which a design file cannot hold: write it "
        f"as a table of its values, materials.tabulated(wl, n.real, n.imag, name={label!r}) with "
        f"n = {label}(wl) on the wavelengths you need, or as a formula (materials.constant, "
        "sellmeier, cauchy)"
    )


def _built_in_or_none(name: str) -> Material | None:
    try:
        return built_in(name)
    except ValueError:
        return None


def write_design(
    layers: Sequence[tuple[MaterialLike, float] | tuple[MaterialLike, float, str]],
    incidence: object,
    exit: object,
) -> str:
    """The design file of a stack (its layers from the incidence side and its media)."""
    keys: dict[int, str] = {}  # id(material) -> key in "materials"
    entries: dict[str, dict[str, Any]] = {}

    def key_of(material: Any, where: str) -> str:
        if id(material) not in keys:
            entry = material_entry(material, where)
            base = str(entry.get("builtin", entry.get("name")))
            key, count = base, 1
            while key in entries:
                count += 1
                key = f"{base} ({count})"
            keys[id(material)] = key
            entries[key] = entry
        return keys[id(material)]

    incidence_key = key_of(incidence, "the incidence medium")
    layer_entries: list[dict[str, Any]] = [
        {
            "material": key_of(material, f"layer {i} ({_label(material)})"),
            "thickness_nm": float(thickness),
            **({"coherence": "incoherent"} if rest == ["incoherent"] else {}),
        }
        for i, (material, thickness, *rest) in enumerate(layers)
    ]
    exit_key = key_of(exit, "the exit medium")
    design = {
        "format": FORMAT,
        "version": VERSION,
        "materials": entries,
        "incidence": incidence_key,
        "layers": layer_entries,
        "exit": exit_key,
    }
    return _dumps(design, "") + "\n"


def _dumps(value: Any, indent: str) -> str:
    """JSON with one line per entry of the objects and arrays that hold objects; any other value
    (a layer, a list of numbers, a built-in material) stays on one line."""
    if not _holds_objects(value):
        return json.dumps(value, allow_nan=False, ensure_ascii=False)
    inner = indent + "  "
    if isinstance(value, dict):
        lines = [
            f"{inner}{json.dumps(k, ensure_ascii=False)}: {_dumps(v, inner)}"
            for k, v in value.items()
        ]
        return "{\n" + ",\n".join(lines) + "\n" + indent + "}"
    return "[\n" + ",\n".join(inner + _dumps(v, inner) for v in value) + "\n" + indent + "]"


def _holds_objects(value: Any) -> bool:
    """Whether an object stands anywhere inside `value`."""
    if isinstance(value, dict):
        children: Any = value.values()
    elif isinstance(value, list):
        children = value
    else:
        return False
    return any(isinstance(child, dict) or _holds_objects(child) for child in children)


class _FileError(ValueError):
    """A refusal at a place in the file (`design file, <place>: <problem>`)."""

    def __init__(self, place: str, problem: str) -> None:
        super().__init__(f"design file, {place}: {problem}")


def read_design(text: str) -> tuple[Layers, MaterialLike, MaterialLike]:
    """The layers (material, thickness in nm), incidence and exit media of a design file."""
    if not isinstance(text, str):
        raise TypeError(
            f"text must be the JSON text of a design file (a str), got {type(text).__name__}: "
            "pass Path(file).read_text()"
        )
    try:
        design = json.loads(text)
    except json.JSONDecodeError as error:
        raise ValueError(
            f"design file: not valid JSON at line {error.lineno}, column {error.colno}: {error.msg}"
        ) from None
    if not isinstance(design, dict):
        raise ValueError(
            f"design file: the top level must be a JSON object with the keys "
            f"{', '.join(_TOP_KEYS)}, got {type(design).__name__}"
        )
    found = design.get("format")
    if found != FORMAT:
        raise _FileError(
            "format", f"expected {FORMAT!r}, got {found!r}: this is not a filmox_tools design file"
        )
    version = design.get("version")
    if version != VERSION or not isinstance(version, int) or isinstance(version, bool):
        raise _FileError(
            "version",
            f"this filmox_tools reads version {VERSION}, the file is version {version!r}: read "
            "it with the filmox_tools that wrote it",
        )
    _check_keys(design, _TOP_KEYS, (), "the top level")
    entries = design["materials"]
    if not isinstance(entries, dict):
        raise _FileError("materials", f"must be an object of materials by key, got {entries!r}")
    materials = {key: _read_material(key, entry) for key, entry in entries.items()}

    def material(value: object, place: str) -> Material:
        if not isinstance(value, str) or value not in materials:
            known = ", ".join(repr(key) for key in materials) or "none"
            raise _FileError(place, f"{value!r} is not a key of materials (the keys are {known})")
        return materials[value]

    incidence = material(design["incidence"], "incidence")
    exit = material(design["exit"], "exit")
    rows = design["layers"]
    if not isinstance(rows, list):
        raise _FileError("layers", f"must be an array of layers, got {rows!r}")
    layers: Layers = []
    for i, row in enumerate(rows):
        _check_keys(row, ("material", "thickness_nm"), ("coherence",), f"layers[{i}]")
        thickness = row["thickness_nm"]
        if not is_real(thickness) or not 0 <= float(thickness) < float("inf"):
            raise _FileError(
                f"layers[{i}].thickness_nm",
                f"must be a finite thickness >= 0 in nm, got {thickness!r}",
            )
        medium = material(row["material"], f"layers[{i}].material")
        coherence = row.get("coherence", "coherent")
        if coherence not in ("coherent", "incoherent"):
            raise _FileError(
                f"layers[{i}].coherence", f"must be 'coherent' or 'incoherent', got {coherence!r}"
            )
        if coherence == "incoherent":
            layers.append((medium, float(thickness), "incoherent"))
        else:
            layers.append((medium, float(thickness)))
    return layers, incidence, exit


def _check_keys(
    value: object, required: Sequence[str], optional: Sequence[str], place: str
) -> None:
    try:
        json_keys(value, required, optional)
    except ValueError as error:
        raise _FileError(place, str(error)) from None


def _read_material(key: str, entry: object) -> Material:
    return read_material(entry, f"materials[{json.dumps(key)}]")


def read_material(entry: object, place: str) -> Material:
    """The material of a JSON object written by `material_entry`; ValueError naming `place`
    (its position in the file) for anything it cannot read. A parametric dispersion model
    comes back as a `ModelMaterial`, with its parameters."""
    if isinstance(entry, dict) and "builtin" in entry:
        _check_keys(entry, ("builtin",), ("extrapolate",), place)
        try:
            named = built_in(entry["builtin"])
        except ValueError as error:
            raise _FileError(f"{place}.builtin", str(error)) from None
        return named.extrapolated() if _flag(entry, "extrapolate", place) else named
    _check_keys(entry, ("name", "model"), _MATERIAL_KEYS[2:], place)
    fields = cast(Dict[str, Any], entry)
    name, doc = fields["name"], fields.get("doc")
    if not isinstance(name, str):
        raise _FileError(f"{place}.name", f"must be a string, got {name!r}")
    if doc is not None and not isinstance(doc, str):
        raise _FileError(f"{place}.doc", f"must be a string, got {doc!r}")
    data = fields["model"]
    if not isinstance(data, dict) or not isinstance(data.get("kind"), str):
        raise _FileError(f"{place}.model", f"must be an object with a 'kind' string, got {data!r}")
    parameters = {k: v for k, v in data.items() if k != "kind"}
    try:
        model = model_class(data["kind"]).from_json(parameters)
    except (TypeError, ValueError) as error:
        raise _FileError(f"{place}.model", str(error)) from None
    range_nm = fields.get("range_nm")
    if range_nm is not None:
        if not isinstance(range_nm, list) or len(range_nm) != 2:
            raise _FileError(
                f"{place}.range_nm", f"must be [low, high] in nm or null, got {range_nm!r}"
            )
        range_nm = (range_nm[0], range_nm[1])
    extrapolate = _flag(fields, "extrapolate", place)
    try:
        if isinstance(model, ParametricModel):
            return ModelMaterial(model, name, doc, extrapolate=extrapolate)
        return Material(model, name, doc, range_nm, extrapolate=extrapolate)
    except (TypeError, ValueError) as error:
        raise _FileError(place, str(error)) from None


def _flag(entry: dict[str, Any], key: str, place: str) -> bool:
    value = entry.get(key, False)
    if not isinstance(value, bool):
        raise _FileError(f"{place}.{key}", f"must be true or false, got {value!r}")
    return value
