"""Spectra against optics: Fresnel formulas, energy balance, thin-film designs and the tmm package.

These tests know nothing of the engine's operation order; they hold it to physics within a few
units in the last place (or about 1e-12 relative against an independent implementation).
"""

import math

import filmox
import numpy as np
import pytest
import tmm
from stacks import random_stack


def spectra(n_columns, d, wl, theta, phi):
    """r, t for media given as a list of per-wavelength columns or scalars."""
    wl = np.atleast_1d(np.asarray(wl, dtype=np.float64))
    n = np.array([np.broadcast_to(np.asarray(v, dtype=np.complex128), wl.shape) for v in n_columns])
    sim = filmox.DataPy(np.asarray(d, dtype=np.float64), n, wl, theta, phi).simulate()
    return sim.r, sim.t


def fresnel(n0, n1, theta):
    """Closed-form R_s, R_p, T_s, T_p of a single boundary, light incident from n0 (real)."""
    n0c = complex(n0)
    kz0 = n0c * np.cos(theta)  # n0 cos(theta)
    # n1 cos(theta1) = sqrt(n1^2 - n0^2 sin^2 theta), the root that decays or propagates forward
    kz1 = np.sqrt(complex(n1) ** 2 - (n0c * np.sin(theta)) ** 2)
    if kz1.imag < 0 or (kz1.imag == 0 and kz1.real < 0):
        kz1 = -kz1
    rs = (kz0 - kz1) / (kz0 + kz1)
    ts = 2 * kz0 / (kz0 + kz1)
    rp = (n1**2 * kz0 - n0c**2 * kz1) / (n1**2 * kz0 + n0c**2 * kz1)
    tp = 2 * n0c * n1 * kz0 / (n1**2 * kz0 + n0c**2 * kz1)
    flux = kz1.real / kz0.real
    return abs(rs) ** 2, abs(rp) ** 2, flux * abs(ts) ** 2, flux * abs(tp) ** 2


@pytest.mark.parametrize(
    ("n0", "n1", "theta"),
    [
        (1.0, 1.5, 0.0),
        (1.0, 1.5, 0.7),
        (1.0, 3.9, 1.3),
        (1.5, 1.0, 0.5),  # towards a rarer medium, below the critical angle
        (1.5, 1.0, 1.0),  # beyond it
        (1.0, 2.0 + 0.3j, 0.6),  # absorbing substrate
        (1.33, 0.2 + 3.5j, 0.9),  # metal
    ],
)
def test_single_boundary_matches_fresnel(n0, n1, theta):
    rs, rp, ts, tp = fresnel(n0, n1, theta)
    for phi in [0.0, math.pi / 2, 0.3, 1.0]:
        r, t = spectra([n0, n1], [], 500.0, theta, phi)
        wc, ws = math.cos(phi) ** 2, math.sin(phi) ** 2
        np.testing.assert_allclose(r, wc * rs + ws * rp, rtol=1e-14, atol=1e-15)
        if complex(n1).imag == 0:  # the flux factor of an absorbing exit medium is convention
            np.testing.assert_allclose(t, wc * ts + ws * tp, rtol=1e-14, atol=1e-15)


def test_brewster_angle_extinguishes_p():
    theta_b = math.atan(1.5)
    r_p, _ = spectra([1.0, 1.5], [], 600.0, theta_b, math.pi / 2)
    r_s, _ = spectra([1.0, 1.5], [], 600.0, theta_b, 0.0)
    assert r_p[0] < 1e-28
    np.testing.assert_allclose(r_s, fresnel(1.0, 1.5, theta_b)[0], rtol=1e-14)


@pytest.mark.parametrize("phi", [0.0, math.pi / 2, 0.8])
@pytest.mark.parametrize("seed", range(4))
def test_lossless_stacks_conserve_energy(seed, phi):
    # Layers may be evanescent (frustrated total reflection): energy is still conserved as long
    # as the exit medium carries a propagating wave.
    rng = np.random.default_rng(seed)
    d, n, wl, _ = random_stack(rng, "lossless", 6, 50)
    critical = np.arcsin(np.minimum(n[-1].real / n[0].real, 1.0)).min()
    theta = rng.uniform(0.0, 0.98 * critical)
    r, t = spectra(n, d, wl, theta, phi)
    assert (r >= 0).all() and (t >= 0).all()
    np.testing.assert_allclose(r + t, 1.0, rtol=0, atol=1e-13)


def test_absorbing_stack_loses_energy():
    rng = np.random.default_rng(9)
    d, n, wl, _ = random_stack(rng, "absorbing", 5, 50)
    r, t = spectra(n, d, wl, 0.4, 0.6)
    assert (r >= 0).all() and (t >= 0).all() and (r + t < 1.0 - 1e-6).all()


def test_quarter_wave_coating_cancels_reflection():
    n0, ns, design = 1.0, 1.52, 550.0
    n_coat = math.sqrt(n0 * ns)
    h = design / (4 * n_coat)
    wl = np.array([design, 450.0, 700.0])
    r, t = spectra([n0, n_coat, ns], [h], wl, 0.0, 0.3)
    bare_r, _ = spectra([n0, ns], [], wl, 0.0, 0.3)
    assert r[0] < 1e-15
    np.testing.assert_allclose(t[0], 1.0, atol=1e-15)
    # Off design the coating still helps, but no longer cancels.
    assert (r[1:] > 1e-4).all() and (r[1:] < bare_r[1:]).all()


def test_half_wave_layer_is_absent():
    # At normal incidence a lossless half-wave layer leaves every spectrum as it was.
    wl = 620.0
    half = wl / (2 * 2.2)
    r, t = spectra([1.0, 1.9, 2.2, 1.5], [70.0, half], wl, 0.0, 0.4)
    r0, t0 = spectra([1.0, 1.9, 1.5], [70.0], wl, 0.0, 0.4)
    np.testing.assert_allclose(r, r0, rtol=1e-13)
    np.testing.assert_allclose(t, t0, rtol=1e-13)


@pytest.mark.parametrize("layers", [[], [1.8], [1.8 + 0.4j, 2.5, 0.3 + 3j]])
def test_no_transmission_beyond_critical_angle(layers):
    n0, n_exit, theta = 1.5, 1.0, 1.0  # critical angle asin(1 / 1.5) = 0.73
    d = [40.0, 60.0, 20.0][: len(layers)]
    wl = np.array([400.0, 500.0, 800.0])
    for phi in (0.0, 0.5, math.pi / 2):
        r, t = spectra([n0, *layers, n_exit], d, wl, theta, phi)
        assert (t == 0.0).all()
        if all(complex(x).imag == 0 for x in layers):
            np.testing.assert_allclose(r, 1.0, rtol=1e-13)
        else:
            assert (r < 1.0).all() and (r > 0.0).all()


@pytest.mark.parametrize("phi", [0.0, math.pi / 2])
def test_transmission_is_reciprocal(phi):
    # T of a stack with lossless outer media is the same in both directions (absorbing layers
    # included), the angle behind the stack following Snell's law.
    n_front, n_back, theta = 1.0, 1.6, 0.5
    layers = [2.1 + 0.2j, 1.4, 0.15 + 2.0j]
    d = [80.0, 120.0, 15.0]
    theta_back = math.asin(n_front * math.sin(theta) / n_back)
    wl = np.linspace(400.0, 800.0, 9)
    _, t_forward = spectra([n_front, *layers, n_back], d, wl, theta, phi)
    _, t_backward = spectra([n_back, *layers[::-1], n_front], d[::-1], wl, theta_back, phi)
    np.testing.assert_allclose(t_forward, t_backward, rtol=1e-12)


# Agreement with the independent `tmm` package (coh_tmm). tmm writes an absorbing index as
# n' + ik with k > 0, takes the phase matrix as diag(exp(-i delta), exp(+i delta)) with
# delta = 2 pi n cos(theta) d / lambda, and chooses, in the exit medium, the root of
# n cos(theta) that decays or carries power forwards. Our rules use the same orientation (an
# absorbing medium has a positive imaginary part, e- = exp(-i delta h) in the upper left) and
# the principal square root of n^2 - (n0 sin theta)^2, which for k >= 0 is that same root, so both
# compute the same r, t and R. Two differences are avoided on purpose: tmm caps the single-pass
# attenuation of a layer at exp(-35) (we keep layers thinner), and for p polarisation with an
# absorbing exit medium tmm's flux factor is Re(n conj(cos theta)) where ours uses the s factor
# Re(n cos theta) for both polarisations (that case is compared for R and s only).


def tmm_spectra(n, d, wl, theta, phi, pols=("s", "p")):
    wc, ws = math.cos(phi) ** 2, math.sin(phi) ** 2
    r = np.empty(wl.size)
    t = np.empty(wl.size)
    for j in range(wl.size):
        n_list = list(n[:, j])
        d_list = [np.inf, *d, np.inf]
        rs = tmm.coh_tmm("s", n_list, d_list, theta, wl[j])
        rp = tmm.coh_tmm("p", n_list, d_list, theta, wl[j]) if "p" in pols else rs
        r[j] = wc * rs["R"] + ws * rp["R"]
        t[j] = wc * rs["T"] + ws * rp["T"]
    return r, t


TMM_CASES = ["lossless", "absorbing", "metal", "absorbing_exit", "beyond_critical"]


@pytest.mark.parametrize("phi", [0.0, math.pi / 2, 0.9])
@pytest.mark.parametrize("case", TMM_CASES)
def test_agrees_with_tmm(case, phi):
    rng = np.random.default_rng([TMM_CASES.index(case), int(phi * 100)])
    kind = "absorbing" if case == "absorbing_exit" else case
    d, n, wl, theta = random_stack(rng, kind, 5, 40)
    theta = abs(theta)
    if case != "absorbing_exit":
        n[-1] = np.abs(n[-1])  # lossless exit medium: both flux conventions agree
    if case != "beyond_critical":
        # stay clear of grazing incidence and of the critical angle of the exit medium
        critical = np.arcsin(np.minimum(n[-1].real / n[0].real, 1.0)).min()
        theta = min(theta, 0.9 * critical)
    r, t = spectra(n, d, wl, theta, phi)
    r_ref, t_ref = tmm_spectra(n, d, wl, theta, phi)
    np.testing.assert_allclose(r, r_ref, rtol=1e-12, atol=1e-15)
    if case == "beyond_critical":
        assert (t == 0.0).all() and (np.abs(t_ref) < 1e-15).all()
    elif case == "absorbing_exit":
        if phi == 0.0:
            np.testing.assert_allclose(t, t_ref, rtol=1e-12, atol=1e-15)
    else:
        np.testing.assert_allclose(t, t_ref, rtol=1e-12, atol=1e-15)


# A medium written with k = -0 (np.conj(1.333 + 0j) is 1.333 - 0j) is lossless like k = +0: the
# same bits whatever the sign, also beyond the critical angle, where the sign of a zero imaginary
# part would otherwise pick the growing evanescent wave.
SIGNED_ZERO_STACKS = {
    # prism / 50 nm gold / water: surface-plasmon resonance, water beyond its critical angle
    "plasmon_exit": ([1.515, 0.18 + 3.0j, 1.333], [50.0], np.radians([45.0, 60.0, 70.0, 72.0])),
    "tir_exit": ([1.5, 1.0], [], np.radians([20.0, 50.0, 80.0])),
    "frustrated_gap": ([1.5, 1.0, 1.5], [300.0], np.radians([30.0, 50.0, 70.0])),
    "lossless_layers": ([1.0, 2.1, 1.46, 1.52], [70.0, 110.0], np.radians([0.0, 40.0])),
}


@pytest.mark.parametrize("case", SIGNED_ZERO_STACKS.values(), ids=SIGNED_ZERO_STACKS.keys())
def test_negative_zero_k_is_lossless(case):
    media, d, angles = case
    wl = np.linspace(500.0, 800.0, 7)
    positive = np.array([np.full(wl.size, x, dtype=np.complex128) for x in media])
    for theta in angles:
        for phi in (0.0, math.pi / 2, 0.7):
            expected = filmox.DataPy(np.array(d), positive, wl, theta, phi).simulate()
            for row in range(len(media)):
                if positive[row, 0].imag != 0.0:
                    continue
                n = positive.copy()
                n[row] = np.conj(n[row])  # k = -0
                sim = filmox.DataPy(np.array(d), n, wl, theta, phi).simulate()
                assert sim.r.tobytes() == expected.r.tobytes(), (row, theta, phi)
                assert sim.t.tobytes() == expected.t.tobytes(), (row, theta, phi)
    # And the value is tmm's, whose media carry no signed zeros.
    media_conj = [np.conj(complex(x)) if complex(x).imag == 0 else x for x in media]
    n = np.array([np.full(wl.size, x, dtype=np.complex128) for x in media_conj])
    for pol, phi in (("s", 0.0), ("p", math.pi / 2)):
        sim = filmox.DataPy(np.array(d), n, wl, angles[-1], phi).simulate()
        for j, lam in enumerate(wl):
            exact = tmm.coh_tmm(
                pol, [complex(x) for x in media], [np.inf, *d, np.inf], angles[-1], lam
            )
            assert sim.r[j] == pytest.approx(exact["R"], rel=1e-10, abs=1e-14)
