"""Virtual deposition runs: without noise and errors every strategy makes the design; a timer
makes tolerance's samples; turning-point cuts land on extrema of the coating's signal (the
quarter wave of the actual index, the closed form of a Fabry-Perot filter that compensates its
errors); level and broadband cuts land where the signal matches (roots and minima found here by
bisection on the core's spectra of the runs' coatings); the same bits from the same seed, in any
grouping of the runs and on a Dask cluster."""

import math
import sys
from pathlib import Path

import numpy as np
import pytest
from refusals import assert_refused, refusal_table

from filmox_tools import (
    BroadbandMonitoring,
    LevelMonitoring,
    Stack,
    Target,
    TimeMonitoring,
    TurningPoint,
    Witness,
    _chamber,
    materials,
    simulate_deposition,
    tolerance,
)

H, L = materials.TIO2, materials.SIO2
# A quarter-wave mirror for 600 nm, a Fabry-Perot filter for 600 nm (its spacer a half wave of
# SiO2) and a four-layer anti-reflection coating whose layers end nowhere special.
MIRROR = Stack.from_formula("(HL)^3 H", {"H": H, "L": L}, 600.0)
FILTER = Stack.from_formula("(HL)^2 H 2L H (LH)^2", {"H": H, "L": L}, 600.0)
AR = Stack(
    [(materials.MGF2, 92.0), (materials.TA2O5, 118.0), (materials.SIO2, 58.0), (H, 16.0)],
    exit=materials.BK7,
)
BAND = np.linspace(420.0, 880.0, 47)


def bits(array):
    return np.ascontiguousarray(array).view(np.uint64)


@pytest.mark.parametrize(
    ("design", "strategy"),
    [
        (AR, TimeMonitoring()),
        (MIRROR, TurningPoint(600.0)),
        (MIRROR, TurningPoint(600.0, quantity="R", step_nm=0.7)),
        (MIRROR, TurningPoint(600.0, witness=Witness(materials.FUSED_SILICA, (2, 5)))),
        (FILTER, TurningPoint(600.0)),
        (AR, LevelMonitoring(550.0)),
        (AR, LevelMonitoring([500.0, 620.0, 700.0, 450.0], 30.0, "p", quantity="R")),
        (AR, LevelMonitoring(600.0, witness=Witness(materials.BK7, (1,)))),
        (MIRROR, LevelMonitoring(600.0)),  # every level at an extremum
        (AR, BroadbandMonitoring(BAND)),
        (AR, BroadbandMonitoring(BAND, 20.0, "u", witness=Witness(materials.BK7, (2,)))),
        (FILTER, BroadbandMonitoring(np.linspace(500.0, 700.0, 21), quantity="R")),
    ],
    ids=lambda value: type(value).__name__ if not isinstance(value, Stack) else "",
)
def test_without_noise_or_errors_every_strategy_makes_the_design(design, strategy):
    result = simulate_deposition(design, strategy, runs=3, seed=5)
    assert result.thicknesses.shape == (3, len(design.layers))
    np.testing.assert_allclose(result.thicknesses, design.thicknesses[None].repeat(3, 0), atol=1e-6)
    assert np.all(np.abs(result.errors) <= 1e-6)


@pytest.mark.parametrize(
    "options",
    [
        {"rate_error_rel": 0.03},
        {"rate_error_rel": [0.01, 0.02, 0.0, 0.05], "index_error": {materials.TA2O5: 0.02}},
        {"rate_error_rel": 0.02, "index_error": {materials.MGF2: 0.01, H: 0.03}},
    ],
    ids=["relative", "per-layer-with-index", "two-indices"],
)
def test_a_timer_makes_tolerances_samples_bit_for_bit(options):
    made = simulate_deposition(AR, TimeMonitoring(), runs=60, seed=17, **options)
    index_sigma = options.get("index_error")
    sampled = tolerance(
        AR, BAND, samples=60, seed=17, sigma_rel=options["rate_error_rel"], index_sigma=index_sigma
    )
    assert np.array_equal(bits(made.thicknesses), bits(sampled.thicknesses))
    assert np.array_equal(bits(made.index_shifts), bits(sampled.index_shifts))
    r, t = made.spectra(BAND)
    assert np.array_equal(bits(r), bits(sampled.R)) and np.array_equal(bits(t), bits(sampled.T))


class Made:
    """Run `run` of a result as the monitor saw it: the layers actually made (each shifted
    material's real index moved by the run's shift) and the same thicknesses with the design's
    indices (the monitor's model); `signal` is the core's R or T with layer j grown to x on
    the layers after it in either list."""

    def __init__(self, result, run, wl, quantity="T", angle_deg=0.0, pol="u"):
        moved = dict(zip(result.index_materials, result.index_shifts[run]))
        self.thicknesses = result.thicknesses[run]
        self.design = [(m, float(h)) for (m, _), h in zip(result.design.layers, self.thicknesses)]
        self.actual = [
            ((lambda w, m=m: m(w) + moved[m]) if m in moved else m, h) for m, h in self.design
        ]
        self.exit = result.design.exit
        self.light = (wl, angle_deg, pol)
        self.quantity = quantity

    def signal(self, layers, j, x):
        grown = [(layers[j][0], x), *layers[j + 1 :]]
        r, t = Stack(grown, exit=self.exit).spectrum(*self.light)
        return r if self.quantity == "R" else t


def bisect(function, lo, hi, steps=60):
    """A root of `function` between lo and hi, where it changes sign."""
    f_lo = function(lo)
    assert (f_lo > 0) != (function(hi) > 0), "no sign change in the bracket"
    for _ in range(steps):
        middle = 0.5 * (lo + hi)
        if (function(middle) > 0) == (f_lo > 0):
            lo = middle
        else:
            hi = middle
    return 0.5 * (lo + hi)


def central(function, h=1e-4):
    """The central difference of `function`."""
    return lambda x: (function(x + h) - function(x - h)) / (2 * h)


@pytest.mark.parametrize(("step_nm", "within_nm"), [(0.5, 5e-4), (0.1, 5e-6)])
def test_level_cuts_land_where_the_signal_reaches_the_designs_level(step_nm, within_nm):
    # Rate and index errors, no noise: each layer is cut where the signal of the coating
    # actually made reaches the level of the design's indices on the layers actually below.
    errors = {"rate_error_rel": 0.03, "index_error": {materials.TA2O5: 0.02, materials.MGF2: 0.01}}
    result = simulate_deposition(
        AR, LevelMonitoring(550.0, step_nm=step_nm), runs=2, seed=2, **errors
    )
    for run in range(2):
        made = Made(result, run, np.array([550.0]))
        for j, x in enumerate(made.thicknesses):
            level = made.signal(made.design, j, AR.thicknesses[j])[0]

            def reached(t, made=made, j=j, level=level):
                return made.signal(made.actual, j, t)[0] - level

            root = bisect(reached, x - 1.0, x + 1.0)
            assert abs(root - x) < within_nm, (run, j, root - x)


def test_broadband_cuts_land_on_the_least_squares_match():
    errors = {"rate_error_rel": 0.03, "index_error": {materials.TA2O5: 0.02}}
    wl = np.linspace(450.0, 850.0, 21)
    monitor = BroadbandMonitoring(wl, 15.0, "s", step_nm=0.2)
    result = simulate_deposition(AR, monitor, runs=2, seed=4, **errors)
    for run in range(2):
        made = Made(result, run, wl, "T", 15.0, "s")
        for j, x in enumerate(made.thicknesses):
            expected = made.signal(made.design, j, AR.thicknesses[j])

            def merit(t, made=made, j=j, expected=expected):
                return np.sum((made.signal(made.actual, j, t) - expected) ** 2)

            best = bisect(central(merit), x - 1.0, x + 1.0, steps=40)
            assert abs(best - x) < 1e-4, (run, j, best - x)


def test_turning_point_cuts_a_single_layer_at_the_quarter_wave_of_its_actual_index():
    # One TiO2 layer on glass, monitored at 600 nm: with rate and index errors (no noise) and a
    # shutter delay it ends at lambda / (4 n_actual) plus what the actual rate deposits during
    # the delay. The actual rate is the timer's: TimeMonitoring with the same seed draws it.
    quarter = Stack.from_formula("H", {"H": H}, 600.0)
    common = {"runs": 6, "seed": 8, "rate_error_rel": 0.05, "index_error": {H: 0.03}}
    delay = {"delay_s": 0.4, "rate_nm_s": 0.25}
    cut = simulate_deposition(quarter, TurningPoint(600.0), **common, **delay)
    timed = simulate_deposition(quarter, TimeMonitoring(), **common)
    n = H(np.array([600.0]))[0].real + cut.index_shifts[:, 0]
    rate_factor = timed.thicknesses[:, 0] / quarter.thicknesses[0]
    expected = 600.0 / (4 * n) + 0.4 * 0.25 * rate_factor
    np.testing.assert_allclose(cut.thicknesses[:, 0], expected, rtol=0, atol=5e-5)


@pytest.mark.parametrize(
    ("monitor", "within_nm"),
    [
        (TurningPoint(600.0), 2e-3),
        # Finer readings and a shorter fit leave less of the parabola's error (which grows as
        # the square of the window it spans).
        (TurningPoint(600.0, step_nm=0.1, fit_readings=7), 1e-5),
    ],
    ids=["default", "fine"],
)
def test_turning_point_cuts_follow_the_extremum_of_the_coating_actually_made(monitor, within_nm):
    # Rate and index errors, no noise: the layers below are off, so each layer's extremum is no
    # longer at its quarter wave; the cut lands on the extremum of the signal of the coating
    # actually made (a zero of its derivative, by bisection on central differences).
    result = simulate_deposition(
        MIRROR, monitor, runs=1, seed=6, rate_error_rel=0.04, index_error={L: 0.02}
    )
    made = Made(result, 0, np.array([600.0]))
    for j, x in enumerate(made.thicknesses[:-1]):

        def signal(t, j=j):
            return made.signal(made.actual, j, t)[0]

        extremum = bisect(central(signal), x - 3.0, x + 3.0, steps=40)
        assert abs(extremum - x) < within_nm, (j, extremum - x)


def test_turning_point_monitoring_compensates_a_filters_errors_where_a_timer_does_not():
    # Each layer of a Fabry-Perot filter cut at its actual quarter wave at 600 nm: at 600 nm
    # every layer, spacer included, is then absent in pairs, and the lossless filter transmits
    # what the bare substrate does, 4 n_s / (1 + n_s)^2, whatever the rate and index errors.
    # Timed layers with the same errors do not.
    high, low, substrate = materials.constant(2.35), materials.constant(1.46), 1.52
    design = Stack.from_formula(
        "(HL)^2 H 2L H (LH)^2", {"H": high, "L": low}, 600.0, exit=substrate
    )
    errors = {"runs": 5, "seed": 3, "rate_error_rel": 0.03, "index_error": {high: 0.02, low: 0.01}}
    wl = np.array([600.0])
    bare = 4 * substrate / (1 + substrate) ** 2
    optical = simulate_deposition(design, TurningPoint(600.0), **errors)
    timed = simulate_deposition(design, TimeMonitoring(), **errors)
    assert np.mean(np.abs(optical.errors)) > 0.2  # the layers are off their design...
    np.testing.assert_allclose(optical.spectra(wl).T[:, 0], bare, rtol=0, atol=1e-6)
    assert np.mean(np.abs(timed.spectra(wl).T[:, 0] - bare)) > 0.2  # ...and a timer's are lost


def test_same_seed_same_bits_in_any_grouping_of_the_runs(monkeypatch):
    strategy = BroadbandMonitoring(np.linspace(450.0, 850.0, 9))
    options = {"rate_error_rel": 0.02, "signal_noise": 0.003, "index_error": {materials.MGF2: 0.01}}
    first = simulate_deposition(AR, strategy, runs=7, seed=21, **options)
    other = simulate_deposition(AR, strategy, runs=7, seed=22, **options)
    assert not np.array_equal(first.thicknesses, other.thicknesses)
    # One run per group instead of all seven together.
    monkeypatch.setattr(_chamber, "CHUNK_VALUES", 1)
    alone = simulate_deposition(AR, strategy, runs=7, seed=21, **options)
    assert np.array_equal(bits(first.thicknesses), bits(alone.thicknesses))
    # Noise moves the cuts, and the first runs do not depend on how many follow.
    quiet = simulate_deposition(AR, strategy, runs=7, seed=21, rate_error_rel=0.02)
    assert np.all(first.thicknesses != quiet.thicknesses)
    fewer = simulate_deposition(AR, strategy, runs=3, seed=21, rate_error_rel=0.02)
    assert np.array_equal(bits(fewer.thicknesses), bits(quiet.thicknesses[:3]))


def test_noise_spreads_the_cuts_as_much_as_the_readings_allow():
    # A level cut on a steep signal: reading noise sigma moves the cut by about sigma / slope,
    # less the averaging over the fitted readings; noise ten times larger, cuts about ten times
    # further off.
    single = Stack([(H, 40.0)], exit=materials.BK7)
    spread = []
    for noise in (1e-4, 1e-3):
        result = simulate_deposition(
            single, LevelMonitoring(600.0), runs=200, seed=9, signal_noise=noise
        )
        spread.append(result.errors[:, 0].std())
    slope = central(lambda x: Stack([(H, x)], exit=materials.BK7).spectrum(600.0).T)(40.0)
    assert 0.2 < spread[0] / (1e-4 / abs(slope)) < 1.0
    assert spread[1] / spread[0] == pytest.approx(10.0, rel=0.2)


def test_a_layer_of_zero_thickness_is_not_deposited():
    design = Stack([(L, 100.0), (H, 0.0), (L, 80.0)], exit=materials.BK7)
    for strategy in (TimeMonitoring(), LevelMonitoring(600.0), BroadbandMonitoring(BAND)):
        result = simulate_deposition(design, strategy, runs=4, seed=1, rate_error_rel=0.05,
                                     signal_noise=0.001)  # fmt: skip
        assert np.all(result.thicknesses[:, 1] == 0.0)
        assert np.all(result.thicknesses[:, [0, 2]] > 50.0)


def test_spectra_are_the_runs_coatings_and_the_yield_counts_them():
    result = simulate_deposition(
        AR, TimeMonitoring(), runs=30, seed=12, rate_error_rel=0.04,
        index_error={materials.TA2O5: 0.02},
    )  # fmt: skip
    wl = np.linspace(450.0, 650.0, 11)
    r, t = result.spectra(wl, 20.0, "p")
    limit = Target("R", wl, 0.065, 20.0, "p", kind="below")
    visible = Target("T", wl, 0.93, 20.0, "p", kind="above")
    passed = []
    for run in range(30):
        stack = Stack(Made(result, run, wl).actual, exit=AR.exit)
        r_run, t_run = stack.spectrum(wl, 20.0, "p")
        np.testing.assert_allclose(r[run], r_run, rtol=0, atol=1e-15)
        np.testing.assert_allclose(t[run], t_run, rtol=0, atol=1e-15)
        passed.append(np.all(r_run <= 0.065) and np.all(t_run >= 0.93))
    assert 0 < sum(passed) < 30
    assert result.yield_fraction([limit, visible]) == sum(passed) / 30
    assert np.array_equal(result.passed([limit, visible]), passed)


def test_bands_and_plot_of_the_runs():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    result = simulate_deposition(AR, TimeMonitoring(), runs=40, seed=2, rate_error_rel=0.03)
    low, middle, high = result.bands(BAND, quantity="R", percentiles=(10.0, 50.0, 90.0))
    assert np.all(low <= middle) and np.all(middle <= high) and np.any(low < high)
    figure, ax = result.plot_runs(BAND, quantity="R")
    design = [line for line in ax.get_lines() if line.get_linestyle() == "--"]
    np.testing.assert_allclose(design[0].get_ydata(), 100 * AR.spectrum(BAND).R)
    assert figure is ax.figure
    matplotlib.pyplot.close(figure)


def test_thickness_errors_are_the_runs_errors_for_the_robust_design():
    strategy = TurningPoint(600.0)
    options = {"runs": 4, "seed": 7, "rate_error_rel": 0.02, "signal_noise": 0.001}
    errors = strategy.thickness_errors(MIRROR, **options)
    result = simulate_deposition(MIRROR, strategy, **options)
    assert np.array_equal(bits(errors), bits(result.errors))


def test_progress_is_shown_only_when_asked(capsys):
    simulate_deposition(AR, LevelMonitoring(550.0), runs=2, seed=1)
    assert capsys.readouterr().err == ""
    shown = simulate_deposition(AR, LevelMonitoring(550.0), runs=2, seed=1, progress=True)
    assert "deposition" in capsys.readouterr().err
    quiet = simulate_deposition(AR, LevelMonitoring(550.0), runs=2, seed=1)
    assert np.array_equal(shown.thicknesses, quiet.thicknesses)


distributed = pytest.importorskip("distributed")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import dask_sweep  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with dask_sweep.local_cluster(2) as cluster, distributed.Client(cluster) as connected:
        yield connected


@pytest.mark.parametrize(
    "strategy",
    [TurningPoint(600.0, witness=Witness(materials.BK7, (3,))), BroadbandMonitoring(BAND[::4])],
    ids=["turning-point", "broadband"],
)
def test_a_dask_cluster_makes_the_local_runs(client, strategy):
    options = {
        "runs": 9,  # splits unevenly over the workers
        "seed": 31,
        "rate_error_rel": 0.02,
        "signal_noise": 0.002,
        "index_error": {H: 0.01},
        "delay_s": 0.3,
    }
    local = simulate_deposition(MIRROR, strategy, **options)
    spread = simulate_deposition(MIRROR, strategy, client=client, **options)
    assert np.array_equal(bits(local.thicknesses), bits(spread.thicknesses))
    assert np.array_equal(bits(local.index_shifts), bits(spread.index_shifts))


REFUSALS = {
    "strategy": (
        lambda: simulate_deposition(AR, "time", runs=2, seed=0),
        TypeError,
        ("strategy must be a monitoring strategy, got str", "TimeMonitoring()"),
    ),
    "runs": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=0, seed=0),
        ValueError,
        "runs must be a whole number >= 1, got 0: pass how many coatings to make, such as 1000",
    ),
    "seed": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=2, seed=-1),
        ValueError,
        "seed must be a whole number >= 0, got -1: the same seed gives the same runs",
    ),
    "rate-per-cent": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=2, seed=0, rate_error_rel=2),
        ValueError,
        "rate_error_rel is a fraction of the deposition rate (0.01 for 1 %), got 2 for layer 0: "
        "divide per cent by 100",
    ),
    "rate-per-layer": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=2, seed=0, rate_error_rel=[0.1]),
        ValueError,
        ("rate_error_rel has 1 values but the stack has 4 layers",),
    ),
    "noise-per-cent": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=2, seed=0, signal_noise=0.5),
        ValueError,
        (
            "signal_noise is the standard deviation of a reading",
            "(0.001 for 0.1 %)",
            "got 0.5",
            "divide per cent by 100",
        ),
    ),  # fmt: skip
    "delay": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=2, seed=0, delay_s=-1.0),
        ValueError,
        "delay_s must be a reaction time >= 0 s, got -1",
    ),
    "rate": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=2, seed=0, rate_nm_s=0.0),
        ValueError,
        "rate_nm_s must be a deposition rate > 0 nm/s, got 0 for layer 0",
    ),
    "index-error-type": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=2, seed=0, index_error=0.01),
        TypeError,
        ("index_error must be a mapping", "got float", "{materials.TIO2: 0.01}"),
    ),
    "index-error-material": (
        lambda: simulate_deposition(
            AR, TimeMonitoring(), runs=2, seed=0, index_error={materials.SILVER: 0.01}
        ),
        ValueError,
        ("index_error has an entry for SILVER, which is the material of no layer",),
    ),
    "client": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=2, seed=0, client="local"),
        TypeError,
        ("client must be a distributed.Client, got str",),
    ),
    "empty-stack": (
        lambda: simulate_deposition(Stack([]), TimeMonitoring(), runs=2, seed=0),
        ValueError,
        "stack has no layers, so there is nothing to deposit",
    ),
    "turning-point-off-extremum": (
        lambda: simulate_deposition(AR, TurningPoint(550.0), runs=2, seed=0),
        ValueError,
        (
            "layer ",
            "does not end at a turning point of T at 550 nm",
            "the nearest is at",
            "wl_nm may hold one per layer",
            "LevelMonitoring",
        ),
    ),  # fmt: skip
    "turning-point-none": (
        lambda: simulate_deposition(Stack([(H, 20.0)]), TurningPoint(1500.0), runs=2, seed=0),
        ValueError,
        ("layer 0 (TIO2, 20 nm) passes no turning point of T at 1500 nm",),
    ),
    "wavelengths-per-layer": (
        lambda: simulate_deposition(AR, LevelMonitoring([500.0, 600.0]), runs=2, seed=0),
        ValueError,
        "wl_nm has 2 wavelengths but the stack has 4 layers: give one monitoring wavelength, or "
        "one per layer",
    ),
    "wavelength-range": (
        lambda: simulate_deposition(AR, LevelMonitoring(5000.0), runs=2, seed=0),
        ValueError,
        ("5000 nm",),
    ),
    "wavelength-negative": (
        lambda: LevelMonitoring(-600.0),
        ValueError,
        "wl_nm must hold positive, finite wavelengths in nm, got -600.0",
    ),
    "fit-readings": (
        lambda: TurningPoint(600.0, fit_readings=6),
        ValueError,
        ("fit_readings must be an odd whole number >= 3", "got 6"),
    ),
    "window": (
        lambda: BroadbandMonitoring(BAND, window_rel=1.5),
        ValueError,
        ("window_rel must be a fraction of the layer between 0 and 1, got 1.5",),
    ),
    "quantity": (
        lambda: BroadbandMonitoring(BAND, quantity="A"),
        ValueError,
        "quantity must be 'R' or 'T', the power an optical monitor measures, got 'A'",
    ),
    "witness": (
        lambda: TurningPoint(600.0, witness=(3,)),
        TypeError,
        ("witness must be a filmox_tools.Witness or None", "got tuple"),
    ),
    "yield-equal-target": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=2, seed=0).yield_fraction(
            Target("R", BAND, 0.0)
        ),
        ValueError,
        ("targets[0] is an 'equal' target, which no run meets exactly",),
    ),
    "yield-delay-target": (
        lambda: simulate_deposition(AR, TimeMonitoring(), runs=2, seed=0).yield_fraction(
            Target("GD", BAND, 0.0, kind="below")
        ),
        ValueError,
        ("targets[0] asks for 'GD'; the yield is counted from the runs' R and T",),
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)


def test_angles_are_checked_like_the_stacks():
    with pytest.raises(ValueError, match="angle_deg must be an angle of incidence"):
        LevelMonitoring(600.0, 95.0)
    assert math.isclose(TurningPoint(600.0, 10.0).step_nm, 0.5)
