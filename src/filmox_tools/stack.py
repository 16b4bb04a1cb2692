"""A coating as a list of (material, thickness) layers between two media, evaluated with filmox.

Conventions of this level: wavelengths and thicknesses in nm, angles of incidence in degrees in
the incidence medium, `pol` "s" (TE), "p" (TM) or "u" (unpolarised: the mean of s and p).
Layers are listed in the order in which the light meets them.

Power transmittance. filmox multiplies |t|^2 by one flux factor, Re(n_exit cos th_exit) /
(n_0 cos th_0), for both polarisations. For p light entering an absorbing exit medium at
oblique incidence the power that crosses the last interface is |t_p|^2
Re(n_exit conj(cos th_exit)) / (n_0 cos th_0) instead; the functions here apply that factor to
the p transmittance, so that T is the transmitted power in both polarisations (as in the tmm
package). For a lossless exit medium the two factors are the same and nothing changes.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Iterable, Sequence

import filmox
import numpy as np

from ._stack_optics import StackOptics
from .checks import check_angle, check_polarisation, check_stack, check_wavelengths
from .materials import AIR, BK7, Material, constant

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from .materials import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["Stack"]

# filmox weights s by cos(phi)^2 and p by sin(phi)^2.
_PHI = {"s": 0.0, "p": math.pi / 2}


def _medium(value: object, what: str) -> MaterialLike:
    """A material, any callable standing for one, or a number turned into a constant index."""
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{what} must be a material or a number, got bool")
    if isinstance(value, (int, float, complex, np.integer, np.floating, np.complexfloating)):
        return constant(complex(value) if isinstance(value, complex) else float(value))
    if callable(value):
        return value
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
    if isinstance(value, (bool, np.bool_)) or not isinstance(
        value, (int, float, np.integer, np.floating)
    ):
        raise TypeError(f"{what} must be a number of nm, got {type(value).__name__}")
    thickness = float(value)
    if not (math.isfinite(thickness) and thickness >= 0):
        raise ValueError(f"{what} must be a finite thickness >= 0 in nm, got {thickness}")
    return thickness


def evaluate_index(material: MaterialLike, wl: FloatArray, what: str) -> ComplexArray:
    """The index of `material` at `wl`, checked: one finite complex value per wavelength, k >= 0."""
    if isinstance(material, Material):
        values = material(wl)
    else:
        values = np.asarray(material(wl))  # type: ignore[operator]
    if not isinstance(values, np.ndarray) or values.shape != wl.shape:
        shape = getattr(values, "shape", None)
        raise ValueError(
            f"{what} returned shape {shape} for {wl.size} wavelengths: a material must return "
            "one index per wavelength"
        )
    if values.dtype.kind not in "iufc" or values.dtype == np.bool_:
        raise TypeError(f"{what} returned dtype {values.dtype}: a material must return numbers")
    index = values.astype(np.complex128)
    if not np.all(np.isfinite(index.real) & np.isfinite(index.imag)):
        j = int(np.flatnonzero(~(np.isfinite(index.real) & np.isfinite(index.imag)))[0])
        raise ValueError(f"{what} returned {index[j]} at {wl[j]:g} nm: indices must be finite")
    if np.any(index.imag < 0):
        j = int(np.flatnonzero(index.imag < 0)[0])
        raise ValueError(
            f"{what} returned k < 0 ({index[j]} at {wl[j]:g} nm): absorption is n + ik with "
            "k > 0 here; if the material uses n - ik, return np.conj of it"
        )
    return index


def transmittance_factor_p(
    n_exit: ComplexArray, n_incidence: FloatArray, theta: float
) -> FloatArray:
    """Re(n conj(cos th)) / Re(n cos th) of the exit medium: filmox's p transmittance times this
    is the power transmitted into an absorbing exit medium. 1 where the exit medium is lossless
    or the transmitted wave is evanescent (T = 0 there anyway)."""
    beta = n_incidence * math.sin(theta)
    q = np.sqrt(n_exit**2 - beta**2)  # n cos th, principal root, as filmox computes it
    with np.errstate(divide="ignore", invalid="ignore"):
        cos_exit = q / n_exit
        factor = (n_exit * np.conj(cos_exit)).real / q.real
    applies = (n_exit.imag != 0) & (q.real != 0) & np.isfinite(factor)
    return np.where(applies, factor, 1.0)


def polarised_spectra(
    d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: str
) -> tuple[FloatArray, FloatArray]:
    """R and T of checked arrays in one polarisation, "s" or "p" (T as power, see above)."""
    simulation = filmox.DataPy(d, n, wl, theta, _PHI[pol]).simulate()
    r, t = simulation.r, simulation.t
    if pol == "p" and theta != 0.0:
        t = t * transmittance_factor_p(n[-1], n[0].real, theta)
    return r, t


def spectra(
    d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: str
) -> tuple[FloatArray, FloatArray]:
    """R and T of checked arrays for pol "s", "p" or "u" (the mean of s and p)."""
    if pol != "u":
        return polarised_spectra(d, n, wl, theta, pol)
    r_s, t_s = polarised_spectra(d, n, wl, theta, "s")
    if theta == 0.0:  # s and p coincide at normal incidence
        return r_s, t_s
    r_p, t_p = polarised_spectra(d, n, wl, theta, "p")
    return 0.5 * (r_s + r_p), 0.5 * (t_s + t_p)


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

    def spectrum(
        self, wl: ArrayLike, angle_deg: float = 0.0, pol: str = "u"
    ) -> tuple[FloatArray, FloatArray]:
        """Reflectance and transmittance (power fractions) at each wavelength: (R, T).

        wl: 1-D float64 array of vacuum wavelengths in nm. angle_deg: angle of incidence in the
        incidence medium, degrees. pol: "s", "p" or "u" (unpolarised, the mean of s and p).
        """
        wavelengths = check_wavelengths(wl)
        theta = check_angle(angle_deg)
        polarisation = check_polarisation(pol)
        n = self.cached_indices(wavelengths)
        d = self.thicknesses
        check_stack(d, n, wavelengths)
        return spectra(d, n, wavelengths, theta, polarisation)

    def sweep(
        self, wl: ArrayLike, angles_deg: ArrayLike, pol: str = "u"
    ) -> tuple[FloatArray, FloatArray]:
        """R and T at every angle (degrees) and wavelength (nm): two arrays (angles, len(wl))."""
        wavelengths = check_wavelengths(wl)
        angles = np.asarray(angles_deg)
        if angles.ndim != 1 or angles.dtype.kind not in "iuf" or angles.dtype == np.bool_:
            raise TypeError(
                f"angles_deg must be a 1-D sequence of angles in degrees, got dtype "
                f"{angles.dtype} and shape {angles.shape}: pass np.linspace(0.0, 80.0, 81)"
            )
        thetas = [check_angle(float(a), f"angles_deg[{i}]") for i, a in enumerate(angles)]
        polarisation = check_polarisation(pol)
        n = self.cached_indices(wavelengths)
        d = self.thicknesses
        check_stack(d, n, wavelengths)
        r = np.empty((len(thetas), wavelengths.size))
        t = np.empty((len(thetas), wavelengths.size))
        for i, theta in enumerate(thetas):
            r[i], t[i] = spectra(d, n, wavelengths, theta, polarisation)
        return r, t

    def reversed(self) -> Stack:
        """The same films seen from the exit side: layers in reverse order, media swapped.

        The old exit medium becomes the incidence medium, so it must be lossless to evaluate.
        """
        return Stack(self._layers[::-1], incidence=self._exit, exit=self._incidence)

    def with_thicknesses(self, thicknesses: ArrayLike) -> Stack:
        """The same materials with new thicknesses (nm), one per layer."""
        values = np.asarray(thicknesses, dtype=np.float64).ravel()
        if values.size != len(self._layers):
            raise ValueError(
                f"thicknesses needs one value per layer ({len(self._layers)}), got {values.size}"
            )
        layers = [(material, float(h)) for (material, _), h in zip(self._layers, values)]
        return Stack(layers, incidence=self._incidence, exit=self._exit)

    def __repr__(self) -> str:
        films = ", ".join(f"({_label(m)}, {h:g})" for m, h in self._layers)
        return f"Stack([{films}], incidence={_label(self._incidence)}, exit={_label(self._exit)})"
