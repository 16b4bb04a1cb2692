"""The models' analytic derivatives, with respect to every parameter and to the wavelength,
against finite differences of the models' own values and, for the Kramers-Kronig closed forms of
Tauc-Lorentz and Cody-Lorentz, against the derivative taken under the integral in mpmath."""

import mpmath as mp
import numpy as np
import pytest
from dispersion_oracles import cody_lorentz_eps2, energy, kramers_kronig, tauc_lorentz_eps2

from filmox_tools import materials
from filmox_tools.dispersion import index_derivatives

HC = 1239.8419843320026

# Wavelengths clear of the models' kinks: the Tauc-Lorentz gap (1033.2 nm), where eps1 has a
# (E - Eg)^2 ln|E - Eg| term, and the Cody-Lorentz tail's edge Et (688.8 nm).
WL = np.concatenate(
    [np.linspace(200.0, 670.0, 25), np.linspace(710.0, 1010.0, 10), [1060.0, 1500.0, 2400.0]]
)


def models():
    return {
        "tauc_lorentz": materials.tauc_lorentz(1.2, 1.15, [(122.0, 3.45, 2.54), (20.0, 6.0, 3.0)]),
        "cody_lorentz": materials.cody_lorentz(1.6, 1.0, 100.0, 3.6, 2.4, 0.8, 1.8, 0.05),
        "cody_lorentz_overdamped": materials.cody_lorentz(
            1.6, 1.0, 100.0, 3.6, 8.0, 0.8, 1.8, 0.08
        ),
        "gaussian": materials.gaussian(1.5, [(2.0, 4.0, 1.0), (0.5, 6.5, 0.4)]),
        "lorentz": materials.lorentz(1.2, [(20.0, 5.0, 0.3), (4.0, 8.0, 1.5)]),
        "cauchy_urbach": materials.cauchy_urbach(1.45, 0.003, 1e-5, 1e-4, 3.5, 0.3),
        "drude": materials.drude(3.8, 1.9, 0.12),
        "drude_resistivity": materials.drude_resistivity(3.8, 4e-4, 6.0),
        "sum": materials.gaussian(1.5, [(2.0, 4.0, 1.0)]) + materials.drude(0.0, 1.0, 0.2),
    }


def five_point(f, x, h):
    """f'(x) by the five-point central difference (error of order h^4)."""
    return (-f(x + 2 * h) + 8 * f(x + h) - 8 * f(x - h) + f(x - 2 * h)) / (12 * h)


def five_point_second(f, x, h):
    return (-f(x + 2 * h) + 16 * f(x + h) - 30 * f(x) + 16 * f(x - h) - f(x - 2 * h)) / (12 * h**2)


def assert_close(found, expected, rtol, what):
    scale = np.max(np.abs(expected))
    assert np.max(np.abs(found - expected)) <= rtol * scale + 1e-300, what


@pytest.mark.parametrize("name", sorted(models()))
def test_parameter_derivatives_are_those_of_the_index(name):
    material = models()[name]
    derivatives = material.parameter_derivatives(WL)
    assert list(derivatives) == list(material.parameters)
    for parameter, value in material.parameters.items():
        step = 1e-4 * abs(value) if value else 1e-5

        def index(x, parameter=parameter):
            return material.with_parameters({parameter: x})(WL)

        expected = five_point(index, value, step)
        assert_close(derivatives[parameter], expected, 1e-7, parameter)


@pytest.mark.parametrize("name", sorted(models()))
def test_wavelength_derivatives_are_those_of_the_index(name):
    material = models()[name]
    first, second = index_derivatives(material, WL)  # what the group delay uses
    assert_close(first, five_point(material, WL, 0.02), 1e-8, "dn/dwl")
    assert_close(second, five_point_second(material, WL, 0.05), 1e-6, "d2n/dwl2")


def mp_derivative(f, x):
    return mp.diff(f, mp.mpf(x))


TAUC_LORENTZ = {"eg": 1.2, "A": 122.0, "E0": 3.45, "C": 2.54}
CODY_LORENTZ = {"eg": 1.6, "A": 100.0, "E0": 3.6, "gamma": 2.4, "Ep": 0.8, "Et": 1.8, "Eu": 0.05}


def tauc_lorentz_oracle(p):
    return lambda x: tauc_lorentz_eps2(x, p["eg"], [(p["A"], p["E0"], p["C"])])


def cody_lorentz_oracle(p):
    keys = ("eg", "A", "E0", "gamma", "Ep", "Et", "Eu")
    return lambda x: cody_lorentz_eps2(x, *(p[k] for k in keys))


CASES = [
    ("tauc_lorentz", parameter, wl)
    for parameter in ("eg", "E0", "C", "A")
    for wl in (300.0, 1500.0)  # absorbing, and below the gap
] + [
    ("cody_lorentz", parameter, wl)
    for parameter in ("eg", "E0", "gamma", "Ep", "Et", "Eu")
    for wl in (400.0, 740.0)  # the band, and the Urbach tail
]


@pytest.mark.parametrize(("model", "parameter", "wl"), CASES)
def test_kramers_kronig_derivatives_match_the_derivative_under_the_integral(model, parameter, wl):
    # d eps1 / dp = (2 / pi) P int xi (d eps2 / dp) / (xi^2 - E^2) dxi: the limits move with no
    # contribution (eps2 vanishes at the gap, and is continuous at Et).
    mp.mp.dps = 20
    values = TAUC_LORENTZ if model == "tauc_lorentz" else CODY_LORENTZ
    oracle = tauc_lorentz_oracle if model == "tauc_lorentz" else cody_lorentz_oracle
    p = {k: mp.mpf(str(v)) for k, v in values.items()}
    lower, breaks = (p["eg"], (3.45,)) if model == "tauc_lorentz" else (0, (1.6, 1.8, 3.6))

    def d_eps2(x):
        return mp_derivative(lambda y: oracle({**p, parameter: y})(x), p[parameter])

    e = energy(wl)
    expected = complex(kramers_kronig(d_eps2, e, lower, breaks), d_eps2(e))
    if model == "tauc_lorentz":
        material = materials.tauc_lorentz(1.2, 1.15, [(122.0, 3.45, 2.54)])
        name = parameter if parameter == "eg" else f"{parameter}_0"
    else:
        material = materials.cody_lorentz(1.6, 1.0, 100.0, 3.6, 2.4, 0.8, 1.8, 0.05)
        name = parameter
    point = np.array([wl])
    found = 2 * material(point)[0] * material.parameter_derivatives(point)[name][0]
    assert abs(found - expected) <= 1e-9 * abs(expected), (found, expected)


@pytest.mark.parametrize(
    ("model", "wl"),
    [
        ("tauc_lorentz", 300.0),
        ("tauc_lorentz", 1500.0),
        ("cody_lorentz", 400.0),
        ("cody_lorentz", 740.0),
    ],
)
def test_wavelength_derivative_of_eps1_matches_mpmath(model, wl):
    mp.mp.dps = 20
    if model == "tauc_lorentz":
        p = {k: mp.mpf(str(v)) for k, v in TAUC_LORENTZ.items()}
        eps2, lower, breaks = tauc_lorentz_oracle(p), p["eg"], (3.45,)
        material = materials.tauc_lorentz(1.2, 1.15, [(122.0, 3.45, 2.54)])
    else:
        p = {k: mp.mpf(str(v)) for k, v in CODY_LORENTZ.items()}
        eps2, lower, breaks = cody_lorentz_oracle(p), 0, (1.6, 1.8, 3.6)
        material = materials.cody_lorentz(1.6, 1.0, 100.0, 3.6, 2.4, 0.8, 1.8, 0.05)
    e = energy(wl)
    d_eps1_de = mp_derivative(lambda x: kramers_kronig(eps2, x, lower, breaks), e)
    d_eps2_de = mp_derivative(eps2, e)
    # d eps / d wl = (d eps / dE) (dE / d wl), dE / d wl = -E / wl.
    expected = complex(d_eps1_de, d_eps2_de) * float(-e / wl)
    point = np.array([wl])
    first, _ = material.model.derivatives(point)
    found = 2 * material(point)[0] * first[0]
    assert abs(found - expected) <= 1e-9 * abs(expected), (found, expected)


@pytest.mark.parametrize(
    ("material", "names"),
    [
        (models()["cody_lorentz"], ["Eu", "eg"]),
        (models()["sum"], ["term1.gamma_ev", "term0.E0_0"]),
        (
            materials.bruggeman(models()["tauc_lorentz"], models()["sum"], 0.4),
            ["b.term1.plasma_ev", "fraction_b", "a.C_1"],
        ),
    ],
    ids=["cody_lorentz", "sum", "mixture_of_a_sum"],
)
def test_a_fit_may_ask_for_some_parameters_only(material, names):
    everything = material.parameter_derivatives(WL)
    some = material.parameter_derivatives(WL, names)
    assert list(some) == names
    for name in names:
        np.testing.assert_allclose(some[name], everything[name], rtol=1e-14, atol=0)
    with pytest.raises(ValueError, match="no parameter 'E1'"):
        material.parameter_derivatives(WL, ["E1"])
    with pytest.raises(ValueError, match="must not repeat"):
        material.parameter_derivatives(WL, [names[0], names[0]])
