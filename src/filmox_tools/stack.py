"""A coating as a list of (material, thickness) layers between two media, evaluated with filmox.

Conventions of this level: wavelengths and thicknesses in nm, angles of incidence in degrees in
the incidence medium, `pol` "s" (TE), "p" (TM) or "u" (unpolarised: the mean of s and p).
Layers are listed in the order in which the light meets them. Every method that evaluates the
stack takes `wl` first, then `angle_deg`, then `pol`, then keyword-only options, and puts the
wavelengths on the last axis of its result. The p transmittance into an absorbing exit medium
is the power that crosses into it, as in the tmm package. Spectra come from the toolkit's
native core, built from filmox's engine: s spectra are those of `filmox.DataPy` with phi = 0
bit for bit, and a batch of thicknesses (`Stack.batch`, Monte Carlo samples) gives each row
exactly the spectrum of its stack.

A stack evaluates the indices of its media once per wavelength grid and keeps them (a few grids
at a time): a Monte Carlo run or a fit that calls `batch` or `jacobian` again and again on the
same wavelengths interpolates no material after the first call. Stacks are immutable and a
material is a function of the wavelength, so the kept indices stay right.
"""

from __future__ import annotations

import copy
import threading
from typing import TYPE_CHECKING, Any, Callable, Iterable, Literal, Mapping, Sequence, Tuple

import numpy as np

from . import optics
from ._checks import (
    check_angle,
    check_angles,
    check_polarisation,
    check_real,
    check_wavelength_grid,
    check_wavelengths,
    is_real_dtype,
)
from ._deprecation import more_positionals_than, old_call_form
from ._evaluation import CORE
from ._material import pickling_problem
from ._media import as_medium, label, medium_index
from .checks import check_stack
from .design_file import read_design, write_design
from .dispersion import index_derivatives
from .materials import AIR, BK7
from .quarter_wave import quarter_wave_layers
from .results import Amplitudes, Ellipsometry, Spectrum

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Convention, Polarisation
    from ._material import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["Spectrum", "Stack"]

# How many wavelength grids a stack keeps the indices of.
_GRIDS_KEPT = 4

# Guards every stack's store of kept arrays (see `Stack._kept`).
_KEPT_LOCK = threading.Lock()

_Key = Tuple[int, bytes]


def _thickness(value: object, what: str) -> float:
    thickness = check_real(value, what, "nm")
    if thickness < 0:
        raise ValueError(f"{what} must be a finite thickness >= 0 in nm, got {thickness}")
    return thickness


def _is_old_batch_form(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    """The earlier order batch(wl, thicknesses, angles_deg, pol): rows where the angles now are."""
    return len(args) >= 3 and np.ndim(args[2]) == 2


def _is_old_field_form(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    """The earlier order field(wl, z_nm, angle_deg, pol): depths where the angle now is."""
    return len(args) >= 3 and np.ndim(args[2]) == 1


class Stack:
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
            material = as_medium(layer[0], f"the material of layers[{i}]")
            checked.append((material, _thickness(layer[1], f"the thickness of layers[{i}]")))
        self._layers: tuple[tuple[MaterialLike, float], ...] = tuple(checked)
        self._incidence = as_medium(incidence, "incidence")
        self._exit = as_medium(exit, "exit")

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
            (material, f"the material of layer {i} ({label(material)})")
            for i, (material, _) in enumerate(self._layers)
        ]
        media.append((self._exit, "the exit medium"))
        n = np.empty((len(media), wavelengths.size), dtype=np.complex128)
        for row, (material, what) in enumerate(media):
            n[row] = medium_index(material, wavelengths, what)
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
        r, t = CORE.spectra(d[np.newaxis], n, wavelengths, np.array([theta]), polarisation)
        return Spectrum(r[0, 0].reshape(shape), t[0, 0].reshape(shape))

    def sweep(self, wl: ArrayLike, angles_deg: ArrayLike, pol: Polarisation = "u") -> Spectrum:
        """R and T at every angle (degrees) and wavelength (nm): Spectrum(R, T) of two arrays
        of shape (len(angles_deg), len(wl)), or (len(angles_deg),) for one wavelength."""
        wavelengths, shape = check_wavelength_grid(wl)
        thetas = check_angles(angles_deg)
        polarisation = check_polarisation(pol)
        n = self.cached_indices(wavelengths)
        d = self.thicknesses
        check_stack(d, n, wavelengths)
        r, t = CORE.spectra(d[np.newaxis], n, wavelengths, thetas, polarisation)
        return Spectrum(r[0].reshape(thetas.size, *shape), t[0].reshape(thetas.size, *shape))

    # -- indices kept per wavelength grid ---------------------------------------------------

    def _kept(self, kind: str, wl: FloatArray, make: Callable[[], ComplexArray]) -> ComplexArray:
        """The array `make()` for this wavelength grid, made once and kept read-only.

        Threads may share a stack: the store is read and changed under one lock (a store is
        shared by the stacks `with_thicknesses` makes, so the lock is the module's), and
        `make()` runs outside it, so that threads with other grids do not wait for it; two
        threads that make the same grid at once keep the first array."""
        key = (kind, (wl.size, wl.tobytes()))
        with _KEPT_LOCK:
            store: dict[tuple[str, _Key], ComplexArray] = self.__dict__.setdefault(
                "_kept_arrays", {}
            )
            kept = store.get(key)
        if kept is not None:
            return kept
        array = make()
        array.flags.writeable = False
        with _KEPT_LOCK:
            kept = store.get(key)
            if kept is not None:
                return kept
            while len(store) >= 3 * _GRIDS_KEPT:
                del store[next(iter(store))]
            store[key] = array
        return array

    def cached_indices(self, wl: ArrayLike) -> ComplexArray:
        """`indices(wl)`, evaluated once per wavelength grid and kept (a read-only array)."""
        wavelengths = check_wavelengths(wl)
        return self._kept("n", wavelengths, lambda: self.indices(wavelengths))

    def _dispersion(self, wl: FloatArray) -> tuple[ComplexArray, ComplexArray]:
        """dn/dlambda and d2n/dlambda2 of every medium, shaped as the index matrix."""

        def both() -> ComplexArray:
            media = [self._incidence, *(m for m, _ in self._layers), self._exit]
            pairs = [index_derivatives(medium, wl) for medium in media]
            return np.array([np.stack(p) for p in pairs]).transpose(1, 0, 2).copy()

        derivatives = self._kept("dn", wl, both)
        return derivatives[0], derivatives[1]

    # -- evaluations of the native core ------------------------------------------------------

    @old_call_form(
        ("self", "wl", "thicknesses", "angles_deg", "pol"),
        _is_old_batch_form,
        "pass stack.batch(wl, angles_deg, pol, thicknesses=rows)",
    )
    def batch(
        self,
        wl: ArrayLike,
        angles_deg: ArrayLike = (0.0,),
        pol: Polarisation = "u",
        *,
        thicknesses: ArrayLike | None = None,
    ) -> Spectrum:
        """Spectrum(R, T), each (stacks, angles, len(wl)), of these materials with each row of
        the (stacks, layers) array `thicknesses` (nm; None: this stack's own, one row) in turn,
        at each angle (degrees): row s is `with_thicknesses(thicknesses[s]).spectrum(wl,
        angle, pol)` bit for bit, all rows in one call of the core."""
        wavelengths = check_wavelengths(wl)
        d: Any = self.thicknesses[np.newaxis] if thicknesses is None else thicknesses
        if not isinstance(d, np.ma.MaskedArray) and np.asarray(d).dtype.kind in "iu":
            d = np.asarray(d, dtype=np.float64)
        return optics.batch(d, self.cached_indices(wavelengths), wavelengths, angles_deg, pol)

    def amplitudes(self, wl: ArrayLike, angle_deg: float = 0.0) -> Amplitudes:
        """r_s, r_p, t_s, t_p at each wavelength (nm), tmm's conventions (equal to tmm.coh_tmm's
        r and t)."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.amplitudes(self.thicknesses, n, wavelengths, angle_deg)

    @old_call_form(
        ("self", "wl", "angle_deg", "pol", "quantity"),
        more_positionals_than(4),
        "pass quantity as a keyword, stack.jacobian(wl, angle_deg, pol, quantity='T'); note "
        "that the result is now (layers, wavelengths)",
    )
    def jacobian(
        self,
        wl: ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "u",
        *,
        quantity: optics.Quantity = "R",
    ) -> FloatArray:
        """dR/dd, dT/dd or dA/dd (`quantity` "R", "T" or "A") per nm of every layer: shape
        (layers, len(wl)), as `absorptance`."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.jacobian(self.thicknesses, n, wavelengths, angle_deg, pol, quantity=quantity)

    @old_call_form(
        ("self", "wl", "angle_deg", "pol", "of"),
        more_positionals_than(4),
        "pass of as a keyword, stack.phase(wl, angle_deg, pol, of='t')",
    )
    def phase(
        self,
        wl: ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "s",
        *,
        of: Literal["r", "t"] = "r",
    ) -> FloatArray:
        """The phase of r (or t, `of`="t") in rad, polarisation "s" or "p" ("u" at normal
        incidence, where it is s)."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.phase(self.thicknesses, n, wavelengths, angle_deg, pol, of=of)

    @old_call_form(
        ("self", "wl", "angle_deg", "pol", "of"),
        more_positionals_than(4),
        "pass of as a keyword, stack.group_delay(wl, angle_deg, pol, of='t')",
    )
    def group_delay(
        self,
        wl: ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "s",
        *,
        of: Literal["r", "t"] = "r",
    ) -> FloatArray:
        """Group delay dphi/domega in fs, analytic, the materials' dispersion included; pol "s"
        or "p" ("u" at normal incidence, where the two agree)."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        dn, d2n = self._dispersion(wavelengths)
        return optics.group_delay(
            self.thicknesses, n, wavelengths, angle_deg, pol, dn_dwl=dn, d2n_dwl2=d2n, of=of
        )

    @old_call_form(
        ("self", "wl", "angle_deg", "pol", "of"),
        more_positionals_than(4),
        "pass of as a keyword, stack.gdd(wl, angle_deg, pol, of='t')",
    )
    def gdd(
        self,
        wl: ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "s",
        *,
        of: Literal["r", "t"] = "r",
    ) -> FloatArray:
        """Group-delay dispersion d2phi/domega2 in fs^2, analytic, dispersion included; pol as
        `group_delay`."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        dn, d2n = self._dispersion(wavelengths)
        return optics.gdd(
            self.thicknesses, n, wavelengths, angle_deg, pol, dn_dwl=dn, d2n_dwl2=d2n, of=of
        )

    def absorptance(
        self, wl: ArrayLike, angle_deg: float = 0.0, pol: Polarisation = "u"
    ) -> FloatArray:
        """The fraction of the incident power absorbed in each layer: (layers, len(wl))."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.absorptance(self.thicknesses, n, wavelengths, angle_deg, pol)

    @old_call_form(
        ("self", "wl", "z_nm", "angle_deg", "pol"),
        _is_old_field_form,
        "pass stack.field(wl, angle_deg, pol, z_nm=depths) (pol now defaults to 'u')",
        {"pol": "s"},
    )
    def field(
        self,
        wl: ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "u",
        *,
        z_nm: ArrayLike,
    ) -> FloatArray:
        """|E|^2 relative to the incident wave at depths z_nm (nm from the first boundary):
        shape (len(z_nm), len(wl)); "u" is the mean of the s and p values."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.field(self.thicknesses, n, wavelengths, angle_deg, pol, z_nm=z_nm)

    def ellipsometry(
        self, wl: ArrayLike, angle_deg: float, *, convention: Convention = "instrument"
    ) -> Ellipsometry:
        """Ellipsometry(psi, delta) in degrees at the angle of incidence `angle_deg`.

        convention "instrument" (the default): Delta as ellipsometers and pyElli report it,
        in [0, 360); "tmm": as tmm.ellips gives it, in (-180, 180]; Delta_instrument =
        180 - Delta_tmm (mod 360), Psi the same in both (see `optics.ellipsometry_arrays`)."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.ellipsometry_arrays(
            self.thicknesses, n, wavelengths, angle_deg, convention=convention
        )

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
        with _KEPT_LOCK:
            stack.__dict__["_kept_arrays"] = self.__dict__.setdefault("_kept_arrays", {})
        return stack

    def __repr__(self) -> str:
        films = ", ".join(f"({label(m)}, {h:g})" for m, h in self._layers)
        return f"Stack([{films}], incidence={label(self._incidence)}, exit={label(self._exit)})"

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
        with _KEPT_LOCK:  # another thread may be adding the store
            items = list(self.__dict__.items())
        return {k: v for k, v in items if k not in self._CACHES}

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
                    f"({label(material)}) {problem}"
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
