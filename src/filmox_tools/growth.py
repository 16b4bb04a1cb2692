"""The signal of a layer as it grows on films already deposited, for many runs at once.

While a layer grows, the films below it do not change. Seen from inside the growing layer they
act as one interface with the amplitude reflection rho, so the whole coating at thickness x of
the growing layer is the Airy sum of a single film (Macleod, Thin-Film Optical Filters, 5th ed.,
section 2.6; Born and Wolf, Principles of Optics, section 1.6.4):

    r(x) = (a + rho z) / (1 + a rho z),    z = exp(2 i kappa x),    kappa = 2 pi q / lambda,
    T(x) = T_0 |1 + a rho|^2 |z| / |1 + a rho z|^2,

with a the Fresnel coefficient from the incidence medium into the layer's material, q = n cos
theta of that material (the principal root, as the core takes it) and T_0 the transmittance of
the films below without the layer (x = 0). rho follows from the core's r_0 of the films below,
seen from the incidence medium: r_0 = (a + rho) / (1 + a rho), so rho = (r_0 - a) / (1 - a r_0).
T(x) / T_0 is the ratio of the powers that reach the films below, which for a given field at
their front face carry the same fraction onwards, so T needs no flux factor of its own. The
conventions are tmm's (r_p with tmm's sign, time dependence exp(-i omega t), k > 0 absorbs); a
and rho obey r_10 = -r_01 in both polarisations, which is all the Airy sum asks.

So one core call per layer (the films below, every run a row) gives the signal at any
thickness, at every reading, in closed form: that is what makes thousands of virtual runs with a
reading every half nanometre affordable.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Callable, Literal

import numpy as np

from ._evaluation import CORE, Evaluator, normal_index, transverse_index

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._checks import Polarisation

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["LayerGrowth"]


class _Light:
    """The constants of one polarisation, each (runs, W) or broadcastable to it."""

    __slots__ = ("a", "b", "cross", "kappa", "lossless", "rho", "scale", "square_a", "square_b")

    def __init__(self, a: ComplexArray, rho: ComplexArray, kappa: ComplexArray, t0: FloatArray):
        self.a = a
        self.rho = rho
        self.kappa = kappa
        # |z| = 1 in a layer that does not absorb.
        self.lossless = not np.any(kappa.imag)
        # a rho, and T_0 |1 + a rho|^2, the constants of the denominator and of T.
        self.b = a * rho
        self.scale = t0 * np.abs(1.0 + self.b) ** 2
        # Where |z| = 1: |1 + b z|^2 = 1 + |b|^2 + 2 Re(b z) and |a + rho z|^2 = |a|^2 +
        # |rho|^2 + 2 Re(conj(a) rho z), so a reading costs a few real products.
        self.square_b = 1.0 + np.abs(self.b) ** 2
        self.square_a = np.abs(a) ** 2 + np.abs(rho) ** 2
        self.cross = np.conj(a) * rho


class LayerGrowth:
    """R or T of a coating while its top layer grows, for many runs and wavelengths.

    evaluator: computes the films below (`Evaluator.amplitude_batch`). below_d: (runs, L)
    thicknesses of the films below the growing layer, nm, from the growing layer towards the
    substrate. below_n: their media (L + 2, W) shared by every run or (runs, L + 2, W): the
    incidence medium first, then those films, then the substrate; layer_n: the index of the
    growing layer, (W) or (runs, W). wl: (W) nm; theta: the angle of incidence in the incidence
    medium, rad; pol: "s", "p" or "u" (the mean of the two); quantity: "R" or "T".
    """

    def __init__(
        self,
        below_d: FloatArray,
        below_n: ComplexArray,
        layer_n: ComplexArray,
        wl: FloatArray,
        theta: float,
        pol: Polarisation,
        quantity: Literal["R", "T"],
        evaluator: Evaluator = CORE,
    ) -> None:
        self.quantity = quantity
        amplitudes, s_light, p_light = evaluator.amplitude_batch(
            np.ascontiguousarray(below_d), np.ascontiguousarray(below_n), wl, theta
        )
        incidence = below_n[..., 0, :]
        beta = transverse_index(incidence, theta)
        q0 = normal_index(incidence, beta)
        q = normal_index(layer_n, beta)
        kappa = 2.0 * math.pi * q / wl
        lights = []
        if pol == "s" or (pol == "u" and theta == 0.0):
            chosen = [("s", amplitudes.r_s, s_light.T)]
        elif pol == "p":
            chosen = [("p", amplitudes.r_p, p_light.T)]
        else:
            chosen = [("s", amplitudes.r_s, s_light.T), ("p", amplitudes.r_p, p_light.T)]
        for which, r0, t0 in chosen:
            if which == "s":
                a = (q0 - q) / (q0 + q)
            else:
                a = (layer_n**2 * q0 - incidence**2 * q) / (layer_n**2 * q0 + incidence**2 * q)
            a = np.broadcast_to(a, r0.shape)
            rho = (r0 - a) / (1.0 - a * r0)
            lights.append(_Light(a, rho, np.broadcast_to(kappa, r0.shape), t0))
        self._lights = lights

    def signal(self, x: FloatArray) -> FloatArray:
        """R or T at the thicknesses x (runs, K) of the growing layer, nm: (runs, K, W)."""
        return self._mean(lambda light: self._value(light, self._phase_factor(light, x)))

    def signal_on_grid(self, first: FloatArray, step: FloatArray, count: int) -> FloatArray:
        """R or T at the `count` thicknesses first + k step (k = 0, 1, ...) of each run (first
        and step (runs), nm): (runs, count, W). z = exp(2 i kappa x) is carried from one
        thickness to the next by one complex product (its phase then drifts by about k
        roundings, 1e-13 of a radian after a thousand readings), which spares an exponential
        per reading."""

        def on_grid(light: _Light) -> FloatArray:
            start = np.exp(2j * light.kappa * first[:, np.newaxis])[:, np.newaxis, :]
            ratio = np.exp(2j * light.kappa * step[:, np.newaxis])[:, np.newaxis, :]
            z = np.empty((first.size, count, light.kappa.shape[-1]), dtype=np.complex128)
            z[:, 0] = start[:, 0]
            for k in range(1, count):
                np.multiply(z[:, k - 1], ratio[:, 0], out=z[:, k])
            return self._value(light, z)

        return self._mean(on_grid)

    def signal_and_slope(self, x: FloatArray) -> tuple[FloatArray, FloatArray]:
        """R or T and its slope d/dx (per nm) at the thicknesses x (runs, K): each (runs, K, W)."""
        values = []
        slopes = []
        for light in self._lights:
            z = self._phase_factor(light, x)
            value = self._value(light, z)
            values.append(value)
            slopes.append(self._slope(light, z, value))
        count = len(self._lights)
        if count == 1:
            return values[0], slopes[0]
        return 0.5 * (values[0] + values[1]), 0.5 * (slopes[0] + slopes[1])

    def slope(self, x: FloatArray) -> FloatArray:
        """dR/dx or dT/dx (per nm) at the thicknesses x (runs, K): (runs, K, W)."""
        return self.signal_and_slope(x)[1]

    def _mean(self, of_light: Callable[[_Light], FloatArray]) -> FloatArray:
        if len(self._lights) == 1:
            return of_light(self._lights[0])
        return 0.5 * (of_light(self._lights[0]) + of_light(self._lights[1]))

    @staticmethod
    def _phase_factor(light: _Light, x: FloatArray) -> ComplexArray:
        """z = exp(2 i kappa x), (runs, K, W)."""
        return np.exp(2j * light.kappa[:, np.newaxis, :] * x[:, :, np.newaxis])

    def _value(self, light: _Light, z: ComplexArray) -> FloatArray:
        if light.lossless:
            return self._lossless_value(light, z)
        b = light.b[:, np.newaxis, :]
        denominator = 1.0 + b * z
        size = denominator.real**2 + denominator.imag**2
        if self.quantity == "R":
            numerator = light.a[:, np.newaxis, :] + light.rho[:, np.newaxis, :] * z
            return np.asarray((numerator.real**2 + numerator.imag**2) / size)
        return np.asarray(light.scale[:, np.newaxis, :] * np.abs(z) / size)

    def _lossless_value(self, light: _Light, z: ComplexArray) -> FloatArray:
        """`_value` where |z| = 1 (see `_Light`)."""

        def twice_real(c: ComplexArray) -> FloatArray:
            """2 Re(c z) for the constants c (runs, W)."""
            real = 2.0 * c.real[:, np.newaxis, :]
            imaginary = 2.0 * c.imag[:, np.newaxis, :]
            return np.asarray(real * z.real - imaginary * z.imag)

        size = light.square_b[:, np.newaxis, :] + twice_real(light.b)
        if self.quantity == "R":
            return np.asarray((light.square_a[:, np.newaxis, :] + twice_real(light.cross)) / size)
        return np.asarray(light.scale[:, np.newaxis, :] / size)

    def _slope(self, light: _Light, z: ComplexArray, value: FloatArray) -> FloatArray:
        kappa = light.kappa[:, np.newaxis, :]
        b = light.b[:, np.newaxis, :]
        dz = 2j * kappa * z  # dz/dx
        denominator = 1.0 + b * z
        if self.quantity == "R":
            a = light.a[:, np.newaxis, :]
            rho = light.rho[:, np.newaxis, :]
            r = (a + rho * z) / denominator
            # dr/dz = rho (1 - a^2) / (1 + a rho z)^2
            dr = rho * (1.0 - a * a) / denominator**2 * dz
            return np.asarray(2.0 * (np.conj(r) * dr).real)
        # d ln T / dx = d ln|z| / dx - d ln|1 + b z|^2 / dx = -2 Im(kappa) - 2 Re(b dz / (1 + b z))
        return np.asarray(value * (-2.0 * kappa.imag - 2.0 * (b * dz / denominator).real))
