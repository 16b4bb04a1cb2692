"""filmox_tools.coated_plate against tmm.inc_tmm (incoherent substrate) and closed forms."""

import numpy as np
import pytest
from tools_oracles import incoherent

from filmox_tools import coated_plate, materials

WL = np.linspace(400.0, 1000.0, 25)
FRONT = [(materials.TIO2, 22.0), (1.46 + 0.02j, 95.0)]
BACK = [(materials.MGF2, 100.0)]


def glass(k):
    """BK7 with a constant extinction coefficient k."""
    return lambda wl: materials.BK7(wl) + 1j * k


def oracle(pol, k, thickness_mm, angle, wl=WL):
    table = np.array(
        [
            np.ones(wl.size),
            materials.TIO2(wl),
            np.full(wl.size, 1.46 + 0.02j),
            glass(k)(wl),
            materials.MGF2(wl),
            np.ones(wl.size),
        ]
    )
    thicknesses = [22.0, 95.0, thickness_mm * 1e6, 100.0]
    return incoherent(pol, table, thicknesses, ["i", "c", "c", "i", "c", "i"], angle, wl)


@pytest.mark.parametrize("angle", [0.0, 40.0, 75.0])
@pytest.mark.parametrize("pol", ["s", "p"])
def test_lossless_substrate_with_coated_faces_agrees_with_inc_tmm(pol, angle):
    r, t = coated_plate(glass(0.0), 2.0, WL, angle, pol, front=FRONT, back=BACK)
    r_tmm, t_tmm = oracle(pol, 0.0, 2.0, angle)
    np.testing.assert_allclose(r, r_tmm, rtol=0, atol=1e-10)
    np.testing.assert_allclose(t, t_tmm, rtol=0, atol=1e-10)


@pytest.mark.parametrize("angle", [0.0, 40.0])
@pytest.mark.parametrize("pol", ["s", "p"])
def test_weakly_absorbing_substrate_agrees_with_inc_tmm_to_order_k(pol, angle):
    k = 1e-5  # 1 mm of it absorbs about a fifth of the light at 500 nm
    r, t = coated_plate(glass(k), 1.0, WL, angle, pol, front=FRONT, back=BACK)
    r_tmm, t_tmm = oracle(pol, k, 1.0, angle)
    r_clear, t_clear = oracle(pol, 0.0, 1.0, angle)
    assert np.max(t_clear - t_tmm) > 0.05  # the absorption is not negligible
    # Seen from inside, the faces use the real part of the index: errors of order k.
    np.testing.assert_allclose(r, r_tmm, rtol=0, atol=k)
    np.testing.assert_allclose(t, t_tmm, rtol=0, atol=k)


def test_unpolarised_plate_is_the_mean_of_the_s_and_p_plates():
    r, t = coated_plate(glass(0.0), 1.0, WL, 55.0, front=FRONT, back=BACK)
    r_s, t_s = oracle("s", 0.0, 1.0, 55.0)
    r_p, t_p = oracle("p", 0.0, 1.0, 55.0)
    np.testing.assert_allclose(r, (r_s + r_p) / 2, atol=1e-10)
    np.testing.assert_allclose(t, (t_s + t_p) / 2, atol=1e-10)


@pytest.mark.parametrize("n", [1.33, 1.5168, 2.4])
def test_bare_lossless_plate_transmits_two_n_over_n_squared_plus_one(n):
    # Single-face R0 = ((n-1)/(n+1))^2 summed incoherently: T = (1-R0)/(1+R0) = 2n/(n^2+1).
    r, t = coated_plate(n, 3.0, np.array([450.0, 550.0, 800.0]))
    np.testing.assert_allclose(t, 2 * n / (n**2 + 1), rtol=0, atol=1e-15)
    np.testing.assert_allclose(r, 1 - 2 * n / (n**2 + 1), rtol=0, atol=1e-15)


def test_absorbing_bare_plate_follows_the_incoherent_sum_with_beer_lambert_loss():
    n, k, h_mm, wl = 1.5, 2e-5, 1.5, np.array([500.0, 700.0])
    r0 = ((n - 1) / (n + 1)) ** 2  # each face, k/n neglected
    a = np.exp(-4 * np.pi * k * h_mm * 1e6 / wl)
    t_expected = (1 - r0) ** 2 * a / (1 - r0**2 * a**2)
    r_expected = r0 + (1 - r0) ** 2 * r0 * a**2 / (1 - r0**2 * a**2)
    r, t = coated_plate(n + 1j * k, h_mm, wl)
    np.testing.assert_allclose(t, t_expected, rtol=1e-8)
    np.testing.assert_allclose(r, r_expected, rtol=1e-8)


def test_ar_coating_on_both_faces_raises_transmission():
    wl = np.linspace(450.0, 650.0, 21)
    ar = [(materials.MGF2, 550.0 / (4 * 1.38))]
    _, t_bare = coated_plate(materials.BK7, 1.0, wl)
    _, t_front = coated_plate(materials.BK7, 1.0, wl, front=ar)
    _, t_both = coated_plate(materials.BK7, 1.0, wl, front=ar, back=ar[::-1])
    assert np.all(t_bare < t_front) and np.all(t_front < t_both)


# A four-layer anti-reflection design, written from the air side as designs are.
AR4 = [(materials.MGF2, 92.0), (materials.TA2O5, 118.0), (materials.SIO2, 58.0), (1.9, 16.0)]


@pytest.mark.parametrize("angle", [0.0, 30.0])
def test_the_same_coating_on_both_faces_is_written_the_same_way(angle):
    wl = np.linspace(420.0, 680.0, 14)
    r, t = coated_plate(materials.BK7, 1.0, wl, angle, "s", front=AR4, back=AR4)
    # tmm lists the media in the order the light meets them: the back films from the glass.
    inner_first = AR4[::-1]
    films = [m(wl) if callable(m) else np.full(wl.size, m + 0j) for m, _ in AR4]
    table = np.array([np.ones(wl.size), *films, materials.BK7(wl), *films[::-1], np.ones(wl.size)])
    thicknesses = [h for _, h in AR4] + [1e6] + [h for _, h in inner_first]
    coherence = ["i"] + ["c"] * 4 + ["i"] + ["c"] * 4 + ["i"]
    r_tmm, t_tmm = incoherent("s", table, thicknesses, coherence, angle, wl)
    np.testing.assert_allclose(r, r_tmm, rtol=0, atol=1e-10)
    np.testing.assert_allclose(t, t_tmm, rtol=0, atol=1e-10)
    _, t_bare = coated_plate(materials.BK7, 1.0, wl, angle, "s")
    assert np.all(t > t_bare)


def test_ambient_is_still_accepted_as_the_older_name_of_the_incidence_medium():
    wl = np.array([450.0, 600.0])
    water = 1.333
    new = coated_plate(materials.BK7, 1.0, wl, 20.0, front=AR4, incidence=water)
    old = coated_plate(materials.BK7, 1.0, wl, 20.0, front=AR4, ambient=water)
    assert np.array_equal(new.R, old.R) and np.array_equal(new.T, old.T)
    assert not np.array_equal(new.T, coated_plate(materials.BK7, 1.0, wl, 20.0, front=AR4).T)
    with pytest.raises(TypeError) as raised:
        coated_plate(materials.BK7, 1.0, wl, incidence=water, ambient=water)
    assert str(raised.value) == (
        "coated_plate got both incidence and ambient, two names of the medium around the "
        "plate: pass it once, as incidence="
    )
