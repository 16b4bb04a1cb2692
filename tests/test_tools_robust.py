"""Yield-aware refinement: the perturbed coatings are tolerance's samples, the batched thickness
Jacobians are the single ones row by row, the mean merit's gradient is its finite difference,
a robust design does better than the nominal one on fresh perturbations, monitoring
strategies' errors are drawn for the design at hand, and the refusals."""

import numpy as np
import pytest
from refusals import assert_refused, refusal_table

from filmox_tools import Stack, Target, materials, merit, optics, refine, tolerance
from filmox_tools.robust import (
    Monitored,
    Perturbation,
    RobustSamples,
    mean_merit,
    sample_deviations,
    sample_jacobians,
)

pytest.importorskip("scipy")

WL = np.linspace(420.0, 680.0, 14)
# A four-layer anti-reflection coating on BK7, one layer absorbing a little.
AR = Stack(
    [
        (materials.SIO2, 84.6),
        (materials.TIO2, 105.7),
        (1.46 + 0.002j, 29.7),
        (materials.TIO2, 13.4),
    ],
    exit=materials.BK7,
)
TARGET_SETS = {
    "R": [Target("R", WL, 0.0)],
    "T-p-A-below": [
        Target("T", WL, 1.0, angle_deg=30.0, pol="p"),
        Target("A", WL[::2], 0.001, kind="below", weight=3.0),
    ],
    "psi-delta": [Target("psi", WL, 40.0, 60.0), Target("delta", WL, 170.0, 60.0)],
}


@pytest.mark.parametrize("evaluator", [None, optics.DataPyEvaluator()], ids=["core", "datapy-loop"])
@pytest.mark.parametrize(("angle", "pol"), [(0.0, "u"), (35.0, "s"), (35.0, "u")])
def test_batched_jacobians_are_the_single_ones_row_by_row(evaluator, angle, pol):
    evaluating = optics.CORE if evaluator is None else evaluator
    rows = AR.thicknesses * np.array([[1.0], [0.9], [1.1]])
    n = AR.indices(WL)
    theta = np.radians(angle)
    batched = evaluating.power_jacobian_rows(rows, n, WL, theta, pol)
    for s, row in enumerate(rows):
        single = evaluating.power_jacobians(row, n, WL, theta, pol)
        np.testing.assert_array_equal(batched.R[s], single.R)
        np.testing.assert_array_equal(batched.T[s], single.T)


def test_perturbed_coatings_are_tolerances_samples():
    robust = Perturbation(sigma_nm=1.5, sigma_rel=0.02, samples=40, seed=7)
    rows = RobustSamples(robust, AR).rows(AR.thicknesses)
    mc = tolerance(AR, WL, sigma_nm=1.5, sigma_rel=0.02, samples=40, seed=7)
    np.testing.assert_array_equal(rows, mc.thicknesses)
    # The mean merit is the mean of the samples' RMS deviations from R = 0.
    expected = np.mean(np.sqrt(np.mean(mc.R**2, axis=1)))
    assert mean_merit(AR, Target("R", WL, 0.0), robust) == pytest.approx(expected, rel=1e-13)


@pytest.mark.parametrize("targets", TARGET_SETS.values(), ids=TARGET_SETS.keys())
def test_the_mean_merits_gradient_is_its_finite_difference(targets):
    # sigma_rel makes every sample's thickness depend on the design's through sigma(d) too.
    robust = Perturbation(sigma_nm=1.0, sigma_rel=0.03, samples=12, seed=1)
    samples = RobustSamples(robust, AR)
    d = AR.thicknesses
    rows = samples.rows(d)
    e = sample_deviations(AR, targets, rows)
    jacobians = sample_jacobians(AR, targets, rows) * samples.row_derivatives(d)[:, None, :]
    merits = np.sqrt(np.mean(e**2, axis=1))
    gradient = np.mean(np.einsum("sp,spl->sl", e, jacobians) / (e.shape[1] * merits[:, None]), 0)
    h = 1e-4
    differences = []
    for i in range(d.size):
        step = np.zeros(d.size)
        step[i] = h
        plus = mean_merit(AR.with_thicknesses(d + step), targets, robust)
        minus = mean_merit(AR.with_thicknesses(d - step), targets, robust)
        differences.append((plus - minus) / (2 * h))
    np.testing.assert_allclose(gradient, differences, rtol=2e-5, atol=1e-9)


def test_a_robust_design_does_better_on_fresh_perturbations():
    targets = [Target("R", WL, 0.0)]
    nominal = refine(AR, targets)
    robust = refine(nominal.stack, targets, robust=Perturbation(sigma_nm=3.0, samples=32))
    assert robust.robust_merit < robust.start_robust_merit
    assert robust.merit >= nominal.merit * (1 - 1e-9)  # the nominal design is the nominal best
    assert robust.merit == pytest.approx(merit(robust.stack, targets), rel=1e-12)
    fresh = Perturbation(sigma_nm=3.0, samples=400, seed=11)
    assert mean_merit(robust.stack, targets, fresh) < mean_merit(nominal.stack, targets, fresh)


class ScaleErrors:
    """A stand-in monitoring strategy: each layer off by the same relative error per run, drawn
    from the seed, so the errors grow with the design's thicknesses (as a rate error does)."""

    def __init__(self):
        self.designs = []

    def thickness_errors(self, stack, *, runs, seed, rate_error_rel):
        self.designs.append(stack.thicknesses)
        scale = np.random.default_rng(seed).normal(0.0, rate_error_rel, (runs, 1))
        return scale * stack.thicknesses


def test_monitored_errors_are_drawn_for_the_design_at_hand():
    strategy = ScaleErrors()
    robust = Monitored(strategy, samples=16, seed=2, rate_error_rel=0.03)
    targets = [Target("R", WL, 0.0)]
    scale = np.random.default_rng(2).normal(0.0, 0.03, (16, 1))
    rows = AR.thicknesses * (1.0 + scale)
    expected = np.mean([merit(AR.with_thicknesses(row), targets) for row in rows])
    assert mean_merit(AR, targets, robust) == pytest.approx(expected, rel=1e-12)
    before = len(strategy.designs)
    result = refine(AR, targets, robust=robust)
    # Drawn again for each design a round reached.
    assert len(strategy.designs) > before + 1
    assert not np.array_equal(strategy.designs[-1], AR.thicknesses)
    assert result.robust_merit <= result.start_robust_merit


def test_a_design_refined_for_a_timers_runs_does_better_on_fresh_runs():
    from filmox_tools import TimeMonitoring

    targets = [Target("R", WL, 0.0)]
    nominal = refine(AR, targets)
    made = Monitored(TimeMonitoring(), samples=32, seed=0, rate_error_rel=0.03)
    robust = refine(nominal.stack, targets, robust=made)
    fresh = Monitored(TimeMonitoring(), samples=200, seed=5, rate_error_rel=0.03)
    assert mean_merit(robust.stack, targets, fresh) < mean_merit(nominal.stack, targets, fresh)


REFUSALS = {
    "no-errors": (
        lambda: Perturbation(samples=10),
        ValueError,
        "Perturbation needs errors to sample: pass sigma_nm (nm) or sigma_rel (a fraction of "
        "each thickness, 0.01 for 1 %)",
    ),
    "per-cent": (
        lambda: Perturbation(sigma_rel=2.0),
        ValueError,
        "sigma_rel is a fraction of each thickness (0.01 for 1 %), got 2: divide per cent by 100",
    ),
    "negative-sigma": (
        lambda: Perturbation(sigma_nm=-1.0),
        ValueError,
        "sigma_nm must be a standard deviation >= 0 (nm), got -1",
    ),
    "samples": (
        lambda: Perturbation(sigma_nm=1.0, samples=0),
        ValueError,
        "samples must be a whole number >= 1, got 0: pass how many perturbed coatings, such as 64",
    ),
    "seed": (
        lambda: Perturbation(sigma_nm=1.0, seed=-1),
        ValueError,
        "seed must be a whole number >= 0, got -1: the same seed gives the same samples",
    ),
    "per-layer-count": (
        lambda: refine(AR, Target("R", WL, 0.0), robust=Perturbation(sigma_nm=[1.0, 2.0])),
        ValueError,
        "sigma_nm of the Perturbation has 2 values but the stack has 4 layers: pass one number "
        "for all layers, or one per layer",
    ),
    "robust-kind": (
        lambda: refine(AR, Target("R", WL, 0.0), robust=0.01),
        TypeError,
        "robust must be a Perturbation or a Monitored strategy, got float: pass for example "
        "Perturbation(sigma_rel=0.01)",
    ),
    "bare-strategy": (
        lambda: refine(AR, Target("R", WL, 0.0), robust=ScaleErrors()),
        TypeError,
        ("robust is the monitoring strategy", "robust=Monitored(strategy, samples=64"),
    ),
    "not-a-strategy": (
        lambda: Monitored(object()),
        TypeError,
        ("strategy must be a monitoring strategy with a thickness_errors method", "got object"),
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
