"""The call forms of filmox_tools 0.x that changed still work for one release: each warns with
DeprecationWarning, saying how to write it now, and gives what the new form gives."""

import numpy as np
import pytest

from filmox_tools import Stack, coated_plate, fit_thicknesses, materials, optics, tolerance

pytest.importorskip("scipy")

WL = np.linspace(450.0, 750.0, 13)
STACK = Stack([(materials.TIO2, 60.0), (1.46 + 0.01j, 110.0)], exit=materials.BK7)
ROWS = np.array([[60.0, 110.0], [55.0, 120.0]])
DEPTHS = np.array([-20.0, 30.0, 100.0, 200.0])


def arrays():
    return STACK.thicknesses, STACK.indices(WL)


def dispersion():
    n = STACK.indices(WL)
    return 1e-4 * n, -1e-7 * n


# id: (the 0.x call, the same call written now)
FORMS = {
    "Stack.batch": (
        lambda: STACK.batch(WL, ROWS, [0.0, 30.0], "p"),
        lambda: STACK.batch(WL, [0.0, 30.0], "p", thicknesses=ROWS),
    ),
    "Stack.jacobian": (
        lambda: STACK.jacobian(WL, 20.0, "s", "T"),
        lambda: STACK.jacobian(WL, 20.0, "s", quantity="T"),
    ),
    "Stack.phase": (
        lambda: STACK.phase(WL, 20.0, "p", "t"),
        lambda: STACK.phase(WL, 20.0, "p", of="t"),
    ),
    "Stack.group_delay": (
        lambda: STACK.group_delay(WL, 20.0, "p", "t"),
        lambda: STACK.group_delay(WL, 20.0, "p", of="t"),
    ),
    "Stack.gdd": (
        lambda: STACK.gdd(WL, 20.0, "s", "t"),
        lambda: STACK.gdd(WL, 20.0, "s", of="t"),
    ),
    "Stack.field": (
        lambda: STACK.field(WL, DEPTHS, 40.0),
        lambda: STACK.field(WL, 40.0, "s", z_nm=DEPTHS),
    ),
    "optics.jacobian": (
        lambda: optics.jacobian(*arrays(), WL, 20.0, "p", "A"),
        lambda: optics.jacobian(*arrays(), WL, 20.0, "p", quantity="A"),
    ),
    "optics.frequency_derivatives": (
        lambda: optics.frequency_derivatives(*arrays(), *dispersion(), WL, 20.0),
        lambda: optics.frequency_derivatives(
            *arrays(), WL, 20.0, dn_dwl=dispersion()[0], d2n_dwl2=dispersion()[1]
        ),
    ),
    "optics.phase": (
        lambda: optics.phase(*arrays(), WL, 20.0, "s", "t"),
        lambda: optics.phase(*arrays(), WL, 20.0, "s", of="t"),
    ),
    "optics.group_delay": (
        lambda: optics.group_delay(*arrays(), *dispersion(), WL, 20.0, "p"),
        lambda: optics.group_delay(
            *arrays(), WL, 20.0, "p", dn_dwl=dispersion()[0], d2n_dwl2=dispersion()[1]
        ),
    ),
    "optics.gdd": (
        lambda: optics.gdd(*arrays(), *dispersion(), WL, 20.0, "s", "t"),
        lambda: optics.gdd(
            *arrays(), WL, 20.0, "s", dn_dwl=dispersion()[0], d2n_dwl2=dispersion()[1], of="t"
        ),
    ),
    "optics.field": (
        lambda: optics.field(*arrays(), WL, DEPTHS, 40.0),
        lambda: optics.field(*arrays(), WL, 40.0, "s", z_nm=DEPTHS),
    ),
    "fit_thicknesses": (
        lambda: fit_thicknesses(STACK, WL, STACK.spectrum(WL, 10.0, "p").T, "T", 10.0, "p"),
        lambda: fit_thicknesses(
            STACK, WL, STACK.spectrum(WL, 10.0, "p").T, 10.0, "p", quantity="T"
        ),
    ),
    "coated_plate": (
        lambda: coated_plate(materials.BK7, 1.0, WL, STACK.layers, (), 1.33, 30.0, "p"),
        lambda: coated_plate(materials.BK7, 1.0, WL, 30.0, "p", front=STACK.layers, incidence=1.33),
    ),
    "tolerance": (
        lambda: tolerance(STACK, WL, 1.0, 0.01, 20, 3, 30.0, "s"),
        lambda: tolerance(STACK, WL, 30.0, "s", sigma_nm=1.0, sigma_rel=0.01, samples=20, seed=3),
    ),
    "tolerance-sigma-only": (
        lambda: tolerance(STACK, WL, 1.0, samples=20),
        lambda: tolerance(STACK, WL, sigma_nm=1.0, samples=20),
    ),
}


def same(a, b):
    """Equal to the last bit, through tuples, named records and arrays."""
    if isinstance(a, tuple):
        assert type(a) is type(b) and len(a) == len(b)
        for x, y in zip(a, b):
            same(x, y)
        return
    if isinstance(a, np.ndarray):
        assert a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
        return
    if isinstance(a, Stack):
        assert np.array_equal(a.thicknesses, b.thicknesses)
        return
    assert a == b or (a is None and b is None)


@pytest.mark.parametrize(("old", "new"), FORMS.values(), ids=FORMS.keys())
def test_the_earlier_call_form_warns_and_gives_the_same_result(old, new):
    with pytest.warns(DeprecationWarning, match="parameter order of filmox_tools 0.x.*: pass"):
        earlier = old()
    same(earlier, new())


def test_an_earlier_call_form_keeps_its_earlier_default():
    """field's pol was "s" by default: an earlier-form call at oblique incidence still gets s."""
    with pytest.warns(DeprecationWarning):
        earlier = STACK.field(WL, DEPTHS, 40.0)
    assert np.array_equal(earlier, STACK.field(WL, 40.0, "s", z_nm=DEPTHS))
    assert not np.array_equal(earlier, STACK.field(WL, 40.0, z_nm=DEPTHS))  # now "u"


def test_an_earlier_call_form_with_an_argument_given_twice_is_refused():
    with pytest.raises(TypeError, match="got multiple values for argument 'quantity'"):
        STACK.jacobian(WL, 20.0, "s", "T", quantity="R")
