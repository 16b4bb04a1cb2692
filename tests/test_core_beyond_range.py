"""The toolkit core beyond the double range (micrometres of silver, a 60 um frustrated-TIR gap, a
1000-pair mirror): the fields, the thickness and index derivatives and the needle terms are the
physical values, against the characteristic-matrix model at 600 digits (precise_amplitudes.py).

Each value must lie within 1e-10 of the model's. A value below the double range (a field deep in
metal, r's dependence on what lies behind it) must come out as 0 or a subnormal number, never
NaN. Where a value is the difference of amplitudes of order one (the electric field at a node,
as at the face of a quarter-wave mirror, where 1 + r vanishes), double precision leaves an error
of about 1e-16 of those amplitudes, allowed for by the local amplitudes' scale.
"""

import math

import numpy as np
import pytest
from precise_amplitudes import Stack, to_complex
from test_overflow import mirror

from filmox_tools import _core

SILVER = 0.05 + 4.0j
DIGITS = 600  # the model's noise floor, about 10^(-0.58 DIGITS), lies below the subnormal range
TINY = 2.0**-1022

# id: (media, thicknesses, wavelength, theta, [(layer, offset) of needles])
CASES = {
    "silver_9um": ([1.0, SILVER, 1.5], [9000.0], 633.0, 0.0, [(0, 0.0), (0, 40.0)]),
    "silver_10um_oblique": ([1.0, SILVER, 1.5], [10000.0], 633.0, math.radians(45.0), [(0, 5.0)]),
    "silver_20um": ([1.0, SILVER, 1.5], [20000.0], 633.0, 0.3, [(0, 0.0), (0, 20000.0)]),
    "metal_between_films": (
        [1.0, 2.1, SILVER, 1.46, 1.5],
        [80.0, 2e4, 120.0],
        550.0,
        0.3,
        [(0, 40.0), (1, 3.0), (2, 60.0)],
    ),
    "frustrated_tir_60um_gap": (
        [1.5, 1.0, 1.5],
        [60000.0],
        633.0,
        math.radians(60.0),
        [(0, 0.0), (0, 100.0), (0, 59990.0)],
    ),
}
NEEDLE = np.array([1.38, 2.35 + 0.01j], dtype=np.complex128)


def _assert_physical(got, want, label, local=0.0):
    """`got` (double) against `want` (mpmath): within 1e-10 of it, 0 or subnormal where it lies
    below the double range, with an absolute allowance of 1e-13 of `local`."""
    expected = to_complex(want)
    assert np.isfinite(got), f"{label}: {got}"
    bound = 1e-10 * abs(expected) + 1e-13 * local + 4 * 2.0**-1074
    assert abs(got - expected) <= bound, f"{label}: {got} != {expected}"
    if abs(expected) < TINY:
        assert abs(got.real) < TINY and abs(got.imag) < TINY, f"{label}: {got} is not subnormal"


def _amplitude_scale(waves, *media):
    """The largest squared amplitude at the fronts of `media`."""
    return max(float(abs(x) ** 2) for m in media for x in waves[m])


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_derivatives_fields_and_needles_are_physical(case):
    media, thicknesses, wavelength, theta, needles = case
    n = np.array(media, dtype=np.complex128).reshape(-1, 1)
    d = np.array(thicknesses)
    wl = np.array([wavelength])
    r, t, dr_dn, dt_dn, dr, dt = _core.index_derivatives(d, n, wl, theta, jacobian=True)
    _, _, _, _, v, w = _core.analyse(d, n, wl, theta, False, True)
    layer = np.array([k for k, _ in needles], dtype=np.int64)
    offset = np.array([s for _, s in needles])
    candidates = np.repeat(NEEDLE[:, np.newaxis], 1, axis=1)
    _, _, needle_dr, needle_dt = _core.needle_terms(d, n, wl, theta, candidates, layer, offset)
    model = Stack(media, thicknesses, wavelength, theta, digits=DIGITS)
    for p, pol in enumerate("sp"):
        r_model, t_model, waves = model.waves(pol)
        _assert_physical(r[p, 0], r_model, f"r_{pol}")
        _assert_physical(t[p, 0], t_model, f"t_{pol}")
        for m, (v_model, w_model) in enumerate(waves):
            _assert_physical(v[p, m, 0], v_model, f"v_{pol}[{m}]")
            _assert_physical(w[p, m, 0], w_model, f"w_{pol}[{m}]")
        for m in range(len(media)):
            dr_model, dt_model = model.index_derivative(m, pol)
            local = _amplitude_scale(waves, m, min(m + 1, len(media) - 1))
            _assert_physical(dr_dn[p, 0, m], dr_model, f"dr_{pol}/dn_{m}", local)
            _assert_physical(dt_dn[p, 0, m], dt_model, f"dt_{pol}/dn_{m}")
        for k in range(len(thicknesses)):
            dr_model, dt_model = model.thickness_derivative(k, pol)
            _assert_physical(dr[p, 0, k], dr_model, f"dr_{pol}/dh_{k}")
            _assert_physical(dt[p, 0, k], dt_model, f"dt_{pol}/dh_{k}")
        for c, index in enumerate(NEEDLE):
            for i, (k, s) in enumerate(needles):
                dr_model, dt_model = model.needle_derivative(index, k, s, pol)
                _assert_physical(needle_dr[p, c, i, 0], dr_model, f"needle dr_{pol} {c} at {i}")
                _assert_physical(needle_dt[p, c, i, 0], dt_model, f"needle dt_{pol} {c} at {i}")


MIRROR_MEDIA, MIRROR_D = mirror(1000)


@pytest.mark.parametrize(
    ("wavelength", "theta", "pol", "media"),
    [(1000.0, 0.0, "s", (0, 1000)), (950.0, math.radians(30.0), "p", (1000,))],
    ids=["normal-s", "oblique-p"],
)
def test_a_thousand_pair_mirror(wavelength, theta, pol, media):
    """The fields of all 2002 media; the derivatives of a medium halfway (r depends on it by
    1e-207) and, at normal incidence, of the incidence medium (at the mirror's face, a node of
    the field). (Derivatives below the double range, of what lies behind an opaque stack, are
    those of the silver cases.)"""
    n = np.array(MIRROR_MEDIA, dtype=np.complex128).reshape(-1, 1)
    d = np.array(MIRROR_D)
    wl = np.array([wavelength])
    p = "sp".index(pol)
    _, t, dr_dn, dt_dn, _, _ = _core.index_derivatives(d, n, wl, theta)
    _, _, _, _, v, w = _core.analyse(d, n, wl, theta, False, True)
    model = Stack(MIRROR_MEDIA, MIRROR_D, wavelength, theta, digits=DIGITS)
    _, t_model, waves = model.waves(pol)
    _assert_physical(t[p, 0], t_model, "t")
    assert abs(t[p, 0]) < 1e-154  # |M00|^2 beyond the double range
    got = np.concatenate([v[p, :, 0], w[p, :, 0]])
    want = np.array([to_complex(x) for x in [*(a for a, _ in waves), *(b for _, b in waves)]])
    np.testing.assert_allclose(got, want, rtol=1e-10, atol=4 * 2.0**-1074)
    for m in media:
        dr_model, dt_model = model.index_derivative(m, pol)
        local = _amplitude_scale(waves, m, min(m + 1, len(MIRROR_MEDIA) - 1))
        _assert_physical(dr_dn[p, 0, m], dr_model, f"dr/dn_{m}", local)
        _assert_physical(dt_dn[p, 0, m], dt_model, f"dt/dn_{m}")


def test_wavelengths_on_both_sides_of_the_edge_are_each_their_own():
    """Wavelengths on both sides of the range's edge in one call (a silver film whose k grows
    with the wavelength): every value finite, and each wavelength's bits those of a call of that
    wavelength alone, whichever path computed it."""
    wl = np.linspace(560.0, 720.0, 9)
    k = np.linspace(3.6, 4.4, wl.size)
    n = np.array([np.ones(wl.size), 0.05 + 1j * k, np.full(wl.size, 1.5)], dtype=np.complex128)
    d = np.array([9000.0])
    whole = _core.index_derivatives(d, n, wl, 0.2, jacobian=True)
    fields = _core.analyse(d, n, wl, 0.2, False, True)
    beyond = [j for j in range(wl.size) if abs(whole[1][0, j]) < 1e-154]
    assert 0 < len(beyond) < wl.size
    for array in (*whole, *fields[4:]):
        assert np.all(np.isfinite(array))
    for j in range(wl.size):
        alone = _core.index_derivatives(d, n[:, j : j + 1], wl[j : j + 1], 0.2, jacobian=True)
        for a, b in zip(whole, alone):
            np.testing.assert_array_equal(a[:, j : j + 1], b)
