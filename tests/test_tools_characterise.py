"""characterise: known films recovered from synthetic measurements, shared parameters, the
exact Jacobian against differences, Delta modulo 360, bounds, the correlation warning, the
start search and the refusals."""

import warnings

import numpy as np
import pytest
from characterisation_data import residuals_by_hand, synthetic
from refusals import assert_refused, refusal_table

pytest.importorskip("scipy")

from filmox_tools import Free, Instrument, Measurement, Stack, characterise, materials  # noqa: E402

WL = np.linspace(350.0, 1000.0, 40)
SILICON = materials.SILICON.extrapolated()
ELLIPSOMETRY = [
    ("psi", 60.0, 0.02),
    ("delta", 60.0, 0.05),
    ("psi", 72.0, 0.02),
    ("delta", 72.0, 0.05),
]


def tauc_lorentz(eg, a, e0, c, name="film"):
    return materials.tauc_lorentz(eg, 1.2, [(a, e0, c)], name=name)


def cauchy(n0, b, name="oxide"):
    return materials.cauchy_urbach(n0, b, name=name)


def near(value, fraction=0.05):
    """A Free starting `fraction` above `value`, bounded within a factor of 2."""
    return Free(value * (1 + fraction), value / 2, value * 2)


# (id, the true values, the stack of given values, what is measured)
PROBLEMS = {
    "transparent-film-ellipsometry": (
        {"oxide.n0": 1.46, "oxide.B": 0.004, "layer0.thickness": 120.0},
        lambda p: Stack(
            [(cauchy(p["oxide.n0"], p["oxide.B"]), p["layer0.thickness"])], exit=SILICON
        ),
        ELLIPSOMETRY,
    ),
    "absorbing-film-ellipsometry": (
        {
            "film.eg": 1.6,
            "film.A_0": 150.0,
            "film.E0_0": 3.8,
            "film.C_0": 2.0,
            "layer0.thickness": 60.0,
        },
        lambda p: Stack(
            [
                (
                    tauc_lorentz(p["film.eg"], p["film.A_0"], p["film.E0_0"], p["film.C_0"]),
                    p["layer0.thickness"],
                )
            ],
            exit=SILICON,
        ),
        ELLIPSOMETRY,
    ),
    "absorbing-film-photometry": (
        {"film.eg": 2.0, "film.A_0": 90.0, "layer0.thickness": 200.0},
        lambda p: Stack(
            [(tauc_lorentz(p["film.eg"], p["film.A_0"], 4.5, 1.5), p["layer0.thickness"])],
            exit=materials.BK7.extrapolated(),
        ),
        [("R", 0.0, 1e-3), ("T", 0.0, 1e-3), ("R", 45.0, 1e-3, "p")],
    ),
}


@pytest.mark.parametrize(("truth", "build", "plan"), PROBLEMS.values(), ids=PROBLEMS.keys())
def test_exact_data_give_back_the_true_parameters(truth, build, plan):
    data = synthetic(build(truth), plan, WL)
    result = characterise(build({name: near(value) for name, value in truth.items()}), data)
    assert result.names == tuple(truth)
    for name, value in truth.items():
        assert result.values[name] == pytest.approx(value, rel=1e-7), name
    assert result.mse < 1e-5
    np.testing.assert_allclose(residuals_by_hand(result.stacks[0], data), 0.0, atol=1e-5)
    # The fitted stack holds numbers only: it is the film as measured.
    assert result.stacks[0].free_thicknesses == {}
    assert result.stacks[0].layers[0][0].free == {}


def test_noisy_data_give_parameters_within_a_few_of_their_uncertainties():
    truth, build, plan = PROBLEMS["absorbing-film-ellipsometry"]
    rng = np.random.default_rng(3)
    data = synthetic(build(truth), plan, WL, rng)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # A_0 and C_0 of one band correlate
        result = characterise(build({name: near(value) for name, value in truth.items()}), data)
    for name, value in truth.items():
        sigma = result.uncertainty[name]
        assert 0 < sigma < 0.01 * abs(value)
        assert abs(result.values[name] - value) < 4 * sigma, name
        low, high = result.confidence_90[name]
        assert low < result.values[name] < high
    # The noise is the sigmas': chi^2 / (N - M) is about 1 (160 - 5 degrees of freedom).
    assert 0.75 < result.mse < 1.25
    assert result.points == 4 * WL.size


def test_two_samples_share_the_film_and_know_it_better_than_either_alone():
    truth = {"eg": 1.7, "A": 120.0}
    film_true = tauc_lorentz(truth["eg"], truth["A"], 3.9, 1.8)
    on_silicon = Stack([(film_true, 80.0)], exit=SILICON)
    on_glass = Stack([(film_true, 150.0)], exit=materials.BK7.extrapolated())
    rng = np.random.default_rng(11)
    data_si = synthetic(on_silicon, ELLIPSOMETRY, WL, rng)
    data_glass = synthetic(
        on_glass, [("T", 0.0, 2e-3), ("psi", 65.0, 0.02), ("delta", 65.0, 0.05)], WL, rng
    )

    def samples():
        film = tauc_lorentz(Free(1.6, 1.0, 2.5), Free(100.0, 50.0, 200.0), 3.9, 1.8)
        return (
            Stack([(film, Free(75.0, 40.0, 120.0))], exit=SILICON),
            Stack([(film, Free(140.0, 100.0, 200.0))], exit=materials.BK7.extrapolated()),
        )

    si, glass = samples()
    joint = characterise([si, glass], [data_si, data_glass])
    assert joint.names == (
        "film.eg",
        "film.A_0",
        "sample0.layer0.thickness",
        "sample1.layer0.thickness",
    )
    assert joint.values["film.eg"] == pytest.approx(1.7, rel=1e-3)
    assert joint.values["sample0.layer0.thickness"] == pytest.approx(80.0, rel=1e-3)
    assert joint.values["sample1.layer0.thickness"] == pytest.approx(150.0, rel=1e-3)
    # Both fitted stacks carry the one fitted film.
    films = [stack.layers[0][0].parameters for stack in joint.stacks]
    assert films[0] == films[1]
    assert films[0]["eg"] == joint.values["film.eg"]
    # Each sample alone determines the film less well than both together.
    for stack, data in zip(samples(), (data_si, data_glass)):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # alone, eg and A_0 correlate more
            alone = characterise(stack, data)
        for name in ("film.eg", "film.A_0"):
            assert joint.uncertainty[name] < alone.uncertainty[name]


def _names(stacks):
    plan = [("psi", 70.0, 0.1), ("delta", 70.0, 0.1)]
    data = [synthetic(stack, plan, WL[:6]) for stack in stacks]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        return characterise(stacks, data, max_evaluations=1).names


def _naming_cases():
    eg, h = Free(1.6, 1.0, 2.5), Free(50.0, 0.0, 100.0)
    film = tauc_lorentz(eg, 120.0, 3.9, 1.8)
    unnamed = materials.tauc_lorentz(Free(1.6, 1.0, 2.5), 1.2, [(120.0, 3.9, 1.8)])
    rough = materials.bruggeman(film, materials.AIR, Free(0.5, 0.0, 1.0))
    other_film = tauc_lorentz(1.6, Free(100.0, 50.0, 200.0), 3.9, 1.8)
    substrate = materials.cauchy_urbach(Free(1.5, 1.2, 1.8), name="glass")
    named = Free(10.0, 0.0, 20.0, name="roughness")
    return {
        "by-material-and-layer": ([Stack([(film, h)])], ("film.eg", "layer0.thickness")),
        "unnamed-material": ([Stack([(unnamed, 50.0)])], ("layer0.eg",)),
        "shared-with-a-mixture": (
            [Stack([(rough, named), (film, h)], exit=substrate)],
            ("layer0.fraction_b", "film.eg", "roughness", "layer1.thickness", "glass.n0"),
        ),
        "one-name-twice": ([Stack([(film, 50.0), (other_film, 60.0)])], ("film.eg", "film.A_0")),
        "two-samples": (
            [Stack([(film, h)]), Stack([(film, Free(30.0, 0.0, 60.0))])],
            ("film.eg", "sample0.layer0.thickness", "sample1.layer0.thickness"),
        ),
    }


NAMING = _naming_cases()


@pytest.mark.parametrize(("stacks", "names"), NAMING.values(), ids=NAMING.keys())
def test_unnamed_parameters_are_named_after_where_they_stand(stacks, names):
    assert _names(stacks) == names


def test_a_name_taken_twice_moves_to_the_position():
    first = tauc_lorentz(Free(1.6, 1.0, 2.5), 120.0, 3.9, 1.8)
    second = tauc_lorentz(Free(1.5, 1.0, 2.5), 120.0, 3.9, 1.8)
    assert _names([Stack([(first, 50.0), (second, 40.0)])]) == ("film.eg", "layer1.eg")


def test_the_jacobian_is_that_of_the_residuals_by_central_differences():
    # One band gap in a film used twice and in the roughness over it, a free substrate index,
    # a fraction and two thicknesses, one of them shared by two layers.
    def stack(eg, fraction, n0, rough_nm, film_nm):
        film = tauc_lorentz(eg, 130.0, 3.7, 2.1)
        rough = materials.bruggeman(film, materials.AIR, fraction)
        substrate = materials.cauchy_urbach(n0, 0.003, name="glass")
        return Stack(
            [(rough, rough_nm), (film, film_nm), (materials.SIO2, 30.0), (film, film_nm)],
            exit=substrate,
        )

    truth = (1.55, 0.45, 1.52, 4.0, 70.0)
    data = synthetic(
        stack(*truth),
        [("psi", 65.0, 0.05), ("delta", 65.0, 0.1), ("T", 0.0, 2e-3)],
        WL[::3],
        np.random.default_rng(5),
    )
    film_nm = Free(72.0, 30.0, 120.0)
    eg = Free(1.5, 1.0, 2.5)
    free_stack = stack(eg, Free(0.4, 0.0, 1.0), Free(1.5, 1.3, 1.7), Free(3.0, 0.0, 10.0), film_nm)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        result = characterise(free_stack, data, max_evaluations=3)
    order = ["film.eg", "layer0.fraction_b", "layer0.thickness", "layer1.thickness", "glass.n0"]
    assert sorted(result.names) == sorted(order)
    x = dict(result.values)

    def residuals(values):
        return residuals_by_hand(
            stack(
                values["film.eg"],
                values["layer0.fraction_b"],
                values["glass.n0"],
                values["layer0.thickness"],
                values["layer1.thickness"],
            ),
            data,
        )

    for column, name in enumerate(result.names):
        h = 1e-5 * max(abs(x[name]), 1.0)
        plus, minus = dict(x), dict(x)
        plus[name] += h
        minus[name] -= h
        expected = (residuals(plus) - residuals(minus)) / (2 * h)
        np.testing.assert_allclose(
            result.jacobian[:, column],
            expected,
            rtol=1e-5,
            atol=1e-6 * np.max(np.abs(expected)),
            err_msg=name,
        )
    np.testing.assert_allclose(residuals(x), residuals_by_hand(result.stacks[0], data), atol=0)


def test_delta_in_any_range_or_convention_gives_the_same_fit():
    truth, build, plan = PROBLEMS["transparent-film-ellipsometry"]
    data = synthetic(build(truth), plan, WL, np.random.default_rng(2))
    # The same Delta written in (-180, 180], and in tmm's convention (180 - Delta).
    shifted = [
        Measurement(
            m.quantity,
            m.wl,
            np.where(m.value > 180.0, m.value - 360.0, m.value),
            m.sigma,
            m.angle_deg,
        )
        if m.quantity == "delta"
        else m
        for m in data
    ]
    tmm = [
        Measurement(
            m.quantity,
            m.wl,
            180.0 - m.value if m.quantity == "delta" else m.value,
            m.sigma,
            m.angle_deg,
            convention="tmm",
        )
        for m in data
    ]
    assert any(np.any(m.value < 0) for m in shifted)
    start = {name: near(value) for name, value in truth.items()}
    fits = [characterise(build(start), measured) for measured in (data, shifted, tmm)]
    for fit in fits[1:]:
        for name in truth:
            assert fit.values[name] == pytest.approx(fits[0].values[name], rel=1e-9)


def test_parameters_that_the_data_cannot_tell_apart_draw_a_warning_naming_both():
    # A 3 nm film on silicon: Psi and Delta see n d, hardly n and d apart.
    truth = Stack([(cauchy(1.46, 0.0), 3.0)], exit=SILICON)
    data = synthetic(
        truth, [("psi", 70.0, 0.01), ("delta", 70.0, 0.02)], WL, np.random.default_rng(4)
    )
    stack = Stack([(cauchy(Free(1.5, 1.2, 2.0), 0.0), Free(3.2, 0.5, 10.0))], exit=SILICON)
    with pytest.warns(UserWarning, match=r"oxide\.n0 and layer0\.thickness correlate at -0\.99"):
        result = characterise(stack, data)
    assert result.correlation[0, 1] < -0.98
    # At 100 nm the phase and the amplitude of the fringes separate them: no warning at all.
    thick = Stack([(cauchy(1.46, 0.0), 100.0)], exit=SILICON)
    data = synthetic(
        thick, [("psi", 70.0, 0.01), ("delta", 70.0, 0.02)], WL, np.random.default_rng(4)
    )
    start = Stack([(cauchy(Free(1.5, 1.2, 2.0), 0.0), Free(103.0, 50.0, 200.0))], exit=SILICON)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = characterise(start, data)
    assert -0.98 < result.correlation[0, 1] < -0.5


def test_a_parameter_pressed_against_its_bound_is_reported_there_without_limits():
    truth, build, plan = PROBLEMS["transparent-film-ellipsometry"]
    data = synthetic(build(truth), plan, WL, np.random.default_rng(8))
    start = {name: near(value) for name, value in truth.items()}
    start["layer0.thickness"] = Free(112.0, 100.0, 115.0)  # the truth, 120 nm, lies beyond
    result = characterise(build(start), data)
    assert result.values["layer0.thickness"] == pytest.approx(115.0, abs=1e-8)
    assert result.at_bound == {"layer0.thickness": "upper"}
    assert np.isnan(result.uncertainty["layer0.thickness"])
    assert np.isfinite(result.uncertainty["oxide.n0"])
    assert "layer0.thickness" in result.report().split("at its upper bound")[0].splitlines()[-1]
    # The free ones still use the data: the bound holds, the fit goes on around it.
    assert result.mse > 10


@pytest.fixture(scope="module")
def fringes():
    """R at normal incidence of a 1500 nm film: neighbouring fringe orders are local minima."""
    truth = Stack([(cauchy(1.46, 0.004), 1500.0)], exit=SILICON)
    wl = np.linspace(500.0, 900.0, 60)
    data = synthetic(truth, [("R", 0.0, 1e-3)], wl, np.random.default_rng(9))
    start = Stack([(cauchy(1.46, 0.004), Free(1640.0, 1300.0, 1700.0))], exit=SILICON)
    return start, data


def test_the_start_search_finds_the_minimum_a_local_fit_misses(fringes):
    start, data = fringes
    local = characterise(start, data)
    assert abs(local.values["layer0.thickness"] - 1500.0) > 20.0
    searched = characterise(start, data, search="all", starts=40, seed=1)
    assert searched.values["layer0.thickness"] == pytest.approx(1500.0, abs=0.5)
    assert searched.chi2 < local.chi2
    assert searched.start["layer0.thickness"] != 1640.0
    again = characterise(start, data, search=["layer0.thickness"], starts=40, seed=1)
    assert again.values == searched.values  # seeded: the same points, the same fit


def test_progress_is_shown_only_when_asked_for(fringes, capsys):
    start, data = fringes
    characterise(start, data, search="all", starts=4)
    assert capsys.readouterr() == ("", "")
    characterise(start, data, search="all", starts=4, progress=True)
    assert "start search" in capsys.readouterr().err


def test_measurements_through_an_instrument_are_fitted_through_it():
    truth, build, plan = PROBLEMS["transparent-film-ellipsometry"]
    instrument = Instrument(bandwidth_nm=8.0)
    thick = dict(truth, **{"layer0.thickness": 900.0})
    data = synthetic(build(thick), plan, WL, instrument=instrument)
    start = {name: near(value, 0.01) for name, value in thick.items()}
    with pytest.warns(UserWarning, match="oxide.n0 and layer0.thickness correlate"):
        result = characterise(build(start), data)
    for name, value in thick.items():
        assert result.values[name] == pytest.approx(value, rel=1e-6)


def test_a_film_on_a_plate_whose_back_reflects_is_fitted_through_the_plate():
    # R and T of a film on 1 mm of glass: the plate is an incoherent layer, its back face adds.
    def sample(eg, a, thickness):
        film = tauc_lorentz(eg, a, 4.5, 1.5)
        return Stack([(film, thickness), (materials.BK7, 1e6, "incoherent")], exit=materials.AIR)

    wl = np.linspace(420.0, 1000.0, 30)
    plan = [("R", 0.0, 1e-3), ("T", 0.0, 1e-3), ("R", 45.0, 1e-3, "s")]
    data = synthetic(sample(2.0, 90.0, 200.0), plan, wl)
    result = characterise(
        sample(Free(2.1, 1.0, 3.0), Free(95.0, 40.0, 200.0), Free(190.0, 100.0, 300.0)), data
    )
    assert result.stacks[0].incoherent_layers == (1,)
    for name, value in {"film.eg": 2.0, "film.A_0": 90.0, "layer0.thickness": 200.0}.items():
        assert result.values[name] == pytest.approx(value, rel=1e-7)


def _one():
    truth, build, plan = PROBLEMS["transparent-film-ellipsometry"]
    return build({name: near(value) for name, value in truth.items()}), synthetic(
        build(truth), plan, WL
    )


def _call(**options):
    stack, data = _one()
    return lambda: characterise(stack, data, **options)


REFUSALS = {
    "not-a-stack": (
        lambda: characterise("film.json", _one()[1]),
        TypeError,
        ("stacks must be a Stack or a sequence of them", "got str"),
    ),
    "nothing-free": (
        lambda: characterise(Stack([(materials.SIO2, 100.0)], exit=SILICON), _one()[1]),
        ValueError,
        ("hold no Free parameter", "put Free(value, lower, upper)"),
    ),
    "samples-and-lists": (
        lambda: characterise([_one()[0], _one()[0]], _one()[1]),
        ValueError,
        ("stacks holds 2 samples but measurements has 4 entries", "one entry per stack"),
    ),
    "not-a-measurement": (
        lambda: characterise(_one()[0], [np.zeros(3)]),
        TypeError,
        ("measurements[0] must be a Measurement, got ndarray",),
    ),
    "no-measurements": (
        lambda: characterise(_one()[0], []),
        ValueError,
        ("measurements is empty",),
    ),
    "too-few-points": (
        lambda: characterise(_one()[0], Measurement("R", WL[:2], np.array([0.1, 0.2]), 0.01)),
        ValueError,
        "the fit has 3 free parameters but 2 data points: measure more (at least one point per "
        "parameter, many more to average the noise)",
    ),
    "search-name": (
        _call(search=["oxide.n1"]),
        ValueError,
        ("search names 'oxide.n1'", "they are oxide.n0, oxide.B, layer0.thickness"),
    ),
    "search-string": (
        _call(search="oxide.n0"),
        ValueError,
        ("for one parameter pass ['oxide.n0']",),
    ),
    "search-unbounded": (
        lambda: characterise(
            Stack([(cauchy(Free(1.5), 0.0), 100.0)], exit=SILICON), _one()[1], search="all"
        ),
        ValueError,
        ("oxide.n0 has bounds [-inf, inf]", "give its Free a lower and an upper bound"),
    ),
    "same-name": (
        lambda: characterise(
            Stack([(cauchy(Free(1.5, name="n"), 0.0), Free(100.0, name="n"))], exit=SILICON),
            _one()[1],
        ),
        ValueError,
        ("two different Free parameters are named 'n'",),
    ),
    "starts": (
        _call(search="all", starts=0),
        ValueError,
        ("starts must be a whole number >= 1, got 0",),
    ),
    "tolerance": (
        _call(tolerance=0.0),
        ValueError,
        ("tolerance must be a float in (0, 1), got 0.0",),
    ),
}


@refusal_table(REFUSALS)
def test_characterise_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
