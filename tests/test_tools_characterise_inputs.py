"""What a characterisation is made of: Free parameters standing in models and stacks, and
Measurement, checked as they are made.

A Free must change nothing of a model or stack but mark a parameter: every material and stack
built with Free parameters is compared with the same one built from plain numbers."""

import copy
import pickle

import numpy as np
import pytest
from refusals import assert_refused, refusal_table

from filmox_tools import Free, MeasuredSpectrum, Measurement, Stack, materials

WL = np.linspace(300.0, 1000.0, 15)


def _tl(eg, a):
    return materials.tauc_lorentz(eg, 1.1, [(a, 3.6, 1.9)], name="film")


# (id, constructor of a material from one value, the parameter that value is, the value)
CONSTRUCTORS = {
    "tauc-lorentz-gap": (lambda x: _tl(x, 120.0), "eg", 1.4),
    "tauc-lorentz-oscillator": (lambda x: _tl(1.4, x), "A_0", 120.0),
    "cody-lorentz": (
        lambda x: materials.cody_lorentz(1.6, 1.0, 80.0, x, 2.4, 1.0, 1.8, 0.05),
        "E0",
        3.7,
    ),
    "lorentz": (lambda x: materials.lorentz(1.0, [(x, 6.0, 0.5)]), "A_0", 40.0),
    "drude": (lambda x: materials.drude(1.0, x, 0.2), "plasma_ev", 2.5),
    "gaussian": (lambda x: materials.gaussian(1.2, [(2.0, 5.0, x)]), "fwhm_0", 1.1),
    "cauchy-urbach": (lambda x: materials.cauchy_urbach(x, 0.01, 0.0, 1e-3, 3.0, 0.3), "n0", 1.5),
    "bruggeman": (
        lambda x: materials.bruggeman(_tl(1.4, 120.0), materials.AIR, x),
        "fraction_b",
        0.4,
    ),
    "maxwell-garnett": (
        lambda x: materials.maxwell_garnett(materials.BK7, materials.AIR, x),
        "fraction",
        0.2,
    ),
    "constituent": (lambda x: materials.bruggeman(_tl(x, 120.0), materials.AIR, 0.5), "a.eg", 1.4),
    "sum": (lambda x: _tl(1.4, 120.0) + materials.drude(0.0, x, 0.1), "term1.plasma_ev", 1.5),
}


@pytest.mark.parametrize(("make", "name", "value"), CONSTRUCTORS.values(), ids=CONSTRUCTORS.keys())
def test_a_free_parameter_is_found_by_name_and_evaluated_at_its_value(make, name, value):
    free = Free(value, 0.5 * value, 2.0 * value)
    with_free, plain = make(free), make(value)
    assert with_free.free == {name: free}
    assert with_free.free[name] is free
    assert plain.free == {}
    # The same index and derivatives to the bit: the Free stands for its value.
    assert np.array_equal(with_free(WL), plain(WL))
    assert np.array_equal(
        with_free.parameter_derivatives(WL)[name], plain.parameter_derivatives(WL)[name]
    )


def test_with_parameters_fixes_what_it_replaces_and_keeps_the_rest_free():
    eg, a = Free(1.4, 1.0, 2.0), Free(120.0, 50.0, 200.0)
    film = _tl(eg, a)
    fixed_gap = film.with_parameters({"eg": 1.5})
    assert fixed_gap.free == {"A_0": a}
    assert fixed_gap.parameters["eg"] == 1.5
    # A Free given to with_parameters frees a parameter of a material built from numbers.
    c = Free(1.9, 1.0, 3.0)
    assert _tl(1.4, 120.0).with_parameters({"C_0": c}).free == {"C_0": c}
    # Replacing every free parameter leaves a material of numbers: what a fit hands on.
    assert film.with_parameters({"eg": 1.5, "A_0": 100.0}).free == {}
    # A mixture rebuilt keeps its constituent's free parameters under their prefix.
    rough = materials.bruggeman(film, materials.AIR, Free(0.5, 0.0, 1.0))
    assert set(rough.with_parameters({"fraction_b": 0.3}).free) == {"a.eg", "a.A_0"}


def test_a_free_outside_the_model_domain_is_refused_with_the_parameter_name():
    with pytest.raises(ValueError, match="E0_0 must be above the band gap eg = 4.0"):
        _tl(Free(4.0, 0.0, 5.0), 120.0)


def test_a_stack_takes_free_thicknesses_at_their_values():
    h = Free(85.0, 10.0, 200.0)
    film = _tl(1.4, 120.0)
    stack = Stack([(film, h), (materials.SIO2, 2.0)], exit=materials.SILICON)
    plain = Stack([(film, 85.0), (materials.SIO2, 2.0)], exit=materials.SILICON)
    assert stack.free_thicknesses == {0: h}
    assert np.array_equal(stack.thicknesses, [85.0, 2.0])
    assert np.array_equal(stack.spectrum(WL, 30.0).R, plain.spectrum(WL, 30.0).R)
    with pytest.raises(
        ValueError, match="the thickness of layers\\[0\\] must be a finite thickness >= 0"
    ):
        Stack([(film, Free(-1.0))])


@pytest.mark.parametrize("duplicate", [copy.deepcopy, lambda x: pickle.loads(pickle.dumps(x))])
def test_one_free_in_several_places_stays_one_after_a_copy(duplicate):
    eg = Free(1.4, 1.0, 2.0, name="eg")
    film = _tl(eg, 120.0)
    rough = materials.bruggeman(film, materials.AIR, 0.5)
    h = Free(50.0, 0.0, 100.0)
    stack = Stack([(rough, 3.0), (film, h), (materials.SIO2, 20.0), (film, h)])
    twin = duplicate(stack)
    rough_twin, film_twin = twin.layers[0][0], twin.layers[1][0]
    assert film_twin.free["eg"] is rough_twin.free["a.eg"]
    assert twin.free_thicknesses[1] is twin.free_thicknesses[3]
    assert film_twin.free["eg"] is not eg  # a copy is a new parameter
    assert repr(film_twin.free["eg"]) == repr(eg)


def test_a_free_is_immutable_and_reads_as_its_value():
    free = Free(2.0, 1.0, 3.0, name="n")
    assert float(free) == 2.0 and f"{free:.1f}" == "2.0"
    with pytest.raises(AttributeError, match="immutable"):
        free.upper = 5.0
    assert Free(1.0) != Free(1.0)  # two parameters, however alike


FREE_REFUSALS = {
    "text": (lambda: Free("1.0"), TypeError, ("value of a Free parameter", "got str")),
    "bool": (lambda: Free(True), TypeError, ("got bool",)),
    "nan": (lambda: Free(float("nan")), ValueError, ("must be finite", "nan")),
    "inf-value": (lambda: Free(float("inf")), ValueError, ("must be finite",)),
    "nan-bound": (lambda: Free(1.0, float("nan")), ValueError, ("lower bound", "+-inf")),
    "bounds-reversed": (
        lambda: Free(1.0, 2.0, 0.0),
        ValueError,
        ("lower < upper", "lower = 2.0", "upper = 0.0"),
    ),
    "outside": (
        lambda: Free(5.0, 0.0, 3.0),
        ValueError,
        ("within its bounds [0.0, 3.0]", "got 5.0", "start the fit inside the bounds"),
    ),
    "name": (lambda: Free(1.0, name="1st layer"), ValueError, ("name of a Free", "'1st layer'")),
}


@refusal_table(FREE_REFUSALS)
def test_free_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)


# -- Measurement ---------------------------------------------------------------------------

VALUES = np.linspace(0.1, 0.3, WL.size)


def test_a_measurement_holds_its_data_read_only_with_one_sigma_per_wavelength():
    m = Measurement("R", WL, VALUES, 1e-3, 8.0, "s")
    assert np.array_equal(m.sigma, np.full(WL.size, 1e-3))
    assert (m.quantity, m.angle_deg, m.pol, m.points) == ("R", 8.0, "s", WL.size)
    for array in (m.wl, m.value, m.sigma):
        assert not array.flags.writeable
    given = VALUES.copy()
    kept = Measurement("T", WL, given, np.full(WL.size, 2e-3))
    given[0] = 0.9  # the caller's array may change afterwards
    assert kept.value[0] == VALUES[0]


@pytest.mark.parametrize(
    ("model", "measured", "expected"),
    [
        (359.9, -0.1, 0.0),  # the same angle, read in two ranges
        (1.0, 359.0, 2.0),  # across 0 / 360 the short way round
        (181.0, 0.0, -179.0),
        (90.0, 270.0 - 720.0, -180.0),
    ],
)
def test_delta_residuals_are_taken_modulo_360(model, measured, expected):
    wl = np.array([500.0])
    m = Measurement("delta", wl, np.array([measured]), 0.5, 70.0)
    np.testing.assert_allclose(m.residuals(np.array([model])), [expected / 0.5], atol=1e-12)


def test_from_spectrum_takes_the_quantity_and_sigma_of_the_file():
    spectrum = MeasuredSpectrum(WL, VALUES * 100.0, np.full(WL.size, 0.02), "Psi")
    m = Measurement.from_spectrum(spectrum, angle_deg=70.0)
    assert m.quantity == "psi" and np.array_equal(m.sigma, spectrum.sigma)
    r = MeasuredSpectrum(WL, VALUES, None, "R")
    assert Measurement.from_spectrum(r, 1e-3).sigma[0] == 1e-3


MEASUREMENT_REFUSALS = {
    "quantity": (
        lambda: Measurement("GD", WL, VALUES, 1.0),
        ValueError,
        "quantity must be one of 'R', 'T', 'A', 'psi', 'delta', got 'GD'",
    ),
    "wl-list": (lambda: Measurement("R", list(WL), VALUES, 0.01), TypeError, ("wl must be",)),
    "wl-empty": (
        lambda: Measurement("R", np.array([]), np.array([]), 0.01),
        ValueError,
        ("wl is empty",),
    ),
    "value-shape": (
        lambda: Measurement("R", WL, VALUES[:3], 0.01),
        ValueError,
        "value has 3 values but wl has 15 wavelengths: pass one value per wavelength",
    ),
    "value-nan": (
        lambda: Measurement("R", WL, np.where(WL == WL[4], np.nan, VALUES), 0.01),
        ValueError,
        ("value has nan at index 4", "drop that wavelength from wl, value and sigma"),
    ),
    "per-cent": (
        lambda: Measurement("T", WL, VALUES * 100.0, 0.01),
        ValueError,
        ("value must hold fractions", "got 10 at index 0", "these look like per cent"),
    ),
    "psi-range": (
        lambda: Measurement("psi", WL, VALUES * 1000.0, 0.1, 70.0),
        ValueError,
        ("from 0 to 90", "got 100 at index 0"),
    ),
    "sigma-zero": (
        lambda: Measurement("R", WL, VALUES, np.where(WL == WL[2], 0.0, 0.01)),
        ValueError,
        ("sigma must be > 0", "got 0 at index 2"),
    ),
    "sigma-nan": (lambda: Measurement("R", WL, VALUES, float("nan")), ValueError, ("finite",)),
    "sigma-shape": (
        lambda: Measurement("R", WL, VALUES, np.ones(4) * 0.01),
        ValueError,
        ("sigma has 4 values", "pass one number, or one value per wavelength"),
    ),
    "sigma-per-cent": (
        lambda: Measurement("R", WL, VALUES, 2.0),
        ValueError,
        ("sigma of an 'R' measurement is 2", "divide sigma by 100"),
    ),
    "psi-normal": (
        lambda: Measurement("psi", WL, VALUES, 0.1),
        ValueError,
        ("needs an oblique angle", "70.0"),
    ),
    "delta-pol": (
        lambda: Measurement("delta", WL, VALUES, 0.1, 70.0, "s"),
        ValueError,
        ("pol of a 'delta' measurement must be 'u', got 's'",),
    ),
    "convention": (
        lambda: Measurement("delta", WL, VALUES, 0.1, 70.0, convention="woollam"),
        ValueError,
        ("convention must be 'instrument'",),
    ),
    "instrument": (
        lambda: Measurement("R", WL, VALUES, 0.01, instrument={"bandwidth_nm": 2.0}),
        TypeError,
        ("instrument must be an observation.Instrument or None, got dict",),
    ),
    "spectrum-quantity": (
        lambda: Measurement.from_spectrum(MeasuredSpectrum(WL, VALUES, None, "counts"), 0.01),
        ValueError,
        ("column 'counts' names no quantity", "pass quantity="),
    ),
    "spectrum-sigma": (
        lambda: Measurement.from_spectrum(MeasuredSpectrum(WL, VALUES, None, "R")),
        ValueError,
        ("has no sigma column: pass sigma",),
    ),
}


@refusal_table(MEASUREMENT_REFUSALS)
def test_measurement_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
