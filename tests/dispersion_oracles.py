"""High-precision oracles of the dispersion-model tests: the absorption formulas as published,
evaluated in mpmath, and their Kramers-Kronig transforms by adaptive quadrature.

eps1(E) - eps_inf = (2 / pi) P int_lower^inf xi eps2(xi) / (xi^2 - E^2) dxi. The principal value
is taken by subtracting the integrand's singular part: with g(xi) = xi eps2(xi),

    P int_a^inf g / (xi^2 - E^2) = int_a^inf (g(xi) - g(E)) / (xi^2 - E^2) dxi
                                   + g(E) / (2 E) ln((a + E) / |a - E|),

the first integrand being bounded at xi = E. Nothing here shares code with filmox_tools.
"""

import mpmath as mp

# h c / e in eV nm from the exact SI values of h, c and e.
HC_EV_NM = mp.mpf("6.62607015e-34") * 299792458 / mp.mpf("1.602176634e-19") * mp.mpf(10) ** 9


def energy(wl_nm):
    return HC_EV_NM / mp.mpf(wl_nm)


def tauc_lorentz_eps2(x, eg, oscillators):
    """Jellison and Modine (1996): sum A E0 C (x - Eg)^2 / (((x^2 - E0^2)^2 + C^2 x^2) x)."""
    if x <= eg:
        return mp.mpf(0)
    return sum(
        a * e0 * c * (x - eg) ** 2 / (((x**2 - e0**2) ** 2 + c**2 * x**2) * x)
        for a, e0, c in oscillators
    )


def cody_lorentz_eps2(x, eg, a, e0, gamma, ep, et, eu):
    """Ferlauto et al. (2002): G(x) L(x) above Et, the Urbach tail E1 / x exp((x - Et) / Eu)
    below, with E1 = Et G(Et) L(Et)."""

    def band(y):
        gap = (y - eg) ** 2 / ((y - eg) ** 2 + ep**2)
        return gap * a * e0 * gamma * y / ((y**2 - e0**2) ** 2 + gamma**2 * y**2)

    if x > et:
        return band(x)
    return et * band(et) / x * mp.exp((x - et) / eu)


def gaussian_eps2(x, a, e0, fwhm):
    """A (exp(-4 ln2 ((x - E0) / fwhm)^2) - exp(-4 ln2 ((x + E0) / fwhm)^2))."""
    scale = 4 * mp.log(2) / fwhm**2
    return a * (mp.exp(-scale * (x - e0) ** 2) - mp.exp(-scale * (x + e0) ** 2))


def kramers_kronig(eps2, e, lower, breaks=()):
    """(2 / pi) P int_lower^inf xi eps2(xi) / (xi^2 - E^2) dxi at E = e (mpf), with the
    quadrature split at `breaks` (where eps2 or its derivatives jump, and its peaks)."""
    e = mp.mpf(e)

    def g(x):
        return x * eps2(x)

    g_e = g(e)

    def subtracted(x):
        if x == e:  # a node on the removable singularity: its limit's weight is nil
            return mp.mpf(0)
        return (g(x) - g_e) / (x * x - e * e)

    points = sorted({mp.mpf(lower), e, *(mp.mpf(b) for b in breaks if b > lower)})
    integral = mp.quad(subtracted, [*points, mp.inf])
    if g_e != 0:
        integral += g_e / (2 * e) * mp.log((lower + e) / abs(lower - e))
    return 2 / mp.pi * integral
