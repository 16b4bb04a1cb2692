"""Measured spectra from plain column files: a spectrophotometer's or an ellipsometer's export.

A file holds a header line that names the columns and one row of numbers per wavelength,
separated by commas, semicolons, tabs or blanks; lines starting with ``#`` are comments (the
header may be one, as ``np.savetxt(header=...)`` writes it), and lines before the header (a
title, the instrument's settings) are passed over. One column gives the wavelength with its
unit in the name, another the measured value, and an optional one its standard deviation::

    # Lambda 950, sample 12
    wavelength_nm, R, sigma
    400.0, 0.0412, 0.0005
    ...

`load_spectrum` reads it into a `MeasuredSpectrum(wl_nm, value, sigma, quantity)`.
"""

from __future__ import annotations

import os
import re
from typing import TYPE_CHECKING, NamedTuple

import numpy as np

from ._checks import check_real
from .refractiveindex import um_to_nm

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

__all__ = ["HC_EV_NM", "MeasuredSpectrum", "load_spectrum"]

# h c in eV nm, exact in the SI since 2019 (h = 6.62607015e-34 J s, c = 299792458 m/s,
# e = 1.602176634e-19 C): a photon of E eV has the vacuum wavelength HC_EV_NM / E nm.
HC_EV_NM = 1239.8419843320026

# Units of the wavelength column, as written in headers, and what they are read as.
_ABSCISSA_UNITS = {
    "nm": "nm",
    "um": "um",
    "micron": "um",
    "microns": "um",
    "micrometer": "um",
    "micrometers": "um",
    "micrometre": "um",
    "micrometres": "um",
    "ev": "eV",
    "cm-1": "cm-1",
    "cm^-1": "cm-1",
    "1/cm": "cm-1",
    "cm⁻¹": "cm-1",
}
_PERCENT_UNITS = ("%", "percent", "pct")
# Units of angles (psi, delta), recognised so that "psi (deg)" is the column "psi".
_ANGLE_UNITS = ("deg", "degree", "degrees", "°")
# Names of a wavelength column without a unit: refused, the unit is asked for.
_ABSCISSA_NAMES = ("wavelength", "wl", "lambda", "λ", "energy", "e", "wavenumber", "nu", "ν")
# Values that are fractions of the incident power, for which per cent is recognised by size
# (not a bare "A", which spectrophotometers also use for absorbance, -log10 T).
_FRACTIONS = re.compile(
    r"(r|t|rs|rp|ru|ts|tp|tu|reflectance|transmittance|absorptance|reflectivity)"
)
# A column of standard deviations: "sigma", "sigma_R", "R_sigma", "std R", "err-T", ...
_SIGMA_WORDS = "sigma|stddev|stdev|std|error|err|uncertainty"
_SIGMA = re.compile(
    rf"(?:{_SIGMA_WORDS})(?:[\s_\-]+(?P<after>\S.*))?|(?P<before>.*\S)[\s_\-]+(?:{_SIGMA_WORDS})"
)


class MeasuredSpectrum(NamedTuple):
    """A measured spectrum: `wl_nm` increasing, `value` and its standard deviation `sigma`
    (None where the file gives none), float64 arrays of one length, and `quantity`, the name
    of the value's column in the file (such as "R", "T" or "psi"). The arrays are read-only."""

    wl_nm: FloatArray
    value: FloatArray
    sigma: FloatArray | None
    quantity: str


class _Column(NamedTuple):
    """A column of the header: its name as written, what it names and the unit it gives."""

    name: str
    quantity: str
    unit: str | None


def _column(name: str) -> _Column:
    """Split a header name into quantity and unit: "wavelength_nm", "wavelength (nm)",
    "lambda/nm", "wl [um]", "energy_eV", "R (%)", "%R"."""
    text = name.strip().replace("µ", "u").replace("μ", "u")
    lowered = text.lower()
    if lowered.startswith("%") or lowered.endswith("%") and not lowered.endswith("(%)"):
        return _Column(name, text.strip("%").strip(), "%")
    bracket = re.fullmatch(r"(.*?)\s*[\(\[]\s*([^\)\]]*?)\s*[\)\]]", text)
    if bracket:
        return _Column(name, bracket.group(1).strip(), _unit(bracket.group(2)))
    parts = re.split(r"[\s_/]+", text)
    if len(parts) > 1 and _unit(parts[-1]) is not None:
        return _Column(name, " ".join(parts[:-1]), _unit(parts[-1]))
    if _unit(text) in ("nm", "um", "eV", "cm-1", "%"):
        return _Column(name, "", _unit(text))
    return _Column(name, text, None)


def _unit(text: str) -> str | None:
    """A unit recognised in a header, in the form the reader uses, or None."""
    word = text.strip().lower().replace(" ", "")
    if word in _ABSCISSA_UNITS:
        return _ABSCISSA_UNITS[word]
    if word in _PERCENT_UNITS:
        return "%"
    if word in _ANGLE_UNITS:
        return "deg"
    return None


def _split_header(line: str) -> list[str]:
    """The names of a header line; blank-separated names join a "(unit)" to the name before."""
    if re.search(r"[,;\t]", line):
        return [cell.strip() for cell in re.split(r"[,;\t]", line.strip()) if cell.strip()]
    names: list[str] = []
    for token in line.split():
        if names and (_unclosed(names[-1]) or token[0] in "(["):
            names[-1] += " " + token
        else:
            names.append(token)
    return names


def _unclosed(name: str) -> bool:
    """Whether a bracket opened in `name` is still open ("(abs." of "T (abs. fraction)")."""
    return name.count("(") + name.count("[") > name.count(")") + name.count("]")


def _numbers(cells: list[str]) -> list[float] | None:
    try:
        return [float(cell) for cell in cells]
    except ValueError:
        return None


def _cells(line: str) -> list[str]:
    if ";" in line:
        # Semicolons separate the columns of files written with decimal commas ("400,5;0,04").
        cells = [cell.strip().replace(",", ".") for cell in line.split(";")]
    elif "," in line:
        cells = [cell.strip() for cell in line.split(",")]
    else:
        cells = line.split()  # blanks or tabs
    while cells and not cells[-1]:
        cells.pop()  # a trailing separator
    return cells


def _read_lines(path: str | os.PathLike[str], label: str) -> list[str]:
    with open(path, "rb") as handle:
        raw = handle.read()
    if not raw.strip():
        raise ValueError(f"{label} is empty: pass a file of columns with a header line")
    if b"\x00" in raw:
        raise ValueError(
            f"{label} is not a text file (it holds binary data): export the spectrum from the "
            "instrument's program as CSV or text columns"
        )
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError:
        text = raw.decode("latin-1")  # instrument exports writing "µm" in a Windows code page
    return text.splitlines()


def _table(lines: list[str], label: str) -> tuple[list[_Column], list[int], list[list[str]]]:
    """The header's columns, and the line numbers and cells of the data rows."""
    header: tuple[int, str] | None = None
    comment: tuple[int, str] | None = None
    numbers: list[int] = []
    rows: list[list[str]] = []
    texts = 0  # lines of text before the data
    for number, line in enumerate(lines, start=1):
        stripped = line.strip()
        if not stripped:
            continue
        if stripped.startswith("#"):
            if not rows:
                comment = (number, stripped.lstrip("#").strip())
            continue
        cells = _cells(stripped.split("#")[0])
        if not cells:
            continue
        if rows:
            if _numbers(cells) is None and not any(_numbers([cell]) for cell in cells):
                raise ValueError(
                    f"{label}, line {number}: {stripped!r} after the rows of numbers; a file "
                    "holds one table: remove the line (or mark it as a comment with #), or "
                    "split the file"
                )
            numbers.append(number)
            rows.append(cells)
        elif _numbers(cells) is None:
            header, comment = (number, stripped), None  # the last such line before the data
            texts += 1
        else:
            numbers.append(number)
            rows.append(cells)
    if not rows:
        if header is not None and (
            texts == 1 or any(_column(n).unit for n in _split_header(header[1]))
        ):
            raise ValueError(
                f"{label} has a header (line {header[0]}: {header[1]!r}) but no rows of numbers "
                "under it: pass a file with one row per wavelength"
            )
        raise ValueError(
            f"{label} has no rows of numbers: it is not a file of measured columns; pass a "
            "file with a header line such as 'wavelength_nm, R' and one row per wavelength"
        )
    width = len(rows[0])
    if header is None and comment is not None:
        if len(_split_header(comment[1])) == width:
            header = comment
    if header is None:
        raise ValueError(
            f"{label} has no header line naming the columns before its first row (line "
            f"{numbers[0]}): add one such as 'wavelength_nm, R, sigma'"
        )
    columns = [_column(name) for name in _split_header(header[1])]
    for number, cells in zip(numbers, rows):
        if len(cells) != len(columns):
            fewer = "only " if len(cells) < len(columns) else ""
            raise ValueError(
                f"{label}, line {number}: {fewer}{len(cells)} numbers, but the header (line "
                f"{header[0]}) names {len(columns)} columns ({', '.join(c.name for c in columns)})"
                ": give every row one number per column"
            )
    return columns, numbers, rows


def _roles(columns: list[_Column], value: str | None, label: str) -> tuple[int, int, int | None]:
    """The indices of the wavelength, value and sigma columns."""
    abscissa = [i for i, c in enumerate(columns) if c.unit in ("nm", "um", "eV", "cm-1")]
    if not abscissa:
        unnamed = [c.name for c in columns if c.quantity.lower() in _ABSCISSA_NAMES]
        what = (
            f"column {unnamed[0]!r} gives no unit"
            if unnamed
            else f"no column names a wavelength (header: {', '.join(c.name for c in columns)})"
        )
        raise ValueError(
            f"{label}: {what}; name the wavelength column with its unit: wavelength_nm, "
            "wavelength_um, energy_eV or wavenumber_cm-1"
        )
    x = abscissa[0]  # further wavelength columns (energy beside wavelength) are the same axis
    sigmas = {i: _SIGMA.fullmatch(c.quantity.lower()) for i, c in enumerate(columns)}
    candidates = [i for i in range(len(columns)) if i not in abscissa and not sigmas[i]]
    if value is not None:
        if not isinstance(value, str):
            raise TypeError(f"value must be a column name (str), got {type(value).__name__}")
        wanted = value.strip().lower()
        chosen = [i for i in candidates if wanted in (columns[i].name.lower(), _key(columns[i]))]
    else:
        chosen = candidates
    names = ", ".join(repr(columns[i].name) for i in candidates)
    if not candidates:
        raise ValueError(
            f"{label}: no value column beside the wavelength (header: "
            f"{', '.join(c.name for c in columns)}): add the measured column"
        )
    if not chosen:
        raise ValueError(
            f"{label}: no value column is called {value!r} (value columns: {names}); pass one "
            "of them"
        )
    if len(chosen) > 1:
        first = columns[candidates[0]]
        raise ValueError(
            f"{label}: several value columns ({names}); pass the one you mean, as "
            f"value={first.quantity or first.name!r}"
        )
    (y,) = chosen
    own = [i for i, m in sigmas.items() if m and _of(m) == _key(columns[y])]
    shared = [i for i, m in sigmas.items() if m and not _of(m)]
    if own:
        return x, y, own[0]
    if shared and len(candidates) > 1:
        raise ValueError(
            f"{label}: the column {columns[shared[0]].name!r} could be the sigma of any of "
            f"{names}: name it after its value, as 'sigma_{columns[y].quantity}'"
        )
    return x, y, shared[0] if shared else None


def _key(column: _Column) -> str:
    return column.quantity.strip().lower()


def _of(match: re.Match[str]) -> str:
    """The value a sigma column belongs to ("sigma_R" -> "r"), or "" for a plain "sigma"."""
    return (match.group("after") or match.group("before") or "").strip().lower()


def _floats(
    rows: list[list[str]], column: _Column, i: int, numbers: list[int], label: str
) -> FloatArray:
    """Column `i` of the rows as floats, or ValueError naming the line of a bad cell."""
    try:
        values = np.array([cells[i] for cells in rows], dtype=np.float64)
        if np.all(np.isfinite(values)):
            return values
    except ValueError:
        pass
    # Cell by cell, to name the line of a bad one.
    parsed = []
    for number, cells in zip(numbers, rows):
        value = _numbers([cells[i]])
        if value is None or not np.isfinite(value[0]):
            raise ValueError(
                f"{label}, line {number}: {cells[i]!r} in column {column.name!r} is not a finite "
                "number: remove the row or give the value"
            )
        parsed.append(value[0])
    return np.array(parsed, dtype=np.float64)


def _wavelengths(
    rows: list[list[str]], column: _Column, i: int, numbers: list[int], label: str
) -> FloatArray:
    """The wavelength column in nm, from nm, um, eV or cm-1."""
    values = _floats(rows, column, i, numbers, label)
    if np.any(values <= 0):
        row = int(np.argmax(values <= 0))
        raise ValueError(
            f"{label}, line {numbers[row]}: the wavelength column holds {rows[row][i]!r}; every "
            "wavelength (or energy, or wavenumber) must be positive"
        )
    if column.unit == "um":
        return np.array([um_to_nm(cells[i]) for cells in rows])
    if column.unit == "eV":
        return HC_EV_NM / values
    if column.unit == "cm-1":
        return 1e7 / values
    return values


def load_spectrum(
    path: str | os.PathLike[str], value: str | None = None, *, scale: float | None = None
) -> MeasuredSpectrum:
    """A measured spectrum from a file of columns (see the module's docstring for the layout).

    The wavelength column is the one whose header name gives a unit: nm, um, eV or cm-1
    ("wavelength_nm", "wl (um)", "energy_eV", "wavenumber_cm-1"); energies become wavelengths
    as 1239.8419843320026 / E nm (h c, exact), wavenumbers as 1e7 / nu nm, micrometres as the
    decimal value times 1000. `value` picks the measured column by its name ("R" matches "R"
    and "R (%)"); it may be left out when there is one. Its sigma is the column named
    "sigma_<value>" (or "<value>_sigma", also with std or err), or a lone "sigma" column when
    the file has one value column. Rows may run up or down in wavelength; the result
    increases. A value column in per cent ("R (%)", "%T", or R, T or A above 1.5) is refused
    unless `scale` is given: `scale` multiplies the values and sigmas (0.01 for per cent).

    Raises ValueError naming the file, the line and what to fix: an empty, binary, text-only
    or header-only file, a row with too few or too many numbers, something that is not a
    number, NaN or infinity, a wavelength that repeats or goes back, a sigma <= 0.
    """
    label = os.path.basename(os.fspath(path))
    factor = None if scale is None else check_real(scale, "scale")
    if factor is not None and factor <= 0:
        raise ValueError(f"scale must be positive, got {factor}: pass 0.01 for per cent")
    columns, numbers, rows = _table(_read_lines(path, label), label)
    x, y, s = _roles(columns, value, label)
    wl = _wavelengths(rows, columns[x], x, numbers, label)
    measured = _floats(rows, columns[y], y, numbers, label)
    sigma = None if s is None else _floats(rows, columns[s], s, numbers, label)
    step = np.diff(wl)
    if step.size:
        wrong = np.flatnonzero((step == 0) | (np.sign(step) != np.sign(step[0])))
        if wrong.size:
            j = int(wrong[0])
            trend = "increase" if step[0] > 0 else "decrease"
            problem = "repeats" if step[j] == 0 else f"goes back (the rows before {trend})"
            raise ValueError(
                f"{label}, line {numbers[j + 1]}: the wavelength {rows[j + 1][x]} {problem} "
                f"after line {numbers[j]}: the rows must run steadily up or down in wavelength; "
                "remove repeated rows and sort the file"
            )
    if sigma is not None and np.any(sigma <= 0):
        assert s is not None
        row = int(np.argmax(sigma <= 0))
        raise ValueError(
            f"{label}, line {numbers[row]}: sigma {rows[row][s]} in column {columns[s].name!r} "
            "is not positive: every standard deviation must be > 0"
        )
    if factor is None:
        _refuse_percent(columns[y], measured, label)
    else:
        measured = measured * factor
        sigma = None if sigma is None else sigma * factor
    if wl.size > 1 and wl[1] < wl[0]:
        wl, measured = wl[::-1], measured[::-1]
        sigma = None if sigma is None else sigma[::-1]
    arrays = [np.ascontiguousarray(a, dtype=np.float64) for a in (wl, measured)]
    if sigma is not None:
        arrays.append(np.ascontiguousarray(sigma, dtype=np.float64))
    for array in arrays:
        array.flags.writeable = False
    return MeasuredSpectrum(
        arrays[0], arrays[1], arrays[2] if sigma is not None else None, columns[y].quantity
    )


def _refuse_percent(column: _Column, values: FloatArray, label: str) -> None:
    if column.unit == "%":
        raise ValueError(
            f"{label}: the column {column.name!r} is in per cent, but spectra here are "
            "fractions: divide by 100 by passing scale=0.01"
        )
    if _FRACTIONS.fullmatch(column.quantity.lower()) and float(np.max(values)) > 1.5:
        raise ValueError(
            f"{label}: the column {column.name!r} reaches {float(np.max(values)):g}, which looks "
            "like per cent (R, T and A are fractions of 1 here): divide by 100 by passing "
            "scale=0.01, or pass scale=1 if the values are right"
        )
