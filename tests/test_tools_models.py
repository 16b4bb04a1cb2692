"""Dispersion models against independent oracles: pyElli's implementations of the same formulas,
Kramers-Kronig integrals in mpmath, closed forms; their domains, parameters and round trips."""

import copy
import json
import math
import pickle

import mpmath as mp
import numpy as np
import pytest
from dispersion_oracles import (
    cody_lorentz_eps2,
    energy,
    gaussian_eps2,
    kramers_kronig,
    tauc_lorentz_eps2,
)
from tools_oracles import coherent

from filmox_tools import Stack, materials
from filmox_tools._model import model_class
from filmox_tools.parametric import ModelMaterial

HC = 1239.8419843320026  # eV nm
WL = np.linspace(190.0, 2500.0, 600)

# An amorphous silicon with a second, weak oscillator in the ultraviolet (Tauc-Lorentz), the
# a-Si:H of Ferlauto et al. (Cody-Lorentz), an oxide's Gaussian bands, a Lorentz oscillator,
# a Cauchy film with an Urbach tail, and a transparent conductor (Drude).
TL = dict(eg=1.2, eps_inf=1.15, oscillators=[(122.0, 3.45, 2.54), (20.0, 6.0, 3.0)])
CL = dict(eg=1.6, eps_inf=1.0, A=100.0, E0=3.6, gamma=2.4, Ep=0.8, Et=1.8, Eu=0.05)
GAUSSIAN = dict(eps_inf=1.5, oscillators=[(2.0, 4.0, 1.0), (0.5, 6.5, 0.4)])
LORENTZ = dict(eps_inf=1.2, oscillators=[(20.0, 5.0, 0.3), (4.0, 8.0, 1.5)])
CAUCHY_URBACH = dict(n0=1.45, B=0.003, C=1e-5, D=1e-4, eg=3.5, eu=0.3)
DRUDE = dict(eps_inf=3.8, plasma_ev=1.9, gamma_ev=0.12)


def models():
    return {
        "tauc_lorentz": materials.tauc_lorentz(**TL),
        "cody_lorentz": materials.cody_lorentz(**CL),
        "gaussian": materials.gaussian(**GAUSSIAN),
        "lorentz": materials.lorentz(**LORENTZ),
        "cauchy_urbach": materials.cauchy_urbach(**CAUCHY_URBACH),
        "drude": materials.drude(**DRUDE),
        "drude_resistivity": materials.drude_resistivity(3.8, 4e-4, 6.0),
        "sum": materials.tauc_lorentz(**TL) + materials.drude(0.0, 1.0, 0.2),
    }


def relative(a, b):
    return np.max(np.abs(a - b) / np.abs(b))


# pyElli converts wavelengths to energies with h as CODATA tabulates it in eV/Hz, rounded to
# 4.135667696e-15 (its hc is 2.2e-10 below the exact one): it is given the wavelengths at which
# its energies are the models' E = HC / WL.
@pytest.fixture(scope="module")
def elli():
    module = pytest.importorskip("elli")
    constants = pytest.importorskip("scipy.constants")
    hc_elli = constants.speed_of_light * constants.value("Planck constant in eV/Hz") * 1e9
    return module, hc_elli / (HC / WL)


def test_pyelli_gives_the_same_dielectric_functions(elli):
    module, wl_elli = elli
    (a0, e0, c0), (a1, e1, c1) = TL["oscillators"]
    tl = module.TaucLorentz(Eg=TL["eg"]).add(A=a0, E=e0, C=c0).add(A=a1, E=e1, C=c1)
    gauss = module.Gaussian()
    for a, e, w in GAUSSIAN["oscillators"]:
        gauss = gauss.add(A=a, E=e, sigma=w)
    lorentz = module.LorentzEnergy()  # 1 + sum A / (E0^2 - E^2 - i gamma E)
    for a, e, g in LORENTZ["oscillators"]:
        lorentz = lorentz.add(A=a, E=e, gamma=g)
    cases = [
        ("tauc_lorentz", tl + TL["eps_inf"]),
        ("gaussian", gauss + GAUSSIAN["eps_inf"]),
        ("lorentz", lorentz + (LORENTZ["eps_inf"] - 1.0)),
    ]
    found = models()
    for name, peer in cases:
        assert relative(found[name].epsilon(WL), peer.get_dielectric(wl_elli)) < 1e-10, name
    cu = module.CauchyUrbach(
        n0=1.45, B=0.003, C=1e-5, D=1e-4, Eg=CAUCHY_URBACH["eg"], Eu=CAUCHY_URBACH["eu"]
    )
    assert relative(found["cauchy_urbach"](WL), cu.get_refractive_index(wl_elli)) < 1e-10
    # pyElli's Cody-Lorentz eps2 is the formula; its eps1 is a numerical transform on a grid.
    cl = module.CodyLorentz(
        **{"Eg" if k == "eg" else k: v for k, v in CL.items() if k != "eps_inf"}
    )
    eps2 = found["cody_lorentz"].epsilon(WL).imag
    assert relative(eps2, cl.get_dielectric(wl_elli).imag) < 1e-10


@pytest.mark.parametrize(
    ("name", "eps2", "lower", "breaks", "wavelengths"),
    [
        (
            "tauc_lorentz",
            lambda x: tauc_lorentz_eps2(
                x, mp.mpf("1.2"), [(122, mp.mpf("3.45"), mp.mpf("2.54")), (20, 6, 3)]
            ),
            mp.mpf("1.2"),
            (3.45, 6.0),
            # deep UV, the peak, just above and below the gap (1033.2 nm), the infrared
            (190.0, 359.4, 1000.0, 1040.0, 2500.0),
        ),
        (
            "cody_lorentz",
            lambda x: cody_lorentz_eps2(
                x,
                mp.mpf("1.6"),
                100,
                mp.mpf("3.6"),
                mp.mpf("2.4"),
                mp.mpf("0.8"),
                mp.mpf("1.8"),
                mp.mpf("0.05"),
            ),
            0,
            (1.6, 1.8, 3.6),
            # the band, Et's neighbourhood (688.8 nm), the Urbach tail, the gap, the infrared
            (190.0, 500.0, 688.0, 690.0, 720.0, 774.9, 2500.0),
        ),
        (
            "gaussian",
            lambda x: (
                gaussian_eps2(x, 2, 4, 1)
                + gaussian_eps2(x, mp.mpf("0.5"), mp.mpf("6.5"), mp.mpf("0.4"))
            ),
            0,
            (4.0, 6.5),
            (190.0, 310.0, 600.0, 2500.0),
        ),
    ],
    ids=["tauc_lorentz", "cody_lorentz", "gaussian"],
)
def test_eps1_is_the_kramers_kronig_transform_of_eps2(name, eps2, lower, breaks, wavelengths):
    # The closed forms against adaptive quadrature at 30 digits.
    mp.mp.dps = 30
    material = models()[name]
    eps_inf = material.parameters["eps_inf"]
    wl = np.array(wavelengths)
    found = material.epsilon(wl)
    for j, w in enumerate(wavelengths):
        e = energy(w)
        assert abs(found[j].imag - float(eps2(e))) <= 1e-13 * abs(found[j])
        expected = eps_inf + kramers_kronig(eps2, e, lower, breaks)
        assert abs(found[j].real - float(expected)) <= 1e-13 * abs(expected), w


def test_cody_lorentz_eps1_holds_at_the_tail_edge_and_for_a_double_pole():
    mp.mp.dps = 30
    # At E = Et exactly (the two parts' logarithms cancel) and with gamma = 2 E0 (the poles of
    # the Lorentz factor coincide), against the quadrature.
    p = dict(CL, gamma=7.2)
    material = materials.cody_lorentz(**p)
    wl = np.array([HC / 1.8, 400.0])
    found = material.epsilon(wl)
    args = [mp.mpf(str(p[k])) for k in ("eg", "A", "E0", "gamma", "Ep", "Et", "Eu")]
    for j in range(wl.size):
        e = energy(wl[j])
        expected = 1 + kramers_kronig(lambda x: cody_lorentz_eps2(x, *args), e, 0, (1.6, 1.8))
        assert abs(found[j].real - float(expected)) <= 1e-10 * abs(expected)


def test_cody_lorentz_without_a_tail_has_no_absorption_below_the_gap():
    material = materials.cody_lorentz(**dict(CL, Et=CL["eg"]))
    below = material.epsilon(np.array([HC / 1.5, HC / 1.0]))
    assert np.all(below.imag == 0.0)


def test_drude_is_the_free_electron_formula_and_its_resistivity_form_agrees():
    constants = pytest.importorskip("scipy.constants")
    e = HC / WL
    plasma, gamma = DRUDE["plasma_ev"], DRUDE["gamma_ev"]
    expected = DRUDE["eps_inf"] - plasma**2 / (e**2 + 1j * gamma * e)
    assert relative(models()["drude"].epsilon(WL), expected) < 1e-14
    # rho and tau give plasma^2 = hbar^2 / (eps0 rho tau), gamma = hbar / tau (SI, then eV).
    rho, tau = 4e-4, 6.0
    hbar_ev_s = constants.hbar / constants.e
    # The vacuum permittivity of CODATA 2022, the values of SciPy 1.15 and later; earlier SciPy
    # (the newest for CPython 3.9 among them) carries CODATA 2018's 8.8541878128e-12 F/m.
    epsilon_0 = 8.8541878188e-12
    plasma2 = hbar_ev_s**2 / (epsilon_0 * rho * 1e-2 * tau * 1e-15)
    expected = 3.8 - plasma2 / (e**2 + 1j * hbar_ev_s / (tau * 1e-15) * e)
    assert relative(models()["drude_resistivity"].epsilon(WL), expected) < 1e-12


def test_indices_are_the_principal_roots_with_k_of_the_absorption():
    for name, material in models().items():
        n = material(WL)
        assert np.all(n.real > 0) and np.all(n.imag >= 0), name
        if name != "cauchy_urbach":
            assert relative(n * n, material.epsilon(WL)) < 1e-14, name
    lossless = materials.tauc_lorentz(**TL)(np.array([2000.0]))
    assert lossless.imag[0] == 0.0 and not math.copysign(1.0, lossless.imag[0]) < 0


def test_a_sum_adds_the_dielectric_functions_and_names_its_terms():
    tl, drude = materials.tauc_lorentz(**TL), materials.drude(0.0, 1.0, 0.2)
    total = tl + drude
    assert isinstance(total, ModelMaterial)
    np.testing.assert_array_equal(total.epsilon(WL), tl.epsilon(WL) + drude.epsilon(WL))
    names = list(total.parameters)
    assert names[:2] == ["term0.eg", "term0.eps_inf"]
    assert names[-3:] == ["term1.eps_inf", "term1.plasma_ev", "term1.gamma_ev"]
    # Sums of sums are flat; a changed term keeps the others.
    triple = total + materials.lorentz(0.0, [(1.0, 9.0, 1.0)])
    assert "term2.A_0" in triple.parameters
    changed = triple.with_parameters({"term1.plasma_ev": 2.0})
    assert changed.parameters["term1.plasma_ev"] == 2.0
    assert changed.parameters["term0.A_0"] == 122.0
    # A model given by its index adds its (n + ik)^2.
    film = materials.cauchy_urbach(**CAUCHY_URBACH)
    np.testing.assert_allclose(
        (film + drude).epsilon(WL), film(WL) ** 2 + drude.epsilon(WL), rtol=1e-15
    )
    with pytest.raises(TypeError, match="only two dispersion models add"):
        tl + materials.BK7


def test_parameters_are_named_in_order_and_replaced_by_name():
    material = materials.tauc_lorentz(**TL)
    assert list(material.parameters) == [
        "eg", "eps_inf", "A_0", "E0_0", "C_0", "A_1", "E0_1", "C_1",
    ]  # fmt: skip
    thinner = material.with_parameters({"C_0": 2.0, "eg": 1.3})
    assert isinstance(thinner, ModelMaterial) and thinner.name == material.name
    assert thinner.parameters == {**material.parameters, "C_0": 2.0, "eg": 1.3}
    assert material.parameters["C_0"] == 2.54  # the original is unchanged
    assert not np.array_equal(thinner(WL), material(WL))
    with pytest.raises(ValueError, match=r"no parameter 'C_2'.*eg, eps_inf, A_0"):
        material.with_parameters({"C_2": 1.0})
    with pytest.raises(TypeError, match="parameter 'A_0' must be a real number"):
        material.with_parameters({"A_0": "1"})
    with pytest.raises(ValueError, match=r"C_0 must be > 0 \(eV\), got -1.0"):
        material.with_parameters({"C_0": -1.0})


REFUSALS = [
    (materials.tauc_lorentz, (-0.1, 1.0, [(10, 3, 1)]), ValueError, "eg must be >= 0"),
    (materials.tauc_lorentz, (1, 1, [(10, 1.0, 1)]), ValueError, "E0_0 must be above the band gap"),
    (materials.tauc_lorentz, (1, 1, [(10, 3, 0.0)]), ValueError, "C_0 must be > 0"),
    (materials.tauc_lorentz, (1, 1, [(10, 3, 6.5)]), ValueError, "C_0 must be below 2 E0_0 = 6.0"),
    (materials.tauc_lorentz, (1, 1, [(-1, 3, 1)]), ValueError, "A_0 must be >= 0"),
    (materials.tauc_lorentz, (1, 1, [(10, 3)]), ValueError, r"oscillator 0 .* tuple \(A, E0, C\)"),
    (materials.tauc_lorentz, (1, 1, (10, 3, 1)), TypeError, r"pass \[\(10, 3, 1\)\]"),
    (materials.tauc_lorentz, (1.0, math.nan, [(10, 3, 1)]), ValueError, "eps_inf.* finite"),
    (materials.cody_lorentz, dict(CL, Et=1.5), ValueError, "Et must be >= eg = 1.6"),
    (materials.cody_lorentz, dict(CL, Eu=0.0), ValueError, "Eu must be > 0"),
    (materials.cody_lorentz, dict(CL, Ep=0.0), ValueError, "Ep must be > 0"),
    (materials.cody_lorentz, dict(CL, gamma=-1.0), ValueError, "gamma must be > 0"),
    (materials.lorentz, (1.0, [(1.0, 2.0, 0.0)]), ValueError, "gamma_0 must be > 0"),
    (materials.lorentz, (1.0, "(1, 2, 3)"), TypeError, "oscillators of lorentz must be a list"),
    (materials.drude, (1.0, 9.0, 0.0), ValueError, "gamma_ev must be > 0"),
    (materials.drude, (1.0, True, 0.1), TypeError, "plasma_ev.* must be a real number"),
    (materials.drude_resistivity, (1.0, 0.0, 5.0), ValueError, "resistivity_ohm_cm must be >"),
    (materials.drude_resistivity, (1.0, 1e-4, -5.0), ValueError, "scattering_fs must be > 0"),
    (materials.gaussian, (1.0, [(1.0, 4.0, 0.0)]), ValueError, "fwhm_0 must be > 0"),
    (materials.cauchy_urbach, (0.0,), ValueError, "n0 must be > 0"),
    (materials.cauchy_urbach, dict(n0=1.5, D=-1e-3), ValueError, "D must be >= 0"),
    (materials.cauchy_urbach, dict(n0=1.5, eu=0.0), ValueError, "eu must be > 0"),
]  # fmt: skip


@pytest.mark.parametrize(("constructor", "args", "error", "message"), REFUSALS)
def test_parameters_outside_the_physical_domain_are_refused_by_name(
    constructor, args, error, message
):
    with pytest.raises(error, match=message):
        constructor(**args) if isinstance(args, dict) else constructor(*args)


@pytest.mark.parametrize("name", sorted(models()))
def test_models_travel_to_the_same_bits(name):
    material = models()[name]
    model = material.model
    data = json.loads(json.dumps(model.to_json()))
    assert "kind" not in data
    rebuilt = type(model).from_json(data)
    assert rebuilt == model and hash(rebuilt) == hash(model)
    np.testing.assert_array_equal(rebuilt(WL), model(WL))
    for copied in (pickle.loads(pickle.dumps(material)), copy.deepcopy(material)):
        assert isinstance(copied, ModelMaterial) and copied.name == material.name
        assert copied.parameters == material.parameters
        np.testing.assert_array_equal(copied(WL), material(WL))
        np.testing.assert_array_equal(
            copied.parameter_derivatives(WL)[next(iter(material.parameters))],
            material.parameter_derivatives(WL)[next(iter(material.parameters))],
        )


@pytest.mark.parametrize(
    ("kind", "data", "message"),
    [
        ("tauc_lorentz", {"eg": 1, "eps_inf": 1, "oscillators": [[1, 3]]}, r"of \[A, E0, C\]"),
        ("tauc_lorentz", {"eg": 1, "eps_inf": 1, "osc": []}, "no key 'osc'"),
        ("drude", {"eps_inf": 1.0, "plasma_ev": 2.0}, "lacks 'gamma_ev'"),
        ("dielectric_sum", {"terms": [{"kind": "drude"}]}, "list of \\{'kind'"),
    ],
)  # fmt: skip
def test_malformed_model_data_is_refused(kind, data, message):
    with pytest.raises(ValueError, match=message):
        model_class(kind).from_json(data)


def test_a_model_film_in_a_stack_matches_tmm():
    film = materials.tauc_lorentz(**TL)
    substrate = materials.cauchy_urbach(**CAUCHY_URBACH)
    wl = np.linspace(300.0, 1200.0, 7)
    stack = Stack([(film, 42.0)], exit=substrate)
    r, t = stack.spectrum(wl, 30.0, "s")
    indices = np.array([np.ones(wl.size, dtype=complex), film(wl), substrate(wl)])
    r_tmm, t_tmm = coherent("s", indices, [42.0], 30.0, wl)
    np.testing.assert_allclose(r, r_tmm, rtol=1e-10)
    np.testing.assert_allclose(t, t_tmm, rtol=1e-10)


def test_materials_check_wavelengths_and_keep_their_shape():
    material = materials.lorentz(**LORENTZ)
    assert material(500.0).shape == ()
    assert material.parameter_derivatives(np.full((2, 3), 500.0))["A_0"].shape == (2, 3)
    with pytest.raises(ValueError, match="positive and finite"):
        material.parameter_derivatives(np.array([500.0, -1.0]))
    with pytest.raises(TypeError, match="real numbers in nm"):
        material.epsilon(np.array([500.0 + 0j]))
