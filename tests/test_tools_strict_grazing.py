"""Near grazing incidence the toolkit forms n_0 cos(theta) from the angle itself and every other
medium's q from (n - n_0)(n + n_0) + (n_0 cos theta)^2: spectra, plates, Monte Carlo samples
and Jacobians stay right to 1e-9 of a 60-digit model up to 89.9999999 degrees, where
n_0^2 - (n_0 sin theta)^2 has lost every digit. Below 80 degrees the core keeps filmox's
formula (its s spectra are DataPy's bits: tests/test_tools_optics.py); from 80 degrees on they
depart from DataPy's in the last places, towards the model. 90 degrees and beyond are refused.
"""

import math

import filmox
import mpmath as mp
import numpy as np
import precise_model
import pytest
from refusals import assert_refused, refusal_table

from filmox_tools import Stack, Target, coated_plate, materials, optics, tolerance

ANGLES = [80.0, 89.0, 89.99999, 89.999999, 89.9999994, 89.9999999]
WL = np.array([450.0, 633.0])

# id: media from the incidence medium to the exit medium, and the layers' thicknesses.
STACKS = {
    "air-film-air": ([1.0, 1.38, 1.0], [100.0]),
    "air-films-glass": ([1.0, 2.1, 1.46, 1.52], [60.0, 95.0]),
    "glass-absorber-glass": ([1.5, 2.0 + 0.1j, 1.5], [50.0]),
    "glass-metal-air": ([1.52, 0.05 + 4.0j, 1.0], [40.0]),
}


def stack_of(media, thicknesses):
    layers = [(materials.constant(n), h) for n, h in zip(media[1:-1], thicknesses)]
    return Stack(layers, incidence=media[0], exit=media[-1])


def model(media, thicknesses, wl, angle, pol):
    """(R, T) of the 60-digit model, as floats; "u" the mean of s and p."""
    theta = math.radians(angle)
    polarisations = "sp" if pol == "u" else pol
    values = [precise_model.spectra(media, thicknesses, wl, theta, one) for one in polarisations]
    return tuple(float(sum(v[i] for v in values) / len(values)) for i in range(2))


@pytest.mark.parametrize("pol", ["s", "p", "u"])
@pytest.mark.parametrize("angle", ANGLES)
@pytest.mark.parametrize(("media", "thicknesses"), STACKS.values(), ids=STACKS.keys())
def test_spectra_up_to_grazing_equal_the_model(media, thicknesses, angle, pol):
    r, t = stack_of(media, thicknesses).spectrum(WL, angle, pol)
    for j, wl in enumerate(WL):
        r_model, t_model = model(media, thicknesses, wl, angle, pol)
        assert r[j] == pytest.approx(r_model, rel=1e-9)
        assert t[j] == pytest.approx(t_model, rel=1e-9)


def test_datapy_loses_what_the_toolkit_keeps():
    # At 89.99999 degrees filmox's q_0^2 = n_0^2 - (n_0 sin theta)^2 has lost 34 bits: its T is
    # off by about 1e-3; the toolkit's is the model's. Below 80 degrees both are DataPy's bits.
    media, thicknesses = STACKS["air-film-air"]
    stack = stack_of(media, thicknesses)
    n, d = stack.indices(WL), stack.thicknesses
    for angle, datapy_error in ((89.99999, 1e-5), (79.99999, None)):
        theta = math.radians(angle)
        simulation = filmox.DataPy(d, n, WL, theta, 0.0).simulate()
        r, t = stack.spectrum(WL, angle, "s")
        t_model = model(media, thicknesses, WL[0], angle, "s")[1]
        if datapy_error is None:
            assert t[0] == simulation.t[0] and r[0] == simulation.r[0]
        else:
            assert abs(simulation.t[0] / t_model - 1) > datapy_error
            assert t[0] == pytest.approx(t_model, rel=1e-12)


FRONT_D = [100.0, 80.0]


def plate_model(films, substrate, thickness_mm, wl, angle, pol):
    """(R, T) of a plate in air with films of constant indices `films` (FRONT_D thick) on its
    front face and a bare back face, summed incoherently in 60-digit arithmetic, the faces' R and
    T from the characteristic matrices at the conserved n_0 sin(theta) (the model's own, so that
    the inner faces near their critical angle are exact). Seen from inside, the faces take the
    substrate's complex index, and R = |r|^2 there."""
    with mp.workdps(precise_model.DIGITS):
        kappa = mp.sin(mp.mpf(math.radians(angle)))
        inside = substrate
        r_f, t_f = precise_model.spectra([1.0, *films, substrate], FRONT_D, wl, 0.0, pol, kappa)
        r_fi, t_fi = precise_model.spectra(
            [inside, *films[::-1], 1.0], FRONT_D[::-1], wl, 0.0, pol, kappa
        )
        r_b, t_b = precise_model.spectra([inside, 1.0], [], wl, 0.0, pol, kappa)
        n_s = mp.mpc(substrate.real, substrate.imag)
        q_s = mp.sqrt(n_s * n_s - kappa * kappa)
        a = mp.exp(-4 * mp.pi * q_s.imag * mp.mpf(thickness_mm) * 10**6 / mp.mpf(wl))
        denominator = 1 - r_fi * r_b * a * a
        return (
            float(r_f + t_f * t_fi * r_b * a * a / denominator),
            float(t_f * t_b * a / denominator),
        )


@pytest.mark.parametrize("pol", ["s", "p"])
@pytest.mark.parametrize("angle", [85.0, 89.99999, 89.999999, 89.9999999])
@pytest.mark.parametrize("substrate", [1.5, 1.5 + 1e-7j], ids=["lossless", "weakly-absorbing"])
def test_a_coated_plate_at_grazing_incidence_equals_the_model(substrate, angle, pol):
    films = [(materials.constant(1.38), FRONT_D[0]), (materials.constant(2.1), FRONT_D[1])]
    r, t = coated_plate(substrate, 1.0, WL, angle, pol, front=films)
    for j, wl in enumerate(WL):
        r_model, t_model = plate_model([1.38, 2.1], substrate, 1.0, wl, angle, pol)
        assert r[j] == pytest.approx(r_model, rel=1e-9)
        assert t[j] == pytest.approx(t_model, rel=1e-9)


def test_tolerance_at_grazing_incidence_samples_the_models_spectra():
    media, thicknesses = STACKS["air-films-glass"]
    stack = stack_of(media, thicknesses)
    result = tolerance(stack, WL, 89.999999, "s", sigma_nm=2.0, samples=4, seed=3)
    for s in range(4):
        for j, wl in enumerate(WL):
            r_model, t_model = model(media, result.thicknesses[s], wl, 89.999999, "s")
            assert result.R[s, j] == pytest.approx(r_model, rel=1e-9)
            assert result.T[s, j] == pytest.approx(t_model, rel=1e-9)
    assert result.nominal.T[0] == pytest.approx(model(media, thicknesses, WL[0], 89.999999, "s")[1])


@pytest.mark.parametrize("quantity", ["R", "T"])
@pytest.mark.parametrize("pol", ["s", "p"])
@pytest.mark.parametrize("angle", [89.0, 89.999999])
def test_jacobians_at_grazing_incidence_are_the_models_derivatives(angle, pol, quantity):
    media = [1.5, 2.1, 2.0 + 0.1j, 1.5]
    thicknesses = [120.0, 50.0]
    jacobian = stack_of(media, thicknesses).jacobian(WL[:1], angle, pol, quantity=quantity)
    which = "RT".index(quantity)
    step = mp.mpf(10) ** -20
    for layer in range(2):

        def value(h, layer=layer):
            moved = [mp.mpf(x) for x in thicknesses]
            moved[layer] += h
            return precise_model.spectra(media, moved, WL[0], math.radians(angle), pol)[which]

        with mp.workdps(precise_model.DIGITS):
            want = float((value(step) - value(-step)) / (2 * step))
        assert jacobian[layer, 0] == pytest.approx(want, rel=1e-8, abs=1e-300)


def test_the_absorptance_at_grazing_incidence_closes_the_balance():
    media, thicknesses = STACKS["glass-absorber-glass"]
    stack = stack_of(media, thicknesses)
    for pol in "sp":
        absorbed = stack.absorptance(WL, 89.999999, pol)[0]
        for j, wl in enumerate(WL):
            r_model, t_model = model(media, thicknesses, wl, 89.999999, pol)
            # A of the one absorbing layer is 1 - R - T in 60 digits.
            with mp.workdps(precise_model.DIGITS):
                want = float(1 - mp.mpf(r_model) - mp.mpf(t_model))
            assert absorbed[j] == pytest.approx(want, rel=1e-8)


ONE = Stack([(1.38, 100.0)])
REFUSALS = {
    "spectrum-90": (lambda: ONE.spectrum(WL, 90.0), ValueError),
    "spectrum-beyond": (lambda: ONE.spectrum(WL, 90.0000001), ValueError),
    "spectrum-minus-90": (lambda: ONE.spectrum(WL, -90.0), ValueError),
    "sweep": (lambda: ONE.sweep(WL, [0.0, 90.0]), ValueError),
    "batch": (lambda: optics.batch(ONE.thicknesses[None], ONE.indices(WL), WL, [91.0]), ValueError),
    "plate": (lambda: coated_plate(1.5, 1.0, WL, 90.0), ValueError),
    "tolerance": (lambda: tolerance(ONE, WL, 90.0, sigma_nm=1.0, samples=2), ValueError),
    "target": (lambda: Target("R", WL, 0.0, 135.0), ValueError),
}


ANGLE_MESSAGE = ("must be an angle of incidence in degrees, between -90 and 90 (exclusive)",)


@refusal_table({key: (call, error, ANGLE_MESSAGE) for key, (call, error) in REFUSALS.items()})
def test_ninety_degrees_and_beyond_are_refused(call, error, message):
    assert_refused(call, error, message)
