"""Measured data for characterisation: a spectrum of R, T, A, Psi or Delta with its noise.

A `Measurement` is what an instrument gave: one quantity at a list of wavelengths (nm), at one
angle of incidence and polarisation, each value with its standard deviation sigma. A fit
weighs each point by 1 / sigma: the residual of a model value f at a measured value y is

    e = (f - y) / sigma,

and for Delta (f - y) is taken modulo 360 degrees, in [-180, 180), so that an instrument's
Delta in [0, 360) and one in (-180, 180] are the same data.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Literal

import numpy as np

from ._checks import (
    check_angle,
    check_array,
    check_convention,
    check_polarisation,
    check_wavelengths,
    is_real,
)
from .measured import MeasuredSpectrum
from .observation import Instrument
from .targets import fraction_problem

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Convention, Polarisation

    FloatArray = NDArray[np.float64]

__all__ = ["QUANTITIES", "Measurement", "MeasuredQuantity"]

MeasuredQuantity = Literal["R", "T", "A", "psi", "delta"]
QUANTITIES: tuple[MeasuredQuantity, ...] = ("R", "T", "A", "psi", "delta")

# A sigma of a fraction (R, T, A) above this is no measurement of a fraction in [0, 1]: it is
# per cent, or counts.
_LARGEST_FRACTION_SIGMA = 0.5


class Measurement:
    """Measured `quantity` at the wavelengths `wl` (nm), with its standard deviation.

    quantity: "R", "T" or "A" (fractions of the incident power, at `angle_deg` in `pol` "s",
    "p" or "u"), or "psi" and "delta" (the ellipsometric angles in degrees, in `convention`:
    "instrument", as ellipsometers report them, or "tmm"; Delta is compared modulo 360; pol
    "u", as they compare p with s). wl: 1-D float64 array of wavelengths in nm; value: one
    float64 value per wavelength; sigma: the standard deviation of each value (> 0), one number
    for all or one per wavelength, in the unit of the value. instrument: an
    `observation.Instrument` (bandwidth, angle and thickness spread) or None (an ideal one).

    `Measurement.from_spectrum` makes one from a `MeasuredSpectrum` (`load_spectrum`).
    Checked when made; read-only afterwards.
    """

    __slots__ = (
        "_angle_deg",
        "_convention",
        "_instrument",
        "_pol",
        "_quantity",
        "_sigma",
        "_value",
        "_wl",
    )

    def __init__(
        self,
        quantity: MeasuredQuantity,
        wl: ArrayLike,
        value: ArrayLike,
        sigma: float | ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "u",
        *,
        convention: Convention = "instrument",
        instrument: Instrument | None = None,
    ) -> None:
        if not isinstance(quantity, str) or quantity not in QUANTITIES:
            names = ", ".join(repr(name) for name in QUANTITIES)
            raise ValueError(f"quantity must be one of {names}, got {quantity!r}")
        wavelengths = check_wavelengths(wl).copy()
        if wavelengths.size == 0:
            raise ValueError("wl is empty: pass the wavelengths (nm) at which value was measured")
        values = _per_wavelength(value, "value", wavelengths).copy()
        _check_values(quantity, values, wavelengths)
        sigmas = _sigma(sigma, quantity, wavelengths)
        theta = check_angle(angle_deg)
        polarisation = check_polarisation(pol)
        if quantity in ("psi", "delta"):
            if theta == 0.0:
                raise ValueError(
                    f"a {quantity!r} measurement needs an oblique angle of incidence, got "
                    "angle_deg = 0: pass the ellipsometer's angle, such as 70.0"
                )
            if polarisation != "u":
                raise ValueError(
                    f"pol of a {quantity!r} measurement must be 'u', got {polarisation!r}: Psi "
                    "and Delta compare p with s"
                )
        checked_convention = check_convention(convention)
        if instrument is not None and not isinstance(instrument, Instrument):
            raise TypeError(
                f"instrument must be an observation.Instrument or None, got "
                f"{type(instrument).__name__}: pass for example Instrument(bandwidth_nm=2.0)"
            )
        for array in (wavelengths, values, sigmas):
            array.setflags(write=False)
        self._quantity: MeasuredQuantity = quantity
        self._wl: FloatArray = wavelengths
        self._value: FloatArray = values
        self._sigma: FloatArray = sigmas
        self._angle_deg = float(angle_deg)
        self._pol: Polarisation = polarisation
        self._convention: Convention = checked_convention
        self._instrument = instrument

    @classmethod
    def from_spectrum(
        cls,
        spectrum: MeasuredSpectrum,
        sigma: float | ArrayLike | None = None,
        angle_deg: float = 0.0,
        pol: Polarisation = "u",
        *,
        quantity: MeasuredQuantity | None = None,
        convention: Convention = "instrument",
        instrument: Instrument | None = None,
    ) -> Measurement:
        """The measurement of a spectrum read by `load_spectrum`: its wavelengths and values,
        the quantity named by its column ("R", "T", "A", "psi" or "delta", case ignored) unless
        `quantity` is given, and its sigma column unless `sigma` is given (one of the two must
        be). The angle, polarisation, convention and instrument are not in the file."""
        if not isinstance(spectrum, MeasuredSpectrum):
            raise TypeError(
                f"spectrum must be a MeasuredSpectrum, got {type(spectrum).__name__}: read one "
                "with filmox_tools.load_spectrum(path, value)"
            )
        if quantity is None:
            known = {name.lower(): name for name in QUANTITIES}
            column = spectrum.quantity.strip().lower()
            if column not in known:
                raise ValueError(
                    f"the spectrum's column {spectrum.quantity!r} names no quantity a fit "
                    "knows: pass quantity='R', 'T', 'A', 'psi' or 'delta'"
                )
            quantity = known[column]
        if sigma is None:
            if spectrum.sigma is None:
                raise ValueError(
                    f"the spectrum of {spectrum.quantity!r} has no sigma column: pass sigma, "
                    "the standard deviation of its values (one number or one per wavelength)"
                )
            sigma = np.array(spectrum.sigma, dtype=np.float64)
        return cls(
            quantity,
            np.array(spectrum.wl_nm, dtype=np.float64),
            np.array(spectrum.value, dtype=np.float64),
            sigma,
            angle_deg,
            pol,
            convention=convention,
            instrument=instrument,
        )

    @property
    def quantity(self) -> MeasuredQuantity:
        return self._quantity

    @property
    def wl(self) -> FloatArray:
        """The wavelengths, nm (read-only)."""
        return self._wl

    @property
    def value(self) -> FloatArray:
        """The measured values, one per wavelength (read-only)."""
        return self._value

    @property
    def sigma(self) -> FloatArray:
        """The standard deviation of each value (read-only; one per wavelength)."""
        return self._sigma

    @property
    def angle_deg(self) -> float:
        return self._angle_deg

    @property
    def pol(self) -> Polarisation:
        return self._pol

    @property
    def convention(self) -> Convention:
        """The convention of Delta ("instrument" or "tmm"; no effect on R, T and A)."""
        return self._convention

    @property
    def instrument(self) -> Instrument | None:
        return self._instrument

    @property
    def points(self) -> int:
        """How many data points the measurement adds to a fit."""
        return self._wl.size

    def residuals(self, model: FloatArray) -> FloatArray:
        """(model - value) / sigma per wavelength; for Delta the difference modulo 360 degrees,
        in [-180, 180)."""
        difference = np.asarray(model, dtype=np.float64) - self._value
        if self._quantity == "delta":
            difference = np.remainder(difference + 180.0, 360.0) - 180.0
        return np.asarray(difference / self._sigma, dtype=np.float64)

    def __repr__(self) -> str:
        span = f"{self._wl[0]:g}-{self._wl[-1]:g} nm" if self._wl.size > 1 else f"{self._wl[0]:g}"
        return (
            f"Measurement({self._quantity!r}, {span} ({self._wl.size}), "
            f"angle_deg={self._angle_deg:g}, pol={self._pol!r})"
        )


def _per_wavelength(value: object, name: str, wl: FloatArray) -> FloatArray:
    values: FloatArray = check_array(
        value, name, np.float64, 1, f"np.asarray({name}, dtype=float), one value per wavelength"
    )
    if values.size != wl.size:
        one = "one number, or " if name == "sigma" else ""
        raise ValueError(
            f"{name} has {values.size} values but wl has {wl.size} wavelengths: pass {one}one "
            "value per wavelength"
        )
    bad = ~np.isfinite(values)
    if np.any(bad):
        j = int(np.flatnonzero(bad)[0])
        raise ValueError(
            f"{name} has {values[j]} at index {j} (wl = {wl[j]:g}): drop that wavelength from "
            "wl, value and sigma"
        )
    return values


def _check_values(quantity: str, values: FloatArray, wl: FloatArray) -> None:
    if quantity in ("R", "T", "A"):
        problem = fraction_problem(values, wl, "value", scalar=False)
        if problem is not None:
            raise ValueError(problem)
    elif quantity == "psi":
        outside = (values < 0.0) | (values > 90.0)
        if np.any(outside):
            j = int(np.flatnonzero(outside)[0])
            raise ValueError(
                f"value of a 'psi' measurement must be an angle in degrees from 0 to 90, got "
                f"{values[j]:g} at index {j} (wl = {wl[j]:g}): give Psi in degrees, tan(Psi) = "
                "|r_p / r_s|"
            )


def _sigma(sigma: object, quantity: str, wl: FloatArray) -> FloatArray:
    if is_real(sigma):
        number = float(sigma)  # type: ignore[arg-type]
        sigmas = np.full(wl.size, number)
        if not math.isfinite(number):
            raise ValueError(f"sigma must be a finite number > 0, got {number}")
    else:
        sigmas = _per_wavelength(sigma, "sigma", wl).copy()
    bad = sigmas <= 0.0
    if np.any(bad):
        j = int(np.flatnonzero(bad)[0])
        raise ValueError(
            f"sigma must be > 0, the standard deviation of each value, got {sigmas[j]:g} at "
            f"index {j} (wl = {wl[j]:g}): a point without noise cannot be weighed; leave it out "
            "or give its noise"
        )
    if quantity in ("R", "T", "A") and np.max(sigmas) > _LARGEST_FRACTION_SIGMA:
        j = int(np.argmax(sigmas))
        raise ValueError(
            f"sigma of an {quantity!r} measurement is {sigmas[j]:g} at index {j} (wl = "
            f"{wl[j]:g}), more than half the range of a fraction: these look like per cent; "
            "divide sigma by 100"
        )
    return np.asarray(sigmas, dtype=np.float64)
