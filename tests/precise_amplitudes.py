"""The amplitudes r and t of a stack and the waves inside it, in 60-digit arithmetic, by the
characteristic matrices of precise_model.py (mpmath's unbounded exponent range, so stacks whose
matrices overflow in double precision are no harder), and their derivatives with respect to any
thickness or index by central differences at that precision.

The characteristic matrices carry the tangential fields u = (E, H) of each polarisation. With
[B, C] = (product of the layers' matrices) [1, eta_exit], the tangential amplitudes are
    r~ = (eta_0 B - C) / (eta_0 B + C),    t~ = 2 eta_0 / (eta_0 B + C),
and inside layer m, where E = v~ + w~ and H = eta_m (v~ - w~), the forward and backward tangential
amplitudes at the layer's front are v~ = (E + H / eta_m) / 2 and w~ = (E - H / eta_m) / 2 with
u = (product of the matrices of layers m .. L) [1, eta_exit] t~. These are converted to the
amplitude convention of tmm, which the core follows: for s the tangential field is the field; for p
it is the field times cos(theta_m), with the backward wave's sign reversed (tmm's r_p is -r~), so
v_m = v~ cos_0 / cos_m, w_m = -w~ cos_0 / cos_m (cos = q / n), and t_p = t~ cos_0 / cos_exit.

Derivatives: f'(x) = (f(x + h) - f(x - h)) / (2h) with h = 10^(-digits / 2.4) (1e-25 at 60
digits), whose truncation error (h^2 f''' / 6) and rounding error (10^-digits / h) both lie far
below double precision. Where r hardly depends on a parameter (a medium behind micrometres of
metal changes r by about e^(-2 Im(delta) h), 1e-340 for 10 um of silver at 633 nm) the difference
of r cancels to that size: such stacks need `digits` beyond 60 by the decades of that ratio.
"""

import mpmath as mp
from precise_model import DIGITS, _normal_wavenumber


def _mp(x):
    if isinstance(x, (mp.mpf, mp.mpc)):
        return mp.mpc(x)
    x = complex(x)
    return mp.mpc(x.real, x.imag)


class Stack:
    """A stack for one wavelength and incidence: `indices` from the incidence to the exit medium,
    `thicknesses` of the layers, the angle `theta` in medium 0 (radians) or the transverse index
    `kappa` = n_0 sin(theta_0) given instead (then n_0 does not move it), evaluated with
    `digits` significant digits."""

    def __init__(self, indices, thicknesses, wavelength, theta=0.0, kappa=None, digits=DIGITS):
        self.indices = list(indices)
        self.thicknesses = list(thicknesses)
        self.wavelength = wavelength
        self.theta = theta
        self.kappa = kappa
        self.digits = digits

    def replaced(self, indices=None, thicknesses=None):
        return Stack(
            self.indices if indices is None else indices,
            self.thicknesses if thicknesses is None else thicknesses,
            self.wavelength,
            self.theta,
            self.kappa,
            self.digits,
        )

    def _solve(self, polarisation, keep_fronts):
        with mp.workdps(self.digits):
            # Each distinct value converted, and each distinct layer's matrix computed, once (a
            # mirror repeats two layers a thousand times).
            converted = {}

            def value(x):
                key = _key(x)
                if key not in converted:
                    converted[key] = _mp(x)
                return converted[key]

            n = [value(x) for x in self.indices]
            if self.kappa is None:
                kappa = n[0] * mp.sin(mp.mpf(self.theta))
            else:
                kappa = _mp(self.kappa)
            admittances = {}
            for x, key in zip(n, map(_key, self.indices)):
                if key not in admittances:
                    q = _normal_wavenumber(x, kappa)
                    admittances[key] = (q, q if polarisation == "s" else x * x / q)
            q = [admittances[_key(x)][0] for x in self.indices]
            eta = [admittances[_key(x)][1] for x in self.indices]
            lam = _mp(self.wavelength).real
            # u at the front of each layer, for t~ = 1, from the back of the stack forwards.
            e, h = mp.mpc(1), eta[-1]
            fronts = []
            matrices = {}
            for m in range(len(self.thicknesses), 0, -1):
                key = (_key(self.indices[m]), _key(self.thicknesses[m - 1]))
                if key not in matrices:
                    delta = 2 * mp.pi * q[m] * value(self.thicknesses[m - 1]) / lam
                    c, s = mp.cos(delta), mp.sin(delta)
                    matrices[key] = (c, -1j * s / eta[m], -1j * eta[m] * s)
                c, upper, lower = matrices[key]
                e, h = c * e + upper * h, lower * e + c * h
                if keep_fronts:
                    fronts.append((e, h))
            fronts.reverse()
            denominator = eta[0] * e + h
            r = (eta[0] * e - h) / denominator
            t = 2 * eta[0] / denominator
            cos = [x / y for x, y in zip(q, n)]
            waves = None
            if keep_fronts:
                waves = [(mp.mpc(1), r)]
                for m, (e_m, h_m) in enumerate(fronts, start=1):
                    waves.append(((e_m + h_m / eta[m]) / 2 * t, (e_m - h_m / eta[m]) / 2 * t))
                waves.append((t, mp.mpc(0)))
                if polarisation == "p":
                    waves = [
                        (v * cos[0] / cos[m], -w * cos[0] / cos[m])
                        for m, (v, w) in enumerate(waves)
                    ]
            if polarisation == "p":
                r, t = -r, t * cos[0] / cos[-1]
            return r, t, waves

    def waves(self, polarisation):
        """(r, t, [(v_m, w_m) for every medium]) as mpmath complex numbers."""
        return self._solve(polarisation, True)

    def amplitudes(self, polarisation):
        """(r, t) as mpmath complex numbers."""
        r, t, _ = self._solve(polarisation, False)
        return r, t

    def index_derivative(self, medium, polarisation):
        """(dr/dn, dt/dn) of the index of `medium` (complex derivatives: r and t are analytic in
        n away from the branch cut of q, and the step is taken along the real axis)."""

        def at(step):
            indices = list(self.indices)
            indices[medium] = _mp(indices[medium]) + step
            return self.replaced(indices=indices).amplitudes(polarisation)

        return _central(at, self.digits)

    def thickness_derivative(self, layer, polarisation):
        """(dr/dh, dt/dh) of layer `layer` (0-based)."""

        def at(step):
            thicknesses = [_mp(h).real for h in self.thicknesses]
            thicknesses[layer] += step
            return self.replaced(thicknesses=thicknesses).amplitudes(polarisation)

        return _central(at, self.digits)

    def needle_derivative(self, index, layer, offset, polarisation):
        """(dr/d delta, dt/d delta) of a layer of `index` and thickness delta inserted at `offset`
        from the front of layer `layer` (0-based), at delta = 0."""
        with mp.workdps(self.digits):
            h = _mp(self.thicknesses[layer]).real
            s = _mp(offset).real
        indices = [*self.indices[: layer + 2], index, *self.indices[layer + 1 :]]

        def at(step):
            thicknesses = [
                *self.thicknesses[:layer],
                s,
                step,
                h - s,
                *self.thicknesses[layer + 1 :],
            ]
            return self.replaced(indices=indices, thicknesses=thicknesses).amplitudes(polarisation)

        return _central(at, self.digits)


def _key(x):
    """A dictionary key for a number: itself for a Python number, its identity for an mpmath
    number (whose hashing and comparison are slow)."""
    return ("mp", id(x)) if isinstance(x, (mp.mpf, mp.mpc)) else x


def _central(f, digits):
    with mp.workdps(digits):
        step = mp.mpf(10) ** -int(digits / 2.4)
        up = f(step)
        down = f(-step)
        return tuple((a - b) / (2 * step) for a, b in zip(up, down))


def to_complex(x):
    """The nearest complex double of an mpmath number (parts below the double range as 0)."""
    return complex(float(mp.re(x)), float(mp.im(x)))
