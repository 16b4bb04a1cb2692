"""Stacks whose transfer matrices leave the double range: thick metal and absorbing films,
mirrors of many pairs, wide evanescent gaps. Their spectra must be the physical values (against
a 60-digit model), finite, and continuous with the bit-exact results just inside the range.
"""

import math

import filmox
import numpy as np
import precise_model
import pytest
import reference_model as model
from stacks import assert_same_bits

SILVER = 0.05 + 4.0j


def mirror(pairs):
    """A quarter-wave mirror for 1000 nm of `pairs` high/low pairs on glass, in air."""
    high, low = 2.35, 1.46
    media = [1.0] + [high, low] * pairs + [1.52]
    thicknesses = [1000.0 / (4 * high), 1000.0 / (4 * low)] * pairs
    return media, thicknesses


MIRROR_MEDIA, MIRROR_D = mirror(1000)

# id: (media, thicknesses, wavelength, theta)
CASES = {
    "silver_8935.8nm": ([1.0, SILVER, 1.5], [8935.8], 633.0, 0.0),
    "silver_8936.7nm": ([1.0, SILVER, 1.5], [8936.7], 633.0, 0.0),
    "silver_10um_oblique": ([1.0, SILVER, 1.5], [10000.0], 633.0, math.radians(45.0)),
    "mirror_1000_pairs": (MIRROR_MEDIA, MIRROR_D, 1000.0, 0.0),
    "mirror_1000_pairs_oblique": (MIRROR_MEDIA, MIRROR_D, 950.0, math.radians(30.0)),
    "frustrated_tir_60um_gap": ([1.5, 1.0, 1.5], [60000.0], 633.0, math.radians(60.0)),
    "absorbing_half_mm": ([1.0, 4.37 + 0.08j, 1.5], [5e5], 450.0, 0.0),
    "absorbing_half_mm_under_film": ([1.0, 1.38, 4.37 + 0.08j, 1.5], [100.0, 5e5], 450.0, 0.5),
    "thick_metal_in_air": ([1.0, 0.1 + 10j, 1.0], [1e4], 500.0, 0.0),
    "metal_between_films": ([1.0, 2.1, SILVER, 1.46, 1.5], [80.0, 2e4, 120.0], 550.0, 0.3),
    # Exponential scales beyond 2^64 (Im(delta) h about 1e20), whose argument reduction must
    # stay exact.
    "absorbing_1e22nm": ([1.0, 1.5 + 1.0j, 1.0], [1e22], 500.0, 0.3),
    "absorbing_1e300nm_under_film": ([1.0, 1.38, 2.0 + 0.5j, 1.5], [90.0, 1e300], 600.0, 0.6),
    "frustrated_tir_1e21nm_gap": ([1.5, 1.0, 1.5], [1e21], 633.0, math.radians(60.0)),
}


def filmox_spectra(media, thicknesses, wavelength, theta, phi):
    n = np.array(media, dtype=np.complex128).reshape(-1, 1)
    d = np.array(thicknesses, dtype=np.float64)
    sim = filmox.DataPy(d, n, np.array([wavelength]), theta, phi).simulate()
    return sim.r[0], sim.t[0]


@pytest.mark.parametrize(("polarisation", "phi"), [("s", 0.0), ("p", math.pi / 2)])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_overflowing_stacks_give_physical_spectra(case, polarisation, phi):
    media, thicknesses, wavelength, theta = case
    # The case really is beyond the plain formulas: they give NaN or a wrong 0 somewhere.
    n = [[(complex(x).real, complex(x).imag)] for x in media]
    m = model.transfer_matrix(thicknesses, n, [wavelength], theta, 0, model.S)
    assert not all(math.isfinite(x) and abs(x) < 1e154 for z in m[:2] for x in z)

    r, t = filmox_spectra(media, thicknesses, wavelength, theta, phi)
    r_exact, t_exact = precise_model.spectra(media, thicknesses, wavelength, theta, polarisation)
    assert math.isfinite(r) and math.isfinite(t)
    assert abs(r - float(r_exact)) <= 1e-12 * float(r_exact)
    # T is beyond the normal range here (T = F / |M00|^2 with |M00| past 1e154): 0 or
    # subnormal, within rounding of the exact value.
    assert 0.0 <= t < 2.3e-308
    assert abs(t - float(t_exact)) <= 1e-12 * float(t_exact) + 2**-1074


def test_continuous_across_the_range_edge():
    # Thicker silver films, through the thickness at which |M00|^2 leaves the double range:
    # inside it the engine keeps the formulas' bits, beyond it the scaled evaluation takes over.
    thicknesses = np.linspace(8935.0, 8937.5, 26)
    media = [1.0, SILVER, 1.5]
    wl = np.array([633.0])
    n = np.array(media, dtype=np.complex128).reshape(-1, 1)
    rs = []
    for h in thicknesses:
        sim = filmox.DataPy(np.array([h]), n, wl, 0.0, 0.0).simulate()
        r_model, t_model = model.simulate([h], n, wl, 0.0, 0.0)
        if math.isfinite(r_model[0]) and r_model[0] > 0.5:
            assert_same_bits(sim.r, r_model, f"r at {h} nm")
            assert_same_bits(sim.t, t_model, f"t at {h} nm")
        rs.append(sim.r[0])
    r_exact = float(precise_model.spectra(media, [8936.0], 633.0, 0.0, "s")[0])
    np.testing.assert_allclose(rs, r_exact, rtol=1e-12)
    # Both sides of the edge are present in the sweep.
    beyond = [h for h in thicknesses if not model.simulate([h], n, wl, 0.0, 0.0)[0][0] > 0.5]
    assert 0 < len(beyond) < len(thicknesses)


def test_overflow_in_a_spectrum_leaves_other_wavelengths_alone():
    # One spectrum crossing the edge: a 9 um silver film whose k falls with wavelength. The
    # wavelengths that do not overflow keep the formulas' bits, on the calling thread (W <= 100)
    # and on the pool.
    for count in (40, 400):
        wl = np.linspace(500.0, 800.0, count)
        k = np.linspace(4.6, 3.0, count)
        n = np.array([np.ones(count), 0.05 + 1j * k, np.full(count, 1.5)], dtype=np.complex128)
        d = np.array([9000.0])
        sim = filmox.DataPy(d, n, wl, 0.2, 0.3).simulate()
        r_model, t_model = (np.array(x) for x in model.simulate(d, n, wl, 0.2, 0.3))
        plain = np.isfinite(r_model) & (r_model > 0.5)
        assert 0 < plain.sum() < count
        assert_same_bits(sim.r[plain], r_model[plain], "r")
        assert_same_bits(sim.t[plain], t_model[plain], "t")
        assert np.all(np.isfinite(sim.r)) and np.all(np.isfinite(sim.t))
        assert np.all((sim.r > 0.9) & (sim.r < 1.0))


@pytest.mark.parametrize(
    ("media", "thicknesses", "wl"),
    [
        ([1.0, SILVER, 1.5], [math.inf], 633.0),
        ([1.0, complex(0.05, math.inf), 1.5], [9000.0], 633.0),
        ([1.0, SILVER, 1.5], [9000.0], math.nan),
        ([1.0, complex(math.nan, 4.0), 1.5], [9000.0], 633.0),
    ],
)
def test_non_finite_inputs_keep_the_formulas_result(media, thicknesses, wl):
    n = np.array(media, dtype=np.complex128).reshape(-1, 1)
    d = np.array(thicknesses)
    sim = filmox.DataPy(d, n, np.array([wl]), 0.1, 0.3).simulate()
    r_model, t_model = model.simulate(d, n, [wl], 0.1, 0.3)
    assert_same_bits(sim.r, r_model, "r")
    assert_same_bits(sim.t, t_model, "t")


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_toolkit_core_beyond_the_range(case):
    # The toolkit's core evaluates overflowing wavelengths as filmox does: its s spectra are
    # filmox's bits, its p spectra and amplitudes the physical values.
    from filmox_tools import optics

    media, thicknesses, wavelength, theta = case
    n = np.array(media, dtype=np.complex128).reshape(-1, 1)
    d = np.array(thicknesses, dtype=np.float64)
    wl = np.array([wavelength])
    angle = math.degrees(theta)
    r_s, t_s = optics.batch(d[np.newaxis], n, wl, [angle], "s")
    r_filmox, t_filmox = filmox_spectra(media, thicknesses, wavelength, theta, 0.0)
    assert_same_bits(r_s[0, 0], [r_filmox], "R_s")
    assert_same_bits(t_s[0, 0], [t_filmox], "T_s")
    r_p, t_p = optics.batch(d[np.newaxis], n, wl, [angle], "p")
    amplitudes = optics.amplitudes(d, n, wl, angle)
    for pol, r, t, r_amp, t_amp in (
        ("s", r_s, t_s, amplitudes.r_s, amplitudes.t_s),
        ("p", r_p, t_p, amplitudes.r_p, amplitudes.t_p),
    ):
        r_exact, t_exact = (
            float(x) for x in precise_model.spectra(media, d, wavelength, theta, pol)
        )
        assert abs(r[0, 0] - r_exact) <= 1e-12 * r_exact
        assert abs(t[0, 0] - t_exact) <= 1e-12 * t_exact + 2**-1074
        assert abs(abs(r_amp[0]) ** 2 - r_exact) <= 1e-12 * r_exact
        assert np.isfinite(t_amp[0]) and abs(t_amp[0]) < 1e-150


def test_toolkit_fields_and_derivatives_beyond_the_range_are_physical():
    # 9 um of silver: the absorptance is 1 - R, the field at the film's face and 10 nm into it
    # the model's, dR/dh 0 (R depends on the film's thickness by e^-700). The group delay's
    # passes are not yet scaled: NaN there rather than a wrong number.
    import mpmath
    from precise_amplitudes import Stack

    from filmox_tools import Stack as FilmStack
    from filmox_tools import materials

    stack = FilmStack([(materials.constant(SILVER), 9000.0)], exit=1.5)
    wl = np.array([633.0])
    model = Stack([1.0, SILVER, 1.5], [9000.0], 633.0, digits=600)
    r, _, waves = model.waves("s")
    assert stack.absorptance(wl)[0, 0] == pytest.approx(1 - float(abs(r) ** 2), rel=1e-12)
    v, w = waves[1]
    with mpmath.workdps(600):
        delta = 2 * mpmath.pi * mpmath.mpc(SILVER.real, SILVER.imag) / 633  # normal incidence
        expected = [
            abs(v * mpmath.exp(1j * delta * z) + w * mpmath.exp(-1j * delta * z)) ** 2
            for z in (0, 10)
        ]
    np.testing.assert_allclose(
        stack.field(wl, 0.0, "s", z_nm=np.array([0.0, 10.0]))[:, 0],
        [float(x) for x in expected],
        rtol=1e-10,
    )
    assert np.all(np.abs(stack.jacobian(wl)) < 2.0**-1022)
    assert np.all(np.isnan(stack.group_delay(wl)))
    r_exact = float(precise_model.spectra([1.0, SILVER, 1.5], [9000.0], 633.0, 0.0, "s")[0])
    assert abs(abs(stack.amplitudes(wl).r_s[0]) ** 2 - r_exact) <= 1e-12 * r_exact
