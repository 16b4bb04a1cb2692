"""Bit-for-bit agreement of `simulate` with the literal model in reference_model.py.

Every spectrum computed here is compared with the model's float64 bit patterns (NaN matches NaN).
The random stacks cover lossless, absorbing, metallic and totally reflecting stacks on both sides
of the 100-wavelength switch between the calling thread and the worker pool; the table of
degenerate stacks covers the infinite, NaN and zero cases of the complex arithmetic.
"""

import math

import filmox
import numpy as np
import pytest
import reference_model as model
from stacks import KINDS, assert_same_bits, random_stack

HALF_PI = math.pi / 2  # the double nearest pi/2: its sine is exactly 1


def engine(d, n, wl, theta, phi):
    sim = filmox.DataPy(d, n, wl, theta, phi).simulate()
    return sim.r, sim.t


def assert_matches_model(d, n, wl, theta, phi, label=""):
    r, t = engine(d, n, wl, theta, phi)
    r_model, t_model = model.simulate(d, n, wl, theta, phi)
    assert_same_bits(r, r_model, f"r {label}")
    assert_same_bits(t, t_model, f"t {label}")
    return r, t


# (media N, wavelengths W): no layer, one layer, several; W on both sides of 100.
SHAPES = [(2, 7), (3, 101), (4, 1), (5, 100), (7, 257)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(("media", "count"), SHAPES)
def test_random_stacks(kind, media, count):
    rng = np.random.default_rng([media, count, KINDS.index(kind)])
    d, n, wl, theta = random_stack(rng, kind, media, count)
    phi = rng.uniform(-math.pi, math.pi)
    assert_matches_model(d, n, wl, theta, phi, kind)


@pytest.mark.parametrize("phi", [0.0, math.pi / 4, HALF_PI, -1.0, 10.0])
@pytest.mark.parametrize("theta", [0.0, 0.3, -0.3, 1.2])
def test_special_angles(theta, phi):
    rng = np.random.default_rng(17)
    d, n, wl, _ = random_stack(rng, "absorbing", 4, 9)
    assert_matches_model(d, n, wl, theta, phi)


def _layouts(d, n, wl):
    """The same logical inputs in different memory layouts, as DataPy accepts them."""
    media, count = n.shape
    wide = np.zeros((media, 2 * count + 1), dtype=np.complex128)
    wide[:, : 2 * count : 2] = n
    yield "fortran", d, np.asfortranarray(n), wl
    yield "strided", d, wide[:, : 2 * count : 2], wl
    yield "reversed", d[::-1].copy()[::-1], n[::-1, ::-1].copy()[::-1, ::-1], wl[::-1].copy()[::-1]
    yield "fortran_strided", d, np.asfortranarray(wide)[:, : 2 * count : 2], wl
    yield "extra_columns", d, np.hstack([n, n + 0.5]), wl


def test_memory_layouts_do_not_matter():
    rng = np.random.default_rng(5)
    d, n, wl, theta = random_stack(rng, "absorbing", 5, 120)
    r_model, t_model = model.simulate(d, n, wl, theta, 0.7)
    for label, d_in, n_in, wl_in in _layouts(d, n, wl):
        r, t = engine(d_in, n_in, wl_in, theta, 0.7)
        assert_same_bits(r, r_model, f"r {label}")
        assert_same_bits(t, t_model, f"t {label}")


def _n(rows, count):
    """Index matrix from one entry per medium: a number for all wavelengths, or a list."""
    return np.array(
        [[complex(v)] * count if np.isscalar(v) else list(v) for v in rows], dtype=np.complex128
    )


def _all_nan(r, t):
    assert np.isnan(r).all() and np.isnan(t).all()


def _finite(r, t):
    assert np.isfinite(r).all() and np.isfinite(t).all()


def _zero_transmittance(r, t):
    assert (t == 0.0).all() and np.isfinite(r).all()
    np.testing.assert_allclose(r, 1.0, rtol=1e-12)


def _no_reflection(r, t):
    assert (r == 0.0).all()
    np.testing.assert_allclose(t, 1.0, rtol=1e-15)


def _tiny_reflection(r, t):
    assert (r > 0.0).all() and (r < 1e-30).all()


def _nan_only_at(index):
    def check(r, t):
        assert np.flatnonzero(np.isnan(r)).tolist() == [index]
        assert np.flatnonzero(np.isnan(t)).tolist() == [index]

    return check


def _glass_interface(r, t):
    # Normal incidence from air on n = 1.5: R = 0.04 and T = 0.96 to rounding.
    np.testing.assert_allclose(r, 0.04, rtol=1e-14)
    np.testing.assert_allclose(t, 0.96, rtol=1e-14)


INF, NAN = math.inf, math.nan

# id: (media, thicknesses, wavelengths, theta, phi, check of the engine's own result or None)
EDGE_CASES = {
    "grazing_pi_half": ([1.0, 1.5], [], [500.0], HALF_PI, 0.3, _all_nan),
    "grazing_pi_half_layers": (
        [1.3 + 0.2j, 2.0, 1.5],
        [50.0],
        [500.0, 600.0],
        HALF_PI,
        0.3,
        _all_nan,
    ),
    "grazing_negative_pi_half": ([1.0, 1.5], [], [500.0], -HALF_PI, 0.3, _all_nan),
    "phi_zero": ([1.0, 2.0 + 0.1j, 1.5], [80.0], [400.0, 700.0], 0.6, 0.0, _finite),
    "phi_quarter": ([1.0, 2.0 + 0.1j, 1.5], [80.0], [400.0, 700.0], 0.6, math.pi / 4, _finite),
    "phi_half_pi": ([1.0, 2.0 + 0.1j, 1.5], [80.0], [400.0, 700.0], 0.6, HALF_PI, _finite),
    # At Brewster's angle p is not reflected, and the tiny weight cos^2(pi/2) of s shows.
    "brewster_half_pi": ([1.0, 1.5], [], [500.0], math.atan(1.5), HALF_PI, _tiny_reflection),
    "phi_nan": ([1.0, 1.5], [], [500.0], 0.2, NAN, _all_nan),
    "theta_nan": ([1.0, 2.0, 1.5], [80.0], [500.0], NAN, 0.2, _all_nan),
    "normal_glass": ([1.0, 1.5], [], [500.0], 0.0, 0.4, _glass_interface),
    "no_layer_ignores_wl": ([1.0, 1.5], [], [NAN, 0.0, -INF], 0.0, 0.4, _glass_interface),
    "zero_index_incidence": ([0.0, 1.5], [], [500.0], 0.0, 0.3, _all_nan),
    "zero_index_layer": ([1.0, 0.0, 1.5], [10.0], [500.0], 0.2, 0.3, _all_nan),
    "zero_index_exit": ([1.0, 2.0, 0.0], [10.0], [500.0], 0.2, 0.3, _all_nan),
    "zero_index_one_column": (
        [1.0, [2.0, 2.0, 0.0, 2.0], 1.5],
        [10.0],
        [400.0, 500.0, 600.0, 700.0],
        0.2,
        0.3,
        _nan_only_at(2),
    ),
    "zero_wavelength_with_layer": ([1.0, 2.0, 1.5], [10.0], [0.0], 0.2, 0.3, _all_nan),
    "thick_metal_finite": ([1.0, 0.1 + 10j, 1.0], [100.0], [500.0], 0.0, 0.3, _finite),
    "equal_real_indices": ([1.5, 1.5, 1.5], [123.0], [500.0, 641.0], 0.0, 0.3, _no_reflection),
    "equal_absorbing_indices": ([1.5 + 0.2j] * 4, [50.0, 70.0], [500.0], 0.4, 0.3, None),
    "total_internal_reflection": ([1.5, 1.0], [], [500.0], 1.2, 0.3, _zero_transmittance),
    "total_internal_reflection_layers": (
        [1.5, 1.8, 1.2, 1.0],
        [100.0, 50.0],
        [500.0, 800.0],
        1.2,
        0.7,
        _zero_transmittance,
    ),
    "frustrated_tir_positive_zero": (
        [1.5, complex(1.0, 0.0), 1.5],
        [100.0],
        [500.0],
        1.2,
        0.3,
        _finite,
    ),
    "frustrated_tir_negative_zero": (
        [1.5, complex(1.0, -0.0), 1.5],
        [100.0],
        [500.0],
        1.2,
        0.3,
        _finite,
    ),
    "negative_zero_exit": ([1.5, complex(1.0, -0.0)], [], [500.0], 1.2, 0.3, _zero_transmittance),
    # n = a + ai squares to a purely imaginary number: the square root's third case, whose
    # sqrt(|z_im| / 2) differs in the last bits from the general polar formula.
    "diagonal_index_layer": ([1.0, 0.7 + 0.7j, 1.5], [60.0], [500.0, 630.0], 0.0, 0.3, _finite),
    "diagonal_index_exit": ([1.0, 2.0, 1.3 + 1.3j], [60.0], [500.0, 630.0], 0.0, 0.3, _finite),
    "diagonal_index_nan": ([1.0, 2.0, complex(0.0, NAN)], [60.0], [500.0], 0.0, 0.3, _all_nan),
    "negative_real_index": ([1.0, -1.5 + 0.01j, 1.2], [60.0], [500.0], 0.3, 0.3, None),
    "gain_layer": ([1.0, 2.0 - 0.3j, 1.5], [300.0], [500.0], 0.3, 0.3, _finite),
    "absorbing_incidence": ([1.4 + 0.3j, 2.0, 1.5], [60.0], [500.0], 0.8, 0.3, _finite),
    "huge_index": ([1.0, 1e200, 1.5], [1.0], [500.0], 0.1, 0.3, None),
    "tiny_index": ([1.0, 1e-200 + 1e-200j, 1.5], [1.0], [500.0], 0.1, 0.3, None),
    "inf_index_layer": ([1.0, INF, 1.5], [10.0], [500.0], 0.1, 0.3, _all_nan),
    "inf_imaginary_index": ([1.0, complex(1.0, INF), 1.5], [10.0], [500.0], 0.1, 0.3, None),
    "nan_index_layer": ([1.0, complex(NAN, 0.0), 1.5], [10.0], [500.0], 0.1, 0.3, _all_nan),
    "nan_imaginary_exit": ([1.0, complex(1.5, NAN)], [], [500.0], 0.1, 0.3, _all_nan),
    "inf_thickness": ([1.0, 2.0, 1.5], [INF], [500.0], 0.1, 0.3, _all_nan),
    "inf_thickness_absorbing": ([1.0, 2.0 + 0.1j, 1.5], [INF], [500.0], 0.1, 0.3, None),
    "nan_thickness": ([1.0, 2.0, 1.5], [NAN], [500.0], 0.1, 0.3, _all_nan),
    "inf_wavelength": ([1.0, 2.0, 1.5], [10.0], [INF, -INF], 0.1, 0.3, _finite),
    "nan_wavelength": ([1.0, 2.0, 1.5], [10.0], [NAN, 500.0], 0.1, 0.3, _nan_only_at(0)),
    "zero_thickness": ([1.0, 2.0 + 0.5j, 1.5], [0.0], [500.0], 0.4, 0.3, _finite),
    "negative_zero_thickness": ([1.0, 2.0 + 0.5j, 1.5], [-0.0], [500.0], 0.4, 0.3, _finite),
    "negative_thickness": ([1.0, 2.0 + 0.5j, 1.5], [-100.0, 5.0], [500.0], 0.4, 0.3, _finite),
    "empty_wavelengths": ([[], []], [], [], 0.3, 0.3, None),
}


@pytest.mark.parametrize("case", EDGE_CASES.values(), ids=EDGE_CASES.keys())
def test_edge_cases(case):
    rows, d, wl, theta, phi, check = case
    d = np.array(d, dtype=np.float64)
    wl = np.array(wl, dtype=np.float64)
    n = _n(rows, wl.size)
    r, t = assert_matches_model(d, n, wl, theta, phi)
    assert r.shape == t.shape == wl.shape
    if check is not None:
        check(r, t)


def test_sign_of_theta_does_not_matter():
    rng = np.random.default_rng(23)
    d, n, wl, theta = random_stack(rng, "absorbing", 4, 20)
    r, t = assert_matches_model(d, n, wl, abs(theta), 0.4)
    r_neg, t_neg = engine(d, n, wl, -abs(theta), 0.4)
    assert_same_bits(r_neg, r, "r")
    assert_same_bits(t_neg, t, "t")


def test_zero_thickness_layer_is_transparent():
    # A layer of zero thickness leaves only its two boundaries, whose product is the direct one.
    wl = np.array([450.0, 600.0])
    n3 = _n([1.0, 2.3 + 0.4j, 1.5], 2)
    r3, t3 = engine(np.array([0.0]), n3, wl, 0.5, 0.3)
    r2, t2 = engine(np.zeros(0), n3[[0, 2]], wl, 0.5, 0.3)
    np.testing.assert_allclose(r3, r2, rtol=1e-14)
    np.testing.assert_allclose(t3, t2, rtol=1e-14)
