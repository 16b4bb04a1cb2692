"""Psi and Delta as ellipsometers report them, against pyElli, and as tmm.ellips gives them;
Delta targets compared modulo 360 degrees, and a reverse engineering from data in the
instruments' convention."""

import math

import numpy as np
import pytest
import tmm

from filmox_tools import Stack, Target, materials, merit, refine

WL = np.linspace(400.0, 900.0, 11)
ANGLES = (50.0, 65.0, 70.0, 75.0)
OXIDES_NM = (0.0, 2.0, 100.0, 250.0)


def oxide_on_silicon(thickness_nm):
    layers = [(materials.SIO2, thickness_nm)] if thickness_nm else []
    return Stack(layers, exit=materials.SILICON)


def tmm_ellips(stack, wl, angle):
    """(psi, delta) in degrees from tmm.ellips, one wavelength at a time."""
    d_list = [np.inf, *stack.thicknesses, np.inf]
    values = []
    for j, w in enumerate(wl):
        n_list = list(stack.indices(wl)[:, j])
        e = tmm.ellips(n_list, d_list, math.radians(angle), w)
        values.append((math.degrees(e["psi"]), math.degrees(e["Delta"])))
    return np.array(values).T


def angle_difference(a, b):
    """a - b in degrees, taken in (-180, 180]."""
    difference = np.remainder(np.asarray(a) - b + 180.0, 360.0) - 180.0
    return np.where(difference == -180.0, 180.0, difference)


@pytest.mark.parametrize("oxide", OXIDES_NM)
@pytest.mark.parametrize("angle", ANGLES)
def test_instrument_convention_is_pyellis(oxide, angle):
    elli = pytest.importorskip("elli")  # not in the environments of the wheel tests
    stack = oxide_on_silicon(oxide)
    psi, delta = stack.ellipsometry(WL, angle)
    # pyElli interpolates its tables linearly: at the table's own wavelengths it takes the
    # toolkit's indices exactly.
    silicon = elli.Table(lbda=WL, n=materials.SILICON(WL)).get_mat()
    layers = [elli.Layer(elli.Table(lbda=WL, n=materials.SIO2(WL)).get_mat(), oxide)]
    result = elli.Structure(elli.AIR, layers if oxide else [], silicon).evaluate(
        WL, angle, solver=elli.Solver2x2
    )
    np.testing.assert_allclose(psi, result.psi, rtol=0, atol=1e-9)
    np.testing.assert_allclose(angle_difference(delta, result.delta), 0.0, atol=1e-9)
    assert np.all((delta >= 0.0) & (delta < 360.0))


@pytest.mark.parametrize("oxide", OXIDES_NM)
def test_the_two_conventions_differ_by_180_minus_delta(oxide):
    stack = oxide_on_silicon(oxide)
    psi, delta = stack.ellipsometry(WL, 70.0)
    psi_tmm, delta_tmm = stack.ellipsometry(WL, 70.0, convention="tmm")
    want_psi, want_delta = tmm_ellips(stack, WL, 70.0)
    np.testing.assert_allclose(psi_tmm, want_psi, rtol=0, atol=1e-9)
    np.testing.assert_allclose(delta_tmm, want_delta, rtol=0, atol=1e-9)
    np.testing.assert_allclose(psi, want_psi, rtol=0, atol=1e-9)
    np.testing.assert_allclose(angle_difference(delta, 180.0 - want_delta), 0.0, atol=1e-9)


def test_bare_silicon_at_70_degrees_reads_as_an_ellipsometer_shows_it():
    # Silicon at 632.8 nm (Green 2008, interpolated: 3.874 + 0.016i): Delta just under 180.
    wl = np.array([632.8])
    stack = oxide_on_silicon(0.0)
    _, delta = stack.ellipsometry(wl, 70.0)
    _, delta_tmm = tmm_ellips(stack, wl, 70.0)
    assert 179.0 < delta[0] < 179.6 and 0.4 < delta_tmm[0] < 1.0
    assert delta[0] == pytest.approx(180.0 - delta_tmm[0], abs=1e-9)


@pytest.mark.parametrize("turns", [-2, -1, 1, 3])
def test_delta_targets_compare_modulo_360(turns):
    stack = oxide_on_silicon(100.0)
    _, delta = stack.ellipsometry(WL, 70.0)
    wanted = delta + 7.5  # 7.5 degrees off at every wavelength
    expected = merit(stack, Target("delta", WL, wanted, 70.0))
    assert expected == pytest.approx(7.5, rel=1e-12)
    assert merit(stack, Target("delta", WL, wanted + 360.0 * turns, 70.0)) == pytest.approx(
        expected, rel=1e-12
    )
    # The target of the issue: 246 degrees, as an instrument may report -114.
    assert merit(stack, Target("delta", WL, 246.0, 70.0)) == pytest.approx(
        merit(stack, Target("delta", WL, -114.0, 70.0)), rel=1e-12
    )


def test_a_fit_to_instrument_data_converges():
    """Psi and Delta of a two-layer film on silicon as an ellipsometer reports them (tmm.ellips
    taken to the instruments' convention, 180 - Delta), fitted from 8 % off."""
    truth = Stack([(materials.TA2O5, 84.0), (materials.SIO2, 212.0)], exit=materials.SILICON)
    targets = []
    for angle in (55.0, 65.0, 75.0):
        psi, delta_tmm = tmm_ellips(truth, WL, angle)
        instrument = np.remainder(180.0 - delta_tmm, 360.0)
        targets += [Target("psi", WL, psi, angle), Target("delta", WL, instrument, angle)]
    start = truth.with_thicknesses(truth.thicknesses * 1.08)
    result = refine(start, targets)
    np.testing.assert_allclose(result.stack.thicknesses, truth.thicknesses, atol=1e-4)
    assert result.merit < 1e-6 < 1.0 < result.start_merit


@pytest.mark.parametrize("convention", ["instrument", "tmm"])
@pytest.mark.parametrize("layers", ["coherent", "incoherent"])
def test_several_angles_at_once_are_each_angle_on_its_own(convention, layers):
    """A sequence of angles gives (A, W): row a is the call at angle a to the bit, and (for
    the coherent stack) tmm.ellips at that angle."""
    stack = oxide_on_silicon(100.0)
    if layers == "incoherent":
        stack = Stack([(materials.SIO2, 100.0), (materials.BK7, 1e6, "incoherent")])
    psi, delta = stack.ellipsometry(WL, list(ANGLES), convention=convention)
    assert psi.shape == delta.shape == (len(ANGLES), WL.size)
    for a, angle in enumerate(ANGLES):
        one = stack.ellipsometry(WL, angle, convention=convention)
        assert np.array_equal(psi[a], one.psi) and np.array_equal(delta[a], one.delta)
        if layers == "coherent":
            want_psi, want_delta = tmm_ellips(stack, WL, angle)
            if convention == "instrument":
                want_delta = 180.0 - want_delta
            np.testing.assert_allclose(psi[a], want_psi, rtol=0, atol=1e-9)
            np.testing.assert_allclose(angle_difference(delta[a], want_delta), 0.0, atol=1e-9)
    assert stack.ellipsometry(WL, []).psi.shape == (0, WL.size)
    with pytest.raises(ValueError, match=r"angle_deg\[1\]"):
        stack.ellipsometry(WL, [50.0, 90.0])
