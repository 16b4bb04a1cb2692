"""fit_nk: a film's known n and k recovered wavelength by wavelength from Psi and Delta (or R
and T), the warning where the data cannot tell n from k, and the refusals."""

import numpy as np
import pytest
from characterisation_data import synthetic
from refusals import assert_refused, refusal_table

pytest.importorskip("scipy")

from filmox_tools import Instrument, Measurement, Stack, fit_nk, materials  # noqa: E402

SILICON = materials.SILICON.extrapolated()
WL = np.linspace(300.0, 1000.0, 12)
FILM = materials.tauc_lorentz(1.6, 1.2, [(150.0, 3.8, 2.0)], name="film")
TWO_ANGLES = [
    ("psi", 60.0, 0.02),
    ("delta", 60.0, 0.05),
    ("psi", 70.0, 0.02),
    ("delta", 70.0, 0.05),
]


def guess(thickness, exit=SILICON, n=3.0):
    """The film as a guess of constant index (on the branch of the truth), of known
    thickness."""
    return Stack([(materials.constant(n), thickness)], exit=exit)


@pytest.mark.parametrize(
    ("thickness", "exit", "plan", "sweep", "start_n"),
    [
        (60.0, SILICON, TWO_ANGLES, "from_long", 3.0),
        (60.0, SILICON, TWO_ANGLES, "from_short", 3.0),
        # R and T are matched by several (n, k): a film thin enough for one branch, and a guess
        # near it.
        (
            40.0,
            materials.BK7.extrapolated(),
            [("R", 0.0, 1e-4), ("T", 0.0, 1e-4)],
            "from_long",
            3.3,
        ),
    ],
    ids=["ellipsometry", "ellipsometry-from-short", "photometry"],
)
def test_exact_data_give_back_the_films_n_and_k(thickness, exit, plan, sweep, start_n):
    truth = Stack([(FILM, thickness)], exit=exit)
    wl = WL if plan is TWO_ANGLES else np.linspace(450.0, 1000.0, 12)  # R, T: where k is small
    result = fit_nk(guess(thickness, exit, start_n), 0, synthetic(truth, plan, wl), sweep=sweep)
    expected = FILM(wl)
    np.testing.assert_allclose(result.n, expected.real, atol=1e-6)
    np.testing.assert_allclose(result.k, expected.imag, atol=1e-6)
    # The table it returns is that film at those wavelengths.
    np.testing.assert_allclose(result.material(wl), expected, atol=1e-6)


def test_noisy_data_give_n_and_k_within_their_uncertainties():
    truth = Stack([(FILM, 60.0)], exit=SILICON)
    data = synthetic(truth, TWO_ANGLES, WL, np.random.default_rng(1))
    result = fit_nk(guess(60.0), 0, data)
    expected = FILM(WL)
    z = np.concatenate(
        [(result.n - expected.real) / result.sigma_n, (result.k - expected.imag) / result.sigma_k]
    )
    assert np.all(np.abs(z) < 4.5)
    # The spread of the errors is the one stated: sum z^2 within chi-square(24) bounds (1e-3).
    assert 6.4 < np.sum(z**2) < 56.9
    assert 0.6 < result.mse < 1.4


def test_where_the_data_cannot_tell_n_from_k_a_warning_says_so():
    # R in s light at 0 and 3 degrees: two measurements of nearly the same thing.
    truth = Stack([(FILM, 300.0)], exit=materials.BK7.extrapolated())
    plan = [("R", 0.0, 1e-4, "s"), ("R", 3.0, 1e-4, "s")]
    wl = np.linspace(600.0, 1000.0, 6)
    with pytest.warns(UserWarning, match=r"n and k of layer 0 are not told apart at \d+ of 6"):
        result = fit_nk(
            guess(300.0, materials.BK7.extrapolated(), 3.3), 0, synthetic(truth, plan, wl)
        )
    assert np.any(np.abs(result.correlation) > 0.98)


def _data():
    return synthetic(Stack([(FILM, 60.0)], exit=SILICON), TWO_ANGLES, WL)


REFUSALS = {
    "layer": (
        lambda: fit_nk(guess(60.0), 1, _data()),
        ValueError,
        "layer must be the index of one of the stack's 1 layers, from 0 to 0, got 1",
    ),
    "one-measurement": (
        lambda: fit_nk(guess(60.0), 0, _data()[0]),
        ValueError,
        ("at least two measurements", "cannot give both n and k"),
    ),
    "other-wavelengths": (
        lambda: fit_nk(
            guess(60.0),
            0,
            [_data()[0], Measurement("delta", WL[:5], _data()[1].value[:5], 0.05, 60.0)],
        ),
        ValueError,
        ("measurements[1] has other wavelengths than measurements[0]",),
    ),
    "bandwidth": (
        lambda: fit_nk(
            guess(60.0),
            0,
            [
                Measurement(
                    m.quantity,
                    m.wl,
                    m.value,
                    m.sigma,
                    m.angle_deg,
                    instrument=Instrument(bandwidth_nm=2.0),
                )
                for m in _data()
            ],
        ),
        ValueError,
        ("bandwidth of 2 nm, which mixes neighbouring wavelengths",),
    ),
    "sweep": (lambda: fit_nk(guess(60.0), 0, _data(), sweep="up"), ValueError, ("sweep must be",)),
}


@refusal_table(REFUSALS)
def test_fit_nk_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
