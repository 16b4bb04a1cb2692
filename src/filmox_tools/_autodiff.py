"""What the PyTorch and JAX wrappers share: the checks of the stack they differentiate, as
NumPy arrays, with the messages of the rest of the toolkit.

Both wrappers take the thicknesses as a tensor of their framework, (L) for one stack or (S, L)
for S stacks sharing the indices `n` (media x wavelengths, row 0 the incidence medium, the
last row the exit medium, as `filmox.DataPy` takes them) and the vacuum wavelengths `wl` (nm);
each converts its tensors to NumPy and leaves the rest to these checks.

The reverse passes with respect to the indices are here too (`spectra_index_vjp`,
`amplitudes_index_vjp`), since both wrappers take them the same way. r and t are analytic in
the index n_j of every medium behind the incidence medium: d/dRe n_j = dz/dn_j and
d/dIm n_j = i dz/dn_j. The incidence medium is lossless (its k is no variable, its derivative
is taken as 0), and at an angle its real index also moves n_0 sin(theta), which the core's
dz/dn_0 includes. T = f |t|^2 has besides the flux factor f, a function of Re n_0 and of the
real and imaginary parts of the exit index apart (not analytic: through Re and conj).
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

from ._checks import check_angle, check_array, check_polarisation, check_wavelengths
from ._evaluation import CORE, flux_factor_jets, flux_factors, polarisation_rows
from .checks import check_stack

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._checks import Polarisation

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = [
    "Cotangents",
    "Problem",
    "amplitudes_index_vjp",
    "as_rows",
    "check_indices",
    "check_layout",
    "check_problem",
    "check_thickness_values",
    "spectra_index_vjp",
]


class Problem(NamedTuple):
    """Everything of an evaluation but the thicknesses: checked indices (media, W), wavelengths
    (W), the angle of incidence in radians and the polarisation."""

    n: ComplexArray
    wl: FloatArray
    theta: float
    pol: Polarisation


class Cotangents(NamedTuple):
    """The reverse pass of S thickness rows sharing one `n`: the thickness cotangent (S, L) (None
    when not asked for) and the index gradient (B, N, W) of each of B slots (rows of the same
    slot share one index matrix, such as the elements of a batch), as dL/dRe n + i dL/dIm n."""

    d: FloatArray | None
    n: ComplexArray


def as_rows(values: NDArray[Any]) -> NDArray[Any]:
    """An array (..., X) as (rows, X): the thicknesses (L) or (S, L) of a call, with any batch
    axes a framework added in front, as the (S, L) rows of one core call (also for L = 0)."""
    return values.reshape(math.prod(values.shape[:-1]), values.shape[-1])


def check_layout(shape: tuple[int, ...]) -> None:
    """The shape of the thicknesses: (L) or (S, L)."""
    if len(shape) not in (1, 2):
        raise ValueError(
            f"thicknesses must be (L,) for one stack or (S, L) for S stacks, one thickness per "
            f"layer in nm, got shape {tuple(shape)}"
        )


def check_problem(
    n: object, wl: object, angle_deg: object, pol: object, layers: int, conversion: str
) -> Problem:
    """The indices, wavelengths, angle and polarisation of stacks of `layers` layers, checked
    as `check_stack` checks them; `conversion` says how to pass n as complex128 (in the
    caller's framework)."""
    wavelengths = check_wavelengths(wl)
    indices: ComplexArray = check_array(n, "n", np.complex128, 2, conversion)
    check_indices(indices, wavelengths, layers)
    return Problem(indices, wavelengths, check_angle(angle_deg), check_polarisation(pol))


def check_indices(indices: ComplexArray, wavelengths: FloatArray, layers: int) -> None:
    """check_stack's rules for n (two media at least, one column per wavelength, finite indices
    with real parts > 0, a lossless incidence medium), with `layers` layers per stack. Gain is
    refused without check_stack's allow_gain, which these wrappers do not take."""
    media = indices.shape[0]
    # The thicknesses are checked apart and related to n here.
    check_stack(np.zeros(max(media - 2, 0)), indices, wavelengths, allow_gain=True)
    gain = indices[1:].imag < 0
    if np.any(gain):
        row, column = (int(i) for i in np.argwhere(gain)[0])
        raise ValueError(
            f"n has k < 0 (gain) at row {row + 1}, column {column} (wl = "
            f"{wavelengths[column]:g}), got {indices[row + 1, column]}: absorption is n + ik "
            "with k > 0; pass np.conj(n) if the data use n - ik"
        )
    if media != layers + 2:
        raise ValueError(
            f"n has {media} media but thicknesses has {layers} layers per stack: n needs one row "
            "per layer plus the incidence and exit media"
        )


def check_thickness_values(d: FloatArray) -> None:
    """Finite thicknesses >= 0, the first offender named by layer (and stack, for (S, L))."""
    bad = ~(np.isfinite(d) & (d >= 0))
    if np.any(bad):
        where = [int(i) for i in np.argwhere(bad)[0]]
        place = f"layer {where[-1]}" + (f" of stack {where[0]}" if d.ndim == 2 else "")
        raise ValueError(
            f"thicknesses must be finite and >= 0 nm, got {d[tuple(where)]} for {place}"
        )


def _groups(d: FloatArray) -> list[tuple[int, NDArray[np.intp]]]:
    """The rows of `d` (S, L) grouped by their bits: one index of each distinct row and the
    indices of every row equal to it (all rows one group when L = 0)."""
    if d.shape[1] == 0:
        return [(0, np.arange(d.shape[0]))]
    keys = np.ascontiguousarray(d).view(np.dtype((np.void, d.dtype.itemsize * d.shape[1])))
    _, first, inverse = np.unique(keys[:, 0], return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1)
    members = np.split(np.argsort(inverse, kind="stable"), np.cumsum(np.bincount(inverse))[:-1])
    return [(int(row), group) for row, group in zip(first, members)]


def _by_slot(values: NDArray[Any], slots: NDArray[np.intp], count: int) -> NDArray[Any]:
    """Rows (K, ...) summed per slot into (count, ...)."""
    out = np.zeros((count, *values.shape[1:]), dtype=values.dtype)
    np.add.at(out, slots, values)
    return out


def _contract(c: NDArray[Any], dz: NDArray[Any], pattern: str) -> NDArray[Any]:
    """einsum of c and dz written on the real and imaginary parts (einsum's own loops on the
    calling thread, in the same order on every run) for complex c and dz: the complex sum."""
    real = np.einsum(pattern, c.real, dz.real) - np.einsum(pattern, c.imag, dz.imag)
    imag = np.einsum(pattern, c.real, dz.imag) + np.einsum(pattern, c.imag, dz.real)
    return np.asarray(real + 1j * imag, dtype=np.complex128)


def _index_vjp(
    d: FloatArray,
    problem: Problem,
    polarisations: tuple[int, ...],
    coefficients: Any,
    slots: NDArray[np.intp],
    count: int,
    thicknesses: bool,
) -> Cotangents:
    """The reverse pass of S rows `d` (S, L) sharing `problem.n` (N, W): one core evaluation of
    the amplitudes' derivatives per distinct row, contracted with `coefficients(members, r, t)`
    as soon as it is made. For the K rows `members` of a group, with r and t (P, W) of the
    polarisation rows P, `coefficients` gives a_r and a_t (K, P, W), each loss term being
    Re(sum a dz) along a direction dz, and the real weights b (K, P, W) of the flux factors'
    derivatives (dL/dx += sum b df/dx); None where unused."""
    n, wl, theta = problem.n, problem.wl, problem.theta
    media, layers = n.shape[0], d.shape[1]
    rows = list(polarisations)
    derivatives = 2 * media
    f_s, f_p = flux_factor_jets(n, theta, derivatives)
    assert f_s.d1 is not None and f_p.d1 is not None  # asked for
    df = np.stack([f_s.d1, f_p.d1])[rows]  # (P, 2 N, W): Re n_j, then Im n_j
    cotangent = np.zeros(d.shape) if thicknesses else None
    gradient = np.zeros((count, media, wl.size), dtype=np.complex128)
    with_d = thicknesses and layers > 0
    for first, members in _groups(d):
        waves = CORE.amplitude_derivatives(
            np.ascontiguousarray(d[first]), n, wl, theta, thicknesses=with_d
        )
        a_r, a_t, b = coefficients(members, waves.r[rows], waves.t[rows])
        z = np.zeros_like(gradient)  # sum over P and w of a dz/dn_j, per slot
        for a, dz_dn, dz_dd in ((a_r, waves.dr_dn, waves.dr_dd), (a_t, waves.dt_dn, waves.dt_dd)):
            if a is None:
                continue
            z += _contract(_by_slot(a, slots[members], count), dz_dn[rows], "bpw,pwj->bjw")
            if with_d:
                assert cotangent is not None and dz_dd is not None  # asked for
                cotangent[members] += _contract(a, dz_dd[rows], "kpw,pwm->km").real
        # dL/dRe n_j = Re(z), dL/dIm n_j = Re(i z) = -Im(z): the gradient is conj(z), with the
        # incidence medium's imaginary part no variable.
        step = np.conj(z)
        step[:, 0] = z[:, 0].real
        if b is not None:
            flux = np.einsum("bpw,pjw->bjw", _by_slot(b, slots[members], count), df)
            step += flux[:, :media] + 1j * flux[:, media:]
        gradient += step
    return Cotangents(cotangent, gradient)


def spectra_index_vjp(
    d: FloatArray,
    problem: Problem,
    g_r: FloatArray | None,
    g_t: FloatArray | None,
    slots: NDArray[np.intp],
    count: int,
    thicknesses: bool,
) -> Cotangents:
    """The cotangents of R and T (S, W) of the rows `d` (S, L) in `problem.pol` with respect to
    the thicknesses (if `thicknesses`) and the indices, per slot (see `Cotangents`); g_r, g_t
    (S, W) the outputs' cotangents (None: zero). dR = 2 Re(conj(r) dr) and dT = f 2 Re(conj(t)
    dt) + |t|^2 df, each the mean over the polarisations of `pol`."""
    polarisations = polarisation_rows(problem.pol, problem.theta)
    weight = 2.0 / len(polarisations)  # 2 from d|z|^2, 1/2 for the mean of s and p
    factors = np.stack(flux_factors(problem.n, problem.theta))[list(polarisations)]

    def coefficients(members: NDArray[np.intp], r: ComplexArray, t: ComplexArray) -> Any:
        a_r = None if g_r is None else weight * g_r[members, np.newaxis] * np.conj(r)
        if g_t is None:
            return a_r, None, None
        g = g_t[members, np.newaxis]
        return a_r, weight * g * factors * np.conj(t), 0.5 * weight * g * np.abs(t) ** 2

    return _index_vjp(d, problem, polarisations, coefficients, slots, count, thicknesses)


def amplitudes_index_vjp(
    d: FloatArray,
    problem: Problem,
    cotangents: tuple[ComplexArray, ComplexArray, ComplexArray, ComplexArray],
    slots: NDArray[np.intp],
    count: int,
    thicknesses: bool,
) -> Cotangents:
    """The cotangents of r_s, r_p, t_s, t_p (S, W) of the rows `d` (S, L) with respect to the
    thicknesses (if `thicknesses`) and the indices, per slot (see `Cotangents`); `cotangents`
    the outputs' complex cotangents c in the pairing Re(c dz) (JAX's; PyTorch's gradients of
    complex outputs are their conjugates)."""
    c_r = np.stack(cotangents[:2], axis=1)  # (S, 2, W)
    c_t = np.stack(cotangents[2:], axis=1)

    def coefficients(members: NDArray[np.intp], r: ComplexArray, t: ComplexArray) -> Any:
        return c_r[members], c_t[members], None

    return _index_vjp(d, problem, (0, 1), coefficients, slots, count, thicknesses)
