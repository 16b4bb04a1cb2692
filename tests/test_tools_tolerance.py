"""filmox_tools.tolerance: Monte Carlo samples drawn as asked, reproducible to the bit from the
seed, each sample's spectrum that of its stack, the yield counted against the targets, and the
same arrays from a Dask cluster as from the local run."""

import math
import sys
from pathlib import Path

import filmox
import numpy as np
import pytest

from filmox_tools import Stack, Target, materials, optics, tolerance

# A broadband four-layer anti-reflection coating on BK7, from the air side.
NOMINAL_NM = np.array([92.0, 118.0, 58.0, 16.0])
DESIGN = Stack(
    [
        (m, float(h))
        for m, h in zip(
            [materials.MGF2, materials.TA2O5, materials.SIO2, materials.TA2O5], NOMINAL_NM
        )
    ]
)
WL = np.linspace(420.0, 880.0, 47)
BAND = Target("R", np.linspace(450.0, 650.0, 21), 0.03, kind="below")


def with_index_shifts(stack, shifts):
    """The stack with each material's real index moved by its shift (a constant offset)."""
    moved = {material: shift for material, shift in shifts.items()}
    layers = [((lambda w, m=m: m(w) + moved[m]) if m in moved else m, h) for m, h in stack.layers]
    return Stack(layers, incidence=stack.incidence, exit=stack.exit)


@pytest.mark.parametrize(
    "options",
    [
        {"sigma_nm": 1.5, "angle_deg": 0.0, "pol": "u"},
        {"sigma_rel": 0.02, "truncate": 2.0, "angle_deg": 40.0, "pol": "p"},
        {"sigma_nm": 1.0, "index_sigma": {materials.TA2O5: 0.02}, "angle_deg": 30.0, "pol": "u"},
    ],
    ids=["absolute", "relative-truncated", "with-index"],
)
def test_same_seed_same_bits_and_each_sample_is_its_stacks_spectrum(options):
    first = tolerance(DESIGN, WL, samples=40, seed=11, **options)
    again = tolerance(DESIGN, WL, samples=40, seed=11, **options)
    other = tolerance(DESIGN, WL, samples=40, seed=12, **options)
    for name in ("thicknesses", "index_shifts", "R", "T"):
        a, b = getattr(first, name), getattr(again, name)
        assert np.array_equal(a.view(np.uint64), b.view(np.uint64)), name
    assert not np.array_equal(first.thicknesses, other.thicknesses)
    assert first.R.shape == first.T.shape == (40, WL.size)
    shifted = list(options.get("index_sigma", {}))
    for s in (0, 17, 39):
        stack = DESIGN.with_thicknesses(first.thicknesses[s])
        stack = with_index_shifts(stack, dict(zip(shifted, first.index_shifts[s])))
        r, t = stack.spectrum(WL, options["angle_deg"], options["pol"])
        assert np.array_equal(first.R[s], r) and np.array_equal(first.T[s], t)
    nominal = DESIGN.spectrum(WL, options["angle_deg"], options["pol"])
    assert np.array_equal(first.nominal.R, nominal.R)


@pytest.mark.parametrize("angle", [0.0, 35.0])
def test_each_sample_in_s_is_datapys_spectrum_bit_for_bit(angle):
    result = tolerance(DESIGN, WL, sigma_rel=0.03, samples=25, seed=3, angle_deg=angle, pol="s")
    n = DESIGN.indices(WL)
    for s in range(25):
        simulation = filmox.DataPy(result.thicknesses[s], n, WL, np.radians(angle), 0.0).simulate()
        assert np.array_equal(result.R[s], simulation.r)
        assert np.array_equal(result.T[s], simulation.t)


@pytest.mark.parametrize(("angle", "pol"), [(35.0, "s"), (0.0, "u"), (35.0, "u")])
def test_the_datapy_loop_evaluator_gives_the_cores_spectra(angle, pol):
    """evaluator=optics.DataPyEvaluator() (the benchmarks' reference, a loop of DataPy calls):
    the same samples, s spectra to the bit (unpolarised light at normal incidence is s), p
    within rounding (DataPy's phi = pi / 2 adds 3.7e-33 of s)."""
    options = {"sigma_rel": 0.02, "samples": 12, "seed": 8}
    core = tolerance(DESIGN, WL, angle, pol, **options)
    looped = tolerance(DESIGN, WL, angle, pol, evaluator=optics.DataPyEvaluator(), **options)
    assert np.array_equal(core.thicknesses, looped.thicknesses)
    if pol == "s" or angle == 0.0:
        assert np.array_equal(core.R, looped.R) and np.array_equal(core.T, looped.T)
    np.testing.assert_allclose(looped.R, core.R, rtol=0, atol=1e-15)
    np.testing.assert_allclose(looped.T, core.T, rtol=0, atol=1e-15)
    # Its sensitivities are central differences of 1e-3 nm: the core's exact ones to 1e-7.
    np.testing.assert_allclose(looped.sensitivity.R, core.sensitivity.R, rtol=1e-6)


def truncated_normal_sd(cut):
    """The standard deviation of a standard normal cut at +-cut."""
    density = math.exp(-0.5 * cut**2) / math.sqrt(2 * math.pi)
    mass = math.erf(cut / math.sqrt(2))
    return math.sqrt(1 - 2 * cut * density / mass)


@pytest.mark.parametrize(
    ("options", "expected_sd", "cut"),
    [
        ({"sigma_nm": 2.0}, np.full(4, 2.0), None),
        ({"sigma_rel": 0.01}, 0.01 * NOMINAL_NM, None),
        ({"sigma_nm": 1.0, "sigma_rel": 0.01}, np.hypot(1.0, 0.01 * NOMINAL_NM), None),
        ({"sigma_nm": [1.0, 2.0, 3.0, 0.5], "truncate": 1.0}, np.array([1.0, 2.0, 3.0, 0.5]), 1.0),
    ],
    ids=["absolute", "relative", "quadrature", "truncated-per-layer"],
)
def test_sampled_errors_have_the_spread_asked_for(options, expected_sd, cut):
    samples = 4000
    result = tolerance(DESIGN, WL[:3], samples=samples, seed=5, **options)
    errors = result.thicknesses - NOMINAL_NM
    np.testing.assert_allclose(result.sigma_nm, expected_sd, rtol=1e-12)
    factor = 1.0 if cut is None else truncated_normal_sd(cut)
    # The sample standard deviation of 4000 normal values is within 4 % of the true one at
    # more than 4 of its standard errors (1.1 %).
    np.testing.assert_allclose(errors.std(axis=0), factor * expected_sd, rtol=0.045)
    np.testing.assert_allclose(errors.mean(axis=0), 0.0, atol=0.07 * expected_sd.max())
    if cut is not None:
        assert np.all(np.abs(errors) <= cut * expected_sd + 1e-12)
    # The layers' errors are independent.
    correlation = np.corrcoef(errors.T)[np.triu_indices(4, 1)]
    assert np.all(np.abs(correlation) < 0.06)


def test_yield_counts_the_samples_within_every_limit():
    edge = Target("R", np.array([420.0, 880.0]), 0.09, kind="below")
    result = tolerance(DESIGN, WL, sigma_nm=3.0, samples=300, seed=2, targets=[BAND, edge])
    inside = (WL >= 450.0) & (WL <= 650.0)
    assert np.array_equal(BAND.wl, WL[inside])
    expected = np.all(result.R[:, inside] <= 0.03, axis=1)
    expected &= np.all(result.R[:, [0, -1]] <= 0.09, axis=1)
    assert np.array_equal(result.passed, expected)
    assert result.yield_fraction == pytest.approx(expected.mean())
    assert 0.05 < result.yield_fraction < 0.95  # both outcomes occur, so the test can tell


def test_bands_are_percentiles_and_sensitivity_comes_from_the_jacobian():
    result = tolerance(DESIGN, WL, sigma_nm=1.0, samples=200, seed=4)
    low, mid, high = result.bands("R", (10.0, 50.0, 90.0))
    assert np.array_equal(mid, np.median(result.R, axis=0))
    assert np.all(low <= mid) and np.all(mid <= high) and np.any(low < high)
    # Small errors: R moves linearly, so its spread across samples follows the Jacobian.
    step = np.eye(4)
    slopes = np.array(
        [
            (
                DESIGN.with_thicknesses(NOMINAL_NM + h).spectrum(WL).R
                - DESIGN.with_thicknesses(NOMINAL_NM - h).spectrum(WL).R
            )
            / 2.0
            for h in step
        ]
    )
    np.testing.assert_allclose(result.sensitivity.R, np.sqrt(np.mean(slopes**2, axis=1)), rtol=1e-3)


distributed = pytest.importorskip("distributed")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import dask_sweep  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with dask_sweep.local_cluster(2) as cluster, distributed.Client(cluster) as connected:
        yield connected


def test_a_dask_cluster_returns_the_local_arrays(client):
    options = {
        "sigma_rel": 0.02,
        "index_sigma": {materials.SIO2: 0.01},
        "samples": 101,  # splits unevenly over the workers
        "seed": 9,
        "angle_deg": 30.0,
        "targets": [BAND],
    }
    local = tolerance(DESIGN, WL, **options)
    spread = tolerance(DESIGN, WL, client=client, **options)
    for name in ("thicknesses", "index_shifts", "R", "T"):
        a, b = getattr(local, name), getattr(spread, name)
        assert np.array_equal(a.view(np.uint64), b.view(np.uint64)), name
    assert np.array_equal(local.passed, spread.passed)
