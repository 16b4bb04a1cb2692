"""Stacks written in quarter-wave notation against hand-worked layer lists, the quarter-wave
thickness wl0 / (4 n), the closed-form reflectance of a quarter-wave mirror and tmm."""

import numpy as np
import pytest
from tools_oracles import coherent

from filmox_tools import Stack, materials
from filmox_tools.quarter_wave import parse_formula

N_H, N_L, N_S, WL0 = 2.35, 1.46, 1.52, 550.0
CONSTANTS = {"H": N_H, "L": N_L}


def quarter(n, count=1.0, wl0=WL0):
    """count quarter waves of index n at wl0, in nm."""
    return count * wl0 / (4.0 * n)


PARSED = {
    "mirror": ("(HL)^3 H", [("H", 1.0), ("L", 1.0)] * 3 + [("H", 1.0)]),
    "halves": ("0.5L H 0.5L", [("L", 0.5), ("H", 1.0), ("L", 0.5)]),
    "half-wave": ("2H", [("H", 2.0)]),
    "period": ("(0.5L H 0.5L)^2", [("L", 0.5), ("H", 1.0), ("L", 0.5)] * 2),
    "nested": ("((HL)^2 L)^2", ([("H", 1.0), ("L", 1.0)] * 2 + [("L", 1.0)]) * 2),
    "decimals": (".5H 1.25(HL)^2", [("H", 0.5)] + [("H", 1.25), ("L", 1.25)] * 2),
    "group-multiplier": ("2(0.5H L)", [("H", 1.0), ("L", 2.0)]),
    "spaces": (" ( H L ) ^ 2 ", [("H", 1.0), ("L", 1.0)] * 2),
    "letter-power": ("H^3", [("H", 1.0)] * 3),
    "case-matters": ("hL", [("h", 1.0), ("L", 1.0)]),
}


@pytest.mark.parametrize(("formula", "expected"), PARSED.values(), ids=PARSED.keys())
def test_formulas_parse_to_the_layers_they_write(formula, expected):
    assert parse_formula(formula, {"H": 1, "L": 1, "h": 1}) == expected


def test_thicknesses_are_quarter_waves_at_wl0_in_the_order_written():
    stack = Stack.from_formula("H 2L 0.5H", CONSTANTS, WL0, incidence=1.0, exit=N_S)
    np.testing.assert_allclose(
        stack.thicknesses, [quarter(N_H), quarter(N_L, 2), quarter(N_H, 0.5)], rtol=1e-15
    )
    assert [float(m(WL0).real) for m, _ in stack.layers] == [N_H, N_L, N_H]


def test_dispersive_materials_take_the_real_index_at_wl0():
    wl0 = 400.0  # TiO2 absorbs here (k = 5e-4): the thickness uses the real part only
    stack = Stack.from_formula("HL", {"H": materials.TIO2, "L": materials.SIO2}, wl0)
    n_h, n_l = materials.TIO2(wl0), materials.SIO2(wl0)
    assert n_h.imag > 1e-4
    np.testing.assert_allclose(
        stack.thicknesses, [quarter(n_h.real, wl0=wl0), quarter(n_l.real, wl0=wl0)], rtol=1e-15
    )
    assert stack.layers[0][0] is materials.TIO2 and stack.exit is materials.BK7


@pytest.mark.parametrize("pairs", [1, 2, 4, 8])
def test_quarter_wave_mirror_reflects_as_the_closed_form_at_wl0(pairs):
    # (HL)^N H between air and a substrate: admittance Y = (nH/nL)^(2N) nH^2 / ns, and
    # R = ((1 - Y) / (1 + Y))^2 (Macleod, Thin-Film Optical Filters, ch. 2).
    stack = Stack.from_formula(f"(HL)^{pairs} H", CONSTANTS, WL0, incidence=1.0, exit=N_S)
    y = (N_H / N_L) ** (2 * pairs) * N_H**2 / N_S
    assert stack.spectrum(WL0).R == pytest.approx(((1 - y) / (1 + y)) ** 2, abs=1e-13)


def test_film_materials_mirror_at_1064_nm_matches_the_closed_form_and_tmm():
    high, low = materials.TIO2, materials.SIO2
    stack = Stack.from_formula("(HL)^6 H", {"H": high, "L": low}, 1064.0)
    n_h, n_l, n_s = (float(m(1064.0).real) for m in (high, low, materials.BK7))
    y = (n_h / n_l) ** 12 * n_h**2 / n_s
    assert stack.spectrum(1064.0).R == pytest.approx(((1 - y) / (1 + y)) ** 2, abs=1e-13)
    # Off the centre: against tmm with the same indices and the quarter-wave thicknesses.
    wl = np.linspace(800.0, 1400.0, 7)
    table = stack.indices(wl)
    thicknesses = [quarter(n_h if i % 2 == 0 else n_l, wl0=1064.0) for i in range(13)]
    r_tmm, _ = coherent("s", table, np.array(thicknesses), 0.0, wl)
    np.testing.assert_allclose(stack.spectrum(wl, 0.0, "s").R, r_tmm, atol=1e-12)


def test_a_half_wave_layer_is_absent_at_wl0():
    stack = Stack.from_formula("2H", CONSTANTS, WL0, incidence=1.0, exit=N_S)
    assert stack.spectrum(WL0).R == pytest.approx(((1 - N_S) / (1 + N_S)) ** 2, abs=1e-15)


MERGED = {
    # The joins of the period are one layer of L, twice as thick, as a coater deposits them.
    "period": (
        "(0.5L H 0.5L)^3",
        True,
        [("L", 0.5), ("H", 1), ("L", 1), ("H", 1), ("L", 1), ("H", 1), ("L", 0.5)],
    ),
    "period-apart": ("(0.5L H 0.5L)^3", False, [("L", 0.5), ("H", 1), ("L", 0.5)] * 3),
    "power": ("H^3 L", True, [("H", 3), ("L", 1)]),
    "power-apart": ("H^3 L", False, [("H", 1)] * 3 + [("L", 1)]),
    # Two letters for one material object are one material.
    "same-object": ("H M L", True, [("H", 2), ("L", 1)]),
}


@pytest.mark.parametrize(("formula", "merge", "expected"), MERGED.values(), ids=MERGED.keys())
def test_adjacent_layers_of_one_material_merge_unless_kept_apart(formula, merge, expected):
    high = materials.constant(N_H)
    letters = {"H": high, "M": high, "L": N_L}
    stack = Stack.from_formula(formula, letters, WL0, incidence=1.0, exit=N_S, merge=merge)
    index = {"H": N_H, "L": N_L}
    np.testing.assert_allclose(
        stack.thicknesses, [quarter(index[x], c) for x, c in expected], rtol=1e-15
    )
    assert [m is high for m, _ in stack.layers] == [x == "H" for x, _ in expected]


# (formula, the character the caret points at (from 1), the first line of the message); the
# message goes on with the formula and a caret line under that character.
FORMULA_REFUSALS = {
    "unclosed": ("(HL^8 H", 1, "this '(' is never closed: add a ')'"),
    "unopened": ("(HL)^8 H)", 9, "this ')' closes no '(': remove it or add a '(' before it"),
    "unknown-letter": (
        "(HL)^8 X",
        8,
        "'X' is not a key of materials (the keys are H, L): add 'X': <material> to materials",
    ),
    "zero-repeats": (
        "(HL)^0 H",
        6,
        "after '^' comes the number of repeats, a whole number >= 1: write e.g. '(HL)^8'",
    ),
    "fractional-repeats": (
        "(HL)^2.5",
        6,
        "after '^' comes the number of repeats, a whole number >= 1: write e.g. '(HL)^8'",
    ),
    "missing-repeats": (
        "H L^",
        5,
        "after '^' comes the number of repeats, a whole number >= 1: write e.g. '(HL)^8'",
    ),
    "caret-first": ("^2 H", 1, "a '^' must follow a letter or a ')': write e.g. '(HL)^8'"),
    "zero-multiplier": ("H 0.0L", 3, "a multiplier must be greater than 0"),
    "two-points": ("1.2.5H", 1, "'1.2.5' is not a number: write a multiplier such as 0.5 or 2"),
    "dangling-multiplier": (
        "H 2",
        4,
        "a multiplier must be followed by a letter or '(': write e.g. '0.5L'",
    ),
    "empty-group": ("H () L", 3, "empty parentheses: put layers between them"),
    "stray-character": (
        "H*L",
        2,
        "'*' is not a letter, a multiplier or a parenthesis: write layers as letters of "
        "materials, e.g. '(HL)^8 H'",
    ),
    "runaway-repeats": (
        "(HL)^99999999",
        5,
        "this repeats 2 layers 99999999 times, more than the 100000 layers of any coating: "
        "check the number of repeats",
    ),
}


@pytest.mark.parametrize(
    ("formula", "character", "problem"), FORMULA_REFUSALS.values(), ids=FORMULA_REFUSALS.keys()
)
def test_malformed_formulas_are_refused_with_a_caret_at_the_fault(formula, character, problem):
    with pytest.raises(ValueError) as raised:
        Stack.from_formula(formula, CONSTANTS, WL0)
    first, shown, caret = str(raised.value).split("\n")
    assert first == f"formula {formula!r}, character {character}: {problem}"
    assert shown == "    " + formula
    assert caret == "    " + " " * (character - 1) + "^"


def test_an_empty_formula_is_refused():
    with pytest.raises(ValueError) as raised:
        Stack.from_formula("  ", CONSTANTS, WL0)
    assert str(raised.value) == (
        "formula '  ' is empty: write at least one layer, for example '(HL)^8 H'"
    )


ARGUMENT_REFUSALS = {
    "formula-type": (
        lambda: Stack.from_formula(["H", "L"], CONSTANTS, WL0),
        TypeError,
        "formula must be a str in quarter-wave notation, got list: pass for example '(HL)^8 H'",
    ),
    "materials-type": (
        lambda: Stack.from_formula("HL", [N_H, N_L], WL0),
        TypeError,
        "materials must be a dict from letters to materials, got [2.35, 1.46]: pass for example "
        "{'H': materials.TIO2, 'L': materials.SIO2}",
    ),
    "long-key": (
        lambda: Stack.from_formula("HL", {"H": N_H, "L": N_L, "TiO2": N_H}, WL0),
        ValueError,
        "the keys of materials must be single letters, got 'TiO2': a formula such as "
        "'(HL)^8 H' reads one letter per layer",
    ),
    "material-type": (
        lambda: Stack.from_formula("HL", {"H": "TiO2", "L": N_L}, WL0),
        TypeError,
        "materials['H'] must be a material (a callable from wavelengths in nm to complex "
        "indices) or a number, got str: pass for example {'H': materials.TIO2, 'L': "
        "materials.SIO2}",
    ),
    "wl0-type": (
        lambda: Stack.from_formula("HL", CONSTANTS, "550"),
        TypeError,
        "wl0_nm must be a real number of nm, got str: pass a float",
    ),
    "wl0-negative": (
        lambda: Stack.from_formula("HL", CONSTANTS, -550.0),
        ValueError,
        "wl0_nm must be a positive wavelength in nm, got -550.0",
    ),
    "wl0-outside-table": (
        lambda: Stack.from_formula("HL", {"H": materials.TIO2, "L": materials.SIO2}, 3000.0),
        ValueError,
        "TIO2 is tabulated from 298.43 to 2510.94 nm, but a wavelength of 3000 nm was asked "
        "for: keep wl within that range or use another material",
    ),
    "unphysical-index": (
        lambda: Stack.from_formula("HL", {"H": lambda wl: 0 * wl - 2.0, "L": N_L}, WL0),
        ValueError,
        "materials['H'] returned (-2+0j) at 550 nm: the real part of an index must be "
        "positive; check the material's coefficients and that wl is in nm",
    ),
}


@pytest.mark.parametrize(
    ("call", "error", "message"), ARGUMENT_REFUSALS.values(), ids=ARGUMENT_REFUSALS.keys()
)
def test_formula_arguments_are_checked(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
