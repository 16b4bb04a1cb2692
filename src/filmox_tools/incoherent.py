"""Stacks with incoherent layers: thick substrates, cover glasses and encapsulants, in which the
waves bouncing back and forth add in power, not in amplitude.

A layer much thicker than the coherence length of the light (or than the scale over which its
thickness varies across the spot) loses the phase relation between the waves that cross it
different numbers of times. The stack is then a chain of coherent sub-stacks, each between two
incoherent media (the incidence medium, the incoherent layers, the exit medium), joined by the
incoherent layers, in which a wave keeps a fraction

    a = exp(-4 pi Im(q) d / lambda)

of its power per pass (q = n cos(theta) = sqrt(n^2 - beta^2) along the refracted direction,
beta = n_0 sin(theta_0) the transverse index, the same in every medium). Each sub-stack is
evaluated by the native core from both sides, at the transverse index beta (its incidence
medium may absorb): R = |r|^2, T = |t|^2 Re(Y_out) / Re(Y_in) with Y = q for s and
n conj(q / n) for p (tmm's normalisation). The powers combine by the transfer-matrix method for
intensities (C. C. Katsidis and D. I. Siapkas, Appl. Opt. 41, 3978 (2002); E. Centurioni,
Appl. Opt. 44, 7532 (2005)), per polarisation, written as the recursion from the exit side:
with R, T the sub-stack k seen from the front, R' its reflectance and T' its transmittance
seen from the incoherent layer behind it, and rho, tau what lies behind that layer,

    rho_k = R_k + T_k T'_k a^2 rho_(k+1) / (1 - R'_k a^2 rho_(k+1))
    tau_k = T_k a tau_(k+1) / (1 - R'_k a^2 rho_(k+1))

the sums of the geometric series of the bounces in the layer (rho_K = R_K and tau_K = T_K for
the last sub-stack). T_k T'_k = |t_k t'_k|^2 (the flux factors cancel), and the flux factors of
tau telescope to Re(Y_exit) / Re(Y_0): T = f |t_0 ... t_K|^2 a_1 ... a_K / (...), f the flux
factor of a coherent stack between the same outer media.

Ellipsometry with incoherent layers (the backside reflection of a substrate): the reflected
light is an incoherent sum of partial beams, each with a Jones matrix diag(r_p, r_s) that is
the product of the amplitude coefficients along its path. Its Mueller matrix is the sum of
theirs, given by R_s, R_p and X = sum r_p conj(r_s) (see `_intensities`). Along a path the
phase of the incoherent layers is common to s and p, so X obeys the same recursion as R with
R -> r_p conj(r_s), R' -> r'_p conj(r'_s), T T' -> t_p t'_p conj(t_s t'_s) and a^2 unchanged.

Derivatives: every step above is a rational function of the sub-stacks' amplitudes and the
attenuations, so the chain rule carries the core's exact derivatives of r and t (with respect
to every index and thickness, at fixed beta) through it. The incidence medium's index also moves
beta; for a sub-stack, d/d beta follows from the scaling of the indices, beta and the
thicknesses together, r(s n, s beta, d) = r(n, beta, s d): sin(theta_0) d/d beta =
(sum_l d_l d/d d_l - sum_j n_j d/d n_j) / n_0 over the sub-stack's layers and media.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Sequence

import numpy as np

from ._evaluation import (
    CORE,
    flux_factor_jets,
    flux_factors,
    normal_index,
    p_admittance,
    transverse_index,
)
from ._intensities import Intensities, abs_squared, conjugate
from ._jets import Jet, where

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["boundaries", "incoherent_absorptance", "incoherent_intensities"]


def boundaries(layers: int, incoherent: Sequence[int]) -> list[int]:
    """The rows of the index matrix between which the coherent sub-stacks lie: 0 (the
    incidence medium), the row of each incoherent layer (layer l is row l + 1), and the exit
    medium's row layers + 1."""
    return [0, *(layer + 1 for layer in sorted(incoherent)), layers + 1]


class _Directions:
    """Where a sub-stack's derivatives go among the V = 2 N + L directions of the whole stack
    (Re n_j: j, Im n_j: N + j, thickness l: 2 N + l), with the beta term on Re n_0."""

    def __init__(self, media: int, layers: int, sin_theta: float, n_0: FloatArray) -> None:
        self.media = media
        self.count = 2 * media + layers
        self.sin_theta = sin_theta
        self.n_0 = n_0

    def amplitude(
        self,
        x: ComplexArray,
        dx_dn: ComplexArray,
        dx_dd: ComplexArray,
        rows: list[int],
        layers: list[int],
        n: ComplexArray,
        d: FloatArray,
    ) -> Jet:
        """x (W) of a sub-stack whose media are the global `rows` and whose layers the global
        `layers`, with dx_dn (W, m) and dx_dd (W, l) from the core at fixed beta."""
        d1 = np.zeros((self.count, x.size), dtype=np.complex128)
        for i, row in enumerate(rows):
            d1[row] += dx_dn[:, i]
            if row > 0:  # the incidence medium's k is no variable
                d1[self.media + row] += 1j * dx_dn[:, i]
        for i, layer in enumerate(layers):
            d1[2 * self.media + layer] += dx_dd[:, i]
        if self.sin_theta != 0.0:
            # sin(theta) dx/dbeta = (sum d dx/dd - sum n dx/dn) / n_0 (see the module's
            # docstring): n_0 moves beta = n_0 sin(theta).
            scaling = dx_dd @ d - np.einsum("wm,mw->w", dx_dn, n)
            d1[0] += scaling / self.n_0
        return Jet(x, d1)


def _substack(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    beta: FloatArray,
    rows: list[int],
    layers: list[int],
    directions: _Directions | None,
) -> tuple[list[Jet], list[Jet]]:
    """r and t of s and p light ([s, p] each) of the sub-stack of the global media `rows`
    and layers `layers`, lit from the medium of rows[0]."""
    d_sub = np.ascontiguousarray(d[layers]) if layers else np.zeros(0)
    n_sub = np.ascontiguousarray(n[rows])
    if directions is None:
        amplitudes = CORE.face_amplitudes(d_sub, n_sub, wl, beta)
        return (
            [Jet(amplitudes.r_s), Jet(amplitudes.r_p)],
            [Jet(amplitudes.t_s), Jet(amplitudes.t_p)],
        )
    waves = CORE.amplitude_derivatives(d_sub, n_sub, wl, None, transverse=beta)
    assert waves.dr_dd is not None and waves.dt_dd is not None  # asked for
    r: list[Jet] = []
    t: list[Jet] = []
    for c in (0, 1):
        for x, dx_dn, dx_dd, out in (
            (waves.r, waves.dr_dn, waves.dr_dd, r),
            (waves.t, waves.dt_dn, waves.dt_dd, t),
        ):
            out.append(directions.amplitude(x[c], dx_dn[c], dx_dd[c], rows, layers, n_sub, d_sub))
    return r, t


def _attenuation(
    n_j: ComplexArray,
    thickness: float,
    wl: FloatArray,
    beta: FloatArray,
    row: int,
    layer: int,
    directions: _Directions | None,
) -> Jet:
    """a = exp(-4 pi Im(q) d / lambda) of the incoherent layer `layer` (medium `row`)."""
    q = normal_index(n_j, beta)
    with np.errstate(over="ignore", under="ignore"):
        a = np.exp(-4.0 * math.pi * q.imag * thickness / wl)
    if directions is None:
        return Jet(a)
    index = np.where(n_j.imag == 0, n_j.real + 0j, n_j)
    d1 = np.zeros((directions.count, wl.size))
    rate = -4.0 * math.pi / wl * a  # da = rate (d Im(q) + Im(q) dd)
    with np.errstate(divide="ignore", invalid="ignore"):
        dq = index / q  # along Re n_j; i dq along Im n_j
        d1[row] += rate * thickness * dq.imag
        d1[directions.media + row] += rate * thickness * dq.real
        d1[2 * directions.media + layer] += rate * q.imag
        if directions.sin_theta != 0.0:
            d1[0] += rate * thickness * (-beta * directions.sin_theta / q).imag
    return Jet(a, d1)


def incoherent_intensities(
    d: FloatArray,
    n: ComplexArray,
    wl: FloatArray,
    theta: float,
    incoherent: Sequence[int],
    *,
    derivatives: bool = False,
) -> Intensities:
    """R_s, R_p, T_s, T_p and X (see `_intensities`) of the stack of thicknesses `d` (nm) and
    indices `n` (media x wavelengths, row 0 the lossless incidence medium) whose layers
    `incoherent` (indices into `d`) are incoherent, at the angle theta (radians); with
    `derivatives`, along the directions of `Evaluator.intensities` (Re n_j, Im n_j, d_l)."""
    media, layers = n.shape[0], d.size
    beta = transverse_index(n[0], theta)
    directions = _Directions(media, layers, math.sin(theta), n[0].real) if derivatives else None
    walls = boundaries(layers, incoherent)
    forward, backward = [], []
    for k in range(len(walls) - 1):
        rows = list(range(walls[k], walls[k + 1] + 1))
        between = list(range(walls[k], walls[k + 1] - 1))
        forward.append(_substack(d, n, wl, beta, rows, between, directions))
        if k < len(walls) - 2:  # the last sub-stack is never lit from behind
            backward.append(_substack(d, n, wl, beta, rows[::-1], between[::-1], directions))
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        (r_s, r_p), (t_s, t_p) = forward[-1]
        rho = [abs_squared(r_s), abs_squared(r_p)]
        tau = [abs_squared(t_s), abs_squared(t_p)]
        cross = r_p * conjugate(r_s)
        for k in range(len(walls) - 3, -1, -1):
            row = walls[k + 1]
            a = _attenuation(n[row], float(d[row - 1]), wl, beta, row, row - 1, directions)
            a2 = a * a
            gone = a2.v == 0  # nothing comes back through the layer (rho may be NaN there)
            (r_s, r_p), (t_s, t_p) = forward[k]
            (rb_s, rb_p), (tb_s, tb_p) = backward[k]
            for c, (r, t, rb, tb) in enumerate(((r_s, t_s, rb_s, tb_s), (r_p, t_p, rb_p, tb_p))):
                bounce = abs_squared(rb) * rho[c] * a2
                behind = abs_squared(t * tb) * rho[c] * a2 / (1.0 - bounce)
                rho[c] = abs_squared(r) + where(gone, 0.0, behind)
                tau[c] = where(gone, 0.0, abs_squared(t) * a * tau[c] / (1.0 - bounce))
            bounce = rb_p * conjugate(rb_s) * cross * a2
            round_trip = t_p * tb_p * conjugate(t_s * tb_s)
            cross = r_p * conjugate(r_s) + where(
                gone, 0.0, round_trip * cross * a2 / (1.0 - bounce)
            )
        if derivatives:
            f_s, f_p = flux_factor_jets(n, theta, 2 * media + layers)
        else:
            f_s, f_p = (Jet(f) for f in flux_factors(n, theta))
    return Intensities(rho[0], rho[1], f_s * tau[0], f_p * tau[1], cross)


def incoherent_absorptance(
    d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, incoherent: Sequence[int]
) -> FloatArray:
    """The fraction of the incident power absorbed in each layer (2, L, W), s then p, of a
    stack with incoherent layers (arguments as `incoherent_intensities`).

    The powers flow as the recursion of the module's docstring has them: sub-stack k is lit
    with P_k from the front (P_0 = 1) and with B_k from behind; into the incoherent layer behind
    it goes the forward power F = P_k T_k / (1 - R'_k a^2 rho_(k+1)), of which F a reaches the
    next sub-stack (P_(k+1)) and F a rho_(k+1) comes back to the layer's back face; B_k = F
    a^2 rho_(k+1). What each layer absorbs is the difference of the net power flux at its two
    faces: in a coherent film, P_k times its share when its sub-stack is lit from the front
    plus B_k times its share when lit from behind; in an incoherent layer, the net flux in,
    P_k T_k - B_k E'_k, less the net flux out, P_(k+1) E_(k+1) - B_(k+1) T'_(k+1), with E and
    E' the net fluxes into a sub-stack lit from the front and from behind. (In an absorbing
    incoherent layer these include the interference of each wave with its reflection at the
    face, which is coherent there: R + T + the absorptances sum to 1, as in tmm's
    inc_absorp_in_each_layer.)"""
    layers = d.size
    beta = transverse_index(n[0], theta)
    q = normal_index(n, beta)
    flux = (q.real, p_admittance(n, q).real)  # Re(Y) of every medium, s and p
    walls = boundaries(layers, incoherent)
    count = len(walls) - 1
    front, back = [], []
    for k in range(count):
        rows = list(range(walls[k], walls[k + 1] + 1))
        between = list(range(walls[k], walls[k + 1] - 1))
        d_sub = np.ascontiguousarray(d[between]) if between else np.zeros(0)
        n_sub = np.ascontiguousarray(n[rows])
        front.append(
            (CORE.face_amplitudes(d_sub, n_sub, wl, beta), CORE.face_fluxes(d_sub, n_sub, wl, beta))
        )
        if k < count - 1:
            d_back, n_back = np.ascontiguousarray(d_sub[::-1]), np.ascontiguousarray(n_sub[::-1])
            back.append(
                (
                    CORE.face_amplitudes(d_back, n_back, wl, beta),
                    CORE.face_fluxes(d_back, n_back, wl, beta),
                )
            )
    absorbed = np.zeros((2, layers, wl.size))
    with np.errstate(divide="ignore", invalid="ignore", over="ignore", under="ignore"):
        attenuation = [
            np.exp(-4.0 * math.pi * q[row].imag * d[row - 1] / wl) for row in walls[1:-1]
        ]
        for c in (0, 1):
            r = [np.abs(amplitudes[c]) ** 2 for amplitudes, _ in front]
            t = [amplitudes[2 + c] for amplitudes, _ in front]
            r_back = [np.abs(amplitudes[c]) ** 2 for amplitudes, _ in back]
            t_back = [amplitudes[2 + c] for amplitudes, _ in back]
            # rho[k]: what sub-stacks k, k + 1, ... reflect, seen from in front of sub-stack k.
            rho = [r[-1]]
            for k in range(count - 2, -1, -1):
                a2 = attenuation[k] ** 2
                bounce = r_back[k] * rho[0] * a2
                behind = np.abs(t[k] * t_back[k]) ** 2 * rho[0] * a2 / (1.0 - bounce)
                rho.insert(0, r[k] + np.where(a2 == 0, 0.0, behind))
            # The powers that light each sub-stack from the front (P) and from behind (B).
            lit, lit_behind = [np.ones(wl.size)], []
            for k in range(count - 1):
                a = attenuation[k]
                into = np.abs(t[k]) ** 2 * flux[c][walls[k + 1]] / flux[c][walls[k]]
                forward = _times(lit[k], into) / (1.0 - r_back[k] * rho[k + 1] * a * a)
                lit.append(_times(forward, a))
                lit_behind.append(_times(forward, a * a * rho[k + 1]))
            lit_behind.append(np.zeros(wl.size))
            for k in range(count):
                between = list(range(walls[k], walls[k + 1] - 1))
                fluxes = front[k][1][c]
                absorbed[c, between] = _times(lit[k], fluxes[:-1] - fluxes[1:])
                if k == count - 1:
                    break
                fluxes_back = back[k][1][c]
                absorbed[c, between] += _times(
                    lit_behind[k], fluxes_back[-2::-1] - fluxes_back[:0:-1]
                )
                # The incoherent layer behind sub-stack k, between walls[k + 1] and the next.
                into = np.abs(t[k]) ** 2 * flux[c][walls[k + 1]] / flux[c][walls[k]]
                net_in = _times(lit[k], into) - _times(lit_behind[k], fluxes_back[0])
                out_next = _times(lit[k + 1], front[k + 1][1][c][0])
                if k + 1 < count - 1:
                    b = back[k + 1][0]
                    out_back = np.abs(b[2 + c]) ** 2 * flux[c][walls[k + 1]] / flux[c][walls[k + 2]]
                    out_next = out_next - _times(lit_behind[k + 1], out_back)
                absorbed[c, walls[k + 1] - 1] = net_in - out_next
    return absorbed


def _times(power: FloatArray, share: FloatArray | float) -> FloatArray:
    """power * share, 0 where no power arrives (share may be infinite or NaN there: the flux
    factors of an evanescent layer)."""
    return np.asarray(np.where(power == 0, 0.0, power * share), dtype=np.float64)
