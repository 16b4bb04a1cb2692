"""Amplitudes, batches, thickness derivatives, fields, group delay and ellipsometry of arrays.

These functions take the arrays `filmox.DataPy` takes (thicknesses `d` in nm, the index matrix
`n`, media x wavelengths, row 0 the incidence medium and the last row the exit medium, and the
vacuum wavelengths `wl` in nm), check them as `check_stack` does, and evaluate them with the
toolkit's native core, built from filmox's engine. Its transfer matrices reduce to

    r = M10 / M00,  t = 1 / M00,

the amplitude coefficients of tmm's conventions (time dependence exp(-i omega t), an absorbing
medium has k > 0; r and t equal `tmm.coh_tmm`'s). R_s and T_s are filmox's own reductions:
`batch(...)`'s s spectra equal `filmox.DataPy(d, n, wl, theta, 0.0).simulate()` bit for bit.
T_p is the power carried into the exit medium also when it absorbs (as tmm and `Stack` define
it). Every function follows the toolkit's calling convention: the arrays, then `angle_deg`
(degrees in the incidence medium), then `pol` ("s", "p" or "u", unpolarised: the mean of s and
p; phase-type quantities take "u" only at normal incidence), then keyword-only options. Times
are in fs; wavelengths are the last axis of every result.

The core releases the interpreter lock while it computes and spreads large evaluations over its
worker threads (FILMOX_NUM_THREADS, as filmox). `Evaluator` is the object that evaluates;
`DataPyEvaluator` evaluates spectra with a loop of `filmox.DataPy` calls instead, for
comparisons (`tolerance`, `refine` and `needle` take either as `evaluator=`).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Literal

import numpy as np

from ._checks import (
    LARGEST_PHASE,
    check_angle,
    check_angles,
    check_choice,
    check_convention,
    check_depths,
    check_phase_polarisation,
    check_polarisation,
    check_stack_values,
    check_wavelengths,
    core_ready,
    is_real,
    is_sequence_of_values,
    phase_reach,
    positive_zero_k,
    refuse_masked,
)
from ._deprecation import more_positionals_than, old_call_form
from ._evaluation import (
    CORE,
    SPEED_OF_LIGHT_NM_PER_FS,
    DataPyEvaluator,
    Evaluator,
    normal_indices,
)
from .checks import checked_stack
from .results import Amplitudes, Ellipsometry, Spectrum

if TYPE_CHECKING:
    from typing import Protocol

    from numpy.typing import ArrayLike, NDArray

    from ._checks import Convention, Polarisation

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

    class StackLike(Protocol):
        """What `ellipsometry` needs of a `Stack`."""

        @property
        def thicknesses(self) -> FloatArray: ...

        def indices(self, wl: ArrayLike) -> ComplexArray: ...


__all__ = [
    "SPEED_OF_LIGHT_NM_PER_FS",
    "Amplitudes",
    "DataPyEvaluator",
    "Ellipsometry",
    "Evaluator",
    "Spectrum",
    "absorptance",
    "amplitudes",
    "batch",
    "ellipsometry",
    "ellipsometry_arrays",
    "face_spectra",
    "field",
    "frequency_derivatives",
    "gdd",
    "group_delay",
    "jacobian",
    "phase",
]

Quantity = Literal["R", "T", "A"]


def _checked(d: object, n: object, wl: object, angle_deg: object) -> tuple[Any, Any, Any, float]:
    """The arrays of one stack as `check_stack` checks them (lists and pandas Series of the
    right dtype accepted, k = -0 read as +0), and the angle in radians."""
    d_array, n_array, wl_array = checked_stack(d, n, wl)
    return d_array, n_array, wl_array, check_angle(angle_deg)


# The largest attenuation exponent Im(2 pi q d / wl) of one layer whose derivatives, fields and
# delays are evaluated: the core carries the products beyond the double range with exponents of
# their own, reduced exactly by ln 2 up to e^(2^32 ln 2) (3e9). A layer this opaque passes e^-1e9
# of the light; R and T are evaluated beyond it (batch, Stack.spectrum).
LARGEST_ATTENUATION = 1e9


def _analysed(d: object, n: object, wl: object, angle_deg: object) -> tuple[Any, Any, Any, float]:
    """`_checked`, for the derivatives, fields and delays: no layer attenuates beyond
    e^-LARGEST_ATTENUATION."""
    d_array, n_array, wl_array, theta = _checked(d, n, wl, angle_deg)
    # |Im q| <= |n| + |n_0|: the phase reach bounds the attenuation, and only a stack beyond
    # the bound needs its q.
    with np.errstate(over="ignore", invalid="ignore"):
        bound = phase_reach(n_array, wl_array)[1:-1].max(axis=-1, initial=0.0) * d_array
    if np.all(bound <= LARGEST_ATTENUATION):
        return d_array, n_array, wl_array, theta
    q = normal_indices(n_array, theta)
    with np.errstate(over="ignore", invalid="ignore"):
        exponent = 2.0 * np.pi * np.abs(q[1:-1].imag) * d_array[:, np.newaxis] / wl_array
    if np.any(exponent > LARGEST_ATTENUATION):
        layer, column = (int(i) for i in np.argwhere(exponent > LARGEST_ATTENUATION)[0])
        raise ValueError(
            f"layer {layer} ({d_array[layer]:g} thick) attenuates the light by "
            f"e^-{exponent[layer, column]:.3g} at wl = {wl_array[column]:g}: derivatives, fields "
            f"and delays are evaluated up to e^-{LARGEST_ATTENUATION:g} per layer (its R and T "
            "beyond it: batch); check that d and wl share one unit"
        )
    return d_array, n_array, wl_array, theta


# The group delay and GDD carry every quantity with its first and second derivative in omega,
# squares of derivatives included: each layer's phase thickness (radians) and the indices'
# relative dispersion lambda dn/dlambda and lambda^2 d2n/dlambda2 must stay below this, so that
# those squares stay finite. (Physical values: phases of thousands, dispersions of 0.1.)
LARGEST_DELAY_TERM = 1e100


def _delay_inputs(
    d: FloatArray, n: ComplexArray, wl: FloatArray, dn_dwl: object, d2n_dwl2: object
) -> tuple[ComplexArray, ComplexArray]:
    """The dispersion arrays of the delays, checked (see LARGEST_DELAY_TERM)."""
    first = _check_dispersion("dn_dwl", dn_dwl, n)
    second = _check_dispersion("d2n_dwl2", d2n_dwl2, n)
    with np.errstate(over="ignore", invalid="ignore"):
        relative = {
            "dn_dwl": np.abs(first) * wl,
            "d2n_dwl2": np.abs(second) * wl**2,
        }
        phases = phase_reach(n, wl)[1:-1] * d[:, np.newaxis]
    for name, values in relative.items():
        if np.any(~(values <= LARGEST_DELAY_TERM)):
            row, column = (int(i) for i in np.argwhere(~(values <= LARGEST_DELAY_TERM))[0])
            raise ValueError(
                f"{name} at row {row}, column {column} (wl = {wl[column]:g}) makes a relative "
                f"dispersion of {values[row, column]:g}, beyond {LARGEST_DELAY_TERM:g}: check "
                "the materials' dispersion and that it is per nm"
            )
    if np.any(phases > LARGEST_DELAY_TERM):
        layer, column = (int(i) for i in np.argwhere(phases > LARGEST_DELAY_TERM)[0])
        raise ValueError(
            f"layer {layer} ({d[layer]:g} thick) has a phase thickness beyond "
            f"{LARGEST_DELAY_TERM:g} radians at wl = {wl[column]:g}: its group delay and GDD are "
            "not evaluated (its R and T are); check that d and wl share one unit"
        )
    return first, second


def _array_of(value: object, name: str) -> object:
    """`value` as the array NumPy makes of a list, tuple or pandas Series; a masked array is
    refused, anything else is passed on for the caller's type check."""
    refuse_masked(value, name)
    if not isinstance(value, np.ndarray) and is_sequence_of_values(value):
        try:
            return np.asarray(value)
        except (TypeError, ValueError):
            return value
    return value


def amplitudes(
    d: FloatArray, n: ComplexArray, wl: FloatArray, angle_deg: float = 0.0
) -> Amplitudes:
    """r_s, r_p, t_s, t_p of one stack at one angle, one value per wavelength."""
    d, n, wl, theta = _checked(d, n, wl, angle_deg)
    return CORE.amplitudes(d, n, wl, theta)


def _check_batch(d: object, n: object, wl: object) -> tuple[FloatArray, ComplexArray, FloatArray]:
    """The arrays of a batch: d (stacks, layers) float64, n (media, W) or (stacks, media, W)
    complex128, wl (W) float64, with check_stack's rules and messages for their values."""
    wavelengths = check_wavelengths(wl)
    d = _array_of(d, "d")
    n = _array_of(n, "n")
    if not isinstance(d, np.ndarray) or d.dtype != np.float64 or d.ndim != 2:
        raise TypeError(
            f"thicknesses must be a 2-D float64 array (stacks, layers) in nm, got "
            f"{type(d).__name__} {getattr(d, 'dtype', '')} of shape {getattr(d, 'shape', '')}: "
            "pass np.asarray(thicknesses, dtype=float).reshape(stacks, layers)"
        )
    if not isinstance(n, np.ndarray) or n.dtype != np.complex128 or n.ndim not in (2, 3):
        raise TypeError(
            f"n must be a complex128 array (media, wavelengths) or (stacks, media, wavelengths), "
            f"got {type(n).__name__} {getattr(n, 'dtype', '')} of shape "
            f"{getattr(n, 'shape', '')}: pass np.asarray(n, dtype=complex)"
        )
    stacks, layers = d.shape
    media, columns = n.shape[-2:]
    if n.ndim == 3 and n.shape[0] != stacks:
        raise ValueError(
            f"n has indices for {n.shape[0]} stacks but thicknesses has {stacks} rows: pass one "
            "(media, wavelengths) matrix per stack, or one shared by all"
        )
    if media != layers + 2:
        raise ValueError(
            f"n has {media} media but thicknesses has {layers} layers per stack: n needs one row "
            "per layer plus the incidence and exit media"
        )
    if columns != wavelengths.size:
        raise ValueError(
            f"n has {columns} columns but wl has {wavelengths.size} wavelengths: one column of n "
            "per wavelength"
        )
    check_stack_values(d, n, wavelengths, allow_gain=False, gain_option=False)
    return core_ready(d), core_ready(positive_zero_k(n)), wavelengths


def batch(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angles_deg: ArrayLike = (0.0,),
    pol: Polarisation = "u",
) -> Spectrum:
    """R and T of many stacks at many angles in one call: Spectrum of two (stacks, angles, W).

    d: (stacks, layers) thicknesses in nm; n: (media, W) indices shared by every stack, or
    (stacks, media, W); wl: (W) nm; angles_deg: angles of incidence in degrees.
    """
    d, n, wl = _check_batch(d, n, wl)
    thetas = check_angles(angles_deg)
    polarisation = check_polarisation(pol)
    return CORE.spectra(d, n, wl, thetas, polarisation)


def face_spectra(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    transverse: FloatArray,
    pol: Polarisation = "u",
) -> Spectrum:
    """R and T of one stack whose incidence is given by its conserved transverse index
    beta = n_0 sin(theta_0) at each wavelength (W), instead of an angle: a dispersive incidence
    medium at any angle in one call (the inner faces of a plate)."""
    d, n, wl = checked_stack(d, n, wl)
    beta = np.asarray(transverse)
    if beta.dtype != np.float64 or beta.shape != wl.shape or not np.all(np.isfinite(beta)):
        raise ValueError(
            f"transverse must be a finite float64 array with one n_0 sin(theta_0) per wavelength "
            f"{wl.shape}, got dtype {beta.dtype} and shape {beta.shape}"
        )
    if np.any(np.abs(beta) >= n[0].real):
        j = int(np.flatnonzero(np.abs(beta) >= n[0].real)[0])
        raise ValueError(
            f"transverse index {beta[j]} at {wl[j]:g} nm is not below the incidence index "
            f"{n[0, j].real}: no light arrives at that angle"
        )
    polarisation = check_polarisation(pol)
    return CORE.face_spectra(d, n, wl, core_ready(beta), polarisation)


def check_quantity(quantity: object) -> Quantity:
    """'R', 'T' or 'A' (the absorptance 1 - R - T)."""
    for option in ("R", "T", "A"):
        if isinstance(quantity, str) and quantity == option:
            return option
    raise ValueError(f"quantity must be one of 'R', 'T', 'A', got {quantity!r}")


def select_quantity(jacobians: Spectrum, quantity: Quantity) -> FloatArray:
    """The derivative of R, T or A = 1 - R - T from those of R and T."""
    if quantity == "R":
        return jacobians.R
    if quantity == "T":
        return jacobians.T
    return -(jacobians.R + jacobians.T)


@old_call_form(
    ("d", "n", "wl", "angle_deg", "pol", "quantity"),
    more_positionals_than(5),
    "pass quantity as a keyword, jacobian(d, n, wl, angle_deg, pol, quantity='T'); note that the "
    "result is now (layers, wavelengths)",
)
def jacobian(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
    *,
    quantity: Quantity = "R",
) -> FloatArray:
    """dR/dd, dT/dd or dA/dd (`quantity` "R", "T" or "A") per nm of every layer: shape
    (layers, W), as `absorptance`.

    All layers at once from prefix and suffix products of the transfer matrices, at the cost of
    a few evaluations of the spectrum whatever the number of layers.
    """
    d, n, wl, theta = _analysed(d, n, wl, angle_deg)
    polarisation = check_polarisation(pol)
    which = check_quantity(quantity)
    return select_quantity(CORE.power_jacobians(d, n, wl, theta, polarisation), which)


def _is_old_delay_form(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    """A call of the earlier order (d, n, dn_dwl, d2n_dwl2, wl, ...): a complex third array."""
    return len(args) >= 3 and np.iscomplexobj(args[2])


def _check_dispersion(name: str, array: object, n: ComplexArray) -> ComplexArray:
    array = _array_of(array, name)
    if not isinstance(array, np.ndarray) or array.dtype != np.complex128:
        raise TypeError(
            f"{name} must be a complex128 array shaped as n, got {type(array).__name__}: pass "
            f"np.asarray({name}, dtype=complex)"
        )
    if array.shape != n.shape:
        raise ValueError(f"{name} must have the shape of n {n.shape}, got {array.shape}")
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite: check the materials' dispersion")
    return core_ready(array)


@old_call_form(
    ("d", "n", "dn_dwl", "d2n_dwl2", "wl", "angle_deg"),
    _is_old_delay_form,
    "pass frequency_derivatives(d, n, wl, angle_deg, dn_dwl=..., d2n_dwl2=...)",
)
def frequency_derivatives(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
    *,
    dn_dwl: ComplexArray,
    d2n_dwl2: ComplexArray,
) -> tuple[ComplexArray, ComplexArray]:
    """r and t with their first and second derivatives with respect to the angular frequency
    omega (rad/fs): two arrays (2, 3, W), s then p, value then d/domega then d2/domega2.

    dn_dwl and d2n_dwl2 are the indices' derivatives with respect to the wavelength (per nm and
    per nm^2), shaped as n: the media's dispersion enters the derivatives exactly.
    """
    d, n, wl, theta = _analysed(d, n, wl, angle_deg)
    first, second = _delay_inputs(d, n, wl, dn_dwl, d2n_dwl2)
    return CORE.frequency_derivatives(d, n, first, second, wl, theta)


def _of(value: object) -> Literal["r", "t"]:
    return "r" if check_choice(value, ("r", "t"), "of") == "r" else "t"


@old_call_form(
    ("d", "n", "wl", "angle_deg", "pol", "of"),
    more_positionals_than(5),
    "pass of as a keyword, phase(d, n, wl, angle_deg, pol, of='t')",
)
def phase(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: Polarisation = "s",
    *,
    of: Literal["r", "t"] = "r",
) -> FloatArray:
    """The phase (rad, in (-pi, pi]) of r or t (`of`) in polarisation "s" or "p"; "u" at
    normal incidence is s (tmm's r_p is -r_s there: the same wave, the opposite sign
    convention of its field)."""
    d, n, wl, theta = _checked(d, n, wl, angle_deg)
    polarisation = check_phase_polarisation(pol, theta, "phase")
    coefficient = _of(of)
    coefficients = CORE.amplitudes(d, n, wl, theta)
    row = "p" if polarisation == "p" else "s"
    return np.asarray(np.angle(getattr(coefficients, f"{coefficient}_{row}")), dtype=np.float64)


def _delays(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angle_deg: float,
    pol: Polarisation,
    dn_dwl: ComplexArray,
    d2n_dwl2: ComplexArray,
    of: Literal["r", "t"],
    what: str,
) -> tuple[ComplexArray, ComplexArray]:
    """c'/c and c''/c (W) of the coefficient c = r or t, derivatives in omega."""
    d, n, wl, theta = _analysed(d, n, wl, angle_deg)
    polarisation = check_phase_polarisation(pol, theta, what)
    coefficient = _of(of)
    first, second = _delay_inputs(d, n, wl, dn_dwl, d2n_dwl2)
    r, t = CORE.frequency_ratios(d, n, first, second, wl, theta)
    ratios = (r if coefficient == "r" else t)[1 if polarisation == "p" else 0]
    return ratios[0], ratios[1]


_DELAY_PARAMETERS = ("d", "n", "dn_dwl", "d2n_dwl2", "wl", "angle_deg", "pol", "of")


@old_call_form(
    _DELAY_PARAMETERS,
    _is_old_delay_form,
    "pass group_delay(d, n, wl, angle_deg, pol, dn_dwl=..., d2n_dwl2=..., of=...)",
)
def group_delay(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: Polarisation = "s",
    *,
    dn_dwl: ComplexArray,
    d2n_dwl2: ComplexArray,
    of: Literal["r", "t"] = "r",
) -> FloatArray:
    """GD = dphi/domega in fs, phi the phase of r (or t) = |r| exp(i phi), analytic; pol "s"
    or "p", "u" at normal incidence."""
    first, _ = _delays(d, n, wl, angle_deg, pol, dn_dwl, d2n_dwl2, of, "group delay")
    return np.asarray(first.imag, dtype=np.float64)


@old_call_form(
    _DELAY_PARAMETERS,
    _is_old_delay_form,
    "pass gdd(d, n, wl, angle_deg, pol, dn_dwl=..., d2n_dwl2=..., of=...)",
)
def gdd(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: Polarisation = "s",
    *,
    dn_dwl: ComplexArray,
    d2n_dwl2: ComplexArray,
    of: Literal["r", "t"] = "r",
) -> FloatArray:
    """GDD = d2phi/domega2 in fs^2: Im(r''/r - (r'/r)^2), analytic; pol as `group_delay`."""
    first, second = _delays(d, n, wl, angle_deg, pol, dn_dwl, d2n_dwl2, of, "GDD")
    return np.asarray((second - first**2).imag, dtype=np.float64)


def absorptance(
    d: FloatArray, n: ComplexArray, wl: FloatArray, angle_deg: float = 0.0, pol: Polarisation = "u"
) -> FloatArray:
    """The fraction of the incident power absorbed in each layer: shape (layers, W).

    With R and T it sums to 1 at every wavelength.
    """
    d, n, wl, theta = _analysed(d, n, wl, angle_deg)
    polarisation = check_polarisation(pol)
    return CORE.absorptance(d, n, wl, theta, polarisation)


def _is_old_field_form(args: tuple[Any, ...], kwargs: dict[str, Any]) -> bool:
    """The earlier order (d, n, wl, z_nm, angle_deg, pol): depths where the angle now is."""
    return len(args) >= 4 and not is_real(args[3])


@old_call_form(
    ("d", "n", "wl", "z_nm", "angle_deg", "pol"),
    _is_old_field_form,
    "pass field(d, n, wl, angle_deg, pol, z_nm=...) (pol now defaults to 'u')",
    {"pol": "s"},
)
def field(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
    *,
    z_nm: ArrayLike,
) -> FloatArray:
    """|E|^2 relative to the incident wave at depths z_nm (nm from the first boundary; negative
    in the incidence medium, beyond the last boundary in the exit medium): shape (len(z), W).
    Unpolarised light ("u") is the mean of the s and p values."""
    d, n, wl, theta = _analysed(d, n, wl, angle_deg)
    polarisation = check_polarisation(pol)
    depths = check_depths(z_nm)
    reach = phase_reach(n, wl).max(initial=0.0) * np.abs(depths).max(initial=0.0)
    if reach > LARGEST_PHASE:
        raise ValueError(
            f"z_nm reaches {np.abs(depths).max():g}, so deep that the phase of the waves there "
            f"exceeds {LARGEST_PHASE:g} radians: give depths within the stack and a few "
            "wavelengths around it"
        )
    return CORE.field(d, n, wl, theta, polarisation, depths)


def ellipsometry_arrays(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angle_deg: float | ArrayLike,
    *,
    convention: Convention = "instrument",
) -> Ellipsometry:
    """Psi and Delta in degrees at the angle of incidence `angle_deg`: Ellipsometry(psi, delta),
    each (W); for a 1-D sequence of angles, each (A, W), row a the values at angle_deg[a], all
    angles from one pass of the core.

    tan(Psi) = |r_p / r_s| in both conventions. convention "instrument" (the default): Delta as
    ellipsometers and pyElli report it, rho = tan(Psi) exp(i Delta) with their signs,
    Delta = -arg(r_p / r_s) in [0, 360) for this module's exp(-i omega t); "tmm": as
    tmm.ellips gives it, Delta = arg(-r_p / r_s) in (-180, 180]. The two differ by
    Delta_instrument = 180 - Delta_tmm (mod 360).
    """
    if np.ndim(angle_deg) != 0:
        d_array, n_array, wl_array = checked_stack(d, n, wl)
        thetas = check_angles(angle_deg, "angle_deg")
        return CORE.ellipsometry_angles(
            d_array, n_array, wl_array, thetas, check_convention(convention)
        )
    d, n, wl, theta = _checked(d, n, wl, angle_deg)
    return CORE.ellipsometry(d, n, wl, theta, check_convention(convention))


def ellipsometry(
    stack: StackLike,
    wl: ArrayLike,
    angle_deg: float | ArrayLike,
    *,
    convention: Convention = "instrument",
) -> Ellipsometry:
    """Ellipsometry(psi, delta) in degrees of a `Stack` at the angle of incidence `angle_deg`
    (or each (A, W) at a 1-D sequence of angles, as `ellipsometry_arrays`); the same as
    `stack.ellipsometry(wl, angle_deg, convention=...)` (see `ellipsometry_arrays` for the
    conventions)."""
    wavelengths = check_wavelengths(wl)
    return ellipsometry_arrays(
        stack.thicknesses, stack.indices(wavelengths), wavelengths, angle_deg, convention=convention
    )
