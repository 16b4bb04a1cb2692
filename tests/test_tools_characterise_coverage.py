"""The stated uncertainties are the real ones: repeated fits of one film to data with fresh
noise of the stated sigma.

A transparent film on silicon (n0, B and the thickness free) is fitted to Psi and Delta with
normal noise, FITS times. If the 90 % confidence limits are right, the number of fits whose
limits hold the truth is binomial (FITS, 0.9) for each parameter; the bounds on that count
are the binomial's quantiles at a false-alarm rate of ALPHA (split over the parameters). The
count alone hardly notices limits that are too wide (they hold the truth in every fit), so
the standardised errors are checked too: (fitted - true) / sigma has unit variance, and the
sum of its squares over the fits is chi-square with FITS degrees of freedom (their t
distribution with 57 degrees of freedom is within 4 % of normal in variance, far inside the
bounds). Likewise (N - M) MSE^2 summed over the fits is chi-square with FITS (N - M) degrees
of freedom. The noise is seeded, so the test is repeatable; the bounds say how rarely it would
fail by chance with other seeds.
"""

import warnings

import numpy as np
import pytest
from characterisation_data import synthetic

stats = pytest.importorskip("scipy.stats")

from filmox_tools import Free, Stack, characterise, materials  # noqa: E402

FITS = 50
ALPHA = 1e-3  # the chance of a false alarm of the whole test
TRUTH = {"film.n0": 1.46, "film.B": 0.004, "layer0.thickness": 150.0}
WL = np.linspace(400.0, 900.0, 30)
PLAN = [("psi", 65.0, 0.02), ("delta", 65.0, 0.05)]
SILICON = materials.SILICON.extrapolated()


def film_stack(n0, b, thickness):
    return Stack([(materials.cauchy_urbach(n0, b, name="film"), thickness)], exit=SILICON)


@pytest.fixture(scope="module")
def fits():
    truth = film_stack(*TRUTH.values())
    start = film_stack(Free(1.5, 1.3, 1.7), Free(0.003, -0.02, 0.02), Free(155.0, 100.0, 200.0))
    rng = np.random.default_rng(20261217)
    results = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # n0 and the thickness correlate at 0.97
        for _ in range(FITS):
            results.append(characterise(start, synthetic(truth, PLAN, WL, rng)))
    return results


def test_the_90_percent_limits_hold_the_truth_nine_times_in_ten(fits):
    # Bonferroni over the parameters: each count within its two-sided (1 - ALPHA / M) range.
    tail = ALPHA / len(TRUTH) / 2
    low, high = stats.binom.ppf([tail, 1 - tail], FITS, 0.9)
    for name, true in TRUTH.items():
        inside = sum(
            fit.confidence_90[name][0] <= true <= fit.confidence_90[name][1] for fit in fits
        )
        assert low <= inside <= high, f"{name}: {inside} of {FITS} in [{low:g}, {high:g}]"


def test_the_errors_are_as_large_as_the_uncertainties_say(fits):
    tail = ALPHA / (len(TRUTH) + 1) / 2
    low, high = stats.chi2.ppf([tail, 1 - tail], FITS)
    for name, true in TRUTH.items():
        z = np.array([(fit.values[name] - true) / fit.uncertainty[name] for fit in fits])
        assert low <= np.sum(z**2) <= high, f"{name}: sum of z^2 {np.sum(z**2):.1f}"
    freedom = fits[0].points - len(TRUTH)
    low, high = stats.chi2.ppf([tail, 1 - tail], FITS * freedom)
    total = sum(freedom * fit.mse**2 for fit in fits)
    assert low <= total <= high, f"sum of (N - M) MSE^2 {total:.1f}"
