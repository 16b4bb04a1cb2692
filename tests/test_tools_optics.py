"""filmox_tools.optics and its native core: amplitudes, batches, thickness derivatives, fields,
ellipsometry and group delay, against tmm, filmox itself, finite differences and an mpmath model."""

import math
import os
import shutil
import subprocess
import sys
import threading
import time
from pathlib import Path

import filmox
import mpmath
import numpy as np
import pytest
import tmm
from refusals import assert_refused, refusal_table
from stacks import assert_same_bits, random_stack

from filmox_tools import Stack, _core, materials, optics
from filmox_tools.dispersion import index_derivatives

TESTS = Path(__file__).resolve().parent
WL = np.linspace(420.0, 980.0, 29)


def _stack(kind):
    """(d, n) of a small stack at WL: 'lossless' dielectric, 'absorbing' layers and exit
    medium, 'metal' (a silver-like film on an absorbing substrate)."""
    rng = np.random.default_rng(7)
    d = np.array([95.0, 140.0, 61.0, 203.0])
    n = np.empty((6, WL.size), dtype=np.complex128)
    n[0] = 1.0 + 0.02 * (WL / 1000.0)
    n[1:5] = rng.uniform(1.35, 2.4, (4, 1)) + 0.05 * (600.0 / WL)
    n[5] = 1.52
    if kind == "absorbing":
        n[1:5] += 1j * rng.uniform(0.01, 0.4, (4, 1))
        n[5] = 1.7 + 0.3j
    elif kind == "metal":
        n[2] = 0.06 + 4.2j * WL / 633.0
        n[5] = 3.9 + 0.02j
    return d, n


KINDS = ("lossless", "absorbing", "metal")
ANGLES = (0.0, 35.0, 72.0)


def _tmm(pol, d, n, angle_deg, j):
    return tmm.coh_tmm(pol, list(n[:, j]), [np.inf, *d, np.inf], math.radians(angle_deg), WL[j])


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("angle", ANGLES)
def test_amplitudes_equal_tmm(kind, angle):
    d, n = _stack(kind)
    a = optics.amplitudes(d, n, WL, angle)
    for pol in "sp":
        expected = [_tmm(pol, d, n, angle, j) for j in range(WL.size)]
        for name in "rt":
            got = getattr(a, f"{name}_{pol}")
            want = np.array([e[name] for e in expected])
            np.testing.assert_allclose(got, want, rtol=0, atol=1e-10, err_msg=f"{name}_{pol}")
        r, t = optics.batch(d[np.newaxis], n, WL, [angle], pol)
        np.testing.assert_allclose(r[0, 0], [e["R"] for e in expected], rtol=0, atol=1e-12)
        np.testing.assert_allclose(t[0, 0], [e["T"] for e in expected], rtol=0, atol=1e-12)


@pytest.mark.parametrize("kind", ["lossless", "absorbing", "metal", "beyond_critical", "wild"])
def test_s_spectra_are_filmox_bits(kind):
    """R_s and T_s of every stack and angle below 80 degrees of a batch, whole or split, are
    DataPy's bits (from 80 degrees on the core takes q_0 from cos(theta) instead:
    tests/test_tools_strict_grazing.py)."""
    rng = np.random.default_rng(11)
    stacks = [random_stack(rng, kind, 7, 203) for _ in range(3)]
    wl = stacks[0][2]
    d = np.array([s[0] for s in stacks])
    n = np.array([s[1] for s in stacks])
    angles = np.array([stacks[0][3], 0.0, 0.9, -math.radians(79.9999)])
    assert np.all(np.abs(angles) < math.radians(80.0))
    whole = _core.amplitudes(d, n, wl, angles, None, False, "s")
    for s in range(3):
        alone = _core.amplitudes(d[s : s + 1], n[s], wl, angles[::-1].copy(), None, False, "sp")
        for a, theta in enumerate(angles):
            simulation = filmox.DataPy(d[s], n[s], wl, theta, 0.0).simulate()
            for label, got in (("whole", whole), ("alone", alone)):
                index = (0, angles.size - 1 - a) if label == "alone" else (s, a)
                assert_same_bits(got[4][index], simulation.r, f"R_s {label} {s} {a}")
                assert_same_bits(got[5][index], simulation.t, f"T_s {label} {s} {a}")


def test_transverse_index_equals_the_angle_per_wavelength():
    """A dispersive incidence medium given n_0 sin(theta_0) per wavelength: one call equals one
    evaluation per wavelength at its own angle."""
    d, n = _stack("absorbing")
    n[0] = 1.5 + 0.04 * (600.0 / WL) ** 2  # a glass as incidence medium
    beta = np.full(WL.size, math.sin(math.radians(40.0)))  # from air at 40 degrees
    for pol in "sp":
        r, t = optics.face_spectra(d, n, WL, beta, pol)
        for j in range(0, WL.size, 7):
            angle = math.degrees(math.asin(beta[j] / n[0, j].real))
            expected = _tmm(pol, d, n, angle, j)
            assert r[j] == pytest.approx(expected["R"], abs=1e-12)
            assert t[j] == pytest.approx(expected["T"], abs=1e-12)


THREADS_SCRIPT = """
import hashlib, sys
import numpy as np
from filmox_tools import _core
from stacks import random_stack
rng = np.random.default_rng(3)
stacks = [random_stack(rng, "absorbing", 9, 517) for _ in range(5)]
wl = stacks[0][2]
d = np.array([s[0] for s in stacks]); n = np.array([s[1] for s in stacks])
h = hashlib.sha256()
for array in _core.amplitudes(d, n, wl, np.array([0.0, 0.5]), None, True, "sp"):
    h.update(array.tobytes())
for array in _core.analyse(d[0], n[0], wl, 0.3, True, True):
    h.update(array.tobytes())
for array in _core.frequency(d[0], n[0], n[0] * 1e-4, n[0] * 1e-7, wl, 0.3, 299.792458):
    h.update(array.tobytes())
print(h.hexdigest())
"""


def test_results_do_not_depend_on_the_thread_count():
    digests = set()
    for threads in ("1", "2", "3"):
        path = os.pathsep.join([str(TESTS), os.environ.get("PYTHONPATH", "")])
        env = {**os.environ, "FILMOX_NUM_THREADS": threads, "PYTHONPATH": path}
        result = subprocess.run(
            [sys.executable, "-c", THREADS_SCRIPT],
            env=env,
            capture_output=True,
            text=True,
            timeout=300,
            check=True,
        )
        digests.add(result.stdout.strip())
    assert len(digests) == 1


def test_the_interpreter_lock_is_released_while_computing():
    rng = np.random.default_rng(5)
    d = rng.uniform(50.0, 200.0, (40, 30))  # about a second
    n = np.full((32, 2000), 1.5 + 0.01j)
    n[0] = 1.0
    wl = np.linspace(400.0, 900.0, 2000)
    done = threading.Event()

    def long_call():
        _core.amplitudes(d, n, wl, np.array([0.0, 0.3]), None, True, "sp")
        done.set()

    worker = threading.Thread(target=long_call)
    worker.start()
    ticks = 0
    while not done.is_set():
        ticks += 1
        time.sleep(0.001)
    worker.join()
    assert ticks > 5  # the main thread ran while the call was in native code


def _power(d, n, angle, pol, quantity):
    """R, T or A = 1 - R - T of one stack from the batch."""
    r, t = optics.batch(d[np.newaxis], n, WL, [angle], pol)
    return {"R": r, "T": t, "A": 1.0 - r - t}[quantity][0, 0]


@pytest.mark.parametrize("pol", ["s", "p", "u"])
@pytest.mark.parametrize("quantity", ["R", "T", "A"])
@pytest.mark.parametrize("kind", ["absorbing", "metal"])
def test_thickness_jacobian_matches_central_differences(pol, quantity, kind):
    d, n = _stack(kind)
    angle = 50.0
    jac = optics.jacobian(d, n, WL, angle, pol, quantity=quantity)
    assert jac.shape == (d.size, WL.size)  # layers first, as absorptance
    step = 1e-3
    for m in range(d.size):
        up, down = d.copy(), d.copy()
        up[m] += step
        down[m] -= step
        f_up, f_down = _power(up, n, angle, pol, quantity), _power(down, n, angle, pol, quantity)
        np.testing.assert_allclose(jac[m], (f_up - f_down) / (2 * step), rtol=0, atol=2e-9)


@pytest.mark.parametrize("kind", ["absorbing", "metal"])
@pytest.mark.parametrize("pol", ["s", "p", "u"])
def test_absorptance_and_field_equal_tmm(kind, pol):
    """Unpolarised light: the mean of tmm's s and p absorptances and |E|^2."""
    d, n = _stack(kind)
    angle = 30.0
    absorbed = optics.absorptance(d, n, WL, angle, pol)
    r, t = optics.batch(d[np.newaxis], n, WL, [angle], pol)
    np.testing.assert_allclose(absorbed.sum(axis=0) + r[0, 0] + t[0, 0], 1.0, rtol=0, atol=1e-12)
    z = np.array([-80.0, 0.0, 40.0, 95.0, 150.0, 236.0, 300.0, 499.0, 520.0])
    e2 = optics.field(d, n, WL, angle, pol, z_nm=z)
    polarisations = "sp" if pol == "u" else pol
    for j in range(0, WL.size, 5):
        data = [_tmm(one, d, n, angle, j) for one in polarisations]
        want_absorbed = np.mean([tmm.absorp_in_each_layer(one)[1:-1] for one in data], axis=0)
        np.testing.assert_allclose(absorbed[:, j], want_absorbed, atol=1e-12)
        for i, depth in enumerate(z):
            layer, offset = tmm.find_in_structure_with_inf([np.inf, *d, np.inf], depth)
            want = 0.0
            for one in data:
                fields = tmm.position_resolved(layer, offset, one)
                intensity = abs(fields["Ex"]) ** 2 + abs(fields["Ey"]) ** 2 + abs(fields["Ez"]) ** 2
                want += intensity / len(data)
            assert e2[i, j] == pytest.approx(want, rel=1e-10, abs=1e-14)


def test_phase_type_quantities_take_unpolarised_light_at_normal_incidence():
    """At normal incidence s and p light are one wave: "u" is s, and p's delays agree with s's
    (the p formulas use n^2 / q where s uses q); the phase of tmm's r_p is that of -r_s."""
    d, n = _stack("absorbing")
    dn, d2n = 1e-4 * n, -1e-7 * n
    delays = {
        pol: (
            optics.group_delay(d, n, WL, 0.0, pol, dn_dwl=dn, d2n_dwl2=d2n),
            optics.gdd(d, n, WL, 0.0, pol, dn_dwl=dn, d2n_dwl2=d2n),
        )
        for pol in "spu"
    }
    for quantity in range(2):
        np.testing.assert_array_equal(delays["u"][quantity], delays["s"][quantity])
        np.testing.assert_allclose(delays["p"][quantity], delays["s"][quantity], rtol=1e-9)
    expected = [np.angle(_tmm("s", d, n, 0.0, j)["r"]) for j in range(WL.size)]
    np.testing.assert_allclose(optics.phase(d, n, WL, 0.0, "u"), expected, rtol=0, atol=1e-10)


@pytest.mark.parametrize("angle", [20.0, 65.0])
def test_ellipsometry_equals_tmm(angle):
    d, n = _stack("absorbing")
    psi, delta = optics.ellipsometry_arrays(d, n, WL, angle, convention="tmm")
    for j in range(WL.size):
        e = tmm.ellips(list(n[:, j]), [np.inf, *d, np.inf], math.radians(angle), WL[j])
        assert psi[j] == pytest.approx(math.degrees(e["psi"]), abs=1e-9)
        assert delta[j] == pytest.approx(math.degrees(e["Delta"]), abs=1e-9)


# Group delay and GDD against an extended-precision model: the characteristic-matrix product at
# 50 digits, its phase differentiated numerically in omega.
C = mpmath.mpf("299.792458")
BK7_B = ("1.03961212", "0.231792344", "1.01046945")
BK7_C = ("0.00600069867", "0.0200179144", "103.560653")


def _sellmeier_mp(wl_nm):
    lam2 = (wl_nm / 1000) ** 2
    return mpmath.sqrt(
        1 + sum(mpmath.mpf(b) * lam2 / (lam2 - mpmath.mpf(c)) for b, c in zip(BK7_B, BK7_C))
    )


def _r_mp(media, d, omega, theta, pol):
    """r of the stack at angular frequency omega (rad/fs); media are functions of wl (nm)."""
    wl = 2 * mpmath.pi * C / omega
    n = [mpmath.mpc(m(wl)) for m in media]
    beta = n[0] * mpmath.sin(theta)
    q = [mpmath.sqrt(x**2 - beta**2) for x in n]
    m = mpmath.eye(2)
    for i in range(len(n) - 1):
        a, b = (
            (q[i], q[i + 1]) if pol == "s" else (n[i + 1] * q[i] / n[i], n[i] * q[i + 1] / n[i + 1])
        )
        rr, tt = (a - b) / (a + b), 2 * (q[i] if pol == "s" else n[i + 1] * q[i] / n[i]) / (a + b)
        m = m * mpmath.matrix([[1, rr], [rr, 1]]) / tt
        if i + 1 < len(n) - 1:
            delta = 2 * mpmath.pi * q[i + 1] * d[i] / wl
            m = m * mpmath.matrix([[mpmath.exp(-1j * delta), 0], [0, mpmath.exp(1j * delta)]])
    return m[1, 0] / m[0, 0]


def _phase_derivatives_mp(media, d, wl, theta, pol):
    omega0 = 2 * mpmath.pi * C / mpmath.mpf(wl)
    phase = lambda w: mpmath.arg(_r_mp(media, d, w, theta, pol))  # noqa: E731
    return mpmath.diff(phase, omega0, 1), mpmath.diff(phase, omega0, 2)


MIRROR_WL = 800.0


def _gd_cases():
    h, lo = lambda w: mpmath.mpf("2.3"), lambda w: mpmath.mpf("1.45")  # noqa: E731
    air = lambda w: mpmath.mpf(1)  # noqa: E731
    silver = lambda w: mpmath.mpc("0.04", "5.2")  # noqa: E731
    mirror = [air] + [h, lo] * 6 + [h, _sellmeier_mp]
    mirror_d = [MIRROR_WL / 4 / 2.3, MIRROR_WL / 4 / 1.45] * 6 + [MIRROR_WL / 4 / 2.3]
    spacer = [air, _sellmeier_mp, silver, _sellmeier_mp]
    return [
        ("mirror off centre", mirror, mirror_d, 870.0),
        ("Sellmeier spacer on silver", spacer, [1200.0, 80.0], 700.0),
    ]


@pytest.mark.parametrize("pol", ["s", "p"])
@pytest.mark.parametrize("case", _gd_cases(), ids=lambda c: c[0])
def test_group_delay_and_gdd_equal_an_extended_precision_model(case, pol):
    mpmath.mp.dps = 50
    _, media, d, wl = case
    angle = 25.0
    wl_array = np.array([wl])
    n = np.array([[complex(m(mpmath.mpf(wl)))] for m in media])
    dn = np.array([[complex(mpmath.diff(m, mpmath.mpf(wl), 1))] for m in media])
    d2n = np.array([[complex(mpmath.diff(m, mpmath.mpf(wl), 2))] for m in media])
    d_array = np.array(d, dtype=np.float64)
    gd = optics.group_delay(d_array, n, wl_array, angle, pol, dn_dwl=dn, d2n_dwl2=d2n)
    dispersion = optics.gdd(d_array, n, wl_array, angle, pol, dn_dwl=dn, d2n_dwl2=d2n)
    want_gd, want_gdd = _phase_derivatives_mp(media, d, wl, mpmath.radians(angle), pol)
    assert gd[0] == pytest.approx(float(want_gd), rel=1e-9)
    assert dispersion[0] == pytest.approx(float(want_gdd), rel=1e-8)


def _bad(**changes):
    d, n = _stack("absorbing")
    arrays = {"d": d[np.newaxis], "n": n, "wl": WL.copy()}
    arrays.update(changes)
    return arrays


def _batch_of(**changes):
    arrays = _bad(**changes)
    return lambda: optics.batch(arrays["d"], arrays["n"], arrays["wl"])


BATCH_REFUSALS = {
    "1-D-d": (_batch_of(d=np.ones(4)), TypeError, ("thicknesses must be a 2-D float64 array",)),
    "float32-d": (_batch_of(d=np.ones((1, 4), dtype=np.float32)), TypeError, ("float32",)),
    "negative-d": (
        _batch_of(d=np.array([[1.0, -2.0, 3.0, 4.0]])),
        ValueError,
        "d must hold finite thicknesses >= 0 in the unit of wl, got -2.0 at index (0, 1) (layer "
        "1 of stack 0)",
    ),
    "nan-d": (
        _batch_of(d=np.array([[1.0, np.nan, 3.0, 4.0]])),
        ValueError,
        ("finite thicknesses >= 0", "got nan"),
    ),
    "layers": (
        _batch_of(d=np.ones((1, 3))),
        ValueError,
        ("n has 6 media but thicknesses has 3 layers",),
    ),
    "float-n": (_batch_of(n=np.ones((6, WL.size))), TypeError, ("n must be a complex128 array",)),
    "stacks": (
        _batch_of(n=np.ones((2, 6, WL.size), dtype=complex)),
        ValueError,
        ("n has indices for 2 stacks but thicknesses has 1 rows",),
    ),
    "columns": (
        _batch_of(n=np.ones((6, 5), dtype=complex)),
        ValueError,
        ("n has 5 columns but wl has 29",),
    ),
    "infinite-n": (
        _batch_of(n=np.full((6, WL.size), np.inf + 0j)),
        ValueError,
        ("n has a NaN or infinite index at row 0, column 0 (wl = 420)",),
    ),
    "lossy-incidence": (
        _batch_of(n=np.full((6, WL.size), 1.5 + 0.1j)),
        ValueError,
        ("n[0] is the incidence medium and must be lossless (real), got (1.5+0.1j)",),
    ),
    "wl": (_batch_of(wl=-WL), ValueError, ("positive, finite vacuum wavelengths",)),
}


@refusal_table(BATCH_REFUSALS)
def test_batch_refuses_bad_arrays(call, error, message):
    assert_refused(call, error, message)


def _with_stack(call):
    d, n = _stack("absorbing")
    return lambda: call(d, n)


ARGUMENT_REFUSALS = {
    "quantity": (
        _with_stack(lambda d, n: optics.jacobian(d, n, WL, quantity="X")),
        ValueError,
        "quantity must be one of 'R', 'T', 'A', got 'X'",
    ),
    "negative-d": (
        _with_stack(lambda d, n: optics.jacobian(-d, n, WL)),
        ValueError,
        ("d must hold finite thicknesses >= 0", "got -95.0 at index 0"),
    ),
    "depths-2-D": (
        _with_stack(lambda d, n: optics.field(d, n, WL, z_nm=[[1.0]])),
        TypeError,
        ("z_nm must be a 1-D array of depths in nm", "shape (1, 1)"),
    ),
    "depths-nan": (
        _with_stack(lambda d, n: optics.field(d, n, WL, z_nm=[np.nan])),
        ValueError,
        "z_nm must be finite, got nan",
    ),
    "dispersion-shape": (
        _with_stack(lambda d, n: optics.gdd(d, n, WL, dn_dwl=n, d2n_dwl2=n[:2])),
        ValueError,
        ("d2n_dwl2 must have the shape of n (6, 29), got (2, 29)",),
    ),
    "dispersion-dtype": (
        _with_stack(lambda d, n: optics.group_delay(d, n, WL, dn_dwl=n.real, d2n_dwl2=n)),
        TypeError,
        ("dn_dwl must be a complex128 array shaped as n", "np.asarray(dn_dwl, dtype=complex)"),
    ),
    "phase-unpolarised-oblique": (
        _with_stack(lambda d, n: optics.phase(d, n, WL, 30.0, "u")),
        ValueError,
        "pol of the phase at 30 degrees must be 's' or 'p', got 'u': s and p light have "
        "different phases at oblique incidence ('u' is accepted at normal incidence, where they "
        "agree)",
    ),
    "gdd-unpolarised-oblique": (
        _with_stack(lambda d, n: optics.gdd(d, n, WL, 10.0, "u", dn_dwl=n, d2n_dwl2=n)),
        ValueError,
        ("pol of the GDD at 10 degrees must be 's' or 'p', got 'u'",),
    ),
    "of": (
        _with_stack(lambda d, n: optics.phase(d, n, WL, of="R")),
        ValueError,
        "of must be one of 'r', 't', got 'R'",
    ),
    "convention": (
        _with_stack(lambda d, n: optics.ellipsometry_arrays(d, n, WL, 60.0, convention="TMM")),
        ValueError,
        ("convention must be 'instrument'", "got 'TMM'"),
    ),
    "core-rows": (
        _with_stack(lambda d, n: _core.analyse(d, n[:3], WL, 0.0, True, True)),
        ValueError,
        ("thicknesses",),
    ),
    "core-dtype": (
        _with_stack(lambda d, n: _core.analyse(d, n.astype(np.complex64), WL, 0.0, True, True)),
        TypeError,
        ("incompatible",),
    ),
}


@refusal_table(ARGUMENT_REFUSALS)
def test_bad_arguments_are_refused_before_any_work(call, error, message):
    assert_refused(call, error, message)


def test_empty_batches():
    d, n = _stack("lossless")
    r, t = optics.batch(np.empty((0, 4)), n, WL, [0.0, 10.0])
    assert r.shape == t.shape == (0, 2, WL.size)
    r, t = optics.batch(d[np.newaxis], n[:, :0], WL[:0])
    assert r.shape == (1, 1, 0)


@pytest.mark.parametrize(
    "material",
    [materials.BK7, materials.ALUMINIUM, materials.cauchy(1.45, 0.0035, 2e-4), materials.MGF2],
    ids=lambda m: m.name,
)
def test_formula_derivatives_are_analytic(material):
    wl = np.array([410.0, 633.0, 980.0])
    first, second = index_derivatives(material, wl)
    h = 0.05
    f = [material(wl + k * h) for k in (-2, -1, 0, 1, 2)]
    first_fd = (f[0] - 8 * f[1] + 8 * f[3] - f[4]) / (12 * h)
    second_fd = (-f[0] + 16 * f[1] - 30 * f[2] + 16 * f[3] - f[4]) / (12 * h**2)
    np.testing.assert_allclose(first, first_fd, rtol=1e-7)
    np.testing.assert_allclose(second, second_fd, rtol=1e-4)


def test_table_derivatives_follow_the_natural_cubic_spline():
    interpolate = pytest.importorskip("scipy.interpolate")
    wl_table = np.array([400.0, 480.0, 550.0, 700.0, 850.0, 1000.0])
    n_table = np.array([2.6, 2.5, 2.45, 2.38, 2.35, 2.33])
    k_table = np.array([0.05, 0.02, 0.01, 0.004, 0.002, 0.001])
    table = materials.tabulated(wl_table, n_table, k_table)
    wl = np.linspace(400.0, 1000.0, 37)
    first, second = index_derivatives(table, wl)
    for part, values in ((np.real, n_table), (np.imag, k_table)):
        spline = interpolate.CubicSpline(wl_table, values, bc_type="natural")
        np.testing.assert_allclose(part(first), spline(wl, 1), rtol=1e-10, atol=1e-15)
        np.testing.assert_allclose(part(second), spline(wl, 2), rtol=1e-10, atol=1e-15)


def _coating():
    layers = [(materials.cauchy(2.3, 0.02), 110.0), (materials.cauchy(1.46, 0.004), 170.0)] * 4
    return Stack(layers, exit=materials.BK7)


def test_stack_methods_evaluate_its_arrays():
    stack = _coating()
    wl = np.linspace(450.0, 900.0, 46)
    d, n = stack.thicknesses, stack.indices(wl)
    a = stack.amplitudes(wl, 40.0)
    np.testing.assert_array_equal(a.r_p, optics.amplitudes(d, n, wl, 40.0).r_p)
    rows = np.array([d, d * 1.01, d * 0.97])
    r, t = stack.batch(wl, [0.0, 40.0], "s", thicknesses=rows)
    for i, row in enumerate(rows):
        expected = stack.with_thicknesses(row).spectrum(wl, 40.0, "s")
        assert_same_bits(r[i, 1], expected[0], "R_s")
        assert_same_bits(t[i, 1], expected[1], "T_s")
    np.testing.assert_array_equal(stack.jacobian(wl, 40.0), optics.jacobian(d, n, wl, 40.0))
    absorbed = stack.absorptance(wl)
    assert absorbed.shape == (8, wl.size) and np.all(np.abs(absorbed) < 1e-12)
    assert stack.field(wl, z_nm=[0.0, 300.0]).shape == (2, wl.size)


def test_stack_group_delay_is_the_derivative_of_its_phase():
    """Units and the materials' dispersion: GD and GDD against differences of the phase over a
    fine grid of angular frequencies."""
    stack = _coating()
    omega0 = 2 * math.pi * optics.SPEED_OF_LIGHT_NM_PER_FS / 1000.0
    step = 1e-4
    omega = omega0 + step * np.array([-1.0, 0.0, 1.0])
    wl = 2 * math.pi * optics.SPEED_OF_LIGHT_NM_PER_FS / omega
    phi = np.unwrap(stack.phase(wl, 20.0, "p"))
    gd = stack.group_delay(wl[1:2], 20.0, "p")[0]
    gdd = stack.gdd(wl[1:2], 20.0, "p")[0]
    assert gd == pytest.approx((phi[2] - phi[0]) / (2 * step), rel=1e-6)
    assert gdd == pytest.approx((phi[2] - 2 * phi[1] + phi[0]) / step**2, rel=1e-3)


def test_a_stack_evaluates_its_materials_once_per_grid():
    calls = []

    def counted(wl):
        calls.append(wl.size)
        return np.full(wl.shape, 1.9 + 0.01j)

    stack = Stack([(counted, 100.0), (1.45, 80.0)])
    wl = np.linspace(500.0, 600.0, 11)
    for _ in range(3):
        stack.batch(wl, thicknesses=np.array([[100.0, 80.0], [90.0, 85.0]]))
        stack.jacobian(wl)
        stack.spectrum(wl)
    assert calls == [11]


def test_outputs_too_large_to_count_are_refused_not_allocated():
    huge = np.broadcast_to(np.float64(500.0), (2**40,))
    d = np.broadcast_to(np.float64(1.0), (2**29, 0))
    n = np.broadcast_to(np.complex128(1.0), (2, 2**40))
    with pytest.raises(MemoryError):
        _core.amplitudes(d, n, huge, np.zeros(2**4), None, True, "sp")


def test_the_core_exports_only_its_initialisation_function():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm (binutils) is not installed")
    listing = subprocess.run(
        [nm, "-D", "--defined-only", _core.__file__], capture_output=True, text=True, check=True
    )
    names = [line.split()[-1] for line in listing.stdout.splitlines() if line.strip()]
    assert names == ["PyInit__core"]


def test_a_lossless_index_written_with_minus_zero_is_lossless():
    """Prism | gold | water beyond the critical angle: k = -0 of the water is k = 0."""
    wl = np.array([633.0, 700.0])
    n = np.array([[1.72, 1.71], [0.18 + 3.1j, 0.16 + 3.9j], [1.333, 1.331]], dtype=np.complex128)
    d = np.array([50.0])
    conjugated = n.copy()
    conjugated[2] = np.conj(n[2])  # 1.333 - 0j
    for theta in (0.3, 0.9):
        plus = _core.analyse(d, n, wl, theta, True, True)
        minus = _core.analyse(d, conjugated, wl, theta, True, True)
        for a, b in zip(plus, minus):
            np.testing.assert_array_equal(a, b)
        np.testing.assert_array_equal(
            _core.frequency(d, n, 0 * n, 0 * n, wl, theta, 299.792458)[0],
            _core.frequency(d, conjugated, 0 * n, 0 * n, wl, theta, 299.792458)[0],
        )


def _misaligned(a):
    """A copy of `a` whose data starts one byte past an aligned address, as arrays unpickled from
    a byte buffer can be (Dask's workers receive such arrays)."""
    a = np.asarray(a)
    buffer = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.ndarray(a.shape, dtype=a.dtype, buffer=buffer.data, offset=1)
    out[...] = a
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("call", ["amplitudes", "transverse", "analyse", "frequency"])
def test_misaligned_arrays_give_the_bits_of_aligned_ones(call):
    d, n = _stack("absorbing")
    dn = np.gradient(n, WL, axis=1)
    d2n = np.gradient(dn, WL, axis=1)
    angles = np.radians([0.0, 40.0])
    arguments = {
        "amplitudes": (np.stack([d, 1.1 * d]), n, WL, angles, None, True, "sp"),
        "transverse": (d[None], n, WL, None, np.sin(angles)[:, None] * n[0].real, True, "u"),
        "analyse": (d, n, WL, 0.3, True, True),
        "frequency": (d, n, dn, d2n, WL, 0.3, 299.792458),
    }[call]
    function = getattr(_core, "amplitudes" if call == "transverse" else call)
    expected = function(*arguments)
    got = function(*(_misaligned(a) if isinstance(a, np.ndarray) else a for a in arguments))
    assert len(got) == len(expected)
    for e, g in zip(expected, got):
        if e is None:
            assert g is None
            continue
        assert g.flags.aligned
        assert_same_bits(
            np.ascontiguousarray(g).view(np.float64).ravel(),
            np.ascontiguousarray(e).view(np.float64).ravel(),
            call,
        )


def test_a_misaligned_array_of_the_wrong_rank_gets_the_shape_message():
    d, n = _stack("lossless")
    with pytest.raises(ValueError, match=r"n must be \(media, wavelengths\)"):
        _core.amplitudes(d[None], _misaligned(n[None, None]), WL, np.zeros(1), None, False, "s")
