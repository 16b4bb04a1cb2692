"""Bruggeman and Maxwell Garnett effective media: their defining equations on random
constituents, the physical root by continuation from the constituents, pyElli's mixtures, the
dilute limit, and the chain rule through the constituents' parameters."""

import copy
import json
import pickle

import numpy as np
import pytest

from filmox_tools import Stack, materials
from filmox_tools.effective_media import Bruggeman, MaxwellGarnett
from filmox_tools.parametric import ModelMaterial

HC = 1239.8419843320026
WL = np.linspace(200.0, 2400.0, 45)


@pytest.fixture(scope="module")
def random_pair():
    """Two tables of random indices, one sample per wavelength: dielectrics, absorbers and
    metals (n < 1 < k, eps1 < 0), evaluated at their own rows (exact values)."""
    rng = np.random.default_rng(7)
    wl = np.linspace(300.0, 900.0, 400)
    tables = []
    for name in ("a", "b"):
        n = rng.uniform(0.05, 4.0, wl.size)
        k = np.where(rng.random(wl.size) < 0.2, 0.0, 10 ** rng.uniform(-6, 1, wl.size))
        tables.append(materials.tabulated(wl, n, k, name=name))
    return wl, tables[0], tables[1]


def test_bruggeman_is_the_root_of_its_equation_in_the_upper_half_plane(random_pair):
    wl, a, b = random_pair
    ea, eb = a(wl) ** 2, b(wl) ** 2
    for f in (0.1, 1 / 3, 0.5, 0.9):
        eps = materials.bruggeman(a, b, f).epsilon(wl)
        residual = (1 - f) * (ea - eps) / (ea + 2 * eps) + f * (eb - eps) / (eb + 2 * eps)
        assert np.max(np.abs(residual)) < 1e-12
        assert np.all(eps.imag >= 0)
        # The other root, B / 2 - eps, lies in the closed lower half plane.
        other = ((2 - 3 * f) * ea + (3 * f - 1) * eb) / 2 - eps
        assert np.all(other.imag <= 1e-12 * np.abs(other))


def test_bruggeman_follows_the_constituents_from_either_end(random_pair):
    # The physical root by continuation: from eps_a at f = 0, in small steps of f, always the
    # root of the quadratic nearest the previous one.
    wl, a, b = random_pair
    ea, eb = a(wl) ** 2, b(wl) ** 2
    tracked = ea.copy()
    for f in np.linspace(0.0, 1.0, 2001)[1:]:
        big_b = (2 - 3 * f) * ea + (3 * f - 1) * eb
        root = np.sqrt(big_b**2 + 8 * ea * eb)
        plus, minus = (big_b + root) / 4, (big_b - root) / 4
        tracked = np.where(np.abs(plus - tracked) <= np.abs(minus - tracked), plus, minus)
        if f in (0.25, 0.5, 0.75) or f == 1.0:
            found = materials.bruggeman(a, b, f).epsilon(wl)
            np.testing.assert_allclose(found, tracked, rtol=1e-9)
    # The ends are the constituents, to the bit.
    np.testing.assert_array_equal(materials.bruggeman(a, b, 0.0)(wl), a(wl))
    np.testing.assert_array_equal(materials.bruggeman(a, b, 1.0)(wl), b(wl))


def test_bruggeman_is_symmetric_and_lies_between_lossless_constituents():
    glass, titania = materials.cauchy_urbach(1.5), materials.cauchy_urbach(2.4)
    for f in (0.0, 0.2, 0.7):
        mixed = materials.bruggeman(glass, titania, f).epsilon(WL)
        swapped = materials.bruggeman(titania, glass, 1 - f).epsilon(WL)
        np.testing.assert_allclose(mixed, swapped, rtol=1e-14)
        assert np.all((mixed.real >= 1.5**2) & (mixed.real <= 2.4**2) & (mixed.imag == 0))


def test_maxwell_garnett_satisfies_clausius_mossotti(random_pair):
    wl, host, inclusion = random_pair
    eh, ei = host(wl) ** 2, inclusion(wl) ** 2
    for f in (0.05, 0.3):
        eps = materials.maxwell_garnett(host, inclusion, f).epsilon(wl)
        left = (eps - eh) / (eps + 2 * eh)
        np.testing.assert_allclose(left, f * (ei - eh) / (ei + 2 * eh), rtol=1e-10, atol=1e-14)
    for f, end in ((0.0, host), (1.0, inclusion)):
        np.testing.assert_array_equal(materials.maxwell_garnett(host, inclusion, f)(wl), end(wl))


def test_pyelli_mixes_the_same_media():
    elli = pytest.importorskip("elli")
    constants = pytest.importorskip("scipy.constants")
    hc_elli = constants.speed_of_light * constants.value("Planck constant in eV/Hz") * 1e9
    wl_elli = hc_elli / (HC / WL)  # pyElli's energies equal to ours (see test_tools_models)
    film = materials.tauc_lorentz(1.2, 1.15, [(122.0, 3.45, 2.54)])
    film_elli = elli.IsotropicMaterial(elli.TaucLorentz(Eg=1.2).add(A=122.0, E=3.45, C=2.54) + 1.15)
    void = materials.cauchy_urbach(1.0)
    void_elli = elli.IsotropicMaterial(elli.ConstantRefractiveIndex(n=1.0))
    pairs = [
        (materials.bruggeman(film, void, 0.35), elli.BruggemanEMA(film_elli, void_elli, 0.35)),
        (
            materials.maxwell_garnett(film, void, 0.2),
            elli.MaxwellGarnettEMA(film_elli, void_elli, 0.2),
        ),
    ]
    for ours, theirs in pairs:
        expected = theirs.get_tensor(wl_elli)[:, 0, 0]
        np.testing.assert_allclose(ours.epsilon(WL), expected, rtol=1e-12)


@pytest.mark.parametrize("mixture", [materials.bruggeman, materials.maxwell_garnett])
def test_dilute_inclusions_change_eps_as_clausius_mossotti_says(mixture):
    # d eps / df at f = 0 is 3 eps_h (eps_i - eps_h) / (eps_i + 2 eps_h) for both media.
    host, inclusion = materials.lorentz(2.0, [(10.0, 6.0, 0.5)]), materials.drude(1.0, 8.0, 0.3)
    material = mixture(host, inclusion, 0.0)
    eh, ei = host.epsilon(WL), inclusion.epsilon(WL)
    slope = 3 * eh * (ei - eh) / (ei + 2 * eh)
    name = next(iter(material.parameters))
    found = 2 * material(WL) * material.parameter_derivatives(WL)[name]
    np.testing.assert_allclose(found, slope, rtol=1e-12)


def five_point(f, x, h):
    return (-f(x + 2 * h) + 8 * f(x + h) - 8 * f(x - h) + f(x - 2 * h)) / (12 * h)


def five_point_second(f, x, h):
    return (-f(x + 2 * h) + 16 * f(x + h) - 30 * f(x) + 16 * f(x - h) - f(x - 2 * h)) / (12 * h**2)


def mixtures():
    film = materials.tauc_lorentz(1.2, 1.15, [(122.0, 3.45, 2.54)])
    oxide = materials.cauchy_urbach(1.45, 0.003, 1e-5, 1e-4, 3.5, 0.3)
    metal = materials.drude(1.0, 8.0, 0.3)
    return {
        "bruggeman": materials.bruggeman(film, oxide, 0.3),
        "bruggeman_metal": materials.bruggeman(metal, oxide, 0.6),
        "maxwell_garnett": materials.maxwell_garnett(oxide, metal, 0.1),
        "with_a_formula": materials.bruggeman(materials.BK7, film, 0.5),
        "nested": materials.bruggeman(materials.bruggeman(film, oxide, 0.3), metal, 0.2),
    }


@pytest.mark.parametrize("name", sorted(mixtures()))
def test_mixture_derivatives_are_those_of_the_index(name):
    material = mixtures()[name]
    wl = WL[WL > 300.0]  # BK7's range
    derivatives = material.parameter_derivatives(wl)
    for parameter, value in material.parameters.items():
        step = 1e-4 * abs(value) if value else 1e-5

        def index(x, parameter=parameter):
            return material.with_parameters({parameter: x})(wl)

        expected = five_point(index, value, step)
        error = np.max(np.abs(derivatives[parameter] - expected))
        # The differences' rounding (1e-16 of n over the step) is what is left.
        assert error <= 1e-6 * np.max(np.abs(expected)), parameter
    if name != "with_a_formula":  # BK7 here is a formula: its derivatives are its own
        first, second = material.model.derivatives(wl)
        expected = five_point(material, wl, 0.02)
        assert np.max(np.abs(first - expected)) <= 1e-8 * np.max(np.abs(expected))
        expected = five_point_second(material, wl, 0.05)
        assert np.max(np.abs(second - expected)) <= 1e-6 * np.max(np.abs(expected))


def test_parameters_are_the_fraction_then_the_constituents_by_prefix():
    film = materials.tauc_lorentz(1.2, 1.15, [(122.0, 3.45, 2.54)])
    rough = materials.bruggeman(film, materials.AIR, 0.5)
    assert list(rough.parameters) == ["fraction_b", "a.eg", "a.eps_inf", "a.A_0", "a.E0_0", "a.C_0"]
    denser = rough.with_parameters({"fraction_b": 0.2, "a.C_0": 2.0})
    assert denser.model.first.parameters["C_0"] == 2.0 and denser.model.second is materials.AIR
    porous = materials.maxwell_garnett(film, film, 0.1)
    assert "host.eg" in porous.parameters and "inclusion.eg" in porous.parameters
    with pytest.raises(ValueError, match=r"fraction_b must lie in \[0, 1\]"):
        rough.with_parameters({"fraction_b": 1.5})


@pytest.mark.parametrize(
    ("mixture", "args", "error", "message"),
    [
        (materials.bruggeman, (materials.AIR, materials.BK7, -0.1), ValueError, r"in \[0, 1\]"),
        (materials.maxwell_garnett, (materials.AIR, 1.5, 0.1), TypeError, "inclusion must be a"),
        (materials.bruggeman, (materials.AIR, materials.BK7, "0.5"), TypeError, "fraction_b must"),
    ],
)
def test_mixtures_refuse_what_is_not_a_medium_or_a_fraction(mixture, args, error, message):
    with pytest.raises(error, match=message):
        mixture(*args)


def test_mixtures_of_models_travel_to_the_same_bits():
    film = materials.tauc_lorentz(1.2, 1.15, [(122.0, 3.45, 2.54)])
    oxide = materials.cauchy_urbach(1.45, 0.003, 1e-5, 1e-4, 3.5, 0.3)
    for material in (
        materials.bruggeman(film, oxide, 0.3),
        materials.maxwell_garnett(oxide, film, 0.1),
    ):
        model = material.model
        rebuilt = type(model).from_json(json.loads(json.dumps(model.to_json())))
        assert isinstance(rebuilt, (Bruggeman, MaxwellGarnett)) and rebuilt == model
        np.testing.assert_array_equal(rebuilt(WL), model(WL))
        for copied in (pickle.loads(pickle.dumps(material)), copy.deepcopy(material)):
            assert isinstance(copied, ModelMaterial)
            np.testing.assert_array_equal(copied(WL), material(WL))
    plain = materials.Material(lambda wl: np.full(wl.shape, 1.5 + 0j), "my glass")
    with pytest.raises(ValueError, match=r"^b is computed by a Python function"):
        materials.bruggeman(film, plain, 0.5).model.to_json()


def test_mixtures_in_a_design_file_keep_built_ins_and_parameters():
    film = materials.tauc_lorentz(1.2, 1.15, [(122.0, 3.45, 2.54)])
    rough = materials.bruggeman(film, materials.AIR, 0.5, name="roughness")
    stack = Stack([(rough, 2.0), (film, 50.0)], exit=materials.SILICON)
    text = stack.to_json()
    assert '"builtin": "AIR"' in text
    back = Stack.from_json(text)
    layer = back.layers[0][0]
    assert isinstance(layer, ModelMaterial) and layer.parameters == rough.parameters
    assert layer.model.second is materials.AIR
    wl = np.linspace(400.0, 800.0, 9)
    np.testing.assert_array_equal(back.spectrum(wl, 70.0).R, stack.spectrum(wl, 70.0).R)
