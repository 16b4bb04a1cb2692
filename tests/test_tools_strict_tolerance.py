"""tolerance never hangs and never overflows: truncated errors are drawn by inversion of the
normal distribution (any cut, even 1e-9 standard deviations, at once), standard deviations whose
squares overflow are refused, and a Dask client gets large arrays once, stays usable after a
task fails, and is named when it is closed.
"""

import math
import sys
from pathlib import Path

import mpmath as mp
import numpy as np
import pytest
from refusals import assert_refused, refusal_table

from filmox_tools import Stack, materials, optics, tolerance
from filmox_tools.tolerance import normal_quantile

WL = np.linspace(450.0, 650.0, 5)
DESIGN = Stack(
    [(materials.TIO2, 60.0), (materials.SIO2, 90.0), (materials.TIO2, 110.0)],
    exit=materials.BK7,
)


def test_the_normal_quantile_inverts_the_normal_distribution():
    # The oracle: mpmath's normal distribution function, at 40 digits, at the returned z. The
    # error in z is that in p divided by the density.
    p = np.concatenate(
        [np.logspace(-300, -1, 60), np.linspace(0.02, 0.98, 49), 1 - np.logspace(-16, -2, 15)]
    )
    z = normal_quantile(p)
    with mp.workdps(40):
        for probability, value in zip(p, z):
            x = mp.mpf(value)
            tail = min(mp.mpf(probability), 1 - mp.mpf(probability))
            got = mp.ncdf(x) if probability < 0.5 else mp.ncdf(-x)
            assert abs((got - tail) / mp.npdf(x)) <= 2e-15 * abs(x) + 1e-300


def truncated_cdf(x, cut):
    """The distribution function of a standard normal cut at +-cut."""
    low = 0.5 * math.erfc(cut / math.sqrt(2))
    return (0.5 * math.erfc(-x / math.sqrt(2)) - low) / math.erf(cut / math.sqrt(2))


@pytest.mark.parametrize("cut", [1e-9, 0.05, 1.0, 3.0, 40.0])
def test_truncated_errors_follow_the_truncated_normal_at_any_cut(cut):
    sigma = 2.0
    result = tolerance(DESIGN, WL[:2], sigma_nm=sigma, truncate=cut, samples=3000, seed=1)
    z = np.sort(((result.thicknesses - DESIGN.thicknesses) / sigma).ravel())
    assert np.all(np.abs(z) <= cut)
    # Kolmogorov-Smirnov against the truncated normal: 1.95 / sqrt(9000) at the 0.1 % level.
    expected = np.array([truncated_cdf(x, cut) for x in z])
    steps = np.arange(1, z.size + 1) / z.size
    assert np.max(np.maximum(steps - expected, expected - (steps - 1 / z.size))) < 0.021


def test_index_shifts_are_truncated_alike():
    result = tolerance(
        DESIGN, WL[:2], index_sigma={DESIGN.layers[1][0]: 0.01}, truncate=1e-6, samples=50
    )
    assert np.all(np.abs(result.index_shifts) <= 1e-8)
    assert np.std(result.index_shifts) > 1e-9


THICK = Stack([(materials.constant(1.38), 1e300)], exit=1.52)
DENSE = Stack([(materials.constant(9000.0), 1.0)])
REFUSALS = {
    "sigma-nm-overflows": (
        lambda: tolerance(DESIGN, WL, sigma_nm=1e160, samples=2),
        ValueError,
        "the thickness error of layer 0 has a standard deviation of 1e+160 nm (sigma_nm and "
        "sigma_rel in quadrature), too large to sample: give standard deviations below 1e+150 "
        "nm, the scale of real deposition errors is nm",
    ),
    "sigma-rel-of-a-huge-layer": (
        lambda: tolerance(THICK, WL, sigma_rel=0.01, samples=2),
        ValueError,
        ("standard deviation of 1e+298 nm", "too large to sample"),
    ),
    "index-sigma-overflows": (
        lambda: tolerance(DESIGN, WL, index_sigma={materials.SIO2: 1e160}, samples=2),
        ValueError,
        "index_sigma must hold standard deviations from 0 to 1e+150, got 1e+160: pass the spread "
        "of the real index",
    ),
    "index-sigma-beyond-the-range": (
        lambda: tolerance(
            DENSE, WL, index_sigma={DENSE.layers[0][0]: 5000.0}, truncate=1.5, seed=2, samples=20
        ),
        ValueError,
        ("index_sigma drew an index outside the modulus range of the toolkit", "lower index_sigma"),
    ),
}


@refusal_table(REFUSALS)
def test_spreads_too_large_to_sample_are_refused(call, error, message):
    assert_refused(call, error, message)


distributed = pytest.importorskip("distributed")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import dask_sweep  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with dask_sweep.local_cluster(1) as cluster, distributed.Client(cluster) as connected:
        yield connected


# 40 layers between air and glass, 160 wavelengths: an index matrix of 107 KB, more than a task
# message may carry.
MIRROR = Stack(
    [(materials.TIO2 if i % 2 == 0 else materials.SIO2, 100.0 + i) for i in range(40)],
    exit=materials.BK7,
)
WIDE_GRID = np.linspace(420.0, 900.0, 160)


class Failing(optics.Evaluator):
    """An evaluator whose spectra fail on the cluster's worker."""

    def spectra(self, d, n, wl, thetas, pol):
        raise RuntimeError("this evaluator fails on purpose")


def test_large_arrays_reach_the_cluster_and_a_failure_leaves_it_usable(client):
    local = tolerance(MIRROR, WIDE_GRID, sigma_nm=1.0, samples=20, seed=4)
    spread = tolerance(MIRROR, WIDE_GRID, sigma_nm=1.0, samples=20, seed=4, client=client)
    assert np.array_equal(local.R.view(np.uint64), spread.R.view(np.uint64))
    assert np.array_equal(local.T.view(np.uint64), spread.T.view(np.uint64))
    with pytest.raises(RuntimeError, match="fails on purpose"):
        # The nominal spectrum is computed in this process after the samples: the failure
        # is the workers'.
        tolerance(MIRROR, WIDE_GRID, sigma_nm=1.0, samples=3, client=client, evaluator=Failing())
    again = tolerance(MIRROR, WIDE_GRID, sigma_nm=1.0, samples=20, seed=4, client=client)
    assert np.array_equal(again.R.view(np.uint64), local.R.view(np.uint64))


def test_a_closed_client_is_named(client):
    closed = distributed.Client(client.cluster)
    closed.close()
    assert_refused(
        lambda: tolerance(DESIGN, WL, sigma_nm=1.0, samples=2, client=closed),
        ValueError,
        "client is closed: it has no cluster to compute on any more; pass an open "
        "distributed.Client, or None to compute in this process",
    )
