"""The quarter-wave notation of coating designs: "(HL)^8 H", "0.5L H 0.5L", "(0.5L H 0.5L)^7".

A letter is one quarter-wave optical thickness of the material it stands for at the reference
wavelength wl0: a layer of d = wl0 / (4 Re n(wl0)), so that n d = wl0 / 4 (H. A. Macleod,
"Thin-Film Optical Filters", 5th ed., CRC Press 2018, ch. 2). The grammar:

    formula   := item+
    item      := [multiplier] unit ["^" repeats]
    unit      := letter | "(" item+ ")"
    multiplier: a decimal number > 0 ("2", "0.5", ".5", "1.25"), the thickness of every layer
                of the unit in quarter waves ("2H" is a half-wave layer, "1.2(HL)^5" a stack
                whose stop band sits at 1.2 wl0)
    repeats   : a whole number >= 1, the unit written that many times ("(HL)^3" = "HLHLHL")

Spaces are ignored. Layers come in the order written, from the incidence side (as
`Stack.layers`). Adjacent layers of one material, as at the joins of "(0.5L H 0.5L)^7", are
deposited as one layer: they are merged (their quarter waves added) unless `merge=False`.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, List, Mapping, Tuple, cast

import numpy as np

from ._checks import check_index, check_real, is_real
from ._material import constant

if TYPE_CHECKING:
    from ._material import MaterialLike

__all__ = ["parse_formula", "quarter_wave_layers"]

# (letter, thickness in quarter waves) in the order written.
Units = List[Tuple[str, float]]

# More layers than any coating has: a formula that writes out more is refused (before it fills
# the memory).
MAX_LAYERS = 100_000
DIGITS = "0123456789"


def _error(formula: str, position: int, problem: str) -> ValueError:
    """A ValueError quoting the formula with a caret under character `position` (0-based)."""
    shown = formula.replace("\t", " ").replace("\n", " ")
    return ValueError(
        f"formula {formula!r}, character {position + 1}: {problem}\n"
        f"    {shown}\n    {' ' * position}^"
    )


class _Parser:
    def __init__(self, formula: str, letters: Mapping[str, Any]) -> None:
        self.formula = formula
        self.letters = letters
        self.at = 0

    def skip_spaces(self) -> None:
        while self.at < len(self.formula) and self.formula[self.at].isspace():
            self.at += 1

    def peek(self) -> str:
        """The next character that is not a space, "" at the end."""
        self.skip_spaces()
        return self.formula[self.at] if self.at < len(self.formula) else ""

    def digits(self, allowed: str) -> str:
        """The run of `allowed` characters at the current position, consumed."""
        start = self.at
        while self.at < len(self.formula) and self.formula[self.at] in allowed:
            self.at += 1
        return self.formula[start : self.at]

    def fail(self, problem: str, position: int | None = None) -> ValueError:
        return _error(self.formula, self.at if position is None else position, problem)

    def items(self, opened: int | None) -> Units:
        """Items up to the end of the formula (opened None) or the ")" that closes the "(" at
        position `opened`."""
        units: Units = []
        while True:
            char = self.peek()
            if char == "":
                if opened is not None:
                    raise self.fail("this '(' is never closed: add a ')'", opened)
                return units
            if char == ")":
                if opened is None:
                    raise self.fail("this ')' closes no '(': remove it or add a '(' before it")
                return units
            units += self.item()

    def item(self) -> Units:
        char = self.peek()
        start = self.at
        if char == "^":
            raise self.fail("a '^' must follow a letter or a ')': write e.g. '(HL)^8'")
        multiplier = self.number() if char and char in DIGITS + "." else None
        char = self.peek()
        if char == "(":
            opened = self.at
            self.at += 1
            units = self.items(opened)
            if not units:
                raise self.fail("empty parentheses: put layers between them", opened)
            self.at += 1  # the ")"
        elif char.isalpha():
            if char not in self.letters:
                known = ", ".join(sorted(self.letters))
                raise self.fail(
                    f"{char!r} is not a key of materials (the keys are {known}): add "
                    f"{char!r}: <material> to materials"
                )
            units = [(char, 1.0)]
            self.at += 1
        elif multiplier is not None:
            raise self.fail("a multiplier must be followed by a letter or '(': write e.g. '0.5L'")
        else:
            raise self.fail(
                f"{char!r} is not a letter, a multiplier or a parenthesis: write layers as "
                "letters of materials, e.g. '(HL)^8 H'"
            )
        if multiplier is not None:
            if multiplier <= 0:
                raise self.fail("a multiplier must be greater than 0", start)
            units = [(letter, multiplier * c) for letter, c in units]
        if self.peek() == "^":
            caret = self.at
            self.at += 1
            repeats = self.repeats()
            if len(units) * repeats > MAX_LAYERS:
                raise self.fail(
                    f"this repeats {len(units)} layers {repeats} times, more than the "
                    f"{MAX_LAYERS} layers of any coating: check the number of repeats",
                    caret,
                )
            units = units * repeats
        return units

    def number(self) -> float:
        """The decimal number at the current position ("2", "0.5", ".5", "2.")."""
        start = self.at
        text = self.digits(DIGITS + ".")
        if text.count(".") > 1 or text == ".":
            raise self.fail(f"{text!r} is not a number: write a multiplier such as 0.5 or 2", start)
        return float(text)

    def repeats(self) -> int:
        self.skip_spaces()
        start = self.at
        digits = self.digits(DIGITS)
        bad = self.at < len(self.formula) and self.formula[self.at] in ".,-+eE"
        if not digits or bad or int(digits) < 1:
            raise self.fail(
                "after '^' comes the number of repeats, a whole number >= 1: write e.g. '(HL)^8'",
                start,
            )
        return int(digits)


def parse_formula(formula: str, letters: Mapping[str, Any]) -> Units:
    """The layers of a formula as (letter, thickness in quarter waves), in the order written,
    not merged. `letters` holds the letters that may appear (its keys). ValueError, quoting the
    formula and pointing at the character, for a formula that does not parse."""
    if not isinstance(formula, str):
        raise TypeError(
            f"formula must be a str in quarter-wave notation, got {type(formula).__name__}: "
            "pass for example '(HL)^8 H'"
        )
    parser = _Parser(formula, letters)
    units = parser.items(None)
    if not units:
        raise ValueError(
            f"formula {formula!r} is empty: write at least one layer, for example '(HL)^8 H'"
        )
    return units


def _as_material(value: object, letter: str) -> MaterialLike:
    """A material, any callable standing for one, or a number turned into a constant index."""
    if isinstance(value, (complex, np.complexfloating)):
        return constant(complex(value))
    if is_real(value):
        return constant(float(cast("float", value)))
    if callable(value):
        return cast("MaterialLike", value)
    raise TypeError(
        f"materials[{letter!r}] must be a material (a callable from wavelengths in nm to "
        f"complex indices) or a number, got {type(value).__name__}: pass for example "
        "{'H': materials.TIO2, 'L': materials.SIO2}"
    )


def quarter_wave_layers(
    formula: str, materials: Mapping[str, object], wl0_nm: float, *, merge: bool = True
) -> list[tuple[MaterialLike, float]]:
    """The (material, thickness in nm) layers of `formula` at the reference wavelength
    `wl0_nm`: c quarter waves of a material of index n are c wl0 / (4 Re n(wl0)) nm thick.
    With `merge`, adjacent layers of one material object become one layer."""
    if not isinstance(materials, Mapping) or not materials:
        raise TypeError(
            f"materials must be a dict from letters to materials, got {materials!r}: pass for "
            "example {'H': materials.TIO2, 'L': materials.SIO2}"
        )
    for letter in materials:
        if not (isinstance(letter, str) and len(letter) == 1 and letter.isalpha()):
            raise ValueError(
                f"the keys of materials must be single letters, got {letter!r}: a formula "
                "such as '(HL)^8 H' reads one letter per layer"
            )
    wl0 = check_real(wl0_nm, "wl0_nm", "nm")
    if wl0 <= 0:
        raise ValueError(f"wl0_nm must be a positive wavelength in nm, got {wl0}")
    units = parse_formula(formula, materials)
    used = {letter: _as_material(materials[letter], letter) for letter, _ in units}
    grid = np.array([wl0])
    quarter = {}
    for letter, material in used.items():
        values = np.asarray(material(grid))  # type: ignore[operator]
        n = check_index(values, grid, f"materials[{letter!r}]")[0]
        quarter[letter] = n.real
    merged: list[tuple[MaterialLike, float, float]] = []  # (material, quarter waves, n)
    for letter, count in units:
        material = used[letter]
        if merge and merged and merged[-1][0] is material:
            merged[-1] = (material, merged[-1][1] + count, quarter[letter])
        else:
            merged.append((material, count, quarter[letter]))
    return [(material, count * wl0 / (4.0 * n)) for material, count, n in merged]
