"""A coating as a list of (material, thickness) layers between two media, evaluated with filmox.

Conventions of this level: wavelengths and thicknesses in nm, angles of incidence in degrees in
the incidence medium, `pol` "s" (TE), "p" (TM) or "u" (unpolarised: the mean of s and p).
Layers are listed in the order in which the light meets them. The p transmittance into an
absorbing exit medium is the power that crosses into it (see `_spectra`), as in the tmm package.
Spectra come from the toolkit's native core, built from filmox's engine: s spectra are those of
`filmox.DataPy` with phi = 0 bit for bit, and a batch of thicknesses (`Stack.batch`, Monte Carlo
samples) gives each row exactly the spectrum of its stack (see `_engine_seam`).
"""

from __future__ import annotations

import copy
from typing import TYPE_CHECKING, Any, Iterable, Mapping, Sequence, cast

import numpy as np

from ._checks import (
    check_angle,
    check_polarisation,
    check_real,
    check_wavelength_grid,
    check_wavelengths,
    is_real,
    is_real_dtype,
)
from ._engine_seam import core_spectra
from ._spectra import Spectrum, evaluate_index
from ._stack_optics import StackOptics
from .checks import check_stack
from .design_file import read_design, write_design
from .materials import AIR, BK7, constant, pickling_problem
from .quarter_wave import quarter_wave_layers

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Polarisation
    from .materials import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["Spectrum", "Stack"]


def _medium(value: object, what: str) -> MaterialLike:
    """A material, any callable standing for one, or a number turned into a constant index."""
    if isinstance(value, (complex, np.complexfloating)):
        return constant(complex(value))
    if is_real(value):
        return constant(float(cast("float", value)))
    if callable(value):
        return cast("MaterialLike", value)
    raise TypeError(
        f"{what} must be a material (a callable from wavelengths in nm to complex indices) or "
        f"a number, got {type(value).__name__}: pass for example materials.BK7 or 1.52"
    )


def _label(material: object) -> str:
    name = getattr(material, "name", None)
    if isinstance(name, str):
        return name
    return getattr(material, "__name__", type(material).__name__)


def _thickness(value: object, what: str) -> float:
    thickness = check_real(value, what, "nm")
    if thickness < 0:
        raise ValueError(f"{what} must be a finite thickness >= 0 in nm, got {thickness}")
    return thickness


class Stack(StackOptics):
    """Thin films between a semi-infinite incidence medium and a semi-infinite exit medium.

    `layers` is a sequence of (material, thickness in nm) pairs listed from the incidence side;
    a material is a `materials.Material`, any callable from wavelengths in nm to complex
    indices, or a number (a constant index). `incidence` must be lossless. The exit medium is
    semi-infinite: no light comes back from a rear face (see `coated_plate` for a plate).
    Stacks are immutable; `with_thicknesses` and `reversed` return new ones.
    """

    def __init__(
        self,
        layers: Iterable[tuple[MaterialLike, float]],
        incidence: MaterialLike = AIR,
        exit: MaterialLike = BK7,
    ) -> None:
        if isinstance(layers, (str, bytes)) or not isinstance(layers, Iterable):
            raise TypeError(
                f"layers must be a sequence of (material, thickness in nm) pairs, got "
                f"{type(layers).__name__}: pass for example [(materials.MGF2, 99.6)]"
            )
        checked = []
        for i, layer in enumerate(layers):
            if not isinstance(layer, Sequence) or isinstance(layer, str) or len(layer) != 2:
                raise TypeError(
                    f"layers[{i}] must be a (material, thickness in nm) pair, got {layer!r}"
                )
            material = _medium(layer[0], f"the material of layers[{i}]")
            checked.append((material, _thickness(layer[1], f"the thickness of layers[{i}]")))
        self._layers: tuple[tuple[MaterialLike, float], ...] = tuple(checked)
        self._incidence = _medium(incidence, "incidence")
        self._exit = _medium(exit, "exit")

    @property
    def layers(self) -> tuple[tuple[MaterialLike, float], ...]:
        """The (material, thickness in nm) pairs from the incidence side."""
        return self._layers

    @property
    def incidence(self) -> MaterialLike:
        """The medium the light arrives from."""
        return self._incidence

    @property
    def exit(self) -> MaterialLike:
        """The medium behind the last layer."""
        return self._exit

    @property
    def thicknesses(self) -> FloatArray:
        """The layer thicknesses in nm, from the incidence side (a new float64 array)."""
        return np.array([thickness for _, thickness in self._layers], dtype=np.float64)

    def indices(self, wl: ArrayLike) -> ComplexArray:
        """The index matrix filmox takes: shape (layers + 2, len(wl)), complex128.

        Row 0 is the incidence medium, the last row the exit medium, column j belongs to wl[j]
        (wl: 1-D float64 array of wavelengths in nm).
        """
        wavelengths = check_wavelengths(wl)
        media = [(self._incidence, "the incidence medium")]
        media += [
            (material, f"the material of layer {i} ({_label(material)})")
            for i, (material, _) in enumerate(self._layers)
        ]
        media.append((self._exit, "the exit medium"))
        n = np.empty((len(media), wavelengths.size), dtype=np.complex128)
        for row, (material, what) in enumerate(media):
            n[row] = evaluate_index(material, wavelengths, what)
        return n

    def spectrum(self, wl: ArrayLike, angle_deg: float = 0.0, pol: Polarisation = "u") -> Spectrum:
        """Reflectance and transmittance (power fractions) at each wavelength: Spectrum(R, T).

        wl: 1-D float64 array of vacuum wavelengths in nm, or one wavelength as a number (R and
        T are then 0-d arrays, as a material returns for one wavelength). angle_deg: angle of
        incidence in the incidence medium, degrees. pol: "s", "p" or "u" (unpolarised, the mean
        of s and p).
        """
        wavelengths, shape = check_wavelength_grid(wl)
        theta = check_angle(angle_deg)
        polarisation = check_polarisation(pol)
        n = self.cached_indices(wavelengths)
        d = self.thicknesses
        check_stack(d, n, wavelengths)
        r, t = core_spectra(d[np.newaxis], n, wavelengths, np.array([theta]), polarisation)
        return Spectrum(r[0, 0].reshape(shape), t[0, 0].reshape(shape))

    def sweep(self, wl: ArrayLike, angles_deg: ArrayLike, pol: Polarisation = "u") -> Spectrum:
        """R and T at every angle (degrees) and wavelength (nm): Spectrum(R, T) of two arrays
        of shape (len(angles_deg), len(wl)), or (len(angles_deg),) for one wavelength."""
        wavelengths, shape = check_wavelength_grid(wl)
        angles = np.asarray(angles_deg)
        if angles.ndim != 1 or not is_real_dtype(angles.dtype):
            raise TypeError(
                f"angles_deg must be a 1-D sequence of angles in degrees, got dtype "
                f"{angles.dtype} and shape {angles.shape}: pass np.linspace(0.0, 80.0, 81)"
            )
        thetas = [check_angle(float(a), f"angles_deg[{i}]") for i, a in enumerate(angles)]
        polarisation = check_polarisation(pol)
        n = self.cached_indices(wavelengths)
        d = self.thicknesses
        check_stack(d, n, wavelengths)
        r, t = core_spectra(d[np.newaxis], n, wavelengths, np.array(thetas), polarisation)
        return Spectrum(r[0].reshape(len(thetas), *shape), t[0].reshape(len(thetas), *shape))

    def reversed(self) -> Stack:
        """The same films seen from the exit side: layers in reverse order, media swapped.

        The old exit medium becomes the incidence medium, so it must be lossless to evaluate.
        """
        return Stack(self._layers[::-1], incidence=self._exit, exit=self._incidence)

    def with_thicknesses(self, thicknesses: ArrayLike) -> Stack:
        """The same materials with new thicknesses (nm): a flat sequence, one per layer."""
        values = np.asarray(thicknesses)
        if not is_real_dtype(values.dtype):
            raise TypeError(
                f"thicknesses must be numbers of nm, got dtype {values.dtype}: pass a sequence of "
                "floats, one per layer"
            )
        if values.ndim != 1:
            raise ValueError(
                f"thicknesses must be 1-D, one value per layer, got shape {values.shape}: pass "
                "a flat sequence (for a row of a 2-D array, that row)"
            )
        if values.size != len(self._layers):
            raise ValueError(
                f"thicknesses needs one value per layer ({len(self._layers)}), got {values.size}"
            )
        layers = [
            (material, _thickness(float(h), f"thicknesses[{i}]"))
            for i, ((material, _), h) in enumerate(zip(self._layers, values))
        ]
        stack = Stack(layers, incidence=self._incidence, exit=self._exit)
        # The same media: the new stack shares the indices this one has kept, so a fit or a
        # design loop that steps through thicknesses interpolates its materials only once.
        stack.__dict__["_kept_arrays"] = self.__dict__.setdefault("_kept_arrays", {})
        return stack

    def __repr__(self) -> str:
        films = ", ".join(f"({_label(m)}, {h:g})" for m, h in self._layers)
        return f"Stack([{films}], incidence={_label(self._incidence)}, exit={_label(self._exit)})"

    # Designs that travel: the design file, the quarter-wave notation, pickling and copying.

    def to_json(self) -> str:
        """This stack as a design file (JSON text, see `design_file`): read back by `from_json`
        to the same bits. ValueError naming the layer for a material that is a plain function."""
        return write_design(self._layers, self._incidence, self._exit)

    @classmethod
    def from_json(cls, text: str) -> Stack:
        """The stack of a design file written by `to_json` (JSON text). ValueError naming the
        place in the file for anything it cannot read."""
        layers, incidence, exit = read_design(text)
        return cls(layers, incidence=incidence, exit=exit)

    @classmethod
    def from_formula(
        cls,
        formula: str,
        materials: Mapping[str, MaterialLike],
        wl0_nm: float,
        *,
        incidence: MaterialLike = AIR,
        exit: MaterialLike = BK7,
        merge: bool = True,
    ) -> Stack:
        """The stack of a design in quarter-wave notation at the reference wavelength wl0_nm,
        such as "(HL)^8 H" with materials {"H": materials.TIO2, "L": materials.SIO2}: each
        letter is a layer of c wl0 / (4 Re n(wl0)) nm for a multiplier c (1 if none). Layers
        run from the incidence side as written; adjacent layers of one material are merged
        into one unless merge=False. See `quarter_wave` for the notation."""
        layers = quarter_wave_layers(formula, materials, wl0_nm, merge=merge)
        return cls(layers, incidence=incidence, exit=exit)

    # The indices a stack keeps per wavelength grid are not part of it: copies and pickles
    # leave them out (they are made again on first use). A named material travels by its name
    # and a material shared by several layers stays shared (pickle and deepcopy keep one copy
    # of each object).
    _CACHES = ("_kept_arrays",)

    def __getstate__(self) -> dict[str, object]:
        return {k: v for k, v in self.__dict__.items() if k not in self._CACHES}

    def __setstate__(self, state: Mapping[str, object]) -> None:
        self.__dict__.update(state)

    def __reduce_ex__(self, protocol: Any) -> Any:
        media = [("the incidence medium", self._incidence)]
        media += [(f"layer {i}", m) for i, (m, _) in enumerate(self._layers)]
        media.append(("the exit medium", self._exit))
        for where, material in media:
            problem = pickling_problem(material)
            if problem is not None:
                raise TypeError(
                    f"this stack cannot be pickled: the material of {where} "
                    f"({_label(material)}) {problem}"
                )
        return super().__reduce_ex__(protocol)

    def __copy__(self) -> Stack:
        twin = object.__new__(type(self))
        twin.__setstate__(self.__getstate__())
        return twin

    def __deepcopy__(self, memo: dict[int, Any]) -> Stack:
        twin = object.__new__(type(self))
        memo[id(self)] = twin
        twin.__setstate__(copy.deepcopy(self.__getstate__(), memo))
        return twin
