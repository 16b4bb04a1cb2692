"""Every evaluation of a stack's arrays, in one place.

The toolkit's modules check their arguments, assemble the arrays `filmox.DataPy` takes
(thicknesses `d` in nm, the index matrix `n`, media x wavelengths, row 0 the incidence medium,
and the vacuum wavelengths `wl` in nm) and hand them to an `Evaluator`, which computes with the
toolkit's native core `_core` (built from filmox's engine) and, where the core's transfer
matrices leave the double range, with `filmox.DataPy`, which rescales them. Nothing else in the
package calls either. Angles here are in radians; the arrays are already checked.

Two reductions of the physics are written here once.

n cos(theta). The transverse index beta = n_0 sin(theta_0) is the same in every medium, so
q = n cos(theta) = sqrt(n^2 - beta^2), the principal root, as the engine takes it: Re(q) >= 0,
and a lossless medium beyond the critical angle has q = +i |q| (the evanescent wave decays).
An index whose k is -0 (`np.conj` of a real index) is read with k = +0 first, or the root
would land on the other side of its branch cut. At an angle theta in medium 0, q is formed as
q^2 = (n - n_0)(n + n_0) + (n_0 cos theta)^2, the same number written so that nothing cancels
near grazing incidence (`normal_indices`; the core does the same from 80 degrees on).

Flux factors. The transmitted power is T = f |t|^2 with f_s = Re(q_exit) / q_0 for s light and
f_p = Re(n_exit conj(q_exit / n_exit)) / q_0 for p light (the normal component of the Poynting
vector of a p wave, tmm's convention): for an absorbing exit medium at oblique incidence they
differ. filmox multiplies both polarisations' |t|^2 by f_s, so its p transmittance is taken
times f_p / f_s; the core applies f_p itself. For a lossless exit medium the two are the same.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, Literal, NamedTuple

import filmox
import numpy as np

from . import _core
from ._intensities import (
    Intensities,
    abs_squared,
    conjugate,
    contract,
    delta_degrees,
    observe_intensities,
)
from ._jets import Jet
from .results import Amplitudes, Ellipsometry, Spectrum

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._checks import Convention, Polarisation
    from ._intensities import Directions, Quantity

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = [
    "CORE",
    "GRAZING_RADIANS",
    "SPEED_OF_LIGHT_NM_PER_FS",
    "AmplitudeDerivatives",
    "DataPyEvaluator",
    "Evaluator",
    "IndexJacobians",
    "datapy_spectrum",
    "flux_factor_jets",
    "flux_factors",
    "normal_index",
    "normal_indices",
    "p_admittance",
    "polarisation_rows",
    "transverse_index",
]

# c in nm/fs (exact): omega = 2 pi c / lambda is in rad/fs for lambda in nm.
SPEED_OF_LIGHT_NM_PER_FS = 299.792458

# From this angle of incidence on (80 degrees, as math.radians gives it) the core forms every
# medium's q from n_0 cos(theta) (the grazing form, near 90 degrees, module docstring): below it
# filmox's formula, whose s spectra are DataPy's bits.
GRAZING_RADIANS = math.radians(80.0)

# filmox weights s by cos(phi)^2 and p by sin(phi)^2.
_PHI = {"s": 0.0, "p": math.pi / 2}


def transverse_index(n_incidence: ComplexArray | FloatArray, theta: float) -> FloatArray:
    """beta = n_0 sin(theta_0) at each wavelength, conserved through the stack."""
    return np.asarray(n_incidence.real * math.sin(theta), dtype=np.float64)


def normal_index(n: ComplexArray, beta: FloatArray) -> ComplexArray:
    """q = n cos(theta) = sqrt(n^2 - beta^2) of each medium (rows of `n`, or one row), the
    principal root, a zero k read as +0 (see the module's docstring)."""
    index = np.where(n.imag == 0, n.real + 0j, n)
    return np.asarray(np.sqrt(index**2 - beta**2), dtype=np.complex128)


def normal_indices(
    n: ComplexArray, theta: float, incidence: ComplexArray | None = None
) -> ComplexArray:
    """q = n cos(theta_m) of each medium (rows of `n`, row 0 the incidence medium, or the rows
    of `n` lit from the medium `incidence`) at the angle theta in the incidence medium:
    q_0 = n_0 cos(theta) from the angle itself, and every q^2 = (n - n_0)(n + n_0) + q_0^2,
    which is n^2 - (n_0 sin theta)^2 without its cancellation near 90 degrees (where
    n_0^2 sin^2 theta is all but n_0^2). The principal root, a zero k read as +0."""
    n0 = (n[0] if incidence is None else incidence).real
    return _normal_of(n, n0, n0 * math.cos(theta))


def _normal_of(n: ComplexArray, n0: FloatArray, q0: FloatArray) -> ComplexArray:
    """q of each medium from the reference medium's real index n0 and its q0 = n0 cos(theta):
    the principal root of (n - n0)(n + n0) + q0^2, a zero k read as +0."""
    index = np.where(n.imag == 0, n.real + 0j, n)
    square = (index - n0) * (index + n0) + q0 * q0
    square = np.where(square.imag == 0, square.real + 0j, square)
    return np.asarray(np.sqrt(square), dtype=np.complex128)


def p_admittance(n: ComplexArray, q: ComplexArray) -> ComplexArray:
    """n conj(q / n): the factor of a p wave's normal power flux, Re(Y (E+ + E-) conj(E+ - E-))
    for the forward and backward amplitudes E+ and E- (Y = q for an s wave)."""
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.asarray(n * np.conj(q / n), dtype=np.complex128)


def flux_factors(n: ComplexArray, theta: float) -> tuple[FloatArray, FloatArray]:
    """T / |t|^2 for s and for p light at each wavelength (see the module's docstring)."""
    q_exit = normal_indices(n[-1], theta, n[0])
    incident = n[0].real * math.cos(theta)
    return q_exit.real / incident, p_admittance(n[-1], q_exit).real / incident


def _polarisation_rows(pol: Polarisation, theta: float) -> tuple[int, ...]:
    """The rows (0 s, 1 p) whose mean is `pol`: unpolarised light is the mean of s and p, and s
    alone at normal incidence, where the two coincide."""
    if pol == "s" or (pol == "u" and theta == 0.0):
        return (0,)
    return (1,) if pol == "p" else (0, 1)


# For the wrappers' reverse passes, which take the same rows.
polarisation_rows = _polarisation_rows


def _mean_of_rows(values: FloatArray, rows: tuple[int, ...]) -> FloatArray:
    if len(rows) == 1:
        return np.asarray(values[rows[0]], dtype=np.float64)
    return np.asarray(0.5 * (values[0] + values[1]), dtype=np.float64)


def datapy_spectrum(
    d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: Polarisation
) -> Spectrum:
    """R and T (W) of one stack from `filmox.DataPy`: s with phi = 0, p with phi = pi / 2 and
    its transmittance taken as power (see the module's docstring), unpolarised the mean."""
    results = []
    for row in _polarisation_rows(pol, theta):
        one: Literal["s", "p"] = "s" if row == 0 else "p"
        simulation = filmox.DataPy(d, n, wl, theta, _PHI[one]).simulate()
        r, t = simulation.r, simulation.t
        if one == "p" and theta != 0.0:
            f_s, f_p = flux_factors(n, theta)
            with np.errstate(divide="ignore", invalid="ignore"):
                ratio = f_p / f_s
            # Exactly 1 for a lossless exit medium; T = 0 anyway where the wave is evanescent.
            applies = (n[-1].imag != 0) & (f_s != 0) & np.isfinite(ratio)
            t = t * np.where(applies, ratio, 1.0)
        results.append((r, t))
    if len(results) == 1:
        return Spectrum(*results[0])
    (r_s, t_s), (r_p, t_p) = results
    return Spectrum(0.5 * (r_s + r_p), 0.5 * (t_s + t_p))


class AmplitudeDerivatives(NamedTuple):
    """r and t of s and p light (2, W) and their derivatives: with respect to the complex index
    of every medium (2, W, N; r and t are analytic in each index, so d/d Re n = d/dn and
    d/d Im n = i d/dn) and to every thickness (2, W, L, per nm; None when not asked for)."""

    r: ComplexArray
    t: ComplexArray
    dr_dn: ComplexArray
    dt_dn: ComplexArray
    dr_dd: ComplexArray | None
    dt_dd: ComplexArray | None


class IndexJacobians(NamedTuple):
    """An observable (W) with its derivatives with respect to the real part (N, W) and the
    imaginary part (N, W) of every medium's index, row 0 the incidence medium (lossless: its
    imaginary part is no variable, that row is 0), and to every thickness (L, W, per nm)."""

    value: FloatArray
    real: FloatArray
    imag: FloatArray
    thickness: FloatArray


class Evaluator:
    """Evaluates checked arrays with the native core (the default of every entry point).

    R and T: the s spectra are filmox's own reductions, bit for bit what `DataPy(d, n, wl,
    theta, 0.0).simulate()` returns; p takes the weights 0 and 1 (where `DataPy(..., pi / 2)`
    adds cos(pi / 2)^2 = 3.7e-33 of s) with T as the power into the exit medium; unpolarised
    light is their mean, s alone at normal incidence. A wavelength whose R or T is not finite
    (transfer matrices beyond the double range: micrometres of metal, thousands of layers) is
    evaluated again with `DataPy`, which rescales the product. The core keeps derivatives,
    fields and delays in range there itself (binary exponents of their own, jets divided by
    powers of two): physical values, never NaN for finite inputs. From 80 degrees on
    (GRAZING_RADIANS) the core forms every q from n_0 cos(theta), and its s spectra are no
    longer DataPy's bits but the exact values (module docstring).
    Subclasses may replace how spectra and their thickness derivatives are computed (see
    `DataPyEvaluator`); the amplitude quantities always come from the core.
    """

    def spectra(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, thetas: FloatArray, pol: Polarisation
    ) -> Spectrum:
        """R and T, each (S, A, W), of S thickness rows `d` (S, L) at the angles `thetas` (A),
        with the indices `n` (L + 2, W) shared by every row or (S, L + 2, W), one per row."""
        *_, r, t, _, _ = _core.amplitudes(d, n, wl, thetas, None, False, pol)
        bad = ~(np.isfinite(r) & np.isfinite(t))
        if np.any(bad):
            for s, a in zip(*np.nonzero(np.any(bad, axis=2))):
                columns = np.flatnonzero(bad[s, a])
                indices = (n if n.ndim == 2 else n[s])[:, columns]
                again = datapy_spectrum(
                    np.ascontiguousarray(d[s]),
                    np.ascontiguousarray(indices),
                    np.ascontiguousarray(wl[columns]),
                    float(thetas[a]),
                    pol,
                )
                r[s, a, columns], t[s, a, columns] = again
        return Spectrum(r, t)

    def face_spectra(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, beta: FloatArray, pol: Polarisation
    ) -> Spectrum:
        """R and T (W) of one stack lit with the transverse index `beta` (W) at each wavelength
        instead of one angle (a dispersive incidence medium at any angle in one call)."""
        *_, r, t, _, _ = _core.amplitudes(d[np.newaxis], n, wl, None, beta[np.newaxis], False, pol)
        return Spectrum(r[0, 0], t[0, 0])

    def power_jacobians(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: Polarisation
    ) -> Spectrum:
        """dR/dd and dT/dd, each (L, W), per nm: exact derivatives of the core's r and t from
        one pass of prefix and suffix products, dR = 2 Re(conj(r) dr), dT = f 2 Re(conj(t) dt)
        with f the flux factor of each polarisation (a constant of the thicknesses)."""
        if d.size == 0:
            empty = np.zeros((0, wl.size))
            return Spectrum(empty, empty.copy())
        r, t, dr, dt = self._amplitude_derivatives(d, n, wl, theta)
        d_r = 2.0 * (np.conj(r)[..., np.newaxis] * dr).real.transpose(0, 2, 1)
        factors = np.stack(flux_factors(n, theta))[:, np.newaxis, :]
        d_t = 2.0 * factors * (np.conj(t)[..., np.newaxis] * dt).real.transpose(0, 2, 1)
        rows = _polarisation_rows(pol, theta)
        return Spectrum(_mean_of_rows(d_r, rows), _mean_of_rows(d_t, rows))

    # -- design: thickness Jacobians of many rows, needle derivatives -------------------------

    def power_jacobian_rows(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: Polarisation
    ) -> Spectrum:
        """dR/dd and dT/dd, each (S, L, W), of S thickness rows `d` (S, L) sharing the indices
        `n`: row s is `power_jacobians(d[s], ...)` bit for bit (one core pass per row; the
        products by conj(r) and the flux factors over all rows at once). An evaluator whose
        `power_jacobians` is its own (such as `DataPyEvaluator`) is called row by row."""
        rows, layers = d.shape
        if type(self).power_jacobians is not Evaluator.power_jacobians or layers == 0:
            each = [self.power_jacobians(np.ascontiguousarray(row), n, wl, theta, pol) for row in d]
            shape = (rows, layers, wl.size)
            return Spectrum(
                np.array([j.R for j in each]).reshape(shape),
                np.array([j.T for j in each]).reshape(shape),
            )
        r = np.empty((rows, 2, wl.size), dtype=np.complex128)
        t = np.empty_like(r)
        dr = np.empty((rows, 2, wl.size, layers), dtype=np.complex128)
        dt = np.empty_like(dr)
        for s in range(rows):
            r[s], t[s], dr[s], dt[s] = self._amplitude_derivatives(
                np.ascontiguousarray(d[s]), n, wl, theta
            )
        d_r = 2.0 * (np.conj(r)[..., np.newaxis] * dr).real.transpose(1, 0, 3, 2)
        factors = np.stack(flux_factors(n, theta))[:, np.newaxis, np.newaxis, :]
        d_t = 2.0 * factors * (np.conj(t)[..., np.newaxis] * dt).real.transpose(1, 0, 3, 2)
        used = _polarisation_rows(pol, theta)
        return Spectrum(_mean_of_rows(d_r, used), _mean_of_rows(d_t, used))

    def needle_derivatives(
        self,
        d: FloatArray,
        n: ComplexArray,
        wl: FloatArray,
        theta: float,
        pol: Polarisation,
        candidates: ComplexArray,
        layer: NDArray[np.int64],
        offset: FloatArray,
    ) -> Spectrum:
        """dR/d delta and dT/d delta, each (C, Z, W), per nm of a thin layer (a needle) of each
        candidate index (rows of `candidates`, (C, W)) inserted at each depth, given as its
        layer (Z, 0-based) and the distance from that layer's front (Z, nm). From the core's
        changes of r and t: dR = 2 Re(conj(r) dr) and dT = f 2 Re(conj(t) dt), f the flux
        factor of each polarisation (the sign convention of r_p drops out of |r|^2)."""
        r, t, dr, dt = _core.needle_terms(d, n, wl, theta, candidates, layer, offset)
        d_r = 2.0 * (np.conj(r)[:, np.newaxis, np.newaxis] * dr).real
        factors = np.stack(flux_factors(n, theta))[:, np.newaxis, np.newaxis]
        d_t = 2.0 * factors * (np.conj(t)[:, np.newaxis, np.newaxis] * dt).real
        used = _polarisation_rows(pol, theta)
        return Spectrum(_mean_of_rows(d_r, used), _mean_of_rows(d_t, used))

    @staticmethod
    def _amplitude_derivatives(
        d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float
    ) -> tuple[ComplexArray, ComplexArray, ComplexArray, ComplexArray]:
        """r, t (2, W) and their thickness derivatives (2, W, L), s then p."""
        r, t, dr, dt, _, _ = _core.analyse(d, n, wl, theta, True, False)
        assert dr is not None and dt is not None  # asked for
        return r, t, dr, dt

    def amplitudes(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float
    ) -> Amplitudes:
        """r_s, r_p, t_s, t_p (W) of one stack at one angle."""
        r_s, r_p, t_s, t_p, *_ = _core.amplitudes(
            d[np.newaxis], n, wl, np.array([theta]), None, True, "s"
        )
        assert r_s is not None and r_p is not None and t_s is not None and t_p is not None
        return Amplitudes(r_s[0, 0], r_p[0, 0], t_s[0, 0], t_p[0, 0])

    def amplitude_batch(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float
    ) -> tuple[Amplitudes, Spectrum, Spectrum]:
        """r_s, r_p, t_s, t_p and the spectra of s and of p light, each (S, W), of S thickness
        rows `d` (S, L) at one angle, `n` shared (L + 2, W) or one per row (S, L + 2, W): one
        call of the core. Row s is `amplitudes(d[s], ...)` and `spectra(d[s:s+1], ...)`."""
        r_s, r_p, t_s, t_p, big_r_s, big_t_s, big_r_p, big_t_p = _core.amplitudes(
            d, n, wl, np.array([theta]), None, True, "sp"
        )
        assert r_s is not None and r_p is not None and t_s is not None and t_p is not None
        assert big_r_p is not None and big_t_p is not None  # asked for ("sp")
        return (
            Amplitudes(r_s[:, 0], r_p[:, 0], t_s[:, 0], t_p[:, 0]),
            Spectrum(big_r_s[:, 0], big_t_s[:, 0]),
            Spectrum(big_r_p[:, 0], big_t_p[:, 0]),
        )

    def ellipsometry(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, convention: Convention
    ) -> Ellipsometry:
        """Psi and Delta (W), degrees, in `convention` (see `_intensities.delta_degrees`)."""
        ratio = self.ellipsometric_ratios(d, n, wl, np.array([theta]))[0]
        return Ellipsometry(np.degrees(np.arctan(np.abs(ratio))), delta_degrees(ratio, convention))

    def ellipsometry_angles(
        self,
        d: FloatArray,
        n: ComplexArray,
        wl: FloatArray,
        thetas: FloatArray,
        convention: Convention,
    ) -> Ellipsometry:
        """Psi and Delta (A, W), degrees, at each of the angles `thetas` (A) from one call of
        the core; row a is `ellipsometry(..., thetas[a], ...)`, formed row by row from the
        same ratios by the same operations."""
        psi = np.empty((thetas.size, wl.size))
        delta = np.empty((thetas.size, wl.size))
        if thetas.size == 0:
            return Ellipsometry(psi, delta)
        ratios = self.ellipsometric_ratios(d, n, wl, thetas)
        for a, ratio in enumerate(ratios):
            psi[a] = np.degrees(np.arctan(np.abs(ratio)))
            delta[a] = delta_degrees(ratio, convention)
        return Ellipsometry(psi, delta)

    def ellipsometric_ratios(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, thetas: FloatArray
    ) -> ComplexArray:
        """rho = r_p / r_s (A, W) of one stack at each of the angles `thetas` (A), from one
        call of the core: tan(Psi) = |rho|, and Delta is the phase of rho (`ellipsometry`)."""
        r_s, r_p, *_ = _core.amplitudes(d[np.newaxis], n, wl, thetas, None, True, "s")
        assert r_s is not None and r_p is not None
        ratios = np.empty((thetas.size, wl.size), dtype=np.complex128)
        # Row by row: each angle's quotients are those of the same division on its own.
        with np.errstate(divide="ignore", invalid="ignore"):
            for a in range(thetas.size):
                np.divide(r_p[0, a], r_s[0, a], out=ratios[a])
        return ratios

    def ellipsometry_jacobians(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, convention: Convention
    ) -> Ellipsometry:
        """dPsi/dd and dDelta/dd, each (L, W), degrees per nm, from the core's derivatives of
        r_s and r_p: d rho = (dr_p r_s - r_p dr_s) / r_s^2 for rho = r_p / r_s, d Psi =
        d|rho| / (1 + |rho|^2), d arg(rho) = Im(d rho / rho); Delta is arg(rho) or its
        negative, as the convention has it."""
        r, _, dr, _ = self._amplitude_derivatives(d, n, wl, theta)
        r_s, r_p = r[0][:, np.newaxis], r[1][:, np.newaxis]
        rho = r_p / r_s
        d_rho = (dr[1] * r_s - r_p * dr[0]) / r_s**2
        size = np.abs(rho)
        d_psi = np.degrees((np.conj(rho) * d_rho).real / size / (1.0 + size**2))
        d_arg = np.degrees((d_rho / rho).imag)
        d_delta = d_arg if convention == "tmm" else -d_arg
        return Ellipsometry(
            np.ascontiguousarray(d_psi.T, dtype=np.float64),
            np.ascontiguousarray(d_delta.T, dtype=np.float64),
        )

    def frequency_derivatives(
        self,
        d: FloatArray,
        n: ComplexArray,
        dn_dwl: ComplexArray,
        d2n_dwl2: ComplexArray,
        wl: FloatArray,
        theta: float,
    ) -> tuple[ComplexArray, ComplexArray]:
        """r and t with their first and second derivatives in omega (rad/fs): two arrays
        (2, 3, W), s then p, value then d/domega then d2/domega2. dn_dwl and d2n_dwl2 are the
        indices' derivatives in the wavelength (per nm, per nm^2), shaped as n."""
        dn, d2n = _omega_derivatives(dn_dwl, d2n_dwl2, wl)
        r, t = _core.frequency(d, n, dn, d2n, wl, theta, SPEED_OF_LIGHT_NM_PER_FS)
        return r, t

    def frequency_ratios(
        self,
        d: FloatArray,
        n: ComplexArray,
        dn_dwl: ComplexArray,
        d2n_dwl2: ComplexArray,
        wl: FloatArray,
        theta: float,
    ) -> tuple[ComplexArray, ComplexArray]:
        """c'/c and c''/c of c = r and of c = t, derivatives in omega (rad/fs): two arrays
        (2, 2, W), s then p, first then second. The group delay is Im(c'/c) and the GDD
        Im(c''/c - (c'/c)^2); the core keeps the product in range where the transfer matrices
        leave it, so these are the physical values also where t itself lies below the double
        range."""
        dn, d2n = _omega_derivatives(dn_dwl, d2n_dwl2, wl)
        r, t = _core.frequency_ratios(d, n, dn, d2n, wl, theta, SPEED_OF_LIGHT_NM_PER_FS)
        return r, t

    def _layer_waves(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float
    ) -> tuple[ComplexArray, ComplexArray, ComplexArray]:
        """Forward and backward amplitudes (2, media, W) just after the boundary into each
        medium (medium 0: 1 and r), and q = n cos of every medium (media, W)."""
        *_, v, w = _core.analyse(d, n, wl, theta, False, True)
        assert v is not None and w is not None  # asked for
        return v, w, normal_indices(n, theta)

    def absorptance(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: Polarisation
    ) -> FloatArray:
        """The fraction of the incident power absorbed in each layer, (L, W): the difference
        of the normal power flux at its two faces, relative to the incident flux q_0."""
        v, w, q = self._layer_waves(d, n, wl, theta)
        return _absorbed(v, w, q, n, _polarisation_rows(pol, theta))

    def field(
        self,
        d: FloatArray,
        n: ComplexArray,
        wl: FloatArray,
        theta: float,
        pol: Polarisation,
        z_nm: FloatArray,
    ) -> FloatArray:
        """|E|^2 relative to the incident wave at the depths `z_nm` (Z), shape (Z, W); a depth
        on a boundary belongs to the medium behind it (the p field's normal component jumps
        there), as in tmm. Unpolarised: the mean of the s and p values."""
        v, w, q = self._layer_waves(d, n, wl, theta)
        starts = np.concatenate(([0.0], np.cumsum(d)))
        medium = np.where(z_nm < 0, 0, np.searchsorted(starts[1:], z_nm, side="right") + 1)
        medium = np.minimum(medium, n.shape[0] - 1)
        offset = z_nm - np.where(medium == 0, 0.0, starts[np.maximum(medium - 1, 0)])
        kz = 2.0 * np.pi * q[medium] / wl  # (Z, W)
        exponent = 1j * kz * offset[:, np.newaxis]
        with np.errstate(over="ignore", under="ignore", invalid="ignore", divide="ignore"):
            phase_factor = np.exp(exponent)
        rows = _polarisation_rows(pol, theta)
        intensity = np.zeros((z_nm.size, wl.size))
        for row in rows:
            ef = _wave(v[row, medium], phase_factor, exponent)
            eb = _wave(w[row, medium], 1.0 / phase_factor, -exponent)
            if row == 0:
                intensity += np.abs(ef + eb) ** 2 / len(rows)
            else:
                cos = q[medium] / n[medium]
                sin = transverse_index(n[0], theta) / n[medium]
                e2 = np.abs((ef - eb) * cos) ** 2 + np.abs((ef + eb) * sin) ** 2
                intensity += e2 / len(rows)
        return intensity

    # -- sensitivities to the indices ------------------------------------------------------

    def amplitude_derivatives(
        self,
        d: FloatArray,
        n: ComplexArray,
        wl: FloatArray,
        theta: float | None,
        *,
        transverse: FloatArray | None = None,
        thicknesses: bool = True,
    ) -> AmplitudeDerivatives:
        """r, t and their derivatives with respect to every index and thickness, from the two
        passes of the core. At an angle `theta` the incidence medium's index also moves the
        transverse index n_0 sin(theta) of every medium; with `transverse` (W) given instead,
        that stays fixed (the incidence medium may then absorb)."""
        r, t, dr_dn, dt_dn, dr, dt = _core.index_derivatives(
            d, n, wl, theta, transverse=transverse, jacobian=thicknesses
        )
        return AmplitudeDerivatives(r, t, dr_dn, dt_dn, dr, dt)

    def face_amplitudes(
        self,
        d: FloatArray,
        n: ComplexArray,
        wl: FloatArray,
        transverse: FloatArray,
        reference: FloatArray | None = None,
    ) -> Amplitudes:
        """r_s, r_p, t_s, t_p (W) of one stack lit with the transverse index `transverse` (W)
        at each wavelength; the incidence medium may absorb. `reference` (2, W), as in
        `face_spectra`: the index of the medium the angle is given in and its n cos(theta),
        from which every medium's q is formed near grazing incidence."""
        extra = None if reference is None else reference[:, np.newaxis]
        r_s, r_p, t_s, t_p, *_ = _core.amplitudes(
            d[np.newaxis], n, wl, None, transverse[np.newaxis], True, "s", reference=extra
        )
        assert r_s is not None and r_p is not None and t_s is not None and t_p is not None
        return Amplitudes(r_s[0, 0], r_p[0, 0], t_s[0, 0], t_p[0, 0])

    def face_fluxes(
        self,
        d: FloatArray,
        n: ComplexArray,
        wl: FloatArray,
        transverse: FloatArray,
        reference: FloatArray | None = None,
    ) -> FloatArray:
        """The net power flux into each medium behind the incidence medium (2, L + 1, W), s
        then p, just behind its front face, over the incident flux, of one stack lit with the
        transverse index `transverse` (W) from an incidence medium that may absorb: Re(Y (E+ +
        E-) conj(E+ - E-)) for s (Y = q) and its p form (Y = n conj(q / n)) over Re(Y_0), tmm's
        normalisation. A layer absorbs the difference of the fluxes at its two faces, and the
        last row is the transmittance. `reference` as in `face_amplitudes`."""
        *_, v, w = _core.analyse(
            d, n, wl, None, False, True, transverse=transverse, reference=reference
        )
        assert v is not None and w is not None  # asked for
        q = normal_index(n, transverse) if reference is None else _normal_of(n, *reference)
        admittances = (q, p_admittance(n, q))
        fluxes = np.empty((2, d.size + 1, wl.size))
        for row in (0, 1):
            ef, eb = v[row, 1:], w[row, 1:]
            y = admittances[row]
            if row == 0:
                flux = (y[1:] * np.conj(ef + eb) * (ef - eb)).real
            else:
                flux = (y[1:] * (ef + eb) * np.conj(ef - eb)).real
            with np.errstate(divide="ignore", invalid="ignore"):
                fluxes[row] = flux / y[0].real
        return fluxes

    def intensities(
        self,
        d: FloatArray,
        n: ComplexArray,
        wl: FloatArray,
        theta: float,
        *,
        derivatives: bool = True,
        terms: Directions | None = None,
        transmitted: bool = True,
    ) -> Intensities:
        """R_s, R_p, T_s, T_p and X = r_p conj(r_s) of one coherent stack at the angle theta,
        with (`derivatives`) their derivatives along V = 2 N + L directions: the real parts of
        the N indices, their imaginary parts (0 for the incidence medium's row 0: it is
        lossless), then the L thicknesses (per nm). With `terms` (see `_intensities.contract`),
        along the H directions they combine instead: the amplitudes' derivatives are combined
        first, so that the powers are formed along H directions only.

        R = |r|^2, T = f |t|^2 with the flux factor f = Re(Y_exit) / (n_0 cos theta), Y = q
        for s and n conj(q / n) for p (q = sqrt(n^2 - beta^2), beta = n_0 sin theta). f
        depends on the exit index (not analytically: through Re and conj, so its real and
        imaginary parts are separate directions) and on n_0, through beta and n_0 cos theta.

        With `transmitted` False (derivatives only), T_s and T_p are left out, NaN without
        derivatives: what only R, Psi and Delta need skips their jets and the flux factors'.
        """
        if not derivatives:
            r_s, r_p, t_s, t_p = (Jet(x) for x in self.amplitudes(d, n, wl, theta))
            f_s, f_p = (Jet(f) for f in flux_factors(n, theta))
        else:
            media, layers = n.shape[0], d.size
            waves = self.amplitude_derivatives(d, n, wl, theta)
            assert waves.dr_dd is not None and waves.dt_dd is not None  # asked for

            d_r = _directions(waves.dr_dn, waves.dr_dd, terms)
            r_s, r_p = Jet(waves.r[0], d_r[0]), Jet(waves.r[1], d_r[1])
            if not transmitted:
                left_out = Jet(np.full(wl.size, np.nan))
                return Intensities(
                    abs_squared(r_s), abs_squared(r_p), left_out, left_out, r_p * conjugate(r_s)
                )
            d_t = _directions(waves.dt_dn, waves.dt_dd, terms)
            t_s, t_p = Jet(waves.t[0], d_t[0]), Jet(waves.t[1], d_t[1])
            f_s, f_p = flux_factor_jets(n, theta, 2 * media + layers)
            if terms is not None:
                f_s, f_p = contract(f_s, terms), contract(f_p, terms)
        return Intensities(
            abs_squared(r_s),
            abs_squared(r_p),
            f_s * abs_squared(t_s),
            f_p * abs_squared(t_p),
            r_p * conjugate(r_s),
        )

    def index_jacobians(
        self,
        d: FloatArray,
        n: ComplexArray,
        wl: FloatArray,
        theta: float,
        pol: Polarisation,
        quantity: Quantity,
        convention: Convention = "instrument",
    ) -> IndexJacobians:
        """R, T, A (in `pol`), Psi or Delta (degrees, in `convention`) of one coherent stack
        at the angle theta, with their exact derivatives with respect to the real and the
        imaginary part of every medium's index and to every thickness (see `IndexJacobians`).
        The value is the one `spectra` or `ellipsometry` gives, to the bit."""
        media = n.shape[0]
        observed = observe_intensities(self.intensities(d, n, wl, theta), quantity, pol, convention)
        assert observed.jacobian is not None  # the quantities carry derivatives
        if quantity in ("psi", "delta"):
            psi, delta = self.ellipsometry(d, n, wl, theta, convention)
            value = psi if quantity == "psi" else delta
        else:
            r, t = self.spectra(d[np.newaxis], n, wl, np.array([theta]), pol)
            r, t = r[0, 0], t[0, 0]
            value = r if quantity == "R" else t if quantity == "T" else 1.0 - r - t
        jacobian = observed.jacobian
        return IndexJacobians(
            np.asarray(value, dtype=np.float64),
            np.ascontiguousarray(jacobian[:media]),
            np.ascontiguousarray(jacobian[media : 2 * media]),
            np.ascontiguousarray(jacobian[2 * media :]),
        )

    # Batches and their vector-Jacobian products, for the PyTorch and JAX wrappers. A reverse
    # pass needs sum_w g_w dR_w/dd_m for the cotangent g of each output, never the Jacobian
    # itself: each stack's amplitude derivatives (2, W, L) are contracted with its cotangents as
    # soon as they are computed and dropped, so S stacks hold one stack's derivatives at a time.
    # Rows of the same thicknesses share one evaluation of the derivatives: a Jacobian built
    # from W products (JAX's jacrev maps the reverse pass over W unit cotangents of one stack)
    # costs one evaluation and the contractions.

    def spectra_vjp(
        self,
        d: FloatArray,
        n: ComplexArray,
        wl: FloatArray,
        theta: float,
        pol: Polarisation,
        g_r: FloatArray | None,
        g_t: FloatArray | None,
    ) -> FloatArray:
        """The thickness cotangent (S, L) of R and T of S rows `d` (S, L) at one angle:
        sum_w g_r[s, w] dR[s, w]/dd[s, m] + g_t[s, w] dT[s, w]/dd[s, m], per nm, with the
        cotangents g_r and g_t (S, W) (None: zero). With dR = 2 Re(conj(r) dr) and dT =
        f 2 Re(conj(t) dt) (see `power_jacobians`), each sum is Re(sum_w a_w dr_w) with
        a = 2 g conj(r), over the polarisations of `pol`."""
        rows = list(_polarisation_rows(pol, theta))
        weight = 2.0 / len(rows)  # 2 from d|z|^2, 1/2 for the mean of s and p
        factors = np.stack(flux_factors(n, theta))[rows]
        cotangent = np.zeros(d.shape)
        if d.shape[1] == 0 or (g_r is None and g_t is None):
            return cotangent
        for first, members in _same_rows(d):
            r, t, dr, dt = self._amplitude_derivatives(d[first], n, wl, theta)
            if g_r is not None:
                a = weight * g_r[members, np.newaxis] * np.conj(r[rows])
                cotangent[members] += _paired(a, dr[rows])
            if g_t is not None:
                a = weight * g_t[members, np.newaxis] * factors * np.conj(t[rows])
                cotangent[members] += _paired(a, dt[rows])
        return cotangent

    def amplitudes_vjp(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, cotangents: Amplitudes
    ) -> FloatArray:
        """The thickness cotangent (S, L) of r_s, r_p, t_s, t_p of S rows `d` (S, L): with the
        complex cotangents c (S, W) of each, Re(sum_w c[s, w] dz[s, w]/dd[s, m]) summed over the
        four (the pairing of a real input with a complex output that JAX uses; PyTorch's
        gradients are the conjugates of these cotangents)."""
        cotangent = np.zeros(d.shape)
        if d.shape[1] == 0:
            return cotangent
        c_r = np.stack([cotangents.r_s, cotangents.r_p], axis=1)  # (S, 2, W)
        c_t = np.stack([cotangents.t_s, cotangents.t_p], axis=1)
        for first, members in _same_rows(d):
            _, _, dr, dt = self._amplitude_derivatives(d[first], n, wl, theta)
            cotangent[members] = _paired(c_r[members], dr) + _paired(c_t[members], dt)
        return cotangent


def _same_rows(d: FloatArray) -> list[tuple[int, NDArray[np.intp]]]:
    """The rows of `d` (S, L, L > 0) grouped by their bits: for each distinct row, one of its
    indices and the indices of every row equal to it."""
    keys = np.ascontiguousarray(d).view(np.dtype((np.void, d.dtype.itemsize * d.shape[1])))
    _, first, inverse = np.unique(keys[:, 0], return_index=True, return_inverse=True)
    inverse = inverse.reshape(-1)
    members = np.split(np.argsort(inverse, kind="stable"), np.cumsum(np.bincount(inverse))[:-1])
    return [(int(row), group) for row, group in zip(first, members)]


def _paired(c: NDArray[Any], dz: ComplexArray) -> FloatArray:
    """Re(sum_{p, w} c[k, p, w] dz[p, w, m]) for each k and m: c (K, P, W), dz (P, W, L). Written
    on the real and imaginary parts, einsum's own loops do it on the calling thread, in the same
    order on every run, where complex products through BLAS can wait on its threads and sum in
    an order that depends on them."""
    return np.asarray(
        np.einsum("kpw,pwm->km", c.real, dz.real) - np.einsum("kpw,pwm->km", c.imag, dz.imag),
        dtype=np.float64,
    )


def _wave(amplitude: ComplexArray, factor: ComplexArray, exponent: ComplexArray) -> ComplexArray:
    """amplitude e^exponent, as amplitude times its factor e^exponent; where that is not
    finite (deep in an absorbing or evanescent layer the factor overflows while the amplitude
    has underflowed, or the other way round), as e^(log(amplitude) + exponent), which is 0 for a
    zero amplitude."""
    with np.errstate(over="ignore", under="ignore", invalid="ignore", divide="ignore"):
        wave = amplitude * factor
        bad = ~np.isfinite(wave)
        if np.any(bad):
            logarithm = np.log(np.broadcast_to(amplitude, wave.shape)[bad])
            wave[bad] = np.exp(logarithm + exponent[bad])
    return np.asarray(wave, dtype=np.complex128)


def _absorbed(
    v: ComplexArray, w: ComplexArray, q: ComplexArray, n: ComplexArray, rows: tuple[int, ...]
) -> FloatArray:
    """The fraction of the incident power absorbed in each layer, (L, W), the mean over the
    polarisation rows (0 s, 1 p): the difference of the normal power flux at its two faces,
    relative to the incident flux q_0, from the amplitudes v, w (2, media, W) at the front of
    every medium and each medium's q."""
    absorbed = np.zeros((n.shape[0] - 2, n.shape[1]))
    for row in rows:
        ef, eb = v[row, 1:], w[row, 1:]
        if row == 0:
            flux = (q[1:] * np.conj(ef + eb) * (ef - eb)).real
        else:
            flux = (p_admittance(n[1:], q[1:]) * (ef + eb) * np.conj(ef - eb)).real
        entering = flux / q[0].real
        absorbed += (entering[:-1] - entering[1:]) / len(rows)
    return absorbed


def _omega_derivatives(
    dn_dwl: ComplexArray, d2n_dwl2: ComplexArray, wl: FloatArray
) -> tuple[ComplexArray, ComplexArray]:
    """dn/domega and d2n/domega2 from the derivatives in the wavelength (per nm, per nm^2)."""
    # lambda = 2 pi c / omega: dlambda/domega = -lambda^2 / (2 pi c), d2lambda/domega2 =
    # 2 lambda^3 / (2 pi c)^2.
    two_pi_c = 2.0 * math.pi * SPEED_OF_LIGHT_NM_PER_FS
    dl = -(wl**2) / two_pi_c
    d2l = 2.0 * wl**3 / two_pi_c**2
    dn = np.ascontiguousarray(dn_dwl * dl)
    d2n = np.ascontiguousarray(d2n_dwl2 * dl**2 + dn_dwl * d2l)
    return dn, d2n


def _directions(dx_dn: ComplexArray, dx_dd: ComplexArray, terms: Directions | None) -> ComplexArray:
    """The derivatives of an amplitude of s and p light, (2, W, N) by index and (2, W, L) by
    thickness from the core, along the V = 2 N + L directions of `Evaluator.intensities`
    (2, V, W), or along the H combinations of them that `terms` gives (2, H, W)."""
    by_index = dx_dn.transpose(0, 2, 1)  # (2, N, W)
    by_layer = dx_dd.transpose(0, 2, 1)  # (2, L, W)
    media = by_index.shape[1]
    if terms is None:
        by_imag = 1j * by_index
        by_imag[:, 0] = 0.0  # the incidence medium's k is no variable
        return np.concatenate([by_index, by_imag, by_layer], axis=1)
    out = np.zeros((2, len(terms), dx_dn.shape[1]), dtype=np.complex128)
    for h, pairs in enumerate(terms):
        for v, c in pairs:
            if v < media:
                out[:, h] += c * by_index[:, v]
            elif v < 2 * media:
                if v > media:  # (the incidence medium's k, v = N, is no variable)
                    out[:, h] += (1j * c) * by_index[:, v - media]
            else:
                out[:, h] += c * by_layer[:, v - 2 * media]
    return out


def flux_factor_jets(n: ComplexArray, theta: float, directions: int) -> tuple[Jet, Jet]:
    """The flux factors f_s and f_p (see `Evaluator.intensities`) with their
    derivatives along the directions of that method: Re n_0 (row 0), Re n_exit (row N - 1)
    and Im n_exit (row 2 N - 1); the others are 0."""
    media = n.shape[0]
    sin, cos = math.sin(theta), math.cos(theta)
    n_0 = n[0].real
    n_exit = np.where(n[-1].imag == 0, n[-1].real + 0j, n[-1])
    beta = transverse_index(n[0], theta)
    q = normal_indices(n[-1], theta, n[0])
    incident = n_0 * cos
    f_s, f_p = flux_factors(n, theta)
    d_s = np.zeros((directions, n.shape[1]))
    d_p = np.zeros((directions, n.shape[1]))
    with np.errstate(divide="ignore", invalid="ignore"):
        cosine = q / n_exit  # cos of the exit angle; Y_p = n conj(cos)
        # The exit index along its real (u = 1) and imaginary (u = i) directions.
        for row, u in ((media - 1, 1.0), (2 * media - 1, 1j)):
            dq = n_exit * u / q
            d_cosine = dq / n_exit - cosine * u / n_exit
            d_s[row] += dq.real / incident
            d_p[row] += (u * np.conj(cosine) + n_exit * np.conj(d_cosine)).real / incident
        # n_0 moves beta = n_0 sin(theta) (dq = -beta sin / q) and the incident flux n_0 cos.
        dq = -beta * sin / q
        d_s[0] += dq.real / incident - f_s * cos / incident
        d_p[0] += (n_exit * np.conj(dq / n_exit)).real / incident - f_p * cos / incident
    return Jet(f_s, d_s), Jet(f_p, d_p)


class DataPyEvaluator(Evaluator):
    """Spectra from a Python loop of `filmox.DataPy` calls, one per stack and angle, and their
    thickness derivatives by central differences of 1e-3 nm (one-sided where a layer is
    thinner than the step): the toolkit's evaluation before it had its native core, kept as
    the reference that benchmarks compare with. Amplitudes, delays and fields still come from
    the core."""

    STEP_NM = 1e-3

    def spectra(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, thetas: FloatArray, pol: Polarisation
    ) -> Spectrum:
        r = np.empty((d.shape[0], thetas.size, wl.size))
        t = np.empty_like(r)
        for s in range(d.shape[0]):
            indices = n if n.ndim == 2 else np.ascontiguousarray(n[s])
            row = np.ascontiguousarray(d[s])
            for a, theta in enumerate(thetas):
                r[s, a], t[s, a] = datapy_spectrum(row, indices, wl, float(theta), pol)
        return Spectrum(r, t)

    def power_jacobians(
        self, d: FloatArray, n: ComplexArray, wl: FloatArray, theta: float, pol: Polarisation
    ) -> Spectrum:
        h = self.STEP_NM
        steps = h * np.eye(d.size)
        thin = d < h
        # Rows: d + h e_m, then d - h e_m (d + 2 h e_m where the layer is thinner than h).
        rows = np.concatenate([d + steps, d + np.where(thin[:, None], 2.0, -1.0) * steps, [d]])
        r, t = self.spectra(rows, n, wl, np.array([theta]), pol)
        layers = d.size
        derivatives = []
        for values in (r[:, 0], t[:, 0]):
            plus, other, base = values[:layers], values[layers : 2 * layers], values[-1]
            central = (plus - other) / (2.0 * h)
            one_sided = (4.0 * plus - other - 3.0 * base) / (2.0 * h)
            derivatives.append(np.where(thin[:, None], one_sided, central))
        return Spectrum(*derivatives)


# The evaluator of every entry point that is not given another.
CORE = Evaluator()
