"""filmox_tools.Stack against the tmm package and closed forms."""

import math

import numpy as np
import pytest
from refusals import assert_refused, refusal_table
from tools_oracles import coherent

from filmox_tools import Stack, materials

WL = np.linspace(380.0, 1000.0, 32)


def random_stack(seed, absorbing_exit):
    """Up to six layers of random (possibly absorbing) constant indices and thicknesses."""
    rng = np.random.default_rng(seed)
    count = int(rng.integers(1, 7))
    indices = rng.uniform(1.2, 2.6, count) + 1j * rng.choice([0.0, 0.05, 0.8], count)
    thicknesses = rng.uniform(2.0, 400.0, count)
    incidence = float(rng.uniform(1.0, 1.6))
    exit_index = complex(rng.uniform(1.3, 3.0), 0.4 if absorbing_exit else 0.0)
    layers = [(complex(n), float(h)) for n, h in zip(indices, thicknesses)]
    stack = Stack(layers, incidence=incidence, exit=exit_index)
    table = np.array([incidence, *indices, exit_index])[:, None] * np.ones(WL.size)
    return stack, table, thicknesses


@pytest.mark.parametrize("seed", range(6))
@pytest.mark.parametrize("absorbing_exit", [False, True], ids=["clear-exit", "lossy-exit"])
@pytest.mark.parametrize("angle", [0.0, 33.0, 71.0])
@pytest.mark.parametrize("pol", ["s", "p"])
def test_random_stacks_agree_with_tmm(seed, absorbing_exit, angle, pol):
    stack, table, thicknesses = random_stack(seed, absorbing_exit)
    r, t = stack.spectrum(WL, angle, pol)
    r_tmm, t_tmm = coherent(pol, table, thicknesses, angle, WL)
    np.testing.assert_allclose(r, r_tmm, rtol=0, atol=1e-10)
    np.testing.assert_allclose(t, t_tmm, rtol=0, atol=1e-10)


def test_dispersive_stack_and_unpolarised_light_agree_with_tmm():
    layers = [(materials.MGF2, 95.0), (materials.TA2O5, 130.0), (materials.SILVER, 12.0)]
    stack = Stack(layers, exit=materials.FUSED_SILICA)
    wl = np.linspace(400.0, 900.0, 26)
    table = np.array([np.ones(wl.size), *(m(wl) for m, _ in layers), materials.FUSED_SILICA(wl)])
    r_s, t_s = coherent("s", table, [h for _, h in layers], 50.0, wl)
    r_p, t_p = coherent("p", table, [h for _, h in layers], 50.0, wl)
    r, t = stack.spectrum(wl, 50.0, "u")
    np.testing.assert_allclose(r, (r_s + r_p) / 2, atol=1e-10)
    np.testing.assert_allclose(t, (t_s + t_p) / 2, atol=1e-10)
    assert np.array_equal(stack.indices(wl), table)


def test_sweep_rows_agree_with_tmm_and_brewster_angle_has_no_p_reflection():
    n1, n2 = 1.0, 1.5
    brewster = math.degrees(math.atan(n2 / n1))
    angles = np.array([0.0, 30.0, brewster, 80.0])
    wl = np.array([500.0, 600.0])
    r, t = Stack([], incidence=n1, exit=n2).sweep(wl, angles, pol="p")
    assert r.shape == t.shape == (4, 2)
    assert np.all(r[2] < 1e-12)
    for i, angle in enumerate(angles):
        # Fresnel's r_p = (n2 cos th1 - n1 cos th2) / (n2 cos th1 + n1 cos th2)
        cos1 = math.cos(math.radians(angle))
        cos2 = math.sqrt(1 - (n1 / n2 * math.sin(math.radians(angle))) ** 2)
        r_p = ((n2 * cos1 - n1 * cos2) / (n2 * cos1 + n1 * cos2)) ** 2
        np.testing.assert_allclose(r[i], r_p, atol=1e-15)
    np.testing.assert_allclose(r + t, 1.0, atol=1e-14)
    s_r, _ = Stack([], incidence=n1, exit=n2).sweep(wl, angles, pol="s")
    assert np.all(s_r[2] > 0.1)


def test_reversed_stack_is_the_films_seen_from_the_exit_side():
    layers = [(2.3 + 0.1j, 60.0), (1.46, 110.0), (2.0, 35.0)]
    stack = Stack(layers, incidence=1.0, exit=1.52)
    back = stack.reversed()
    assert [h for _, h in back.layers] == [35.0, 110.0, 60.0]
    table = np.array([1.52, 2.0, 1.46, 2.3 + 0.1j, 1.0])[:, None] * np.ones(WL.size)
    r_tmm, t_tmm = coherent("s", table, [35.0, 110.0, 60.0], 20.0, WL)
    r, t = back.spectrum(WL, 20.0, "s")
    np.testing.assert_allclose(r, r_tmm, atol=1e-10)
    np.testing.assert_allclose(t, t_tmm, atol=1e-10)
    # An absorbing film reflects differently from the two sides but transmits the same.
    r_front, t_front = stack.spectrum(WL, 0.0, "s")
    r_back, t_back = back.spectrum(WL, 0.0, "s")
    assert np.max(np.abs(r_front - r_back)) > 1e-3
    np.testing.assert_allclose(t_front, t_back, atol=1e-12)


def test_quarter_wave_layer_gives_the_closed_form_reflectance():
    n0, n1, ns, design = 1.0, 1.38, 1.52, 550.0
    stack = Stack([(n1, design / (4 * n1))], incidence=n0, exit=ns)
    r, t = stack.spectrum(np.array([design]))
    expected = ((n0 * ns - n1**2) / (n0 * ns + n1**2)) ** 2
    assert abs(r[0] - expected) < 1e-15
    assert abs(r[0] + t[0] - 1) < 1e-15


def test_stack_properties_and_immutability():
    stack = Stack([(materials.MGF2, 99.6), (1.7, 20)], exit=materials.BK7)
    thicknesses = stack.thicknesses
    assert thicknesses.dtype == np.float64 and list(thicknesses) == [99.6, 20.0]
    thicknesses[0] = 1.0
    assert stack.thicknesses[0] == 99.6
    assert stack.with_thicknesses([50.0, 10.0]).thicknesses.tolist() == [50.0, 10.0]
    assert stack.thicknesses.tolist() == [99.6, 20.0]
    assert stack.incidence is materials.AIR and stack.exit is materials.BK7
    assert "MGF2" in repr(stack)
    assert stack.indices(WL).shape == (4, WL.size)


def test_spectra_are_named_pairs_that_unpack_as_before():
    stack = Stack([(materials.MGF2, 99.6)])
    spectrum = stack.spectrum(WL, 30.0, "p")
    r, t = spectrum
    assert spectrum.R is r and spectrum.T is t and spectrum == (r, t)
    sweep = stack.sweep(WL, [0.0, 30.0], "p")
    np.testing.assert_array_equal(sweep.R[1], r)
    np.testing.assert_array_equal(sweep.T[1], t)


def test_one_wavelength_as_a_number_gives_0_d_results_as_a_material_does():
    stack = Stack([(materials.MGF2, 99.6)])
    r, t = stack.spectrum(587.6, 45.0, "u")
    r_array, t_array = stack.spectrum(np.array([587.6]), 45.0, "u")
    assert r.shape == t.shape == materials.MGF2(587.6).shape == ()
    assert r == r_array[0] and t == t_array[0]
    r_sweep, _ = stack.sweep(587.6, [0.0, 45.0], "u")
    assert r_sweep.shape == (2,) and r_sweep[1] == r


REFUSALS = {
    "callable-returns-zero": (
        lambda: Stack([(lambda wl: 0 * wl, 10.0)]).spectrum(WL),
        ValueError,
        "the material of layer 0 (<lambda>) returned 0j at 380 nm: the real part of an index "
        "must be positive; check the material's coefficients and that wl is in nm",
    ),
    "callable-returns-gain": (
        lambda: Stack([], exit=lambda wl: wl * 0 + 1.5 - 0.1j).spectrum(WL),
        ValueError,
        "the exit medium returned k < 0 ((1.5-0.1j) at 380 nm): absorption is n + ik with k > 0 "
        "here; if the material uses n - ik, return np.conj of it",
    ),
    "thicknesses-2-D": (
        lambda: Stack([(1.38, 99.6), (1.7, 20.0)]).with_thicknesses([[99.6, 20.0]]),
        ValueError,
        "thicknesses must be 1-D, one value per layer, got shape (1, 2): pass a flat sequence "
        "(for a row of a 2-D array, that row)",
    ),
    "thicknesses-count": (
        lambda: Stack([(1.38, 99.6), (1.7, 20.0)]).with_thicknesses([99.6]),
        ValueError,
        "thicknesses needs one value per layer (2), got 1",
    ),
    "thicknesses-negative": (
        lambda: Stack([(1.38, 99.6), (1.7, 20.0)]).with_thicknesses([99.6, -20.0]),
        ValueError,
        "thicknesses[1] must be a finite thickness >= 0 in nm, got -20.0",
    ),
    "thicknesses-text": (
        lambda: Stack([(1.38, 99.6)]).with_thicknesses(["99.6"]),
        TypeError,
        "thicknesses must be numbers of nm, got dtype <U4: pass a sequence of floats, one per "
        "layer",
    ),
    "scalar-wl-text": (
        lambda: Stack([(1.38, 99.6)]).spectrum(np.str_("550")),
        TypeError,
        "wl must be a NumPy array, got str_: pass np.asarray(wl, dtype=float)",
    ),
    "scalar-wl-zero": (
        lambda: Stack([(1.38, 99.6)]).spectrum(0.0),
        ValueError,
        "wl must hold positive, finite vacuum wavelengths, got 0.0 at index 0",
    ),
}


@refusal_table(REFUSALS)
def test_stack_refusals_name_the_argument_the_value_and_the_fix(call, error, message):
    assert_refused(call, error, message)
