"""The toolkit core's derivatives of r and t with respect to every medium's complex index
(incidence and exit media included), against a 60-digit characteristic-matrix model and against
central differences of the core's own r and t."""

import math

import numpy as np
import pytest
import tmm
from precise_amplitudes import Stack, to_complex
from stacks import random_stack

from filmox_tools import _core

SILVER = 0.05 + 4.0j

# id: (media from incidence to exit, thicknesses, wavelength, theta)
CASES = {
    "lossless_oblique": ([1.0, 2.3, 1.38, 2.3, 1.52], [60.0, 110.0, 95.0], 550.0, 0.7),
    "absorbing": ([1.0, 2.1 + 0.05j, 1.46 + 0.002j, 3.9 + 0.02j], [95.0, 140.0], 633.0, 0.4),
    "absorbing_incidence_normal": ([1.5 + 0.01j, 2.1, 1.46, 1.0], [80.0, 120.0], 600.0, 0.0),
    # Past the critical angle of the exit medium (1.52 sin 0.9 = 1.19 > 1): an evanescent exit.
    "evanescent_exit": ([1.52, 1.38, 2.1, 1.0], [120.0, 80.0], 633.0, 0.9),
    "frustrated_tir_gap": ([1.7, 1.0, 1.7], [400.0], 633.0, 1.0),
    "metal_film": ([1.0, 1.46, SILVER, 1.5], [100.0, 45.0], 700.0, 0.5),
    "metal_exit": ([1.0, 2.0, 0.2 + 3.5j], [150.0], 633.0, 1.2),
    "no_layers": ([1.0, 1.52], [], 500.0, 0.6),
}


def _arrays(media, thicknesses, wavelength):
    n = np.array(media, dtype=np.complex128).reshape(-1, 1)
    return np.array(thicknesses, dtype=np.float64), n, np.array([wavelength])


def _model_derivatives(stack, media):
    """dr/dn and dt/dn of every medium, (2, N) each, s then p."""
    dr = np.empty((2, media), dtype=complex)
    dt = np.empty((2, media), dtype=complex)
    for p, pol in enumerate("sp"):
        for m in range(media):
            a, b = stack.index_derivative(m, pol)
            dr[p, m], dt[p, m] = to_complex(a), to_complex(b)
    return dr, dt


def _assert_close(got, want, label):
    """Within 1e-10 of each value, or 1e-13 of the largest of its polarisation where a value is
    tiny beside it."""
    bound = 1e-10 * np.abs(want) + 1e-13 * np.max(np.abs(want), axis=-1, keepdims=True)
    wrong = np.argwhere(~(np.abs(got - want) <= bound))
    assert wrong.size == 0, f"{label}: {[(tuple(i), got[tuple(i)], want[tuple(i)]) for i in wrong]}"


@pytest.mark.parametrize("incidence", ["angle", "transverse"])
@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_index_derivatives_equal_the_precise_model(case, incidence):
    media, thicknesses, wavelength, theta = case
    d, n, wl = _arrays(media, thicknesses, wavelength)
    if incidence == "angle":
        model = Stack(media, thicknesses, wavelength, theta)
        r, t, dr_dn, dt_dn, _, _ = _core.index_derivatives(d, n, wl, theta)
    else:
        # The transverse index fixed: the incidence medium's index no longer moves it.
        beta = complex(media[0]).real * math.sin(theta)
        model = Stack(media, thicknesses, wavelength, kappa=beta)
        r, t, dr_dn, dt_dn, _, _ = _core.index_derivatives(
            d, n, wl, None, transverse=np.array([beta])
        )
    for p, pol in enumerate("sp"):
        r_model, t_model = model.amplitudes(pol)
        assert r[p, 0] == pytest.approx(to_complex(r_model), rel=1e-13, abs=1e-15)
        assert t[p, 0] == pytest.approx(to_complex(t_model), rel=1e-13, abs=1e-15)
    dr_model, dt_model = _model_derivatives(model, len(media))
    _assert_close(dr_dn[:, 0, :], dr_model, "dr/dn")
    _assert_close(dt_dn[:, 0, :], dt_model, "dt/dn")


def test_the_model_follows_tmm_conventions():
    """The oracle's amplitudes and waves are tmm's (signs of p, fields inside) on an ordinary
    absorbing stack."""
    media = [1.0, 2.1 + 0.05j, 1.46, 0.06 + 4.2j, 3.9 + 0.02j]
    d = [95.0, 140.0, 30.0]
    for pol in "sp":
        expected = tmm.coh_tmm(pol, media, [np.inf, *d, np.inf], 0.6, 633.0)
        r, t, waves = Stack(media, d, 633.0, 0.6).waves(pol)
        assert to_complex(r) == pytest.approx(expected["r"], abs=1e-13)
        assert to_complex(t) == pytest.approx(expected["t"], abs=1e-13)
        for m in range(1, len(media) - 1):
            np.testing.assert_allclose(
                [to_complex(x) for x in waves[m]], expected["vw_list"][m], atol=1e-13
            )


def _core_amplitudes(d, n, wl, theta, transverse):
    if transverse is None:
        r, t, *_ = _core.analyse(d, n, wl, theta, False, False)
    else:
        r, t, *_ = _core.analyse(d, n, wl, None, False, False, transverse=transverse)
    return r, t


@pytest.mark.parametrize("incidence", ["angle", "transverse"])
@pytest.mark.parametrize("kind", ["lossless", "absorbing", "metal", "beyond_critical"])
def test_index_derivatives_are_central_differences_of_the_core(kind, incidence):
    """Along the real axis (central) and the imaginary axis (one-sided, into k > 0, so that a
    lossless medium beyond the critical angle stays on its branch): r(n) and t(n) are analytic,
    and the core's derivative is the derivative of its own r and t."""
    rng = np.random.default_rng(["lossless", "absorbing", "metal", "beyond_critical"].index(kind))
    d, n, wl, theta = random_stack(rng, kind, 5, 6)
    if kind == "absorbing":
        n[0] += 0.05j  # an absorbing incidence medium: a complex transverse index at an angle
    transverse = None
    if incidence == "transverse":
        transverse = n[0].real * math.sin(theta)
        theta = None
        r, t, dr_dn, dt_dn, _, _ = _core.index_derivatives(d, n, wl, None, transverse=transverse)
    else:
        r, t, dr_dn, dt_dn, _, _ = _core.index_derivatives(d, n, wl, theta)
    h = 1e-6
    for m in range(n.shape[0]):

        def shifted(step, m=m):
            moved = n.copy()
            moved[m] += step
            return np.array(_core_amplitudes(d, moved, wl, theta, transverse))

        real = (shifted(h) - shifted(-h)) / (2 * h)
        imaginary = (-3 * np.array([r, t]) + 4 * shifted(1j * h) - shifted(2j * h)) / (2j * h)
        steps = [(real, "real"), (imaginary, "imaginary")]
        if kind == "beyond_critical" and m == 0 and transverse is None:
            # n_0 + ih at a fixed angle makes beta^2 complex, Im(n^2 - beta^2) < 0 in every
            # evanescent medium: their q cross the branch cut. Only real steps stay analytic.
            steps = steps[:1]
        for difference, label in steps:
            for value, got, name in ((0, dr_dn, "dr"), (1, dt_dn, "dt")):
                # The differences' rounding error is about 1e-16 |r| / h.
                np.testing.assert_allclose(
                    got[:, :, m],
                    difference[value],
                    rtol=1e-6,
                    atol=1e-9,
                    err_msg=f"{name}/dn_{m} ({label} step)",
                )


def test_thickness_derivatives_come_with_the_index_derivatives():
    """jacobian=True adds the thickness derivatives of `analyse`, bit for bit, and the index
    derivatives are the same with or without them."""
    d, n, wl, theta = random_stack(np.random.default_rng(4), "absorbing", 7, 140)
    r, t, dr_dn, dt_dn, dr, dt = _core.index_derivatives(d, n, wl, theta, jacobian=True)
    expected = _core.analyse(d, n, wl, theta, True, False)
    alone = _core.index_derivatives(d, n, wl, theta)
    for got, want in ((r, expected[0]), (t, expected[1]), (dr, expected[2]), (dt, expected[3])):
        np.testing.assert_array_equal(got, want)
    for got, want in ((dr_dn, alone[2]), (dt_dn, alone[3])):
        np.testing.assert_array_equal(got, want)
    assert alone[4] is None and alone[5] is None
    assert dr_dn.shape == dt_dn.shape == (2, wl.size, n.shape[0])


def test_at_normal_incidence_the_polarisations_agree():
    """s and p are one light at normal incidence: t and dt/dn agree, r and dr/dn change sign
    (tmm's p convention)."""
    d, n, wl, _ = random_stack(np.random.default_rng(8), "absorbing", 6, 9)
    r, t, dr_dn, dt_dn, _, _ = _core.index_derivatives(d, n, wl, 0.0)
    np.testing.assert_allclose(dt_dn[1], dt_dn[0], rtol=1e-12, atol=1e-15)
    np.testing.assert_allclose(dr_dn[1], -dr_dn[0], rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize(
    ("arguments", "message"),
    [
        ({"theta": None}, "give either theta"),
        ({"transverse": np.array([0.3])}, "give either theta"),
        ({"theta": None, "transverse": np.zeros(3)}, "transverse has 3 values but wl has 4"),
    ],
)
def test_the_incidence_is_given_once(stack, arguments, message):
    d, n, wl = stack
    call = {"theta": 0.2, **arguments}
    theta = call.pop("theta")
    with pytest.raises(ValueError, match=message):
        _core.index_derivatives(d, n, wl, theta, **call)
    with pytest.raises(ValueError, match=message):
        _core.analyse(d, n, wl, theta, True, False, **call)
