"""Reflectance and transmittance in 60-digit arithmetic, by the characteristic matrices of
thin-film optics, with mpmath's unbounded exponent range: a model independent of the engine's
formulas and of the double range, for stacks whose matrices overflow in double precision.

For a layer of index n, thickness h and normal wavenumber q = sqrt(n^2 - kappa^2) (kappa the
conserved n_0 sin(theta_0), q with positive imaginary part or, lossless and propagating, positive
real part), its phase thickness is delta = 2 pi q h / lambda and its characteristic matrix, for
absorption written n + ik,
    [[cos delta, -i sin delta / eta], [-i eta sin delta, cos delta]],
with the tilted admittance eta = q (s) or n^2 / q (p). With [B, C] = (product of the layers'
matrices) [1, eta_exit]:
    r = (eta_0 B - C) / (eta_0 B + C),    T = 4 Re(eta_0) Re(eta_exit) / |eta_0 B + C|^2.
"""

import mpmath as mp

DIGITS = 60


def _normal_wavenumber(n, kappa):
    q = mp.sqrt(n * n - kappa * kappa)
    if q.imag < 0 or (q.imag == 0 and q.real < 0):
        q = -q
    return q


def spectra(indices, thicknesses, wavelength, theta, polarisation, kappa=None):
    """(R, T) as mpmath reals for one wavelength; `indices` lists the media from the incidence
    medium to the exit medium (complex), `polarisation` is "s" or "p". `kappa`, an mpmath
    number, gives n_0 sin(theta_0) itself in place of the angle (light inside a plate, whose
    angle a double cannot carry precisely enough near the critical angle)."""
    with mp.workdps(DIGITS):
        n = [mp.mpc(complex(x).real, complex(x).imag) for x in indices]
        if kappa is None:
            kappa = n[0] * mp.sin(mp.mpf(theta))
        q = [_normal_wavenumber(x, kappa) for x in n]
        eta = q if polarisation == "s" else [x * x / y for x, y in zip(n, q)]
        m = mp.matrix([[1, 0], [0, 1]])
        for layer, h in enumerate(thicknesses, start=1):
            delta = 2 * mp.pi * q[layer] * mp.mpf(h) / mp.mpf(wavelength)
            c, s = mp.cos(delta), mp.sin(delta)
            m = m * mp.matrix([[c, -1j * s / eta[layer]], [-1j * eta[layer] * s, c]])
        b = m[0, 0] + m[0, 1] * eta[-1]
        c = m[1, 0] + m[1, 1] * eta[-1]
        denominator = eta[0] * b + c
        r = (eta[0] * b - c) / denominator
        t = 4 * eta[0].real * eta[-1].real / abs(denominator) ** 2
        return abs(r) ** 2, t
