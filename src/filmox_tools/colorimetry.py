"""The colour of a reflectance or transmittance spectrum, through colour-science
(filmox[colour]).

colour-science does the colorimetry (ASTM E308 tristimulus weighting, CIE 1976 L*a*b*); this
module checks the arguments and wires the calls. XYZ is on colour-science's scale, Y = 100 for a
perfect reflector; L*a*b* is relative to the white of the same illuminant and observer.
"""

from __future__ import annotations

import functools
import importlib
import warnings
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from ._checks import check_array, check_wavelengths

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    FloatArray = NDArray[np.float64]

__all__ = ["Colour", "colour"]

DEFAULT_OBSERVER = "CIE 1931 2 Degree Standard Observer"
# ASTM E308 weights spectra measured at these intervals (nm).
INTERVALS_NM = (1.0, 5.0, 10.0, 20.0)
# Where the colour-matching functions carry nearly all their weight: a spectrum must cover it.
VISIBLE_NM = (400.0, 700.0)


class Colour(NamedTuple):
    """The colour of a spectrum: tristimulus values XYZ (Y = 100 for a perfect reflector), the
    chromaticity xy and CIE 1976 L*a*b* under the given illuminant, for the given observer."""

    XYZ: FloatArray
    xy: FloatArray
    Lab: FloatArray


def _library() -> Any:
    try:
        return importlib.import_module("colour")
    except ImportError:
        raise ImportError("colour needs colour-science: pip install 'filmox[colour]'") from None


def check_colour_grid(wl: object, name: str = "wl") -> FloatArray:
    """Wavelengths ASTM E308 can weight: uniform steps of 1, 5, 10 or 20 nm on whole multiples
    of the step, over 400-700 nm."""
    wavelengths = check_wavelengths(wl)
    if wavelengths.size < 2:
        raise ValueError(
            f"{name} has {wavelengths.size} wavelength: a colour needs the spectrum over the "
            "visible, for example np.arange(380.0, 781.0, 5.0)"
        )
    steps = np.diff(wavelengths)
    step = float(steps[0])
    uniform = np.allclose(steps, step, rtol=0.0, atol=1e-9 * step)
    if not uniform or not any(abs(step - interval) <= 1e-9 for interval in INTERVALS_NM):
        raise ValueError(
            f"{name} must rise in uniform steps of 1, 5, 10 or 20 nm for the colour (ASTM E308 "
            f"weights those), got steps from {steps.min():g} to {steps.max():g} nm: pass for "
            "example np.arange(380.0, 781.0, 5.0)"
        )
    interval = min(INTERVALS_NM, key=lambda i: abs(step - i))
    offset = float(np.remainder(wavelengths[0], interval))
    if min(offset, interval - offset) > 1e-9 * interval:
        raise ValueError(
            f"{name} must lie on whole multiples of its step for the colour (ASTM E308 "
            f"tabulates its weights there), got {wavelengths[0]:g} nm first with steps of "
            f"{interval:g} nm: pass for example np.arange(380.0, 781.0, {interval:g})"
        )
    low, high = VISIBLE_NM
    if wavelengths[0] > low or wavelengths[-1] < high:
        raise ValueError(
            f"{name} runs from {wavelengths[0]:g} to {wavelengths[-1]:g} nm, but a colour needs "
            f"the spectrum from {low:g} to {high:g} nm at least (380 to 780 nm ideally): "
            "compute it over the visible"
        )
    return wavelengths


def _check_names(illuminant: object, observer: object) -> tuple[Any, Any, FloatArray]:
    """The illuminant's spectrum, the observer's colour-matching functions and the illuminant's
    white point (xy) for that observer, from colour-science's tables."""
    library = _library()
    if not isinstance(observer, str) or observer not in library.MSDS_CMFS:
        raise ValueError(
            f"observer must be the name of a standard observer in colour.MSDS_CMFS, got "
            f"{observer!r}: pass for example {DEFAULT_OBSERVER!r}"
        )
    white_points = library.CCS_ILLUMINANTS.get(observer, {})
    if (
        not isinstance(illuminant, str)
        or illuminant not in library.SDS_ILLUMINANTS
        or illuminant not in white_points
    ):
        raise ValueError(
            f"illuminant must be the name of a CIE illuminant with a white point for {observer}, "
            f"got {illuminant!r}: pass for example 'D65', 'D50' or 'A'"
        )
    return (
        library.SDS_ILLUMINANTS[illuminant],
        library.MSDS_CMFS[observer],
        np.asarray(white_points[illuminant], dtype=np.float64),
    )


def _xyz(wl: FloatArray, values: FloatArray, illuminant: str, observer: str) -> FloatArray:
    """colour-science's XYZ of one spectrum (W,) -> (3,)."""
    library = _library()
    source, cmfs, _ = _check_names(illuminant, observer)
    # colour-science warns each time it aligns a spectrum to its tables' grid, which it must do
    # for nearly every spectrum; those notices say nothing here.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", library.utilities.ColourRuntimeWarning)
        distribution = library.SpectralDistribution(values, wl)
        return np.asarray(library.sd_to_XYZ(distribution, cmfs, source), dtype=np.float64)


@functools.lru_cache(maxsize=16)
def _weights(grid: tuple[float, ...], illuminant: str, observer: str) -> FloatArray:
    """The (W, 3) matrix M with XYZ = spectrum @ M on this grid: ASTM E308 weighting is linear in
    the spectrum, so colour-science's XYZ of the W unit spectra are the rows of M."""
    library = _library()
    source, cmfs, _ = _check_names(illuminant, observer)
    wl = np.array(grid)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", library.utilities.ColourRuntimeWarning)
        units = library.MultiSpectralDistributions(np.eye(wl.size), wl)
        return np.asarray(library.msds_to_XYZ(units, cmfs, source), dtype=np.float64)


def xyz_weights(wl: FloatArray, illuminant: str, observer: str) -> FloatArray:
    """(W, 3) weights: XYZ of many spectra at once, as `spectra @ xyz_weights(...)`."""
    return _weights(tuple(float(w) for w in wl), illuminant, observer)


def lab_of(xyz: FloatArray, illuminant: str, observer: str) -> FloatArray:
    """colour-science's L*a*b* of XYZ values (..., 3) on the scale Y = 100."""
    library = _library()
    _, _, white = _check_names(illuminant, observer)
    return np.asarray(library.XYZ_to_Lab(xyz / 100.0, white), dtype=np.float64)


def colour(
    wl: ArrayLike,
    spectrum: ArrayLike,
    illuminant: str = "D65",
    observer: str = DEFAULT_OBSERVER,
) -> Colour:
    """The colour of a reflectance or transmittance spectrum seen under `illuminant`.

    wl: 1-D float64, nm, in uniform steps of 1, 5, 10 or 20 nm covering at least 400-700 nm
    (ASTM E308; colour-science extends the spectrum beyond its ends by its end values).
    spectrum: R or T as fractions, one per wavelength. illuminant: a name in colour-science's
    tables ("D65", "D50", "A", ...); observer: a standard observer's name (CIE 1931 2 degree by
    default). Returns `Colour(XYZ, xy, Lab)`. Needs colour-science (filmox[colour]).
    """
    wavelengths = check_colour_grid(wl)
    values: FloatArray = check_array(
        spectrum, "spectrum", np.float64, 1, "np.asarray(spectrum, dtype=float)", convert=True
    )
    if values.size != wavelengths.size:
        raise ValueError(
            f"spectrum has {values.size} values but wl has {wavelengths.size} wavelengths: pass "
            "one value per wavelength"
        )
    if not np.all(np.isfinite(values)):
        raise ValueError("spectrum has NaN or infinite values: a colour needs a full spectrum")
    if np.any((values < 0) | (values > 1)):
        j = int(np.flatnonzero((values < 0) | (values > 1))[0])
        hint = (
            "these look like per cent; divide spectrum by 100"
            if np.all(values >= 0) and values.max() <= 100
            else "pass R or T as fractions of the incident power"
        )
        raise ValueError(
            f"spectrum must hold fractions from 0 to 1, got {values[j]:g} at index {j} "
            f"(wl = {wavelengths[j]:g}): {hint}"
        )
    _check_names(illuminant, observer)
    xyz = _xyz(wavelengths, values, illuminant, observer)
    library = _library()
    xy = np.asarray(library.XYZ_to_xy(xyz), dtype=np.float64)
    return Colour(xyz, xy, lab_of(xyz, illuminant, observer))
