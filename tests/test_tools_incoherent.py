"""Stacks with incoherent layers: R and T against tmm.inc_tmm and the closed form of a bare
plate; Psi, Delta and the depolarisation of a substrate's backside reflection against the sum
of the partial beams' Jones and Mueller matrices and against a coherent plate averaged over
one period of its thickness; the exact sensitivities against differences; what a stack with
incoherent layers keeps (reversal, new thicknesses, design files) and what it refuses."""

import cmath
import math

import numpy as np
import pytest
import tmm
from mueller_oracle import angles_of, mueller
from refusals import assert_refused, refusal_table
from sensitivity_oracles import numeric_jacobian

from filmox_tools import (
    Stack,
    Target,
    fit_thicknesses,
    materials,
    merit,
    needle,
    observe_sensitivities,
    refine,
    tolerance,
)

WL = np.array([420.0, 555.0, 780.0])
SOOT = 1.6 + 0.004j  # a weakly absorbing thick layer: 50 um of it keep a few per cent


def tmm_incoherent(stack, wl, angle_deg, pol):
    """R and T of `stack` from tmm.inc_tmm, one wavelength at a time."""
    n = stack.indices(wl)
    d_list = [np.inf, *stack.thicknesses, np.inf]
    c_list = ["i", *("i" if len(layer) == 3 else "c" for layer in stack.layers), "i"]
    results = [
        tmm.inc_tmm(pol, list(n[:, j]), d_list, c_list, math.radians(angle_deg), w)
        for j, w in enumerate(wl)
    ]
    return np.array([x["R"] for x in results]), np.array([x["T"] for x in results])


STACKS = {
    "coated_glass_plate": Stack(
        [(materials.TIO2, 60.0), (materials.BK7, 1e6, "incoherent"), (materials.MGF2, 95.0)],
        exit=materials.AIR,
    ),
    "two_absorbing_incoherent_layers": Stack(
        [
            (2.1 + 0.02j, 90.0),
            (SOOT, 5e4, "incoherent"),
            (materials.SIO2, 120.0),
            (materials.TIO2, 45.0),
            (1.45 + 1e-5j, 2e5, "incoherent"),
        ],
        exit=materials.SILICON,
    ),
    "adjacent_incoherent_layers_first": Stack(
        [(SOOT, 3e4, "incoherent"), (materials.BK7, 5e5, "incoherent"), (materials.SILVER, 25.0)],
        exit=1.33,
    ),
    "incoherent_layer_into_a_metal": Stack(
        [(materials.FUSED_SILICA, 2e6, "incoherent"), (1.9, 80.0)], exit=0.2 + 3.4j
    ),
}


@pytest.mark.parametrize("angle", [0.0, 40.0, 70.0])
@pytest.mark.parametrize("pol", ["s", "p"])
@pytest.mark.parametrize("stack", STACKS.values(), ids=STACKS.keys())
def test_spectra_agree_with_inc_tmm(stack, pol, angle):
    r, t = stack.spectrum(WL, angle, pol)
    r_tmm, t_tmm = tmm_incoherent(stack, WL, angle, pol)
    np.testing.assert_allclose(r, r_tmm, rtol=0, atol=1e-13)
    np.testing.assert_allclose(t, t_tmm, rtol=0, atol=1e-13)


@pytest.mark.parametrize(("pol", "angle"), [("s", 0.0), ("p", 60.0), ("u", 35.0)])
@pytest.mark.parametrize("stack", STACKS.values(), ids=STACKS.keys())
def test_absorptance_per_layer_agrees_with_inc_tmm(stack, pol, angle):
    n = stack.indices(WL)
    d_list = [np.inf, *stack.thicknesses, np.inf]
    c_list = ["i", *("i" if len(layer) == 3 else "c" for layer in stack.layers), "i"]
    want = np.zeros((len(stack.layers), WL.size))
    polarisations = "sp" if pol == "u" else pol  # unpolarised: the mean of s and p
    for one in polarisations:
        for j, w in enumerate(WL):
            data = tmm.inc_tmm(one, list(n[:, j]), d_list, c_list, math.radians(angle), w)
            absorbed = np.array(tmm.inc_absorp_in_each_layer(data)[1:-1])
            want[:, j] += absorbed / len(polarisations)
    got = stack.absorptance(WL, angle, pol)
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-13)
    r, t = stack.spectrum(WL, angle, pol)
    np.testing.assert_allclose(r + t + got.sum(axis=0), 1.0, rtol=0, atol=1e-13)


def test_unpolarised_light_and_sweeps_are_the_mean_and_rows_of_s_and_p():
    stack = STACKS["two_absorbing_incoherent_layers"]
    sweep = stack.sweep(WL, [0.0, 35.0], "u")
    for row, angle in enumerate((0.0, 35.0)):
        r_s, t_s = tmm_incoherent(stack, WL, angle, "s")
        r_p, t_p = tmm_incoherent(stack, WL, angle, "p")
        np.testing.assert_allclose(sweep.R[row], (r_s + r_p) / 2, rtol=0, atol=1e-13)
        np.testing.assert_allclose(sweep.T[row], (t_s + t_p) / 2, rtol=0, atol=1e-13)


def fresnel(n1, n2, sin1, pol):
    """r and t of the interface n1 | n2 for light with n1 sin(theta_1) = sin1 (tmm's signs)."""
    c1 = cmath.sqrt(1 - (sin1 / n1) ** 2)
    c2 = cmath.sqrt(1 - (sin1 / n2) ** 2)
    if pol == "s":
        return (n1 * c1 - n2 * c2) / (n1 * c1 + n2 * c2), 2 * n1 * c1 / (n1 * c1 + n2 * c2)
    return (n2 * c1 - n1 * c2) / (n2 * c1 + n1 * c2), 2 * n1 * c1 / (n2 * c1 + n1 * c2)


@pytest.mark.parametrize("pol", ["s", "p"])
@pytest.mark.parametrize("angle", [0.0, 50.0])
def test_a_bare_absorbing_plate_is_the_sum_of_its_bounces(pol, angle):
    # Both faces are the interface plate | air seen from inside (r', t') after the entry
    # through air | plate (r, t): R = |r|^2 + |t t'|^2 |r'|^2 a^2 / (1 - |r'|^4 a^2) and
    # T = |t t'|^2 a / (1 - |r'|^4 a^2), a = exp(-4 pi Im(q) h / lambda) per pass.
    plate, h, wl = 1.52 + 2e-6j, 2e6, np.array([450.0, 633.0, 1000.0])
    stack = Stack([(plate, h, "incoherent")], exit=1.0)
    r, t = stack.spectrum(wl, angle, pol)
    sin = math.sin(math.radians(angle))
    r_in, t_in = fresnel(1.0, plate, sin, pol)
    r_out, t_out = fresnel(plate, 1.0, sin, pol)
    a = np.exp(-4 * np.pi * cmath.sqrt(plate**2 - sin**2).imag * h / wl)
    through = abs(t_in * t_out) ** 2
    echo = abs(r_out) ** 2
    np.testing.assert_allclose(
        r, abs(r_in) ** 2 + through * echo * a**2 / (1 - echo**2 * a**2), rtol=1e-13
    )
    np.testing.assert_allclose(t, through * a / (1 - echo**2 * a**2), rtol=1e-13)


def test_total_reflection_inside_an_incoherent_layer_sends_nothing_on():
    # Light from glass at 60 degrees meets a thick air gap: evanescent, it carries nothing
    # across 1 mm, and the first face reflects everything.
    stack = Stack([(1.0, 1e6, "incoherent"), (2.0, 100.0)], incidence=1.7, exit=1.5)
    r, t = stack.spectrum(WL, 60.0, "u")
    np.testing.assert_allclose(r, 1.0, rtol=0, atol=1e-15)
    assert np.array_equal(t, np.zeros(WL.size))
    jacobian = stack.jacobian(WL, 60.0, quantity="T")
    assert np.all(np.isfinite(jacobian))


# -- ellipsometry of a substrate's backside reflection ---------------------------------------


def coh(pol, media, thicknesses, sin, wl):
    """tmm.coh_tmm's r and t for light with n_0 sin(theta_0) = sin."""
    theta = cmath.asin(sin / media[0])
    result = tmm.coh_tmm(pol, media, [np.inf, *thicknesses, np.inf], theta, wl)
    return result["r"], result["t"]


def test_the_mueller_oracle_gives_tmm_ellips_for_one_beam():
    media, d, wl, angle = [1.0, 2.0 + 0.1j, 1.5], [80.0], 600.0, 65.0
    r_p, _ = coh("p", media, d, math.sin(math.radians(angle)), wl)
    r_s, _ = coh("s", media, d, math.sin(math.radians(angle)), wl)
    psi, delta, depolarisation = angles_of(mueller(r_p, r_s))
    e = tmm.ellips(media, [np.inf, *d, np.inf], math.radians(angle), wl)
    assert psi == pytest.approx(math.degrees(e["psi"]), abs=1e-12)
    assert delta == pytest.approx(math.degrees(e["Delta"]), abs=1e-12)
    assert abs(depolarisation) < 1e-15


FILM, GLASS = 2.05 + 0.01j, 1.515 + 3e-7j
PLATE = Stack([(FILM, 85.0), (GLASS, 1e6, "incoherent")], exit=1.0)


def partial_beams_mueller(wl, angle):
    """The Mueller matrix of the light PLATE reflects: the sum over its partial beams, beam 0
    from the film and beam m >= 1 through it, m bounces on the back face and m - 1 under the
    film, with a^m of the substrate's attenuation (the phase, common to s and p, drops)."""
    sin = math.sin(math.radians(angle))
    q = cmath.sqrt(GLASS**2 - sin**2)
    a = math.exp(-4 * math.pi * q.imag * 1e6 / wl)
    beams = {}
    for pol in "sp":
        r0, t0 = coh(pol, [1.0, FILM, GLASS], [85.0], sin, wl)
        r_under, t_back = coh(pol, [GLASS, FILM, 1.0], [85.0], sin, wl)
        r_back, _ = coh(pol, [GLASS, 1.0], [], sin, wl)
        beams[pol] = [r0] + [
            t0 * t_back * r_back**m * r_under ** (m - 1) * math.sqrt(a) ** (2 * m)
            for m in range(1, 80)
        ]
    return sum(mueller(p, s) for p, s in zip(beams["p"], beams["s"]))


@pytest.mark.parametrize("angle", [45.0, 60.0, 75.0])
def test_backside_ellipsometry_is_the_sum_of_the_partial_beams(angle):
    psi, delta = PLATE.ellipsometry(WL, angle, convention="tmm")
    depolarisation = PLATE.depolarisation(WL, angle)
    for j, wl in enumerate(WL):
        want_psi, want_delta, want_depolarisation = angles_of(partial_beams_mueller(wl, angle))
        assert psi[j] == pytest.approx(want_psi, abs=1e-10)
        assert delta[j] == pytest.approx(want_delta, abs=1e-10)
        assert depolarisation[j] == pytest.approx(want_depolarisation, abs=1e-12)
    assert np.all(depolarisation > 1e-4)  # the backside matters here
    instrument = PLATE.ellipsometry(WL, angle).delta
    np.testing.assert_allclose(np.remainder(180.0 - delta, 360.0), instrument, atol=1e-10)


def test_backside_ellipsometry_is_a_coherent_plate_averaged_over_its_thickness():
    # Partial beams of different bounce counts lose their phase relation when the thickness
    # varies over a wavelength: a coherent plate's Mueller matrix averaged over one period of
    # the round-trip phase (64 thicknesses: exact for harmonics below the 64th, and those beyond
    # are below 1e-15) is the incoherent sum.
    lossless = 1.515
    stack = Stack([(FILM, 85.0), (lossless, 1e6, "incoherent")], exit=1.0)
    angle = 70.0
    psi, delta = stack.ellipsometry(WL, angle, convention="tmm")
    depolarisation = stack.depolarisation(WL, angle)
    sin = math.sin(math.radians(angle))
    q = math.sqrt(lossless**2 - sin**2)
    for j, wl in enumerate(WL):
        period = wl / (2 * q)
        total = 0
        for step in range(64):
            # A lossless plate's sum does not depend on its thickness: a thin one keeps
            # tmm's phases (4 pi q h / lambda) clear of rounding.
            h = 2000.0 + step * period / 64
            r_p, _ = coh("p", [1.0, FILM, lossless, 1.0], [85.0, h], sin, wl)
            r_s, _ = coh("s", [1.0, FILM, lossless, 1.0], [85.0, h], sin, wl)
            total = total + mueller(r_p, r_s)
        want_psi, want_delta, want_depolarisation = angles_of(total)
        assert psi[j] == pytest.approx(want_psi, abs=1e-11)
        assert delta[j] == pytest.approx(want_delta, abs=1e-11)
        assert depolarisation[j] == pytest.approx(want_depolarisation, abs=1e-13)


def test_a_coherent_stack_and_an_opaque_substrate_do_not_depolarise():
    coherent = Stack([(FILM, 85.0)], exit=GLASS)
    assert np.array_equal(coherent.depolarisation(WL, 70.0), np.zeros(WL.size))
    # Nothing comes back from behind 1 mm of an absorber: one beam, polarised.
    opaque = Stack([(FILM, 85.0), (1.5 + 0.01j, 1e6, "incoherent")], exit=1.0)
    np.testing.assert_allclose(opaque.depolarisation(WL, 70.0), 0.0, atol=1e-15)
    psi, delta = opaque.ellipsometry(WL, 70.0)
    want = Stack([(FILM, 85.0)], exit=1.5 + 0.01j).ellipsometry(WL, 70.0)
    np.testing.assert_allclose(psi, want.psi, rtol=0, atol=1e-12)
    np.testing.assert_allclose(delta, want.delta, rtol=0, atol=1e-12)


# -- sensitivities ---------------------------------------------------------------------------

TL = materials.tauc_lorentz(1.5, 1.2, [(95.0, 3.8, 2.0)], name="film")
# A weakly absorbing glass (k = D exp((E - eg) / eu): 1e-5 to 1.3e-4 here): 0.3 mm of it absorb
# 4 to 70 per cent, so that its k, its thickness and its back face all count.
GREY = materials.cauchy_urbach(1.5, B=0.005, D=2e-5, eg=2.0, eu=0.5, name="grey glass")
OIL = materials.cauchy_urbach(1.48, B=0.003, name="oil")


def _coated_plate():
    stack = Stack(
        [(TL, 70.0), (GREY, 3e5, "incoherent"), (materials.MGF2, 100.0)], exit=materials.AIR
    )
    wrt = [
        ("thickness", 0),
        ("thickness", 1),
        ("thickness", 2),
        ("parameter", TL, "eg"),
        ("parameter", TL, "A_0"),
        ("parameter", GREY, "D"),
        ("parameter", GREY, "n0"),
    ]
    return stack, wrt


def _immersed_cell():
    # Oil on both sides of a thick cell wall: the incidence medium's index moves n_0 sin(theta)
    # in every sub-stack and incoherent layer.
    stack = Stack(
        [(TL, 40.0), (GREY, 1e5, "incoherent"), (OIL, 2e4, "incoherent"), (TL, 30.0)],
        incidence=OIL,
        exit=materials.SILICON,
    )
    wrt = [("parameter", OIL, "n0"), ("parameter", OIL, "B"), ("parameter", TL, "C_0")]
    return stack, wrt + [("thickness", 1), ("thickness", 3)]


@pytest.mark.parametrize(
    ("quantity", "pol"),
    [("R", "s"), ("R", "p"), ("T", "u"), ("A", "p"), ("psi", "u"), ("delta", "u")],
)
@pytest.mark.parametrize("make", [_coated_plate, _immersed_cell], ids=["plate", "immersed"])
def test_sensitivities_of_incoherent_stacks_equal_differences(make, quantity, pol):
    stack, wrt = make()
    got = observe_sensitivities(stack, quantity, WL, 55.0, pol, wrt=wrt)
    want = numeric_jacobian(stack, quantity, WL, 55.0, pol, wrt)
    scale = np.max(np.abs(want), axis=-1, keepdims=True)
    assert np.all(np.abs(got.jacobian - want) <= 1e-6 * np.abs(want) + 1e-9 * scale + 1e-10)


@pytest.mark.parametrize("quantity", ["R", "T", "A"])
def test_the_thickness_jacobian_of_an_incoherent_stack_is_exact(quantity):
    stack, _ = _coated_plate()
    wrt = [("thickness", i) for i in range(3)]
    got = stack.jacobian(WL, 30.0, "u", quantity=quantity)
    want = numeric_jacobian(stack, quantity, WL, 30.0, "u", wrt)
    np.testing.assert_allclose(got, want, rtol=1e-6, atol=1e-10)


# -- what an incoherent stack keeps ------------------------------------------------------------


def test_incoherent_layers_survive_rebuilding_reversal_thicknesses_files_and_pickles():
    import pickle

    stack = STACKS["two_absorbing_incoherent_layers"]
    assert stack.incoherent_layers == (1, 4)
    material, thickness, coherence = stack.layers[1]
    assert material(500.0) == SOOT and (thickness, coherence) == (5e4, "incoherent")
    assert len(stack.layers[0]) == 2
    assert Stack(stack.layers, exit=stack.exit).incoherent_layers == (1, 4)
    assert stack.reversed().incoherent_layers == (0, 3)
    assert stack.with_thicknesses([1.0, 2.0, 3.0, 4.0, 5.0]).incoherent_layers == (1, 4)
    for again in (Stack.from_json(stack.to_json()), pickle.loads(pickle.dumps(stack))):
        assert again.incoherent_layers == (1, 4)
        assert np.array_equal(again.spectrum(WL, 30.0).R, stack.spectrum(WL, 30.0).R)
    assert '"coherence": "incoherent"' in stack.to_json()
    assert "(BK7, 1e+06, incoherent)" in repr(STACKS["coated_glass_plate"])
    pair = Stack([(1.5, 10.0, "coherent")])
    assert pair.layers == ((pair.layers[0][0], 10.0),) and pair.incoherent_layers == ()


def test_a_design_file_with_another_coherence_is_refused_naming_the_place():
    text = STACKS["coated_glass_plate"].to_json().replace('"incoherent"', '"partly"')
    with pytest.raises(ValueError) as raised:
        Stack.from_json(text)
    assert str(raised.value) == (
        "design file, layers[1].coherence: must be 'coherent' or 'incoherent', got 'partly'"
    )


def test_a_batch_of_an_incoherent_stack_is_its_spectrum_row_by_row():
    stack = STACKS["coated_glass_plate"]
    rows = np.array([[60.0, 1e6, 95.0], [55.0, 2e6, 0.0]])
    r, t = stack.batch(WL, [0.0, 45.0], "p", thicknesses=rows)
    for s, row in enumerate(rows):
        for a, angle in enumerate((0.0, 45.0)):
            want = stack.with_thicknesses(row).spectrum(WL, angle, "p")
            assert np.array_equal(r[s, a], want.R) and np.array_equal(t[s, a], want.T)


PLATE_STACK = STACKS["coated_glass_plate"]
TARGET = Target("R", WL, 0.04)
INCOHERENT = "but layer 1 (BK7, 1e+06 nm) is incoherent"

REFUSALS = {
    "a_third_entry_of_another_word": (
        lambda: Stack([(materials.BK7, 1e6, "thick")]),
        ValueError,
        "the third entry of layers[0] must be 'incoherent' (a thick layer, whose waves add in "
        "power) or 'coherent', got 'thick'",
    ),
    "four_entries": (
        lambda: Stack([(materials.BK7, 1e6, "incoherent", 1)]),
        TypeError,
        ("layers[0] must be a (material, thickness in nm) pair", "'incoherent') for a thick"),
    ),
    **{
        f"stack_{method}": (
            lambda method=method: getattr(PLATE_STACK, method)(WL, 10.0, "s"),
            ValueError,
            (f"Stack.{method} takes coherent stacks only", INCOHERENT, "the phases"),
        )
        for method in ("phase", "group_delay", "gdd")
    },
    "stack_amplitudes": (
        lambda: PLATE_STACK.amplitudes(WL, 10.0),
        ValueError,
        ("Stack.amplitudes takes coherent stacks only", INCOHERENT),
    ),
    "stack_field": (
        lambda: PLATE_STACK.field(WL, z_nm=[10.0]),
        ValueError,
        ("Stack.field takes coherent stacks only", INCOHERENT),
    ),
    "merit": (lambda: merit(PLATE_STACK, TARGET), ValueError, ("merit takes", INCOHERENT)),
    "refine": (lambda: refine(PLATE_STACK, TARGET), ValueError, ("refine takes", INCOHERENT)),
    "needle": (
        lambda: needle(PLATE_STACK, TARGET, [materials.SIO2]),
        ValueError,
        ("needle takes coherent stacks only", INCOHERENT),
    ),
    "tolerance": (
        lambda: tolerance(PLATE_STACK, WL, sigma_rel=0.01),
        ValueError,
        ("tolerance takes", INCOHERENT),
    ),
    "fit_thicknesses": (
        lambda: fit_thicknesses(PLATE_STACK, WL, np.full(WL.size, 0.04)),
        ValueError,
        ("fit_thicknesses takes", INCOHERENT),
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
