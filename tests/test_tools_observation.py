"""observe and observe_sensitivities on coherent stacks: the exact derivatives with respect to
thicknesses and to dispersion-model parameters wherever a material is used (layers, mixtures,
incidence and exit media) against five-point differences of the observed values, the derivatives
of the flux factor against differences of tmm's own T, closed forms of a bare interface, and the
refusals."""

import math

import numpy as np
import pytest
import tmm
from refusals import assert_refused, refusal_table
from sensitivity_oracles import moved, numeric_jacobian, step_of

from filmox_tools import Stack, materials
from filmox_tools.observation import Instrument, observe, observe_sensitivities

WL = np.array([320.0, 450.0, 633.0, 910.0])
FILM = materials.tauc_lorentz(1.4, 1.3, [(110.0, 3.6, 2.2)], name="a-Si:H")


def _two_layers_of_one_film():
    return Stack([(FILM, 40.0), (materials.SIO2, 120.0), (FILM, 25.0)], exit=materials.SILICON), [
        ("parameter", FILM, name) for name in FILM.parameters
    ] + [("thickness", 2)]


def _roughness():
    rough = materials.bruggeman(FILM, materials.AIR, 0.35)
    stack = Stack([(rough, 4.0), (FILM, 60.0)], exit=materials.SILICON)
    return stack, [
        ("parameter", rough, "fraction_b"),
        ("parameter", rough, "a.eg"),
        ("parameter", FILM, "C_0"),
        ("thickness", 0),
    ]


def _absorbing_thicknesses():
    stack = Stack(
        [(materials.TIO2, 55.0), (1.46 + 0.03j, 0.0), (materials.SILVER, 30.0), (2.0, 80.0)],
        exit=0.2 + 3.5j,
    )
    return stack, [("thickness", i) for i in range(4)]


def _metal_exit():
    metal = materials.drude(1.0, 8.5, 0.09, name="Drude metal")
    stack = Stack([(materials.SIO2, 95.0)], exit=metal)
    return stack, [("parameter", metal, "plasma_ev"), ("parameter", metal, "gamma_ev")]


def _immersion_incidence():
    # A lossless dispersive incidence medium (D = 0): its index also sets n_0 sin(theta).
    oil = materials.cauchy_urbach(1.49, B=0.004, C=1e-4, name="oil")
    stack = Stack([(materials.TIO2, 110.0), (materials.SIO2, 60.0)], incidence=oil, exit=1.52)
    return stack, [("parameter", oil, "n0"), ("parameter", oil, "B"), ("thickness", 1)]


CASES = {
    "two_layers_of_one_film": (_two_layers_of_one_film, 65.0),
    "bruggeman_roughness": (_roughness, 70.0),
    "absorbing_layers_and_a_zero_thickness": (_absorbing_thicknesses, 35.0),
    "metal_exit_medium": (_metal_exit, 55.0),
    "immersion_incidence_medium": (_immersion_incidence, 50.0),
    "normal_incidence": (_roughness, 0.0),
}
POWERS = [("R", "s"), ("R", "p"), ("T", "u"), ("T", "p"), ("A", "u")]
OBSERVABLES = [*POWERS, ("psi", "u"), ("delta", "u")]
# Psi and Delta need s and p apart: at normal incidence Psi is 45 degrees whatever the stack.
COMBINATIONS = [
    pytest.param(case, quantity, pol, id=f"{name}-{quantity}-{pol}")
    for name, case in CASES.items()
    for quantity, pol in (POWERS if case[1] == 0.0 else OBSERVABLES)
]


def assert_derivatives_agree(got, want):
    """Within 2e-7 of each value, or 1e-9 of the largest of its row where a value is small; the
    differences' rounding (about 1e-16 / h, h = 1e-4 of the value) is below 1e-10."""
    scale = np.max(np.abs(want), axis=-1, keepdims=True)
    assert np.all(np.abs(got - want) <= 2e-7 * np.abs(want) + 1e-9 * scale + 1e-10), (got, want)


@pytest.mark.parametrize(("case", "quantity", "pol"), COMBINATIONS)
def test_sensitivities_equal_differences_of_the_observed_values(case, quantity, pol):
    make, angle = case
    stack, wrt = make()
    got = observe_sensitivities(stack, quantity, WL, angle, pol, wrt=wrt)
    want = numeric_jacobian(stack, quantity, WL, angle, pol, wrt)
    assert got.jacobian.shape == (len(wrt), WL.size)
    assert_derivatives_agree(got.jacobian, want)


@pytest.mark.parametrize("convention", ["instrument", "tmm"])
def test_delta_derivatives_follow_the_convention(convention):
    stack, wrt = _roughness()
    got = observe_sensitivities(stack, "delta", WL, 70.0, convention=convention, wrt=wrt)
    want = numeric_jacobian(stack, "delta", WL, 70.0, "u", wrt, convention=convention)
    assert_derivatives_agree(got.jacobian, want)


@pytest.mark.parametrize("pol", ["s", "p"])
def test_transmittance_into_a_metal_follows_tmms_flux_factor(pol):
    # tmm's T (its own Poynting-vector normalisation for p) differenced in the exit medium's
    # parameters: the derivative of the flux factor through Re and Im of the exit index.
    stack, wrt = _metal_exit()
    wl, angle = np.array([500.0, 1200.0]), 55.0
    got = observe_sensitivities(stack, "T", wl, angle, pol, wrt=wrt).jacobian

    def tmm_t(changed):
        n = changed.indices(wl)
        d_list = [np.inf, *changed.thicknesses, np.inf]
        return np.array(
            [
                tmm.coh_tmm(pol, list(n[:, j]), d_list, math.radians(angle), w)["T"]
                for j, w in enumerate(wl)
            ]
        )

    for row, handle in zip(got, wrt):
        h = step_of(stack, handle)
        values = [tmm_t(moved(stack, handle, k * h)) for k in (2, 1, -1, -2)]
        want = (-values[0] + 8 * values[1] - 8 * values[2] + values[3]) / (12 * h)
        np.testing.assert_allclose(row, want, rtol=1e-6)


def test_a_bare_absorbing_interface_at_normal_incidence_has_fresnels_derivatives():
    # R = ((n - 1)^2 + k^2) / ((n + 1)^2 + k^2) into n + ik = (n0 + B E^2 + C E^4) + i D
    # exp((E - eg) / eu): dn/dn0 = 1, dk/dD = k / D.
    substrate = materials.cauchy_urbach(2.2, B=0.01, D=0.05, eg=3.0, eu=0.4, name="absorber")
    stack = Stack([], exit=substrate)
    wl = np.array([350.0, 500.0, 700.0])
    index = substrate(wl)
    n, k = index.real, index.imag
    below = (n + 1) ** 2 + k**2
    dr_dn = (2 * (n - 1) * below - 2 * (n + 1) * ((n - 1) ** 2 + k**2)) / below**2
    dr_dk = (2 * k * below - 2 * k * ((n - 1) ** 2 + k**2)) / below**2
    wrt = [("parameter", substrate, "n0"), ("parameter", substrate, "D")]
    for quantity, sign in (("R", 1.0), ("T", -1.0)):
        got = observe_sensitivities(stack, quantity, wl, wrt=wrt).jacobian
        np.testing.assert_allclose(got[0], sign * dr_dn, rtol=1e-12)
        np.testing.assert_allclose(got[1], sign * dr_dk * k / 0.05, rtol=1e-12)


def test_without_an_instrument_the_values_are_the_stacks_own():
    stack, wrt = _roughness()
    ideal = Instrument()
    r, t = stack.spectrum(WL, 60.0, "p")
    psi, delta = stack.ellipsometry(WL, 60.0)
    for quantity, want in (("R", r), ("T", t), ("A", 1.0 - r - t)):
        for instrument in (None, ideal):
            got = observe_sensitivities(
                stack, quantity, WL, 60.0, "p", instrument=instrument, wrt=wrt
            )
            assert np.array_equal(got.value, want) and got.depolarisation is None
    for quantity, want in (("psi", psi), ("delta", delta)):
        got = observe_sensitivities(stack, quantity, WL, 60.0, wrt=wrt)
        assert np.array_equal(got.value, want)
        assert np.array_equal(got.depolarisation, np.zeros(WL.size))
        assert np.array_equal(observe(stack, quantity, WL, 60.0), want)


def test_no_handles_give_an_empty_jacobian():
    stack, _ = _roughness()
    got = observe_sensitivities(stack, "R", WL)
    assert got.jacobian.shape == (0, WL.size)


STACK, _ = _roughness()
OTHER_FILM = FILM.with_parameters({"eg": 1.5})

REFUSALS = {
    "not_a_stack": (
        lambda: observe([(FILM, 10.0)], "R", WL),
        TypeError,
        ("stack must be a filmox_tools.Stack, got list", "Stack([(film, 100.0)]"),
    ),
    "unknown_quantity": (
        lambda: observe(STACK, "Rs", WL),
        ValueError,
        "quantity must be one of 'R', 'T', 'A', 'psi', 'delta', got 'Rs'",
    ),
    "psi_in_s": (
        lambda: observe(STACK, "psi", WL, 70.0, "s"),
        ValueError,
        "pol of 'psi' must be 'u', got 's': Psi and Delta compare p with s",
    ),
    "convention": (
        lambda: observe(STACK, "delta", WL, 70.0, convention="woollam"),
        ValueError,
        ("convention must be 'instrument'", "got 'woollam'"),
    ),
    "instrument_of_another_type": (
        lambda: observe(STACK, "R", WL, instrument={"bandwidth_nm": 2.0}),
        TypeError,
        ("instrument must be an Instrument or None, got dict", "Instrument(bandwidth_nm=2.0)"),
    ),
    "wrt_a_single_handle": (
        lambda: observe_sensitivities(STACK, "R", WL, wrt=("thickness", 0)),
        TypeError,
        ("wrt[0] must be ('thickness', layer_index) or ('parameter', material, name)", "'th"),
    ),
    "wrt_a_string": (
        lambda: observe_sensitivities(STACK, "R", WL, wrt="thickness"),
        TypeError,
        ("wrt must be a sequence of handles, got str",),
    ),
    "thickness_beyond_the_layers": (
        lambda: observe_sensitivities(STACK, "R", WL, wrt=[("thickness", 2)]),
        ValueError,
        "wrt[0] = ('thickness', 2): the stack has 2 layers, so i must be from 0 to 1",
    ),
    "thickness_index_a_float": (
        lambda: observe_sensitivities(STACK, "R", WL, wrt=[("thickness", 1.0)]),
        TypeError,
        ("wrt[0] = ('thickness', 1.0)", "the index of a layer, an int"),
    ),
    "parameter_of_a_table": (
        lambda: observe_sensitivities(STACK, "R", WL, wrt=[("parameter", materials.SILICON, "n")]),
        TypeError,
        ("wrt[0]: SILICON has no parameters", "materials.tauc_lorentz"),
    ),
    "unknown_parameter": (
        lambda: observe_sensitivities(STACK, "R", WL, wrt=[("parameter", FILM, "Eg")]),
        ValueError,
        "wrt[0]: a-Si:H has no parameter 'Eg': its parameters are eg, eps_inf, A_0, E0_0, C_0",
    ),
    "material_not_in_the_stack": (
        lambda: observe_sensitivities(STACK, "R", WL, wrt=[("parameter", OTHER_FILM, "eg")]),
        ValueError,
        ("wrt[0]: a-Si:H is not a medium of this stack", "with_parameters makes a new one"),
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)


def test_the_example_of_the_documentation_runs_as_written():
    import re
    from pathlib import Path

    docs = Path(__file__).resolve().parent.parent / "docs" / "tools.md"
    section = docs.read_text().split("## What instruments see")[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    names = {}
    exec(compile(code, "tools.md", "exec"), names)  # noqa: S102 - the documentation's own code
    assert names["jacobian"].shape == (3, names["wl"].size)
    assert np.all((names["depolarisation"] > 0) & (names["depolarisation"] < 1))


@pytest.mark.parametrize("quantity", ["R", "T", "psi", "delta"])
def test_index_jacobians_equal_differences_of_tmm(quantity):
    # The evaluator's derivatives with respect to Re n and Im n of every medium (the lossless
    # incidence medium's real part only) and every thickness, against central differences of
    # tmm.coh_tmm and tmm.ellips (Delta in tmm's convention).
    from filmox_tools.optics import Evaluator

    media = [1.33, 2.1 + 0.04j, 1.46, 3.9 + 0.3j, 0.3 + 3.2j]
    d = np.array([70.0, 120.0, 15.0])
    wl, angle, pol = np.array([480.0, 700.0]), 50.0, "p"
    n = np.array([[m] * wl.size for m in media], dtype=np.complex128)
    got = Evaluator().index_jacobians(d, n, wl, math.radians(angle), pol, quantity, "tmm")

    def value(media, thicknesses):
        d_list = [np.inf, *thicknesses, np.inf]
        out = []
        for w in wl:
            if quantity in ("R", "T"):
                out.append(tmm.coh_tmm(pol, media, d_list, math.radians(angle), w)[quantity])
            else:
                e = tmm.ellips(media, d_list, math.radians(angle), w)
                out.append(math.degrees(e["psi" if quantity == "psi" else "Delta"]))
        return np.array(out)

    h = 1e-6
    for j in range(len(media)):
        for part, step in (("real", h), ("imag", 1j * h)):
            if part == "imag" and j == 0:
                assert np.all(got.imag[0] == 0.0)
                continue
            up, down = list(media), list(media)
            up[j] += step
            down[j] -= step
            want = (value(up, d) - value(down, d)) / (2 * h)
            np.testing.assert_allclose(getattr(got, part)[j], want, rtol=1e-6, atol=1e-8)
    for layer in range(d.size):
        step = np.zeros(d.size)
        step[layer] = 1e-4
        want = (value(media, d + step) - value(media, d - step)) / 2e-4
        np.testing.assert_allclose(got.thickness[layer], want, rtol=1e-6, atol=1e-8)
    values = {"R": 0, "T": 1}
    if quantity in values:
        assert np.array_equal(
            got.value,
            Evaluator().spectra(d[None], n, wl, np.array([math.radians(angle)]), pol)[
                values[quantity]
            ][0, 0],
        )
