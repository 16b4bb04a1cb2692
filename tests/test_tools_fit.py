"""filmox_tools.fit_thicknesses recovers known thicknesses from synthetic measurements."""

import numpy as np
import pytest

pytest.importorskip("scipy")

from filmox_tools import Stack, fit_thicknesses, materials  # noqa: E402

# A broadband four-layer anti-reflection coating on BK7, from the air side.
TRUE_NM = np.array([92.0, 118.0, 58.0, 16.0])
MEDIA = [materials.MGF2, materials.TA2O5, materials.SIO2, materials.TA2O5]
WL = np.linspace(380.0, 1000.0, 156)


@pytest.fixture
def design():
    return Stack([(m, float(h)) for m, h in zip(MEDIA, TRUE_NM)])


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
    fitted, rms = fit_thicknesses(start, WL, measured, quantity, angle, pol)
    np.testing.assert_allclose(fitted.thicknesses, TRUE_NM, atol=0.5)
    assert 0.5 * noise < rms < 1.5 * noise  # the residual is the noise, not misfit
    assert [m for m, _ in fitted.layers] == MEDIA


def test_fit_respects_bounds_and_checks_its_arguments(design):
    r, _ = design.spectrum(WL)
    start = design.with_thicknesses(TRUE_NM * 1.1)
    bounds = [(h * 1.05, h * 1.2) for h in TRUE_NM]
    fitted, rms = fit_thicknesses(start, WL, r, bounds=bounds)
    assert np.all(fitted.thicknesses >= TRUE_NM * 1.05 - 1e-9)
    assert rms > 1e-4  # the true thicknesses are outside the bounds
    with pytest.raises(ValueError, match="bounds needs one"):
        fit_thicknesses(start, WL, r, bounds=bounds[:2])
    with pytest.raises(ValueError, match="measured has 3 values but wl has 156"):
        fit_thicknesses(start, WL, r[:3])
    with pytest.raises(ValueError, match="quantity must be 'R' or 'T'"):
        fit_thicknesses(start, WL, r, quantity="A")
    with pytest.raises(TypeError, match="measured must be float64, got float32"):
        fit_thicknesses(start, WL, r.astype(np.float32))
