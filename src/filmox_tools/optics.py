"""Amplitudes, batches, thickness derivatives, fields and group delay from the native core.

These functions take the arrays `filmox.DataPy` takes (thicknesses `d` in nm, the index matrix
`n`, media x wavelengths, row 0 the incidence medium and the last row the exit medium, and the
vacuum wavelengths `wl` in nm), checked as `check_stack` checks them, and evaluate them with
`filmox_tools._core`, a second native module built from filmox's engine. It computes the s and p
transfer matrices of the engine and reduces them to

    r = M10 / M00,  t = 1 / M00,

the amplitude coefficients of tmm's conventions (time dependence exp(-i omega t), an absorbing
medium has k > 0; r and t equal `tmm.coh_tmm`'s). R_s and T_s are filmox's own reductions:
`batch(...)`'s s spectra equal `filmox.DataPy(d, n, wl, theta, 0.0).simulate()` bit for bit. T_p
is the power carried into the exit medium also when it absorbs (as tmm and `Stack` define it).
Angles are in degrees in the incidence medium, `pol` is "s", "p" or "u" (unpolarised: the mean
of s and p), times in fs.

The core releases the interpreter lock while it computes and spreads large evaluations over its
worker threads (FILMOX_NUM_THREADS, as filmox).
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, NamedTuple, Sequence, cast

import numpy as np

from . import _core
from ._checks import check_angle, check_polarisation, check_wavelengths
from .checks import check_stack

if TYPE_CHECKING:
    from typing import Protocol

    from numpy.typing import ArrayLike, NDArray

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

# c in nm/fs (exact): omega = 2 pi c / lambda is in rad/fs for lambda in nm.
SPEED_OF_LIGHT_NM_PER_FS = 299.792458

_POLARISATION_ROW = {"s": 0, "p": 1}


class Amplitudes(NamedTuple):
    """Complex amplitude coefficients per wavelength, tmm's conventions."""

    r_s: ComplexArray
    r_p: ComplexArray
    t_s: ComplexArray
    t_p: ComplexArray


def _checked(d: object, n: object, wl: object, angle_deg: float) -> tuple[Any, Any, Any, float]:
    check_stack(d, n, wl)
    return d, n, wl, check_angle(angle_deg)


def _quantity(value: object, allowed: Sequence[str], name: str) -> str:
    if not isinstance(value, str) or value not in allowed:
        choices = ", ".join(repr(a) for a in allowed)
        raise ValueError(f"{name} must be one of {choices}, got {value!r}")
    return value


def amplitudes(
    d: FloatArray, n: ComplexArray, wl: FloatArray, angle_deg: float = 0.0
) -> Amplitudes:
    """r_s, r_p, t_s, t_p of one stack at one angle, one value per wavelength."""
    d, n, wl, theta = _checked(d, n, wl, angle_deg)
    r_s, r_p, t_s, t_p, *_ = _core.amplitudes(
        d[np.newaxis], n, wl, np.array([theta]), None, True, "s"
    )
    assert r_s is not None and r_p is not None and t_s is not None and t_p is not None
    return Amplitudes(r_s[0, 0], r_p[0, 0], t_s[0, 0], t_p[0, 0])


def _check_batch(d: object, n: object, wl: object) -> tuple[FloatArray, ComplexArray, FloatArray]:
    """The arrays of a batch: d (stacks, layers) float64, n (media, W) or (stacks, media, W)
    complex128, wl (W) float64, with check_stack's rules for their values."""
    wavelengths = check_wavelengths(wl)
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
    bad = ~np.isfinite(d) | (d < 0)
    if np.any(bad):
        s, m = (int(i) for i in np.argwhere(bad)[0])
        raise ValueError(
            f"thicknesses must be finite and >= 0 nm, got {d[s, m]} for layer {m} of stack {s}"
        )
    if not np.all(np.isfinite(n)):
        index = tuple(int(i) for i in np.argwhere(~np.isfinite(n))[0])
        raise ValueError(f"n must be finite, got {n[index]} at index {index}: check the materials")
    incidence = n[..., 0, :]
    if np.any(incidence.imag != 0):
        index = tuple(int(i) for i in np.argwhere(incidence.imag != 0)[0])
        raise ValueError(
            f"the incidence medium (row 0 of n) must be lossless, got {incidence[index]}: light "
            "cannot arrive through an absorbing half-space"
        )
    return d, n, wavelengths


def _angles(angles_deg: ArrayLike) -> FloatArray:
    angles = np.asarray(angles_deg)
    if angles.ndim != 1 or angles.dtype.kind not in "iuf" or angles.dtype == np.bool_:
        raise TypeError(
            f"angles_deg must be a 1-D sequence of angles in degrees, got dtype {angles.dtype} and "
            f"shape {angles.shape}: pass for example (0.0, 45.0)"
        )
    return np.array(
        [check_angle(float(a), f"angles_deg[{i}]") for i, a in enumerate(angles)], dtype=np.float64
    )


def batch(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angles_deg: ArrayLike = (0.0,),
    pol: str = "u",
) -> tuple[FloatArray, FloatArray]:
    """R and T of many stacks at many angles in one call: two arrays (stacks, angles, W).

    d: (stacks, layers) thicknesses in nm; n: (media, W) indices shared by every stack, or
    (stacks, media, W); wl: (W) nm; angles_deg: angles of incidence in degrees.
    """
    d, n, wl = _check_batch(d, n, wl)
    thetas = _angles(angles_deg)
    polarisation = check_polarisation(pol)
    # The core mixes the polarisations itself (unpolarised: s at normal incidence, where s and
    # p coincide, as `Stack.spectrum`), so that nothing but the two results is allocated.
    *_, r, t, _, _ = _core.amplitudes(d, n, wl, thetas, None, False, polarisation)
    return r, t


def face_spectra(
    d: FloatArray, n: ComplexArray, wl: FloatArray, transverse: FloatArray, pol: str
) -> tuple[FloatArray, FloatArray]:
    """R and T of one stack whose incidence is given by its conserved transverse index
    beta = n_0 sin(theta_0) at each wavelength (W), instead of an angle: a dispersive incidence
    medium at any angle in one call (the inner faces of a plate)."""
    check_stack(d, n, wl)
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
    *_, r, t, _, _ = _core.amplitudes(
        d[np.newaxis], n, wl, None, beta[np.newaxis], False, polarisation
    )
    return r[0, 0], t[0, 0]


def _flux_factors(n: ComplexArray, wl: FloatArray, theta: float) -> tuple[FloatArray, FloatArray]:
    """T / |t|^2 for s and p: the exit medium's Re(n cos) and Re(n conj(cos)) over n_0 cos."""
    beta = n[0].real * math.sin(theta)
    q = np.sqrt(n[-1] ** 2 - beta**2)
    incident = n[0].real * math.cos(theta)
    cos_exit = q / n[-1]
    return q.real / incident, (n[-1] * np.conj(cos_exit)).real / incident


def jacobian(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: str = "u",
    quantity: str = "R",
) -> FloatArray:
    """dR/dd or dT/dd (`quantity` "R" or "T") per nm of every layer: shape (W, layers).

    All layers at once from prefix and suffix products of the transfer matrices, at the cost of
    a few evaluations of the spectrum whatever the number of layers.
    """
    d, n, wl, theta = _checked(d, n, wl, angle_deg)
    polarisation = check_polarisation(pol)
    which = _quantity(quantity, ("R", "T"), "quantity")
    r, t, dr, dt, _, _ = _core.analyse(d, n, wl, theta, True, False)
    if which == "R":
        per_pol = 2.0 * (np.conj(r)[..., np.newaxis] * dr).real
    else:
        factors = np.stack(_flux_factors(n, wl, theta))
        per_pol = 2.0 * factors[..., np.newaxis] * (np.conj(t)[..., np.newaxis] * dt).real
    if polarisation == "u":
        return cast("FloatArray", 0.5 * (per_pol[0] + per_pol[1]))
    return cast("FloatArray", per_pol[_POLARISATION_ROW[polarisation]])


def frequency_derivatives(
    d: FloatArray,
    n: ComplexArray,
    dn_dwl: ComplexArray,
    d2n_dwl2: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
) -> tuple[ComplexArray, ComplexArray]:
    """r and t with their first and second derivatives with respect to the angular frequency
    omega (rad/fs): two arrays (2, 3, W), s then p, value then d/domega then d2/domega2.

    dn_dwl and d2n_dwl2 are the indices' derivatives with respect to the wavelength (per nm and
    per nm^2), shaped as n: the media's dispersion enters the derivatives exactly.
    """
    d, n, wl, theta = _checked(d, n, wl, angle_deg)
    for name, array in (("dn_dwl", dn_dwl), ("d2n_dwl2", d2n_dwl2)):
        if not isinstance(array, np.ndarray) or array.dtype != np.complex128:
            raise TypeError(f"{name} must be a complex128 array shaped as n, got {type(array)}")
        if array.shape != n.shape:
            raise ValueError(f"{name} must have the shape of n {n.shape}, got {array.shape}")
        if not np.all(np.isfinite(array)):
            raise ValueError(f"{name} must be finite: check the materials' dispersion")
    # lambda = 2 pi c / omega: dlambda/domega = -lambda^2 / (2 pi c), d2lambda/domega2 =
    # 2 lambda^3 / (2 pi c)^2.
    two_pi_c = 2.0 * math.pi * SPEED_OF_LIGHT_NM_PER_FS
    dl = -(wl**2) / two_pi_c
    d2l = 2.0 * wl**3 / two_pi_c**2
    dn = np.ascontiguousarray(dn_dwl * dl)
    d2n = np.ascontiguousarray(d2n_dwl2 * dl**2 + dn_dwl * d2l)
    r, t = _core.frequency(d, n, dn, d2n, wl, theta, SPEED_OF_LIGHT_NM_PER_FS)
    return r, t


def _of(value: object) -> str:
    return _quantity(value, ("r", "t"), "of")


def phase(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: str = "s",
    of: str = "r",
) -> FloatArray:
    """The phase (rad, in (-pi, pi]) of r or t (`of`) in polarisation "s" or "p"."""
    coefficients = amplitudes(d, n, wl, angle_deg)
    polarisation = _quantity(pol, ("s", "p"), "pol")
    return cast("FloatArray", np.angle(getattr(coefficients, f"{_of(of)}_{polarisation}")))


def _delay(
    d: FloatArray,
    n: ComplexArray,
    dn_dwl: ComplexArray,
    d2n_dwl2: ComplexArray,
    wl: FloatArray,
    angle_deg: float,
    pol: str,
    of: str,
) -> tuple[ComplexArray, ComplexArray]:
    polarisation = _quantity(pol, ("s", "p"), "pol")
    coefficient = _of(of)
    r, t = frequency_derivatives(d, n, dn_dwl, d2n_dwl2, wl, angle_deg)
    jet = (r if coefficient == "r" else t)[_POLARISATION_ROW[polarisation]]
    with np.errstate(divide="ignore", invalid="ignore"):
        return jet[1] / jet[0], jet[2] / jet[0]


def group_delay(
    d: FloatArray,
    n: ComplexArray,
    dn_dwl: ComplexArray,
    d2n_dwl2: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: str = "s",
    of: str = "r",
) -> FloatArray:
    """GD = dphi/domega in fs, phi the phase of r (or t) = |r| exp(i phi), analytic."""
    first, _ = _delay(d, n, dn_dwl, d2n_dwl2, wl, angle_deg, pol, of)
    return first.imag


def gdd(
    d: FloatArray,
    n: ComplexArray,
    dn_dwl: ComplexArray,
    d2n_dwl2: ComplexArray,
    wl: FloatArray,
    angle_deg: float = 0.0,
    pol: str = "s",
    of: str = "r",
) -> FloatArray:
    """GDD = d2phi/domega2 in fs^2: Im(r''/r - (r'/r)^2), analytic."""
    first, second = _delay(d, n, dn_dwl, d2n_dwl2, wl, angle_deg, pol, of)
    return (second - first**2).imag


def _layer_amplitudes(
    d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float
) -> tuple[ComplexArray, ComplexArray, ComplexArray]:
    """Forward and backward amplitudes (2, media, W) just after the boundary into each medium
    (medium 0: 1 and r), and n cos of every medium (media, W)."""
    *_, v, w = _core.analyse(d, n, wl, theta, False, True)
    assert v is not None and w is not None  # asked for
    beta = n[0].real * math.sin(theta)
    q = np.sqrt(n**2 - beta**2)  # n cos, the principal root as the engine takes it
    return v, w, q


def _power_flow(
    n: ComplexArray, q: ComplexArray, ef: ComplexArray, eb: ComplexArray, pol: int, incident: Any
) -> FloatArray:
    """The normal power flux of the fields ef, eb in media of index n and n cos = q, relative to
    the incident flux n_0 cos(theta_0) (tmm's poyn)."""
    if pol == 0:
        flux = (q * np.conj(ef + eb) * (ef - eb)).real
    else:
        flux = (n * np.conj(q / n) * (ef + eb) * np.conj(ef - eb)).real
    return cast("FloatArray", flux / incident)


def absorptance(
    d: FloatArray, n: ComplexArray, wl: FloatArray, angle_deg: float = 0.0, pol: str = "u"
) -> FloatArray:
    """The fraction of the incident power absorbed in each layer: shape (layers, W).

    With R and T it sums to 1 at every wavelength.
    """
    d, n, wl, theta = _checked(d, n, wl, angle_deg)
    polarisation = check_polarisation(pol)
    v, w, q = _layer_amplitudes(d, n, wl, theta)
    rows = [0, 1] if polarisation == "u" else [_POLARISATION_ROW[polarisation]]
    absorbed = np.zeros((d.size, wl.size))
    for row in rows:
        entering = _power_flow(n[1:], q[1:], v[row, 1:], w[row, 1:], row, q[0].real)
        absorbed += (entering[:-1] - entering[1:]) / len(rows)
    return absorbed


def field(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    z_nm: ArrayLike,
    angle_deg: float = 0.0,
    pol: str = "s",
) -> FloatArray:
    """|E|^2 relative to the incident wave at depths z_nm (nm from the first boundary; negative
    in the incidence medium, beyond the last boundary in the exit medium): shape (len(z), W)."""
    d, n, wl, theta = _checked(d, n, wl, angle_deg)
    polarisation = _quantity(pol, ("s", "p"), "pol")
    z = np.asarray(z_nm)
    if z.ndim != 1 or z.dtype.kind not in "iuf" or z.dtype == np.bool_:
        raise TypeError(
            f"z_nm must be a 1-D array of depths in nm, got dtype {z.dtype} and shape {z.shape}"
        )
    depth = z.astype(np.float64)
    if not np.all(np.isfinite(depth)):
        raise ValueError(f"z_nm must be finite, got {depth[~np.isfinite(depth)][0]}")
    v, w, q = _layer_amplitudes(d, n, wl, theta)
    row = _POLARISATION_ROW[polarisation]
    # The medium of each depth as tmm finds it: a depth on a boundary belongs to the medium behind
    # it (the p field's normal component jumps there).
    starts = np.concatenate(([0.0], np.cumsum(d)))
    medium = np.where(depth < 0, 0, np.searchsorted(starts[1:], depth, side="right") + 1)
    medium = np.minimum(medium, n.shape[0] - 1)
    offset = depth - np.where(medium == 0, 0.0, starts[np.maximum(medium - 1, 0)])
    kz = 2.0 * np.pi * q[medium] / wl  # (Z, W)
    phase_factor = np.exp(1j * kz * offset[:, np.newaxis])
    ef = v[row, medium] * phase_factor
    eb = w[row, medium] / phase_factor
    if row == 0:
        return cast("FloatArray", np.abs(ef + eb) ** 2)
    cos = q[medium] / n[medium]
    sin = n[0].real * math.sin(theta) / n[medium]
    return cast("FloatArray", np.abs((ef - eb) * cos) ** 2 + np.abs((ef + eb) * sin) ** 2)


def ellipsometry_arrays(
    d: FloatArray, n: ComplexArray, wl: FloatArray, angle_deg: float
) -> tuple[FloatArray, FloatArray]:
    """Psi and Delta in degrees as tmm.ellips defines them: tan(Psi) = |r_p / r_s|,
    Delta = arg(-r_p / r_s)."""
    coefficients = amplitudes(d, n, wl, angle_deg)
    with np.errstate(divide="ignore", invalid="ignore"):
        ratio = coefficients.r_p / coefficients.r_s
    return np.degrees(np.arctan(np.abs(ratio))), np.degrees(np.angle(-ratio))


def ellipsometry(
    stack: StackLike, wl: ArrayLike, angle_deg: float
) -> tuple[FloatArray, FloatArray]:
    """(psi_deg, delta_deg) of a `Stack` at the angle of incidence `angle_deg`."""
    wavelengths = check_wavelengths(wl)
    return ellipsometry_arrays(
        stack.thicknesses, stack.indices(wavelengths), wavelengths, angle_deg
    )
