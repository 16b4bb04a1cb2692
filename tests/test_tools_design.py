"""filmox_tools design: the engine's batch spectra and thickness derivatives, targets and their
merit, refinement (also from several measurements at once), colour through colour-science, and
the messages of every refusal."""

import filmox
import numpy as np
import pytest
import tmm
from refusals import assert_refused, refusal_table

from filmox_tools import Stack, Target, colour, ellipsometry, materials, merit, refine, tolerance
from filmox_tools import targets as targets_module

pytest.importorskip("scipy")

# A broadband four-layer anti-reflection coating on BK7, from the air side.
TRUE_NM = np.array([92.0, 118.0, 58.0, 16.0])
MEDIA = [materials.MGF2, materials.TA2O5, materials.SIO2, materials.TA2O5]
WL = np.linspace(400.0, 900.0, 101)
COLOUR_WL = np.arange(380.0, 781.0, 5.0)


def design(thicknesses=TRUE_NM):
    return Stack([(m, float(h)) for m, h in zip(MEDIA, thicknesses)])


# An absorbing stack with a layer of 0 nm (one-sided differences there) on an absorbing exit.
LOSSY = Stack(
    [(1.46, 80.0), (2.2 + 0.05j, 0.0), (1.9 + 0.01j, 140.0), (1.38, 30.0)],
    exit=3.5 + 0.2j,
)


@pytest.mark.parametrize(("angle", "pol"), [(0.0, "u"), (37.0, "s"), (37.0, "p"), (60.0, "u")])
def test_batch_rows_are_the_spectra_of_stack_bit_for_bit(angle, pol):
    rows = TRUE_NM * np.array([[1.0], [0.93], [1.07]]) + np.array([0.0, 1.5, -2.0, 3.0])
    r, t = design().batch(WL, [angle], pol, thicknesses=rows)
    assert r.shape == t.shape == (3, 1, WL.size)
    for row, r_row, t_row in zip(rows, r[:, 0], t[:, 0]):
        expected = design(row).spectrum(WL, angle, pol)
        assert np.array_equal(r_row, expected.R) and np.array_equal(t_row, expected.T)


def tmm_power(stack, wl, angle, pol):
    """R and T of a stack of constant indices from tmm (unpolarised: the mean of s and p)."""
    n_list = [1.0] + [complex(m(np.array([1.0]))[0]) for m, _ in stack.layers]
    n_list.append(complex(stack.exit(np.array([1.0]))[0]))
    d_list = [np.inf] + [h for _, h in stack.layers] + [np.inf]
    out = []
    for one in ("s", "p") if pol == "u" else (pol,):
        values = [tmm.coh_tmm(one, n_list, d_list, np.radians(angle), w) for w in wl]
        out.append(np.array([[v["R"], v["T"]] for v in values]))
    return np.mean(out, axis=0).T


@pytest.mark.parametrize(("angle", "pol"), [(0.0, "u"), (50.0, "s"), (50.0, "p"), (30.0, "u")])
@pytest.mark.parametrize("quantity", ["R", "T", "A"])
def test_thickness_jacobian_matches_differences_of_tmm(angle, pol, quantity):
    wl = np.linspace(450.0, 800.0, 8)
    jacobian = LOSSY.jacobian(wl, angle, pol, quantity=quantity)
    assert jacobian.shape == (4, wl.size)  # layers first, wavelengths last, as absorptance
    h = 1e-3
    for layer in range(4):
        step = np.zeros(4)
        step[layer] = h
        plus = tmm_power(LOSSY.with_thicknesses(LOSSY.thicknesses + step), wl, angle, pol)
        if LOSSY.thicknesses[layer] == 0.0:
            base = tmm_power(LOSSY, wl, angle, pol)
            two = tmm_power(LOSSY.with_thicknesses(LOSSY.thicknesses + 2 * step), wl, angle, pol)
            d_rt = (4 * plus - two - 3 * base) / (2 * h)
        else:
            minus = tmm_power(LOSSY.with_thicknesses(LOSSY.thicknesses - step), wl, angle, pol)
            d_rt = (plus - minus) / (2 * h)
        expected = {"R": d_rt[0], "T": d_rt[1], "A": -d_rt[0] - d_rt[1]}[quantity]
        np.testing.assert_allclose(jacobian[layer], expected, rtol=1e-5, atol=1e-9)


@pytest.mark.parametrize(
    ("angle", "pol"), [(0.0, "s"), (0.0, "p"), (0.0, "u"), (37.0, "s"), (37.0, "p"), (37.0, "u")]
)
def test_stack_spectra_are_datapys_in_s_and_the_batch_rows(angle, pol):
    stack = design()
    r, t = stack.spectrum(WL, angle, pol)
    n = stack.indices(WL)
    if pol == "s" or (pol == "u" and angle == 0.0):  # unpolarised at normal incidence is s
        simulation = filmox.DataPy(stack.thicknesses, n, WL, np.radians(angle), 0.0).simulate()
        assert np.array_equal(r, simulation.r) and np.array_equal(t, simulation.t)
    else:  # p and the mean of s and p: DataPy's p (phi = pi / 2) to the last bits
        np.testing.assert_allclose(np.array([r, t]), datapy_mixed(stack, angle, pol), atol=1e-15)
    sweep = stack.sweep(WL, [10.0, angle], pol)
    assert np.array_equal(sweep.R[1], r) and np.array_equal(sweep.T[1], t)


def datapy_mixed(stack, angle, pol):
    """R and T from DataPy's s and p (phi = 0 and pi / 2), mixed as unpolarised light."""
    n = stack.indices(WL)
    theta = np.radians(angle)
    s = filmox.DataPy(stack.thicknesses, n, WL, theta, 0.0).simulate()
    p = filmox.DataPy(stack.thicknesses, n, WL, theta, np.pi / 2).simulate()
    if pol == "p":
        return np.array([p.r, p.t])
    return 0.5 * np.array([s.r + p.r, s.t + p.t])


@pytest.mark.parametrize("pol", ["s", "p", "u"])
def test_a_batch_beyond_the_double_range_gets_datapys_physical_values(pol):
    # Micrometres of a metal: the transfer matrices overflow, DataPy rescales them. The
    # fallback is the batch's, row by row: a row that overflows and one that does not.
    wl = np.linspace(400.0, 800.0, 7)
    thick = Stack([(1.46, 100.0), (0.05 + 4.0j, 20000.0)], exit=1.52)
    rows = np.array([[100.0, 20000.0], [100.0, 50.0]])
    r, t = thick.batch(wl, [0.0, 30.0], pol, thicknesses=rows)
    assert np.all(np.isfinite(r)) and np.all(t[0] == 0.0) and np.all(t[1] > 0.0)
    n = thick.indices(wl)
    datapy = [filmox.DataPy(row, n, wl, np.radians(30.0), 0.0).simulate() for row in rows]
    # R of 20 um of metal is that of the metal's surface under the silica film (tmm).
    r_surface, _ = tmm_power(Stack([(1.46, 100.0)], exit=0.05 + 4.0j), wl, 30.0, pol)
    np.testing.assert_allclose(r[0, 1], r_surface, rtol=0, atol=1e-12)
    if pol == "s":
        for row, simulation in enumerate(datapy):
            assert np.array_equal(r[row, 1], simulation.r)
            assert np.array_equal(t[row, 1], simulation.t)
    assert np.array_equal(r[0, 1], thick.spectrum(wl, 30.0, pol).R)
    assert np.array_equal(r[1, 0], thick.with_thicknesses(rows[1]).spectrum(wl, 0.0, pol).R)


# A mirror-like stack with a layer of 0 nm, for the derivatives of the amplitude quantities.
DELAY_STACK = Stack(
    [
        (materials.TIO2, 90.0),
        (materials.SIO2, 140.0),
        (materials.TIO2, 90.0),
        (materials.SIO2, 0.0),
    ],
    exit=materials.BK7,
)


@pytest.mark.parametrize(
    ("quantity", "angle", "pol"),
    [
        ("GD", 0.0, "u"),
        ("GD", 30.0, "s"),
        ("GDD", 30.0, "p"),
        ("GDD", 30.0, None),  # the default of a delay target, s, also at oblique incidence
        ("psi", 65.0, "u"),
        ("delta", 65.0, "u"),
    ],
)
def test_amplitude_targets_have_the_derivatives_of_their_values(quantity, angle, pol):
    wl = np.linspace(700.0, 900.0, 7)
    target = Target(quantity, wl, 0.0, angle, pol)
    jacobian = targets_module.deviation_jacobian(DELAY_STACK, [target])
    d = DELAY_STACK.thicknesses
    h = 1e-4
    columns = []
    for layer in range(d.size):
        step = np.zeros(d.size)
        step[layer] = h

        def value(thicknesses):
            return targets_module.evaluate(DELAY_STACK.with_thicknesses(thicknesses), target)

        if d[layer] == 0.0:  # one-sided, second order
            columns.append((4 * value(d + step) - value(d + 2 * step) - 3 * value(d)) / (2 * h))
        else:
            columns.append((value(d + step) - value(d - step)) / (2 * h))
    expected = np.array(columns).T
    np.testing.assert_allclose(jacobian, expected, rtol=1e-5, atol=1e-6 * np.max(np.abs(expected)))


def test_psi_delta_values_are_tmm_ellips_and_refine_reverse_engineers_from_them():
    wl = np.linspace(450.0, 850.0, 41)
    truth = design()
    measured = [ellipsometry(truth, wl, angle, convention="tmm") for angle in (55.0, 65.0, 75.0)]
    n_list = [1.0, 1.45, 2.1, 1.5, 2.1, 1.52]  # constant indices for the oracle
    constant = Stack([(n, h) for n, h in zip(n_list[1:-1], TRUE_NM)], exit=n_list[-1])
    d_list = [np.inf, *TRUE_NM, np.inf]
    psi, delta = ellipsometry(constant, wl, 65.0, convention="tmm")
    oracle = [tmm.ellips(n_list, d_list, np.radians(65.0), w) for w in wl]
    np.testing.assert_allclose(psi, np.degrees([o["psi"] for o in oracle]), atol=1e-9)
    np.testing.assert_allclose(delta, np.degrees([o["Delta"] for o in oracle]), atol=1e-9)
    targets = []
    for angle, (psi, delta) in zip((55.0, 65.0, 75.0), measured):
        targets.append(Target("psi", wl, psi, angle, convention="tmm"))
        targets.append(Target("delta", wl, delta, angle, convention="tmm"))
    result = refine(design(TRUE_NM * 1.08), targets)
    np.testing.assert_allclose(result.stack.thicknesses, TRUE_NM, atol=1e-3)
    assert result.merit < 1e-6 < result.start_merit


def test_merit_is_the_rms_of_weighted_deviations_where_they_count():
    stack = design()
    r, t = stack.spectrum(WL, 20.0, "p")
    limit = np.median(r)  # half the points on either side of it
    targets = [
        Target("R", WL, limit, 20.0, "p", kind="below", weight=3.0),
        Target("R", WL, limit, 20.0, "p", kind="above", weight=0.5),
        Target("T", WL, 0.99, 20.0, "p", weight=2.0),
    ]
    terms = np.concatenate(
        [3.0 * np.maximum(r - limit, 0), 0.5 * np.minimum(r - limit, 0), 2.0 * (t - 0.99)]
    )
    assert merit(stack, targets) == pytest.approx(np.sqrt(np.mean(terms**2)), rel=1e-14)
    assert merit(stack, Target("R", WL, 1.0, kind="below")) == 0.0


# Reverse engineering: the deposited coating's spectra as measurements, fitted from a start 8 %
# off, from one spectrum and from several angles and polarisations at once.
MEASUREMENTS = {
    "R-0": [("R", 0.0, "u")],
    "R-0-s45-p45-T": [("R", 0.0, "u"), ("R", 45.0, "s"), ("R", 45.0, "p"), ("T", 45.0, "u")],
}


@pytest.mark.parametrize("measured", MEASUREMENTS.values(), ids=MEASUREMENTS.keys())
@pytest.mark.parametrize("start_factor", [1.08, 0.92])
def test_refine_recovers_a_known_design_started_8_percent_off(measured, start_factor):
    truth = design()
    targets = []
    for quantity, angle, pol in measured:
        r, t = truth.spectrum(WL, angle, pol)
        targets.append(Target(quantity, WL, r if quantity == "R" else t, angle, pol))
    result = refine(design(TRUE_NM * start_factor), targets)
    np.testing.assert_allclose(result.stack.thicknesses, TRUE_NM, atol=1e-3)
    assert result.merit < 1e-7 < result.start_merit
    assert result.iterations >= 1 and result.evaluations >= result.iterations
    assert [m for m, _ in result.stack.layers] == MEDIA


def test_refine_keeps_to_its_bounds():
    truth = design()
    bounds = [(h * 1.05, h * 1.2) for h in TRUE_NM]
    result = refine(design(TRUE_NM * 1.1), Target("R", WL, truth.spectrum(WL).R), bounds)
    low, high = np.array(bounds).T
    assert np.all((result.stack.thicknesses >= low) & (result.stack.thicknesses <= high))
    assert result.merit > 1e-4  # the true thicknesses are outside the bounds


@pytest.mark.filterwarnings("ignore:Aligning")  # colour-science's notices of its own resampling
@pytest.mark.parametrize(
    ("illuminant", "observer"),
    [
        ("D65", "CIE 1931 2 Degree Standard Observer"),
        ("A", "CIE 1964 10 Degree Standard Observer"),
    ],
)
@pytest.mark.parametrize("wl", [COLOUR_WL, np.arange(400.0, 701.0, 10.0)], ids=["5nm", "10nm"])
def test_colour_is_colour_science_on_the_same_spectrum(illuminant, observer, wl):
    colour_science = pytest.importorskip("colour")
    reflectance = design().spectrum(wl).R
    result = colour(wl, reflectance, illuminant, observer)
    distribution = colour_science.SpectralDistribution(reflectance, wl)
    xyz = colour_science.sd_to_XYZ(
        distribution,
        colour_science.MSDS_CMFS[observer],
        colour_science.SDS_ILLUMINANTS[illuminant],
    )
    white = colour_science.CCS_ILLUMINANTS[observer][illuminant]
    np.testing.assert_allclose(result.XYZ, xyz, rtol=1e-12)
    np.testing.assert_allclose(result.xy, colour_science.XYZ_to_xy(xyz), rtol=1e-12)
    np.testing.assert_allclose(result.Lab, colour_science.XYZ_to_Lab(xyz / 100, white), rtol=1e-12)


def test_colour_targets_steer_refine_to_a_neutral_reflection():
    pytest.importorskip("colour")
    start = design()
    assert abs(colour(COLOUR_WL, start.spectrum(COLOUR_WL).R).Lab[2]) > 5  # bluish to start
    targets = [
        Target("R", COLOUR_WL, 0.0, kind="below"),  # as low as it goes
        Target("a*", COLOUR_WL, 0.0),
        Target("b*", COLOUR_WL, 0.0),
    ]
    result = refine(start, targets)
    lab = colour(COLOUR_WL, result.stack.spectrum(COLOUR_WL).R).Lab
    assert abs(lab[1]) < 0.05 and abs(lab[2]) < 0.05
    assert result.merit < 0.05 * result.start_merit


BAD_WL = np.linspace(380.0, 780.0, 7)
REFUSALS = {
    "unknown-quantity": (
        lambda: Target("phase", WL, 0.0),
        ValueError,
        "quantity must be one of 'R', 'T', 'A', 'GD', 'GDD', 'psi', 'delta', 'L*', 'a*', 'b*', "
        "got 'phase'",
    ),
    "psi-range": (
        lambda: Target("psi", WL, np.where(WL < 600, 30.0, 95.0), 65.0),
        ValueError,
        "value of a 'psi' target must be an angle in degrees from 0 to 90, got 95 at index 40 "
        "(wl = 600): give Psi in degrees, tan(Psi) = |r_p / r_s|",
    ),
    "delta-nan": (
        lambda: Target("delta", WL, np.full(WL.size, np.nan), 65.0),
        ValueError,
        "value has NaN or infinite values: drop those wavelengths from wl and value",
    ),
    "psi-pol": (
        lambda: Target("psi", WL, 30.0, 65.0, pol="s"),
        ValueError,
        "pol of a 'psi' target must be 'u' (or None), got 's': Psi and Delta compare p with s",
    ),
    "delta-convention": (
        lambda: Target("delta", WL, 30.0, 65.0, convention="pyelli"),
        ValueError,
        "convention must be 'instrument' (Delta as ellipsometers and pyElli report it, in "
        "[0, 360)) or 'tmm' (as tmm.ellips gives it, 180 - Delta), got 'pyelli'",
    ),
    "gd-oblique-unpolarised": (
        lambda: Target("GD", WL, 0.0, 45.0, "u"),
        ValueError,
        "pol of a 'GD' target at 45 degrees must be 's' or 'p', got 'u': s and p light are "
        "delayed differently at oblique incidence",
    ),
    "yield-amplitude-target": (
        lambda: tolerance(design(), WL, sigma_nm=1.0, targets=[Target("GDD", WL, 0.0, pol="s")]),
        ValueError,
        "targets[0] asks for 'GDD'; the yield is counted from the samples' R and T: give limits "
        "on R, T, A or the colour",
    ),
    "value-per-cent": (
        lambda: Target("R", WL, np.where(WL < 600, 0.5, 4.0)),
        ValueError,
        "value must hold fractions of the incident power, from 0 to 1 (give or take 0.02 of "
        "noise), got 4 at index 40 (wl = 600): these look like per cent; divide value by 100",
    ),
    "value-number-per-cent": (
        lambda: Target("T", WL, 99.0),
        ValueError,
        "value must hold fractions of the incident power, from 0 to 1 (give or take 0.02 of "
        "noise), got 99: these look like per cent; divide value by 100",
    ),
    "value-length": (
        lambda: Target("R", WL, np.zeros(3)),
        ValueError,
        "value has 3 values but wl has 101 wavelengths: pass one number, or one value per "
        "wavelength",
    ),
    "value-list-of-ints": (
        lambda: Target("R", WL, [0] * 101),
        TypeError,
        "value must be float64, got int64: pass a number, or np.asarray(value, dtype=float) "
        "with one value per wavelength",
    ),
    "value-nan": (
        lambda: Target("A", WL, np.full(WL.size, np.nan)),
        ValueError,
        "value has NaN or infinite values: drop those wavelengths from wl and value",
    ),
    "kind": (
        lambda: Target("R", WL, 0.0, kind="less"),
        ValueError,
        "kind must be 'equal', 'below' or 'above', got 'less'",
    ),
    "weight": (
        lambda: Target("R", WL, 0.0, weight=0.0),
        ValueError,
        "weight must be a number > 0, got 0: leave out a target that should not count",
    ),
    "angle": (
        lambda: Target("R", WL, 0.0, angle_deg=95.0),
        ValueError,
        "angle_deg must be an angle of incidence in degrees, between -90 and 90 (exclusive), "
        "got 95.0: pass an angle below 90 degrees",
    ),
    "pol": (
        lambda: Target("R", WL, 0.0, pol="x"),
        ValueError,
        "pol must be 's', 'p' or 'u' (unpolarised), got 'x'",
    ),
    "empty-wl": (
        lambda: Target("R", np.zeros(0), 0.0),
        ValueError,
        "wl is empty: pass the wavelengths (nm) the target applies to",
    ),
    "colour-grid-steps": (
        lambda: Target("a*", BAD_WL, 0.0),
        ValueError,
        "wl must rise in uniform steps of 1, 5, 10 or 20 nm for the colour (ASTM E308 weights "
        "those), got steps from 66.6667 to 66.6667 nm: pass for example np.arange(380.0, 781.0, "
        "5.0)",
    ),
    "colour-grid-span": (
        lambda: Target("b*", np.arange(450.0, 651.0, 5.0), 0.0),
        ValueError,
        "wl runs from 450 to 650 nm, but a colour needs the spectrum from 400 to 700 nm at least "
        "(380 to 780 nm ideally): compute it over the visible",
    ),
    "colour-value-array": (
        lambda: Target("a*", COLOUR_WL, np.zeros(COLOUR_WL.size)),
        TypeError,
        "value of a 'a*' target must be one number, the colour of the whole spectrum, got "
        "ndarray: pass a float",
    ),
    "lightness": (
        lambda: Target("L*", COLOUR_WL, 120.0),
        ValueError,
        "value of an 'L*' target must be a lightness from 0 to 100, got 120",
    ),
    "targets-empty": (
        lambda: refine(design(), []),
        ValueError,
        "targets is empty: pass at least one Target",
    ),
    "targets-entry": (
        lambda: refine(design(), [Target("R", WL, 0.0), ("R", WL, 0.0)]),
        TypeError,
        "targets[1] must be a Target, got tuple: make it with Target(quantity, wl, value, ...)",
    ),
    "refine-stack": (
        lambda: refine([(1.38, 100.0)], Target("R", WL, 0.0)),
        TypeError,
        "stack must be a filmox_tools.Stack, got list: build one with "
        "Stack([(material, thickness_nm), ...])",
    ),
    "bounds-count": (
        lambda: refine(design(), Target("R", WL, 0.0), [(0.0, 200.0)]),
        ValueError,
        "bounds needs one (low, high) pair in nm per layer (4), got 1: pass None for "
        "thicknesses >= 0",
    ),
    "bounds-type": (
        lambda: refine(design(), Target("R", WL, 0.0), 200.0),
        TypeError,
        "bounds must be a sequence of (low, high) pairs of numbers in nm, one per layer",
    ),
    "bounds-order": (
        lambda: refine(design(), Target("R", WL, 0.0), [(0.0, 200.0)] * 3 + [(20.0, 10.0)]),
        ValueError,
        "bounds must satisfy 0 <= low < high for every layer, got [(0.0, 200.0), (0.0, 200.0), "
        "(0.0, 200.0), (20.0, 10.0)]: use np.inf for no upper bound",
    ),
    "bounds-start": (
        lambda: refine(design(), Target("R", WL, 0.0), [(0.0, 100.0)] * 4),
        ValueError,
        "the stack's thickness of layer 1 (118 nm) lies outside its bounds (0, 100): start the "
        "refinement inside the bounds",
    ),
    "max-evaluations": (
        lambda: refine(design(), Target("R", WL, 0.0), max_evaluations=0),
        ValueError,
        "max_evaluations must be a whole number >= 1, got 0: pass None for SciPy's default",
    ),
    "refine-method": (
        lambda: refine(design(), Target("R", WL, 0.0), method="lm"),
        ValueError,
        "method must be 'trf' or 'dogbox', got 'lm': pass 'trf' (the default) or 'dogbox' "
        "(faster on anti-reflection merits)",
    ),
    "colour-per-cent": (
        lambda: colour(COLOUR_WL, np.full(COLOUR_WL.size, 4.0)),
        ValueError,
        "spectrum must hold fractions from 0 to 1, got 4 at index 0 (wl = 380): these look like "
        "per cent; divide spectrum by 100",
    ),
    "colour-illuminant": (
        lambda: colour(COLOUR_WL, np.zeros(COLOUR_WL.size), illuminant="D66"),
        ValueError,
        "illuminant must be the name of a CIE illuminant with a white point for CIE 1931 2 "
        "Degree Standard Observer, got 'D66': pass for example 'D65', 'D50' or 'A'",
    ),
    "samples": (
        lambda: tolerance(design(), WL, sigma_nm=1.0, samples=0),
        ValueError,
        "samples must be a whole number >= 1, got 0: pass how many coatings to simulate, such "
        "as 1000",
    ),
    "seed": (
        lambda: tolerance(design(), WL, sigma_nm=1.0, seed=-1),
        ValueError,
        "seed must be a whole number >= 0, got -1: the same seed gives the same samples",
    ),
    "no-errors": (
        lambda: tolerance(design(), WL),
        ValueError,
        "tolerance needs errors to sample: pass sigma_nm (nm), sigma_rel (a fraction of each "
        "thickness) or index_sigma",
    ),
    "sigma-per-cent": (
        lambda: tolerance(design(), WL, sigma_rel=[0.01, 0.01, 2.0, 0.01]),
        ValueError,
        "sigma_rel is a fraction of each thickness (0.01 for 1 %), got 2 for layer 2: divide "
        "per cent by 100",
    ),
    "sigma-count": (
        lambda: tolerance(design(), WL, sigma_nm=[1.0, 2.0]),
        ValueError,
        "sigma_nm has 2 values but the stack has 4 layers: pass one number for all layers, or "
        "one per layer",
    ),
    "sigma-negative": (
        lambda: tolerance(design(), WL, sigma_nm=-1.0),
        ValueError,
        "sigma_nm must hold finite standard deviations >= 0 (nm), got -1 for layer 0",
    ),
    "truncate": (
        lambda: tolerance(design(), WL, sigma_nm=1.0, truncate=0.0),
        ValueError,
        "truncate must be a number of standard deviations > 0, got 0: pass None for errors "
        "without a cut",
    ),
    "index-material": (
        lambda: tolerance(design(), WL, index_sigma={materials.TIO2: 0.01}),
        ValueError,
        "index_sigma has an entry for TIO2, which is the material of no layer of the stack: "
        "give the very material objects of stack.layers",
    ),
    "yield-equal": (
        lambda: tolerance(design(), WL, sigma_nm=1.0, targets=[Target("R", WL, 0.0)]),
        ValueError,
        "targets[0] is an 'equal' target, which no sample meets exactly: the yield counts "
        "samples within limits, so give each limit as a 'below' or 'above' target",
    ),
    "evaluator": (
        lambda: tolerance(design(), WL, sigma_nm=1.0, evaluator="datapy"),
        TypeError,
        "evaluator must be a filmox_tools.optics.Evaluator, got str: pass None for the native "
        "core, or for example optics.DataPyEvaluator()",
    ),
    "client": (
        lambda: tolerance(design(), WL, sigma_nm=1.0, client=2),
        TypeError,
        "client must be a distributed.Client, got int: pass None to compute in this process",
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    if "illuminant" in message:
        pytest.importorskip("colour")  # the names are colour-science's
    assert_refused(call, error, message)
