"""What an instrument records: averages over a triangular or Gaussian slit, a spread of angles
and a spread of thickness against scipy.integrate.quad of the stack's own spectra and Mueller
elements over the same distributions; narrow limits; the exact sensitivities through the
quadratures against differences; the Instrument record and its refusals."""

import json
import math
import pickle
from dataclasses import FrozenInstanceError

import numpy as np
import pytest
from mueller_oracle import angles_of, mueller
from refusals import assert_refused, refusal_table
from scipy.integrate import quad
from sensitivity_oracles import numeric_jacobian

from filmox_tools import Instrument, Stack, materials, observe, observe_sensitivities

FWHM_PER_SIGMA = 2 * math.sqrt(2 * math.log(2))
FILM = materials.tauc_lorentz(1.6, 1.4, [(80.0, 3.9, 1.8)], name="film")
# 1.3 um of a film on glass: a few fringes across a 10 nm slit in the blue.
THICK = Stack([(FILM, 60.0), (materials.FUSED_SILICA, 1300.0)], exit=materials.BK7)
WL = np.array([450.0, 612.0])


def slit_average(f, centre, bandwidth, slit):
    """The average of f over the slit function around `centre`, by adaptive quadrature."""
    if slit == "triangular":

        def weighted(x):
            return f(centre + x) * (bandwidth - abs(x)) / bandwidth**2

        pieces = [(-bandwidth, 0.0), (0.0, bandwidth)]
    else:
        sigma = bandwidth / FWHM_PER_SIGMA

        def weighted(x):
            return (
                f(centre + x) * math.exp(-0.5 * (x / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi))
            )

        pieces = [(-9 * sigma, 0.0), (0.0, 9 * sigma)]
    return sum(quad(weighted, a, b, epsabs=1e-14, epsrel=1e-13, limit=500)[0] for a, b in pieces)


def gaussian_average(f, centre, fwhm):
    sigma = fwhm / FWHM_PER_SIGMA
    return quad(
        lambda y: (
            f(centre + y) * math.exp(-0.5 * (y / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi))
        ),
        -9 * sigma,
        9 * sigma,
        epsabs=1e-14,
        epsrel=1e-13,
        limit=500,
    )[0]


def power(stack, quantity, angle, pol):
    """R or T of `stack` at one wavelength, as a function for quad."""
    return lambda w: float(getattr(stack.spectrum(float(w), angle, pol), quantity))


# The Mueller elements that Psi, Delta and the depolarisation depend on: M00, M01, M22, M23.
ELEMENTS = ((0, 0), (0, 1), (2, 2), (2, 3))


def averaged_mueller(stack, average, angle_deg):
    """The Mueller matrix with the elements of ELEMENTS averaged: `average(f)` of each element
    as a function f(w, angle) of the wavelength and angle (the others are left at 0)."""
    m = np.zeros((4, 4))
    for row, column in ELEMENTS:

        def element(w, angle, row=row, column=column):
            amplitudes = stack.amplitudes(np.array([w]), angle)
            return mueller(amplitudes.r_p[0], amplitudes.r_s[0])[row, column]

        m[row, column] = average(element)
    return m


@pytest.mark.parametrize("slit", ["triangular", "gaussian"])
@pytest.mark.parametrize(("quantity", "pol"), [("R", "u"), ("T", "p")])
def test_a_wide_slit_averages_as_adaptive_quadrature_integrates(slit, quantity, pol):
    instrument = Instrument(bandwidth_nm=10.0, slit=slit)
    got = observe(THICK, quantity, WL, 40.0, pol, instrument=instrument)
    for j, centre in enumerate(WL):
        want = slit_average(power(THICK, quantity, 40.0, pol), centre, 10.0, slit)
        assert got[j] == pytest.approx(want, abs=1e-11)
    plain = observe(THICK, quantity, WL, 40.0, pol)
    assert np.max(np.abs(got - plain)) > 1e-4  # the slit matters here


def test_psi_and_delta_come_from_the_averaged_mueller_matrix():
    instrument = Instrument(bandwidth_nm=8.0)
    wl = WL[:1]  # a Mueller matrix by adaptive quadrature costs a second a wavelength
    got = observe_sensitivities(THICK, "psi", wl, 70.0, convention="tmm", instrument=instrument)
    delta = observe(THICK, "delta", wl, 70.0, convention="tmm", instrument=instrument)
    for j, centre in enumerate(wl):
        average = averaged_mueller(
            THICK,
            lambda f, centre=centre: slit_average(lambda w: f(w, 70.0), centre, 8.0, "triangular"),
            70.0,
        )
        want_psi, want_delta, want_depolarisation = angles_of(average)
        assert got.value[j] == pytest.approx(want_psi, abs=1e-9)
        assert delta[j] == pytest.approx(want_delta, abs=1e-9)
        assert got.depolarisation[j] == pytest.approx(want_depolarisation, abs=1e-11)
    assert np.all(got.depolarisation > 1e-5)


@pytest.mark.parametrize(("quantity", "angle"), [("R", 0.0), ("R", 65.0), ("psi", 65.0)])
def test_an_angle_spread_averages_over_gaussian_angles(quantity, angle):
    instrument = Instrument(angle_spread_deg=6.0)
    got = observe_sensitivities(THICK, quantity, WL, angle, instrument=instrument)
    for j, w in enumerate(WL):
        if quantity == "R":
            want = gaussian_average(lambda a, w=w: float(THICK.spectrum(w, a).R), angle, 6.0)
            assert got.value[j] == pytest.approx(want, abs=1e-11)
            continue
        average = averaged_mueller(
            THICK, lambda f, w=w: gaussian_average(lambda a: f(w, a), angle, 6.0), angle
        )
        want_psi, _, want_depolarisation = angles_of(average)
        assert got.value[j] == pytest.approx(want_psi, abs=1e-9)
        assert got.depolarisation[j] == pytest.approx(want_depolarisation, abs=1e-11)


def test_a_thickness_spread_averages_uniformly_over_the_scaled_stacks():
    instrument = Instrument(thickness_spread=0.05)
    plate = Stack(
        [(FILM, 60.0), (materials.BK7, 2e5, "incoherent"), (materials.TIO2, 800.0)], exit=1.0
    )
    for stack in (THICK, plate):
        got = observe(stack, "T", WL, 30.0, instrument=instrument)
        for j, w in enumerate(WL):

            def t(z, w=w, stack=stack):
                scaled = stack.with_thicknesses(stack.thicknesses * (1 + z))
                return float(scaled.spectrum(float(w), 30.0).T)

            want = quad(t, -0.05, 0.05, epsabs=1e-14, epsrel=1e-13, limit=500)[0] / 0.1
            assert got[j] == pytest.approx(want, abs=1e-11)


def test_fringes_of_a_thick_coherent_layer_are_averaged_with_enough_nodes():
    # 25 um of silica: about 1.2 fringes per nm at 500 nm, 7 across the slit.
    slab = Stack([(materials.FUSED_SILICA, 25000.0)], exit=materials.BK7)
    instrument = Instrument(bandwidth_nm=6.0)
    got = observe(slab, "R", np.array([500.0]), instrument=instrument)
    want = slit_average(power(slab, "R", 0.0, "u"), 500.0, 6.0, "triangular")
    assert got[0] == pytest.approx(want, abs=1e-11)


@pytest.mark.parametrize(
    "instrument",
    [
        Instrument(bandwidth_nm=1e-7),
        Instrument(bandwidth_nm=1e-7, slit="gaussian"),
        Instrument(angle_spread_deg=1e-7),
        Instrument(thickness_spread=1e-9),
    ],
    ids=["triangle", "gaussian", "angles", "thickness"],
)
def test_narrow_distributions_give_the_plain_values(instrument):
    for quantity in ("R", "T", "psi", "delta"):
        got = observe_sensitivities(THICK, quantity, WL, 55.0, instrument=instrument)
        np.testing.assert_allclose(
            got.value, observe(THICK, quantity, WL, 55.0), rtol=0, atol=1e-11
        )
        if got.depolarisation is not None:
            np.testing.assert_allclose(got.depolarisation, 0.0, atol=1e-12)


ROUGH = materials.bruggeman(FILM, materials.AIR, 0.3)
SAMPLE = Stack([(ROUGH, 3.0), (FILM, 90.0)], exit=materials.SILICON)
HANDLES = [
    ("thickness", 0),
    ("thickness", 1),
    ("parameter", FILM, "eg"),
    ("parameter", FILM, "E0_0"),
    ("parameter", ROUGH, "fraction_b"),
]
GREY = materials.cauchy_urbach(1.52, B=0.004, D=2e-5, eg=2.0, eu=0.5, name="grey glass")
PLATE = Stack([(FILM, 90.0), (GREY, 3e5, "incoherent")], exit=1.0)
PLATE_HANDLES = [("thickness", 0), ("thickness", 1), ("parameter", FILM, "C_0")]
PLATE_HANDLES += [("parameter", GREY, "D")]
INSTRUMENTS = {
    "triangular_slit": (SAMPLE, HANDLES, Instrument(bandwidth_nm=5.0)),
    "gaussian_slit": (SAMPLE, HANDLES, Instrument(bandwidth_nm=5.0, slit="gaussian")),
    "angle_spread": (SAMPLE, HANDLES, Instrument(angle_spread_deg=3.0)),
    "thickness_spread": (SAMPLE, HANDLES, Instrument(thickness_spread=0.04)),
    "all_on_a_plate": (PLATE, PLATE_HANDLES, Instrument(4.0, "gaussian", 2.0, 0.03)),
}


OBSERVABLES = [("R", "s"), ("T", "u"), ("A", "p"), ("psi", "u"), ("delta", "u")]
# The plate with every effect at once costs some 200 nodes an evaluation: two of its quantities.
COMBINATIONS = [
    pytest.param(case, quantity, pol, id=f"{name}-{quantity}-{pol}")
    for name, case in INSTRUMENTS.items()
    for quantity, pol in (OBSERVABLES if case[0] is SAMPLE else [("T", "u"), ("delta", "u")])
]


@pytest.mark.parametrize(("case", "quantity", "pol"), COMBINATIONS)
def test_sensitivities_through_the_quadrature_equal_differences(case, quantity, pol):
    stack, wrt, instrument = case
    got = observe_sensitivities(stack, quantity, WL, 60.0, pol, instrument=instrument, wrt=wrt)
    want = numeric_jacobian(stack, quantity, WL, 60.0, pol, wrt, instrument=instrument)
    scale = np.max(np.abs(want), axis=-1, keepdims=True)
    assert np.all(np.abs(got.jacobian - want) <= 2e-7 * np.abs(want) + 1e-9 * scale + 1e-10)


def test_an_instrument_is_an_immutable_checked_record_that_travels():
    instrument = Instrument(bandwidth_nm=np.float64(2), slit="gaussian", angle_spread_deg=1)
    assert instrument == Instrument(2.0, "gaussian", 1.0, 0.0)
    assert type(instrument.bandwidth_nm) is float and type(instrument.angle_spread_deg) is float
    with pytest.raises(FrozenInstanceError):
        instrument.bandwidth_nm = 3.0
    assert pickle.loads(pickle.dumps(instrument)) == instrument
    text = instrument.to_json()
    assert json.loads(text)["format"] == "filmox_tools.instrument"
    assert Instrument.from_json(text) == instrument
    assert Instrument().ideal and not instrument.ideal


REFUSALS = {
    "negative_bandwidth": (
        lambda: Instrument(bandwidth_nm=-1.0),
        ValueError,
        "bandwidth_nm is the full width at half maximum of the slit function, >= 0 nm, got -1: "
        "pass 0 for monochromatic light",
    ),
    "bandwidth_a_bool": (
        lambda: Instrument(bandwidth_nm=True),
        TypeError,
        "bandwidth_nm must be a real number of nm, got bool: pass a float",
    ),
    "slit_of_another_shape": (
        lambda: Instrument(slit="rectangular"),
        ValueError,
        "slit must be 'triangular' or 'gaussian' (the shape of the slit function), got "
        "'rectangular'",
    ),
    "angle_spread_beyond_45": (
        lambda: Instrument(angle_spread_deg=50.0),
        ValueError,
        ("angle_spread_deg is the full width at half maximum", "from 0 to 45 degrees, got 50"),
    ),
    "thickness_spread_in_per_cent": (
        lambda: Instrument(thickness_spread=5.0),
        ValueError,
        "thickness_spread is a fraction of each thickness, from 0 to below 1 (0.02 for +- 2 %), "
        "got 5: divide per cent by 100",
    ),
    "json_of_another_format": (
        lambda: Instrument.from_json('{"format": "filmox_tools.stack"}'),
        ValueError,
        ('instrument JSON: expected an object with "format": "filmox_tools.instrument"',),
    ),
    "json_with_an_unknown_key": (
        lambda: Instrument.from_json('{"format": "filmox_tools.instrument", "fwhm": 2}'),
        ValueError,
        "instrument JSON: unknown key 'fwhm'; the keys are bandwidth_nm, slit, angle_spread_deg, "
        "thickness_spread",
    ),
    "not_json": (
        lambda: Instrument.from_json("{bandwidth"),
        ValueError,
        ("instrument JSON: not valid JSON text",),
    ),
    "angles_reaching_90": (
        lambda: observe(SAMPLE, "psi", WL, 80.0, instrument=Instrument(angle_spread_deg=5.0)),
        ValueError,
        (
            "the angle spread of angle_spread_deg = 5 is averaged over angles up to",
            "which reaches 90",
        ),
    ),
    "slit_below_zero": (
        lambda: observe(Stack([], exit=1.5), "R", np.array([3.0]), instrument=Instrument(5.0)),
        ValueError,
        ("the slit function of bandwidth_nm = 5 reaches", "wavelengths must stay > 0"),
    ),
    "fringes_too_fine": (
        lambda: observe(
            Stack([(1.5, 1e6)], exit=1.5), "R", np.array([500.0]), instrument=Instrument(2.0)
        ),
        ValueError,
        ("the slit function averages over", "write the thick layer as incoherent"),
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
