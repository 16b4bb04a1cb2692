"""Design files: stacks written as JSON and read back to the same bits, files written by hand
against the stacks they describe, and the refusals of what cannot be written or read."""

import json
import re
from pathlib import Path

import numpy as np
import pytest

from filmox_tools import Material, Stack, materials
from filmox_tools._index_formulas import LorentzDrudeIndex

DOCS = Path(__file__).resolve().parent.parent / "docs" / "tools.md"
WL = np.linspace(420.0, 880.0, 24)


def same_bits(a, b):
    return np.array_equal(
        np.ascontiguousarray(a).view(np.uint8), np.ascontiguousarray(b).view(np.uint8)
    )


@pytest.fixture
def every_kind(tmp_path):
    """A stack with a material of every kind a file holds, one of them in three layers."""
    nk = tmp_path / "film.csv"
    nk.write_text("wl,n,k\n0.40,1.71,0.02\n0.55,1.65,0.004\n0.70,1.62,0.0\n0.90,1.60,0.0\n")
    glass = materials.sellmeier((1.1, 0.3), (0.008, 90.0), name="glass", range_nm=(350.0, 1100.0))
    film = Material(
        materials.cauchy(1.45, 0.0042, 1e-5).model,
        "film",
        "A sputtered SiO2 film, ellipsometry of 2024-03-01.",
        (400.0, 900.0),
    )
    drude = Material(
        LorentzDrudeIndex(9.0, [(0.8, 0.05, 0.0), (0.1, 0.6, 2.5)]), "drude", extrapolate=True
    )
    layers = [
        (materials.TIO2, 57.2),
        (film, 0.1 + 0.2),  # 0.30000000000000004: only its shortest repr reads back to it
        (materials.TIO2, 1.0 / 3.0),
        (1.8 + 0.02j, 20.0),
        (materials.load_nk(nk), 80.0),
        (glass, 40.0),
        (drude, 5.0),
        (materials.ALUMINIUM.extrapolated(), 3.0),
        (film, 94.1),
    ]
    return Stack(layers, incidence=materials.AIR, exit=materials.BK7.extrapolated())


def test_a_stack_reads_back_from_its_file_to_the_same_bits(every_kind):
    again = Stack.from_json(every_kind.to_json())
    assert same_bits(again.thicknesses, every_kind.thicknesses)
    for pol in ("s", "p"):
        assert all(
            map(same_bits, again.spectrum(WL, 35.0, pol), every_kind.spectrum(WL, 35.0, pol))
        )
    # The materials' derivatives survive too: the group delay uses them.
    assert same_bits(again.group_delay(WL), every_kind.group_delay(WL))
    for (old, _), (new, _) in zip(every_kind.layers, again.layers):
        assert (new.name, new.range_nm, new.extrapolate) == (
            old.name,
            old.range_nm,
            old.extrapolate,
        )
        assert new.__doc__ == old.__doc__
    assert again.layers[0][0] is materials.TIO2 and again.incidence is materials.AIR
    # A material shared by several layers is one object again.
    assert again.layers[1][0] is again.layers[8][0] and again.layers[1][0] is not again.layers[2][0]
    # and the refusal outside a range is kept: film is valid from 400 nm
    with pytest.raises(ValueError, match="film is valid from 400 to 900 nm"):
        again.spectrum(np.array([390.0]))


def test_each_material_is_written_once_and_referred_to_by_key(every_kind):
    design = json.loads(every_kind.to_json())
    keys = [layer["material"] for layer in design["layers"]]
    assert keys[0] == keys[2] == "TIO2" and keys[1] == keys[8] == "film"
    assert sorted(design["materials"]) == sorted({*keys, "AIR", "BK7"})
    assert design["materials"]["TIO2"] == {"builtin": "TIO2"}
    assert design["materials"]["BK7"] == {"builtin": "BK7", "extrapolate": True}
    assert design["materials"]["ALUMINIUM"] == {"builtin": "ALUMINIUM", "extrapolate": True}
    # Numbers in the shortest form that reads back to the same float.
    assert '"thickness_nm": 0.30000000000000004}' in every_kind.to_json()
    assert '"thickness_nm": 94.1}' in every_kind.to_json()


def test_two_materials_of_one_name_get_two_keys():
    first, second = materials.constant(1.5, name="film"), materials.constant(1.7, name="film")
    stack = Stack([(first, 10.0), (second, 20.0), (first, 30.0)])
    design = json.loads(stack.to_json())
    assert [layer["material"] for layer in design["layers"]] == ["film", "film (2)", "film"]
    again = Stack.from_json(stack.to_json())
    assert [complex(m(500.0)) for m, _ in again.layers] == [1.5, 1.7, 1.5]


def test_a_file_written_by_hand_is_the_stack_it_describes():
    text = """{
      "format": "filmox_tools.stack", "version": 1,
      "layers": [{"thickness_nm": 99.6, "material": "mgf2"},
                 {"material": "sputtered", "thickness_nm": 12.5}],
      "materials": {
        "sputtered": {"name": "Ta2O5 run 7", "range_nm": null,
                      "model": {"kind": "table", "wl_nm": [700, 400], "n": [2.1, 2.25],
                                "k": [0, 0.001]}},
        "mgf2": {"builtin": "MGF2"}, "air": {"builtin": "AIR"},
        "glass": {"name": "glass", "model": {"kind": "cauchy", "A": 1.5, "B": 0.0045}}
      },
      "incidence": "air", "exit": "glass"
    }"""
    by_hand = Stack(
        [
            (materials.MGF2, 99.6),
            (materials.tabulated([400.0, 700.0], [2.25, 2.1], [0.001, 0.0]), 12.5),
        ],
        exit=materials.cauchy(1.5, 0.0045),
    )
    stack = Stack.from_json(text)
    wl = np.linspace(400.0, 700.0, 13)
    assert all(map(same_bits, stack.spectrum(wl, 20.0), by_hand.spectrum(wl, 20.0)))
    assert stack.layers[1][0].name == "Ta2O5 run 7" and stack.layers[0][0] is materials.MGF2


def test_the_example_of_the_documentation_is_a_design_file_as_written():
    section = DOCS.read_text().split("**The design file.**")[1]
    text = re.search(r"```json\n(.*?)```", section, re.S).group(1)
    stack = Stack.from_json(text)
    assert stack.to_json() == text
    film = stack.layers[1][0]
    assert film(500.0) == pytest.approx(1.45 + 0.0042 / 0.25, abs=1e-15)
    assert stack.exit.extrapolate and stack.exit.name == "BK7"


def derivative_function(wl):  # module level: pickles, but has no parameters to write
    return np.zeros_like(wl, dtype=complex), np.zeros_like(wl, dtype=complex)


WRITE_REFUSALS = {
    "function-layer": (
        lambda: Stack([(1.5, 10.0), (lambda wl: 1.6 + 0 * wl, 20.0)]),
        "layer 1 (<lambda>) is computed by a Python function, which a design file cannot hold: "
        "write it as a table of its values, materials.tabulated(wl, n.real, n.imag, "
        "name='<lambda>') with n = <lambda>(wl) on the wavelengths you need, or as a formula "
        "(materials.constant, sellmeier, cauchy)",
    ),
    "function-material-exit": (
        lambda: Stack([], exit=Material(np.sqrt, "root")),
        "the exit medium is computed by a Python function, which a design file cannot hold: "
        "write it as a table of its values, materials.tabulated(wl, n.real, n.imag, "
        "name='root') with n = root(wl) on the wavelengths you need, or as a formula "
        "(materials.constant, sellmeier, cauchy)",
    ),
    "derivatives-function": (
        lambda: Stack(
            [(Material(materials.constant(1.5).model, "f", None, None, derivative_function), 5.0)]
        ),
        "layer 0 (f): the material's derivatives are a Python function, which a design file "
        "cannot hold: make the material without dispersion=, from its index model",
    ),
}


@pytest.mark.parametrize(("make", "message"), WRITE_REFUSALS.values(), ids=WRITE_REFUSALS.keys())
def test_materials_without_parameters_are_refused_naming_the_layer(make, message):
    stack = make()
    with pytest.raises(ValueError) as raised:
        stack.to_json()
    assert str(raised.value) == message


def design(**changes):
    """A valid design file as a dict, with top-level keys replaced (None: removed)."""
    base = {
        "format": "filmox_tools.stack",
        "version": 1,
        "materials": {
            "AIR": {"builtin": "AIR"},
            "film": {"name": "film", "model": {"kind": "cauchy", "A": 1.45}},
            "BK7": {"builtin": "BK7"},
        },
        "incidence": "AIR",
        "layers": [{"material": "film", "thickness_nm": 100.0}],
        "exit": "BK7",
    }
    base.update(changes)
    return json.dumps({k: v for k, v in base.items() if v is not None})


def with_film(**entry):
    """A design whose material "film" is `entry`."""
    return design(materials={"AIR": {"builtin": "AIR"}, "film": entry, "BK7": {"builtin": "BK7"}})


def with_model(**model):
    return with_film(name="film", model=model)


READ_REFUSALS = {
    "not-json": (
        '{"format": "filmox_tools.stack",\n "version": 1\n "layers": []}',
        "design file: not valid JSON at line 3, column 2: Expecting ',' delimiter",
    ),
    "top-level-list": (
        "[]",
        "design file: the top level must be a JSON object with the keys format, version, "
        "materials, incidence, layers, exit, got list",
    ),
    "other-format": (
        design(format="optilayer"),
        "design file, format: expected 'filmox_tools.stack', got 'optilayer': this is not a "
        "filmox_tools design file",
    ),
    "newer-version": (
        design(version=2),
        "design file, version: this filmox_tools reads version 1, the file is version 2: read "
        "it with the filmox_tools that wrote it",
    ),
    "version-as-text": (
        design(version="1"),
        "design file, version: this filmox_tools reads version 1, the file is version '1': read "
        "it with the filmox_tools that wrote it",
    ),
    "missing-layers": (
        design(layers=None),
        "design file, the top level: the key 'layers' is missing",
    ),
    "unknown-top-key": (
        design(substrate="BK7"),
        "design file, the top level: unknown key 'substrate' (the keys here are 'format', "
        "'version', 'materials', 'incidence', 'layers', 'exit')",
    ),
    "unknown-kind": (
        with_model(kind="plasma", A=1.0),
        re.compile(
            r"design file, materials\[\"film\"\]\.model: unknown index model 'plasma': known "
            r"models are .*cauchy.*"
        ),
    ),
    "model-without-kind": (
        with_model(A=1.45),
        "design file, materials[\"film\"].model: must be an object with a 'kind' string, got "
        "{'A': 1.45}",
    ),
    "sellmeier-terms": (
        with_model(kind="sellmeier", B=[1.0, 0.2], C=[0.01]),
        'design file, materials["film"].model: B and C must have the same, non-zero number of '
        "terms, got 2 and 1: pass one C_i (um^2) for each B_i",
    ),
    "parameter-text": (
        with_model(kind="cauchy", A="1.45"),
        "design file, materials[\"film\"].model: A must be a finite number, got '1.45'",
    ),
    "parameter-bool": (
        with_model(kind="constant", n=1.5, k=False),
        'design file, materials["film"].model: k must be a finite number, got False',
    ),
    "parameter-missing": (
        with_model(kind="sellmeier", B=[1.0]),
        "design file, materials[\"film\"].model: the key 'C' is missing",
    ),
    "parameter-unknown": (
        with_model(kind="cauchy", A=1.45, D=0.1),
        "design file, materials[\"film\"].model: unknown key 'D' (the keys here are 'A', 'B', 'C')",
    ),
    "table-gain": (
        with_model(kind="table", wl_nm=[400, 700], n=[1.5, 1.5], k=[0.0, -0.1]),
        'design file, materials["film"].model: k of the table must be >= 0 (n + ik with k > 0 '
        "absorbs), got -0.1: if the source uses n - ik, pass abs(k)",
    ),
    "table-entry-text": (
        with_model(kind="table", wl_nm=[400, "700"], n=[1.5, 1.5], k=[0.0, 0.0]),
        "design file, materials[\"film\"].model: wl_nm[1] must be a finite number, got '700'",
    ),
    "oscillator-key": (
        with_model(kind="lorentz_drude", plasma_ev=9.0, oscillators=[{"f": 1.0, "gamma_ev": 0.1}]),
        "design file, materials[\"film\"].model: oscillators[0]: the key 'omega_ev' is missing",
    ),
    "range-reversed": (
        with_film(name="film", range_nm=[900, 400], model={"kind": "cauchy", "A": 1.45}),
        'design file, materials["film"]: range_nm of film must satisfy 0 < low < high (nm), '
        "got (900, 400)",
    ),
    "range-shape": (
        with_film(name="film", range_nm=400, model={"kind": "cauchy", "A": 1.45}),
        'design file, materials["film"].range_nm: must be [low, high] in nm or null, got 400',
    ),
    "extrapolate-text": (
        with_film(name="film", extrapolate="yes", model={"kind": "cauchy", "A": 1.45}),
        "design file, materials[\"film\"].extrapolate: must be true or false, got 'yes'",
    ),
    "name-number": (
        with_film(name=7, model={"kind": "cauchy", "A": 1.45}),
        'design file, materials["film"].name: must be a string, got 7',
    ),
    "unknown-built-in": (
        with_film(builtin="ZNS"),
        re.compile(
            r"design file, materials\[\"film\"\]\.builtin: there is no built-in material called "
            r"'ZNS': the built-in materials are AIR, BK7, .*ALUMINIUM.*"
        ),
    ),
    "built-in-with-name": (
        with_film(builtin="BK7", name="glass"),
        "design file, materials[\"film\"]: unknown key 'name' (the keys here are 'builtin', "
        "'extrapolate')",
    ),
    "layer-key": (
        design(layers=[{"material": "flim", "thickness_nm": 100.0}]),
        "design file, layers[0].material: 'flim' is not a key of materials (the keys are "
        "'AIR', 'film', 'BK7')",
    ),
    "exit-key": (
        design(exit="N-BK7"),
        "design file, exit: 'N-BK7' is not a key of materials (the keys are 'AIR', 'film', 'BK7')",
    ),
    "negative-thickness": (
        design(layers=[{"material": "film", "thickness_nm": -5.0}]),
        "design file, layers[0].thickness_nm: must be a finite thickness >= 0 in nm, got -5.0",
    ),
    "infinite-thickness": (
        design(layers=[{"material": "film", "thickness_nm": 1e400}]),
        "design file, layers[0].thickness_nm: must be a finite thickness >= 0 in nm, got inf",
    ),
    "layer-pair": (
        design(layers=[["film", 100.0]]),
        "design file, layers[0]: must be a JSON object, got list",
    ),
    "layers-object": (
        design(layers={"film": 100.0}),
        "design file, layers: must be an array of layers, got {'film': 100.0}",
    ),
}


@pytest.mark.parametrize(("text", "message"), READ_REFUSALS.values(), ids=READ_REFUSALS.keys())
def test_malformed_files_are_refused_naming_the_place(text, message):
    with pytest.raises(ValueError) as raised:
        Stack.from_json(text)
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(raised.value)), str(raised.value)
    else:
        assert str(raised.value) == message


def test_only_text_is_read():
    with pytest.raises(TypeError) as raised:
        Stack.from_json(design().encode())
    assert str(raised.value) == (
        "text must be the JSON text of a design file (a str), got bytes: pass "
        "Path(file).read_text()"
    )
