"""Beyond the double range: the group delay and GDD of stacks whose transfer matrices overflow
(micrometres of silver, a mirror of a thousand pairs, a 60 um frustrated-total-reflection gap)
are the physical values of a 60-digit model, also where t itself lies below the double range;
indices at the ends of the evaluated range (modulus 1e-4 to 1e4) give the model's spectra.
"""

import functools
import math

import mpmath as mp
import numpy as np
import precise_model
import pytest
from precise_amplitudes import Stack as PreciseStack

from filmox_tools import Stack, materials, optics

C = 299.792458  # nm/fs
SILVER = 0.05 + 4.0j


def cauchy(a, b):
    """n = a + b / lambda^2 (lambda in um) for the toolkit and for the model."""
    return materials.cauchy(a, b), lambda wl: a + b / (wl / 1000) ** 2


def mirror(pairs):
    high, low = cauchy(2.35, 0.02), cauchy(1.46, 0.004)
    return [high, low] * pairs, [1000.0 / (4 * 2.35), 1000.0 / (4 * 1.46)] * pairs


@functools.lru_cache(maxsize=None)
def _delays_model(case_id, theta, pol, digits=40):
    """GD = Im(c'/c) and GDD = Im(c''/c - (c'/c)^2) of c = r and of c = t (a dict by "r" and
    "t"), derivatives in omega = 2 pi C / lambda, of the 60-digit model of BEYOND[case_id], each
    medium's index a function of the wavelength (nm) evaluated in that precision; central
    differences of a step 1e-12 of omega (truncation 1e-24, rounding 1e-16 of the GDD)."""
    incidence, layers, thicknesses, exit, wl, _ = BEYOND[case_id]
    media = _model_media(incidence, layers, exit[1] if isinstance(exit, tuple) else exit)
    with mp.workdps(digits):
        omega = 2 * mp.pi * C / mp.mpf(wl)
        h = omega * mp.mpf(10) ** -12

        def value(w):
            lam = 2 * mp.pi * C / w
            indices = [m(lam) if callable(m) else m for m in media]
            if case_id == "mirror-1000-pairs":
                return _mirror_amplitudes(indices, thicknesses[:2], len(thicknesses) // 2, lam)
            return PreciseStack(indices, thicknesses, lam, theta, digits=digits).amplitudes(pol)

        below, centre, above = value(omega - h), value(omega), value(omega + h)
        delays = {}
        for k, of in enumerate("rt"):
            first = (above[k] - below[k]) / (2 * h) / centre[k]
            second = (above[k] - 2 * centre[k] + below[k]) / h**2 / centre[k]
            delays[of] = (float(first.imag), float((second - first**2).imag))
        return delays


def _mirror_amplitudes(indices, pair, pairs, wl):
    """r and t of a periodic mirror at normal incidence (the same in s and p, r_p taken with
    tmm's sign): the characteristic matrix of one pair raised to the power `pairs` by repeated
    squaring (Born and Wolf, Principles of Optics, section 1.6.5), in the current precision."""
    n = [mp.mpc(x) for x in indices]
    cell = mp.eye(2)
    for index, h in zip(n[1:3], pair):
        delta = 2 * mp.pi * index * mp.mpf(h) / wl
        c, s = mp.cos(delta), mp.sin(delta)
        cell = cell * mp.matrix([[c, -1j * s / index], [-1j * index * s, c]])
    total = mp.eye(2)
    while pairs:
        if pairs & 1:
            total = total * cell
        cell = cell * cell
        pairs >>= 1
    b = total[0, 0] + total[0, 1] * n[-1]
    c = total[1, 0] + total[1, 1] * n[-1]
    return (n[0] * b - c) / (n[0] * b + c), 2 * n[0] / (n[0] * b + c)


def _stack(layers, thicknesses, incidence, exit):
    media = [m[0] if isinstance(m, tuple) else materials.constant(m) for m in layers]
    return Stack(list(zip(media, thicknesses)), incidence=incidence, exit=exit)


@functools.lru_cache(maxsize=None)
def _beyond_stack(case_id):
    """The Stack of BEYOND[case_id], made once (it keeps its indices across the tests)."""
    incidence, layers, thicknesses, exit, _, _ = BEYOND[case_id]
    return _stack(layers, thicknesses, incidence, exit[0] if isinstance(exit, tuple) else exit)


def _model_media(incidence, layers, exit):
    return [incidence, *(m[1] if isinstance(m, tuple) else m for m in layers), exit]


MIRROR_LAYERS, MIRROR_D = mirror(1000)
# id: (incidence, layers, thicknesses, exit, wavelength, angle in degrees)
BEYOND = {
    "silver-9um-under-glass": (
        1.0,
        [cauchy(1.46, 0.004), SILVER],
        [150.0, 9000.0],
        1.5,
        633.0,
        0.0,
    ),
    "silver-20um-oblique": (1.0, [cauchy(2.1, 0.02), SILVER], [80.0, 20000.0], 1.0, 633.0, 30.0),
    "mirror-1000-pairs": (1.0, MIRROR_LAYERS, MIRROR_D, 1.52, 1040.0, 0.0),
    "frustrated-tir-60um": (1.5, [1.0], [60000.0], cauchy(1.5, 0.004), 633.0, 60.0),
}


@pytest.mark.parametrize("of", ["r", "t"])
@pytest.mark.parametrize("pol", ["s", "p"])
@pytest.mark.parametrize("case_id", BEYOND.keys())
def test_group_delay_beyond_the_double_range_is_the_models(case_id, pol, of):
    *_, wl, angle = BEYOND[case_id]
    stack = _beyond_stack(case_id)
    wl_array = np.array([wl])
    # The case is beyond the range: filmox's matrices overflow there.
    amplitudes = stack.amplitudes(wl_array, angle)
    assert abs(getattr(amplitudes, f"t_{pol}")[0]) < 1e-150
    gd = stack.group_delay(wl_array, angle, pol, of=of)[0]
    gdd = stack.gdd(wl_array, angle, pol, of=of)[0]
    want_gd, want_gdd = _delays_model(case_id, math.radians(angle), pol)[of]
    # GD and GDD of r behind opaque metal are the front's (a few fs, a few fs^2); those of t the
    # whole thickness's (thousands of fs).
    scale = max(abs(want_gd), 1.0)
    assert gd == pytest.approx(want_gd, rel=1e-9, abs=1e-11 * scale)
    assert gdd == pytest.approx(want_gdd, rel=1e-8, abs=1e-9 * max(abs(want_gdd), scale**2))


def test_frequency_derivatives_beyond_the_range_are_physical():
    # t of 20 um of silver is e^-1590: its value and derivatives underflow to 0, r's are the
    # model's, and nothing is NaN.
    incidence, layers, thicknesses, exit, wl, angle = BEYOND["silver-20um-oblique"]
    stack = _stack(layers, thicknesses, incidence, exit)
    d, n = stack.thicknesses, stack.indices(np.array([wl]))
    dn = np.zeros_like(n)
    r, t = optics.frequency_derivatives(d, n, np.array([wl]), angle, dn_dwl=dn, d2n_dwl2=dn)
    assert np.all(np.isfinite(r)) and np.all(t == 0)
    media = [incidence, 2.1 + 0.02 / (wl / 1000) ** 2, SILVER, exit]
    for pol in range(2):
        model = PreciseStack(media, thicknesses, wl, math.radians(angle)).amplitudes("sp"[pol])[0]
        assert r[pol, 0, 0] == pytest.approx(complex(model), rel=1e-12)


# id: (index of the one layer, its thickness): the ends of the evaluated range, with phase
# thicknesses of order 1 (the spectra of thicker layers of such indices depend on every digit
# of their phase).
EDGES = {
    "largest-real": (1e4, 0.01),
    "largest-complex": (7e3 + 7e3j, 0.01),
    "smallest-real": (1e-4, 100.0),
    "smallest-complex": (7.1e-5 + 7.1e-5j, 100.0),
    "small-real-part-metal": (1e-4 + 4.0j, 30.0),
}


@pytest.mark.parametrize("pol", ["s", "p"])
@pytest.mark.parametrize("angle", [0.0, 45.0, 85.0])
@pytest.mark.parametrize(("index", "thickness"), EDGES.values(), ids=EDGES.keys())
def test_indices_at_the_ends_of_the_range_give_the_models_spectra(index, thickness, angle, pol):
    media = [1.0, index, 1.52]
    d, n, wl = np.array([thickness]), np.array(media, dtype=complex)[:, None], np.array([500.0])
    r, t = optics.batch(d[None], n, wl, [angle], pol)
    want_r, want_t = precise_model.spectra(media, [thickness], 500.0, math.radians(angle), pol)
    assert r[0, 0, 0] == pytest.approx(float(want_r), rel=1e-10, abs=1e-15)
    assert t[0, 0, 0] == pytest.approx(float(want_t), rel=1e-10, abs=1e-15)
