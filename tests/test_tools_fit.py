"""filmox_tools.fit_thicknesses recovers known thicknesses from synthetic measurements."""

import numpy as np
import pytest
from refusals import assert_refused, refusal_table

pytest.importorskip("scipy")

from filmox_tools import Stack, Target, fit_thicknesses, materials, refine  # noqa: E402

# A broadband four-layer anti-reflection coating on BK7, from the air side.
TRUE_NM = np.array([92.0, 118.0, 58.0, 16.0])
MEDIA = [materials.MGF2, materials.TA2O5, materials.SIO2, materials.TA2O5]
WL = np.linspace(380.0, 1000.0, 156)


def designed():
    return Stack([(m, float(h)) for m, h in zip(MEDIA, TRUE_NM)])


@pytest.fixture
def design():
    return designed()


def start_and_r():
    """A start 10 % off the design, and the design's R at WL."""
    return designed().with_thicknesses(TRUE_NM * 1.1), designed().spectrum(WL).R


def fitted_from(call):
    return lambda: call(*start_and_r())


@pytest.mark.parametrize(
    ("quantity", "angle", "pol", "start_factor"),
    [("R", 0.0, "u", 1.1), ("R", 0.0, "u", 0.9), ("R", 45.0, "p", 1.1), ("T", 8.0, "s", 0.9)],
    ids=["R-over", "R-under", "R-45p", "T-8s"],
)
def test_fit_recovers_thicknesses_from_noisy_spectrum(design, quantity, angle, pol, start_factor):
    rng = np.random.default_rng(7)
    r, t = design.spectrum(WL, angle, pol)
    noise = 2e-4  # typical photometric noise of a spectrophotometer, absolute
    measured = (r if quantity == "R" else t) + rng.normal(0.0, noise, WL.size)
    start = design.with_thicknesses(TRUE_NM * start_factor)
    fitted, rms = fit_thicknesses(start, WL, measured, angle, pol, quantity=quantity)
    np.testing.assert_allclose(fitted.thicknesses, TRUE_NM, atol=0.5)
    assert 0.5 * noise < rms < 1.5 * noise  # the residual is the noise, not misfit
    assert [m for m, _ in fitted.layers] == MEDIA


def test_fit_respects_bounds(design):
    r, _ = design.spectrum(WL)
    start = design.with_thicknesses(TRUE_NM * 1.1)
    bounds = [(h * 1.05, h * 1.2) for h in TRUE_NM]
    fitted, rms = fit_thicknesses(start, WL, r, bounds=bounds)
    assert np.all(fitted.thicknesses >= TRUE_NM * 1.05 - 1e-9)
    assert rms > 1e-4  # the true thicknesses are outside the bounds


def test_result_carries_standard_uncertainties_from_the_jacobian(design):
    two = Stack([(materials.MGF2, 95.0), (materials.TA2O5, 60.0)])
    true = two.thicknesses
    wl = np.linspace(400.0, 900.0, 60)
    noise = 2e-3
    clean = two.spectrum(wl).R
    measured = clean + np.random.default_rng(3).normal(0.0, noise, wl.size)
    result = fit_thicknesses(two.with_thicknesses(true * 1.05), wl, measured)
    fitted, rms = result  # still unpacks as (stack, rms)
    assert fitted is result.stack and rms == result.rms
    # The linearised standard deviation for the known noise, from central differences at the
    # true thicknesses (a Monte Carlo of 200 fits gives 0.121 and 0.498 nm here).
    steps = np.eye(2) * 1e-3
    columns = [
        (
            two.with_thicknesses(true + h).spectrum(wl).R
            - two.with_thicknesses(true - h).spectrum(wl).R
        )
        / 2e-3
        for h in steps
    ]
    jacobian = np.array(columns).T
    expected = noise * np.sqrt(np.diag(np.linalg.inv(jacobian.T @ jacobian)))
    np.testing.assert_allclose(result.uncertainty, expected, rtol=0.2)
    assert np.all(np.abs(fitted.thicknesses - true) < 4 * result.uncertainty)


def test_a_thickness_the_data_cannot_determine_has_an_infinite_uncertainty():
    # Two adjacent layers of one material: only the sum of their thicknesses shows.
    split = Stack([(1.38, 40.0), (1.38, 60.0)])
    wl = np.linspace(400.0, 800.0, 30)
    result = fit_thicknesses(split, wl, split.spectrum(wl).R + 1e-4)
    assert np.all(np.isinf(result.uncertainty))


REFUSALS = {
    "per-cent": (
        fitted_from(lambda start, r: fit_thicknesses(start, WL, np.where(WL < 700, 0.5, 45.0))),
        ValueError,
        "measured must hold fractions of the incident power, from 0 to 1 (give or take 0.02 of "
        "noise), got 45 at index 80 (wl = 700): these look like per cent; divide measured by "
        "100",
    ),
    "baseline": (
        fitted_from(lambda start, r: fit_thicknesses(start, WL, np.full(WL.size, -0.03))),
        ValueError,
        "measured must hold fractions of the incident power, from 0 to 1 (give or take 0.02 of "
        "noise), got -0.03 at index 0 (wl = 380): check the scale and the baseline of the "
        "measurement",
    ),
    "empty-wl": (
        fitted_from(lambda start, r: fit_thicknesses(start, np.zeros(0), np.zeros(0))),
        ValueError,
        "wl is empty: pass the wavelengths (nm) at which measured was taken",
    ),
    "too-few-points": (
        fitted_from(lambda start, r: fit_thicknesses(start, WL[:3], r[:3])),
        ValueError,
        "the fit has 4 free thicknesses but 3 data points: measure at least one wavelength per "
        "layer (many more, to average the noise)",
    ),
    "bounds-count": (
        fitted_from(lambda start, r: fit_thicknesses(start, WL, r, bounds=[(0.0, 200.0)] * 2)),
        ValueError,
        "bounds needs one (low, high) pair in nm per layer (4), got 2: pass None for "
        "thicknesses >= 0",
    ),
    "measured-length": (
        fitted_from(lambda start, r: fit_thicknesses(start, WL, r[:3])),
        ValueError,
        "measured has 3 values but wl has 156 wavelengths: pass one measured value per wavelength",
    ),
    "quantity": (
        fitted_from(lambda start, r: fit_thicknesses(start, WL, r, quantity="A")),
        ValueError,
        "quantity must be 'R' or 'T', got 'A'",
    ),
    "measured-float32": (
        fitted_from(lambda start, r: fit_thicknesses(start, WL, r.astype(np.float32))),
        TypeError,
        "measured must be float64, got float32: pass np.asarray(measured, dtype=float)",
    ),
}


@refusal_table(REFUSALS)
def test_fit_refuses_data_it_cannot_fit(call, error, message):
    assert_refused(call, error, message)


def test_refine_carries_the_uncertainties_of_several_measurements():
    """Reverse engineering from R at 0 degrees and R_s at 45: the uncertainties `refine`
    reports against noise x sqrt(diag((J^T J)^-1)) from central differences of both spectra
    at the true thicknesses; one measurement gives what fit_thicknesses gives."""
    two = Stack([(materials.MGF2, 95.0), (materials.TA2O5, 60.0)])
    true = two.thicknesses
    wl = np.linspace(400.0, 900.0, 60)
    noise = 2e-3
    rng = np.random.default_rng(5)
    incidences = ((0.0, "u"), (45.0, "s"))
    measured = [two.spectrum(wl, a, p).R + rng.normal(0.0, noise, wl.size) for a, p in incidences]
    targets = [Target("R", wl, m, a, p) for m, (a, p) in zip(measured, incidences)]
    start = two.with_thicknesses(true * 1.05)
    result = refine(start, targets)
    steps = np.eye(2) * 1e-3
    columns = [
        np.concatenate(
            [
                (
                    two.with_thicknesses(true + h).spectrum(wl, a, p).R
                    - two.with_thicknesses(true - h).spectrum(wl, a, p).R
                )
                / 2e-3
                for a, p in incidences
            ]
        )
        for h in steps
    ]
    jacobian = np.array(columns).T
    expected = noise * np.sqrt(np.diag(np.linalg.inv(jacobian.T @ jacobian)))
    np.testing.assert_allclose(result.uncertainty, expected, rtol=0.2)
    one = refine(start, targets[0])
    fitted = fit_thicknesses(start, wl, measured[0])
    assert np.array_equal(one.uncertainty, fitted.uncertainty)
