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
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Iterable,
    Literal,
    Mapping,
    Sequence,
    Tuple,
    Union,
    cast,
)

import numpy as np

from . import optics
from ._checks import (
    check_angle,
    check_angles,
    check_choice,
    check_convention,
    check_polarisation,
    check_real,
    check_wavelength_grid,
    check_wavelengths,
    is_real_dtype,
    refuse_masked,
)
from ._deprecation import more_positionals_than, old_call_form
from ._evaluation import CORE
from ._intensities import observe_intensities
from ._material import pickling_problem
from ._media import as_medium, label, medium_index
from .checks import check_stack
from .design_file import read_design, write_design
from .dispersion import index_derivatives
from .free import Free, FreeOr, value_of
from .incoherent import incoherent_absorptance, incoherent_intensities
from .materials import AIR, BK7
from .quarter_wave import quarter_wave_layers
from .results import Amplitudes, Ellipsometry, Spectrum

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Convention, Polarisation
    from ._intensities import Quantity
    from ._material import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["Layer", "Spectrum", "Stack"]

# How many wavelength grids a stack keeps the indices of.
_GRIDS_KEPT = 4

# Guards every stack's store of kept arrays (see `Stack._kept`).
_KEPT_LOCK = threading.Lock()

_Key = Tuple[int, bytes]

# A layer as `Stack.layers` gives it: (material, thickness in nm), coherent, or (material,
# thickness in nm, "incoherent") for a layer whose internal reflections add in power.
Layer = Union[Tuple["MaterialLike", float], Tuple["MaterialLike", float, Literal["incoherent"]]]


def _thickness(value: object, what: str) -> float:
    thickness = check_real(value_of(value), what, "nm")
    if thickness < 0:
        raise ValueError(f"{what} must be a finite thickness >= 0 in nm, got {thickness}")
    return thickness


def _coherence(value: object, i: int) -> str:
    """The third entry of a layer: "incoherent" (or "coherent", the default)."""
    if isinstance(value, str) and value in ("coherent", "incoherent"):
        return value
    raise ValueError(
        f"the third entry of layers[{i}] must be 'incoherent' (a thick layer, whose waves add in "
        f"power) or 'coherent', got {value!r}"
    )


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
    indices, or a number (a constant index). A layer written (material, thickness in nm,
    "incoherent") is thick: the waves in it add in power, not in amplitude (a substrate, a cover
    glass; see `incoherent`). `incidence` must be lossless. The exit medium is semi-infinite: no
    light comes back from a rear face (make the substrate an incoherent layer, or see
    `coated_plate`). Stacks are immutable; `with_thicknesses` and `reversed` return new ones.
    """

    def __init__(
        self,
        layers: Iterable[tuple[MaterialLike, FreeOr] | tuple[MaterialLike, FreeOr, str]],
        incidence: MaterialLike = AIR,
        exit: MaterialLike = BK7,
    ) -> None:
        if isinstance(layers, (str, bytes)) or not isinstance(layers, Iterable):
            raise TypeError(
                f"layers must be a sequence of (material, thickness in nm) pairs, got "
                f"{type(layers).__name__}: pass for example [(materials.MGF2, 99.6)]"
            )
        checked: list[Layer] = []
        # Thicknesses given as Free parameters, by layer: a fit adjusts them; the layers hold
        # their start values.
        self._free_thicknesses: dict[int, Free] = {}
        for i, layer in enumerate(layers):
            if (
                not isinstance(layer, Sequence)
                or isinstance(layer, str)
                or len(layer) not in (2, 3)
            ):
                raise TypeError(
                    f"layers[{i}] must be a (material, thickness in nm) pair, or (material, "
                    f"thickness in nm, 'incoherent') for a thick layer, got {layer!r}"
                )
            material = as_medium(layer[0], f"the material of layers[{i}]")
            thickness = _thickness(layer[1], f"the thickness of layers[{i}]")
            if isinstance(layer[1], Free):
                self._free_thicknesses[i] = layer[1]
            if len(layer) == 3 and _coherence(layer[2], i) == "incoherent":
                checked.append((material, thickness, "incoherent"))
            else:
                checked.append((material, thickness))
        self._layers: tuple[Layer, ...] = tuple(checked)
        self._incidence = as_medium(incidence, "incidence")
        self._exit = as_medium(exit, "exit")

    @property
    def layers(self) -> tuple[Layer, ...]:
        """The layers from the incidence side: (material, thickness in nm) pairs, and
        (material, thickness in nm, "incoherent") for the incoherent ones."""
        return self._layers

    @property
    def layer_pairs(self) -> tuple[tuple[MaterialLike, float], ...]:
        """The (material, thickness in nm) pair of every layer, coherent or not, from the
        incidence side: `layers` without the coherence flags."""
        return tuple((layer[0], layer[1]) for layer in self._layers)

    @property
    def free_thicknesses(self) -> dict[int, Free]:
        """The thicknesses given as `free.Free` parameters, by layer index (a fit adjusts
        them; `layers` and `thicknesses` hold their start values)."""
        return dict(self._free_thicknesses)

    @property
    def incoherent_layers(self) -> tuple[int, ...]:
        """The indices of the incoherent layers in `layers` (empty for a coherent stack)."""
        return tuple(i for i, layer in enumerate(self._layers) if len(layer) == 3)

    def check_coherent(self, what: str) -> None:
        """ValueError if the stack has incoherent layers, which `what` (a method or function
        that works with amplitudes or coherent stacks only) cannot evaluate."""
        incoherent = self.incoherent_layers
        if incoherent:
            i = incoherent[0]
            material, thickness = self._layers[i][:2]
            raise ValueError(
                f"{what} takes coherent stacks only, but layer {i} ({label(material)}, "
                f"{thickness:g} nm) is incoherent: the phases of the waves in it are not "
                "defined; evaluate the coherent films alone, or use spectrum, sweep, "
                "ellipsometry or filmox_tools.observe"
            )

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
        return np.array([layer[1] for layer in self._layers], dtype=np.float64)

    def indices(self, wl: ArrayLike) -> ComplexArray:
        """The index matrix filmox takes: shape (layers + 2, len(wl)), complex128.

        Row 0 is the incidence medium, the last row the exit medium, column j belongs to wl[j]
        (wl: 1-D float64 array of wavelengths in nm).
        """
        wavelengths = check_wavelengths(wl)
        media = [(self._incidence, "the incidence medium")]
        media += [
            (material, f"the material of layer {i} ({label(material)})")
            for i, (material, *_) in enumerate(self._layers)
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
        if self.incoherent_layers:
            r, t = self._incoherent_spectrum(d, n, wavelengths, theta, polarisation)
            return Spectrum(r.reshape(shape), t.reshape(shape))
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
        if self.incoherent_layers:
            pairs = [
                self._incoherent_spectrum(d, n, wavelengths, float(theta), polarisation)
                for theta in thetas
            ]
            r = np.array([pair[0] for pair in pairs]).reshape(thetas.size, wavelengths.size)
            t = np.array([pair[1] for pair in pairs]).reshape(thetas.size, wavelengths.size)
            return Spectrum(r.reshape(thetas.size, *shape), t.reshape(thetas.size, *shape))
        r, t = CORE.spectra(d[np.newaxis], n, wavelengths, thetas, polarisation)
        return Spectrum(r[0].reshape(thetas.size, *shape), t[0].reshape(thetas.size, *shape))

    # -- incoherent layers -----------------------------------------------------------------

    def _incoherent_spectrum(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: Polarisation
    ) -> tuple[FloatArray, FloatArray]:
        """R and T of this stack, with incoherent layers (see `incoherent`), from its arrays."""
        powers = incoherent_intensities(d, n, wl, theta, self.incoherent_layers)
        one: Polarisation = "s" if pol == "u" and theta == 0.0 else pol
        r = observe_intensities(powers, "R", one, "instrument").value
        t = observe_intensities(powers, "T", one, "instrument").value
        return r, t

    def depolarisation(self, wl: ArrayLike, angle_deg: float) -> FloatArray:
        """The depolarisation of the reflected light, 1 - sqrt(N^2 + C^2 + S^2) with N, C, S
        its normalised Stokes quantities for polarised light in (see `_intensities`): 0 for a
        coherent stack; the incoherent reflections from the back of an incoherent layer add
        beams of other polarisation states. wl: 1-D float64, nm; angle_deg in degrees."""
        wavelengths = check_wavelengths(wl)
        theta = check_angle(angle_deg)
        n = self.cached_indices(wavelengths)
        d = self.thicknesses
        check_stack(d, n, wavelengths)
        if not self.incoherent_layers:
            return np.zeros(wavelengths.size)
        powers = incoherent_intensities(d, n, wavelengths, theta, self.incoherent_layers)
        depolarisation = observe_intensities(powers, "psi", "u", "instrument").depolarisation
        assert depolarisation is not None  # given with Psi
        return depolarisation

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
            media = [self._incidence, *(layer[0] for layer in self._layers), self._exit]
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
        if self.incoherent_layers:
            refuse_masked(d, "thicknesses")
            return self._incoherent_batch(np.asarray(d), wavelengths, angles_deg, pol)
        return optics.batch(d, self.cached_indices(wavelengths), wavelengths, angles_deg, pol)

    def _incoherent_batch(
        self, d: FloatArray, wl: FloatArray, angles_deg: ArrayLike, pol: Polarisation
    ) -> Spectrum:
        """`batch` of a stack with incoherent layers: a stack and an angle at a time."""
        if d.ndim != 2:
            raise ValueError(
                f"thicknesses must be 2-D, (stacks, layers), got shape {d.shape}: pass one row "
                "per stack"
            )
        thetas = check_angles(angles_deg)
        polarisation = check_polarisation(pol)
        n = self.cached_indices(wl)
        r = np.empty((d.shape[0], thetas.size, wl.size))
        t = np.empty_like(r)
        for s, row in enumerate(d):
            rows = self.with_thicknesses(row).thicknesses  # checked
            check_stack(rows, n, wl)
            for a, theta in enumerate(thetas):
                r[s, a], t[s, a] = self._incoherent_spectrum(
                    rows, n, wl, float(theta), polarisation
                )
        return Spectrum(r, t)

    def amplitudes(self, wl: ArrayLike, angle_deg: float = 0.0) -> Amplitudes:
        """r_s, r_p, t_s, t_p at each wavelength (nm), tmm's conventions (equal to tmm.coh_tmm's
        r and t)."""
        self.check_coherent("Stack.amplitudes")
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
        (layers, len(wl)), as `absorptance`; exact, also with incoherent layers."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        if not self.incoherent_layers:
            return optics.jacobian(
                self.thicknesses, n, wavelengths, angle_deg, pol, quantity=quantity
            )
        theta = check_angle(angle_deg)
        polarisation = check_polarisation(pol)
        what = check_choice(quantity, ("R", "T", "A"), "quantity")
        d = self.thicknesses
        check_stack(d, n, wavelengths)
        powers = incoherent_intensities(
            d, n, wavelengths, theta, self.incoherent_layers, derivatives=True
        )
        one: Polarisation = "s" if polarisation == "u" and theta == 0.0 else polarisation
        jacobian = observe_intensities(powers, cast("Quantity", what), one, "instrument").jacobian
        assert jacobian is not None  # asked for
        return np.ascontiguousarray(jacobian[2 * n.shape[0] :])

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
        self.check_coherent("Stack.phase")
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
        self.check_coherent("Stack.group_delay")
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
        self.check_coherent("Stack.gdd")
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        dn, d2n = self._dispersion(wavelengths)
        return optics.gdd(
            self.thicknesses, n, wavelengths, angle_deg, pol, dn_dwl=dn, d2n_dwl2=d2n, of=of
        )

    def absorptance(
        self, wl: ArrayLike, angle_deg: float = 0.0, pol: Polarisation = "u"
    ) -> FloatArray:
        """The fraction of the incident power absorbed in each layer: (layers, len(wl)). With
        incoherent layers, from the power that reaches each coherent sub-stack from either
        side and the net power flux at each incoherent layer's faces (see
        `incoherent.incoherent_absorptance`); R, T and the absorptances sum to 1."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        if not self.incoherent_layers:
            return optics.absorptance(self.thicknesses, n, wavelengths, angle_deg, pol)
        theta = check_angle(angle_deg)
        polarisation = check_polarisation(pol)
        d = self.thicknesses
        check_stack(d, n, wavelengths)
        both = incoherent_absorptance(d, n, wavelengths, theta, self.incoherent_layers)
        if polarisation == "s" or (polarisation == "u" and theta == 0.0):
            return np.ascontiguousarray(both[0])
        if polarisation == "p":
            return np.ascontiguousarray(both[1])
        return np.asarray(0.5 * (both[0] + both[1]), dtype=np.float64)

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
        self.check_coherent("Stack.field")
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        return optics.field(self.thicknesses, n, wavelengths, angle_deg, pol, z_nm=z_nm)

    def ellipsometry(
        self, wl: ArrayLike, angle_deg: float | ArrayLike, *, convention: Convention = "instrument"
    ) -> Ellipsometry:
        """Ellipsometry(psi, delta) in degrees at the angle of incidence `angle_deg`, each (W);
        at a 1-D sequence of angles each (A, W), row a at angle_deg[a], the indices evaluated
        once and every angle from one pass of the core.

        convention "instrument" (the default): Delta as ellipsometers and pyElli report it,
        in [0, 360); "tmm": as tmm.ellips gives it, in (-180, 180]; Delta_instrument =
        180 - Delta_tmm (mod 360), Psi the same in both (see `optics.ellipsometry_arrays`).
        With incoherent layers, the angles of the normalised Stokes quantities of the reflected
        light, the incoherent sum of its partial beams (see `incoherent`); `depolarisation`
        gives how far it is from polarised."""
        wavelengths = check_wavelengths(wl)
        n = self.cached_indices(wavelengths)
        if self.incoherent_layers and np.ndim(angle_deg) != 0:
            check_angles(angle_deg, "angle_deg")
            rows = [
                self.ellipsometry(wavelengths, float(angle), convention=convention)
                for angle in np.asarray(angle_deg, dtype=np.float64)
            ]
            shape = (len(rows), wavelengths.size)
            return Ellipsometry(
                np.array([row.psi for row in rows]).reshape(shape),
                np.array([row.delta for row in rows]).reshape(shape),
            )
        if self.incoherent_layers:
            chosen = check_convention(convention)
            theta = check_angle(angle_deg)
            d = self.thicknesses
            check_stack(d, n, wavelengths)
            powers = incoherent_intensities(d, n, wavelengths, theta, self.incoherent_layers)
            return Ellipsometry(
                observe_intensities(powers, "psi", "u", chosen).value,
                observe_intensities(powers, "delta", "u", chosen).value,
            )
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
            (layer[0], _thickness(float(h), f"thicknesses[{i}]"), *layer[2:])
            for i, (layer, h) in enumerate(zip(self._layers, values))
        ]
        stack = Stack(layers, incidence=self._incidence, exit=self._exit)
        # The same media: the new stack shares the indices this one has kept, so a fit or a
        # design loop that steps through thicknesses interpolates its materials only once.
        with _KEPT_LOCK:
            stack.__dict__["_kept_arrays"] = self.__dict__.setdefault("_kept_arrays", {})
        return stack

    def __repr__(self) -> str:
        films = ", ".join(
            f"({label(m)}, {h:g}{', incoherent' if rest else ''})" for m, h, *rest in self._layers
        )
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
        media += [(f"layer {i}", m) for i, (m, *_) in enumerate(self._layers)]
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
