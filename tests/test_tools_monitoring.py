"""Monitoring curves: the signal of each layer while it grows on the layers deposited before
it (or on a witness chip) against tmm's spectra of those partial coatings, the closed form of a
growing layer against tmm and its central differences, and the monitoring chart."""

import math

import numpy as np
import pytest
from refusals import assert_refused, refusal_table
from tools_oracles import coherent

from filmox_tools import Stack, Witness, materials, monitoring_curve, plot_monitoring
from filmox_tools.growth import LayerGrowth

H, L = materials.TIO2, materials.SIO2
# Five layers from the incidence side; deposited from the last (next to the substrate).
FIVE = Stack(
    [(H, 61.0), (L, 97.0), (materials.SILVER, 12.0), (L, 45.0), (H, 30.0)],
    exit=materials.BK7,
)
WL = np.array([450.0, 532.0, 640.0])


def tmm_signal(layers, substrate, thicknesses, quantity, angle_deg, pol, wl):
    """R or T of air | layers | substrate from tmm (unpolarised: the mean of s and p)."""
    media = [materials.AIR, *(m for m, _ in layers), substrate]
    n = np.array([np.asarray(m(wl), dtype=complex) for m in media])
    pols = ["s", "p"] if pol == "u" else [pol]
    values = [coherent(p, n, thicknesses, angle_deg, wl)[0 if quantity == "R" else 1] for p in pols]
    return np.mean(values, axis=0)


@pytest.mark.parametrize(
    ("layer", "angle_deg", "pol", "quantity", "witness", "on_chip"),
    [
        # On the part: the growing layer on every layer after it in stack.layers.
        (4, 0.0, "u", "T", None, [4]),
        (2, 0.0, "u", "R", None, [2, 3, 4]),
        (0, 50.0, "p", "T", None, [0, 1, 2, 3, 4]),
        (1, 35.0, "u", "R", None, [1, 2, 3, 4]),
        # A witness of fused silica changed before layer 2: layers 4 and 3 share the first
        # chip, layers 2, 1 and 0 the second.
        (3, 0.0, "u", "T", (2,), [3, 4]),
        (2, 20.0, "s", "T", (2,), [2]),
        (0, 0.0, "u", "R", (2,), [0, 1, 2]),
        # A fresh chip for every layer: each grows on bare silica.
        (1, 0.0, "u", "T", (0, 1, 2, 3, 4), [1]),
    ],
    ids=["first", "on-two", "last-oblique-p", "oblique-u", "chip-1", "chip-2-fresh", "chip-2",
         "every-layer-fresh"],
)  # fmt: skip
def test_curve_is_tmm_of_the_coating_made_so_far(layer, angle_deg, pol, quantity, witness, on_chip):
    chip = None if witness is None else Witness(materials.FUSED_SILICA, witness)
    curve = monitoring_curve(
        FIVE, layer, WL, angle_deg, pol, quantity=quantity, witness=chip, step_nm=2.5
    )
    design = FIVE.thicknesses[layer]
    steps = np.diff(curve.thickness_nm)
    assert curve.thickness_nm[0] == 0.0 and curve.thickness_nm[-1] == design
    assert (
        np.all(steps > 0) and np.all(steps <= 2.5 + 1e-12) and steps.size == math.ceil(design / 2.5)
    )
    assert curve.signal.shape == (curve.thickness_nm.size, WL.size)
    substrate = FIVE.exit if chip is None else materials.FUSED_SILICA
    layers = [FIVE.layers[i] for i in on_chip]
    for k in range(0, curve.thickness_nm.size, 3):
        thicknesses = [curve.thickness_nm[k], *(h for _, h in layers[1:])]
        expected = tmm_signal(layers, substrate, thicknesses, quantity, angle_deg, pol, WL)
        np.testing.assert_allclose(curve.signal[k], expected, rtol=0, atol=1e-12)


def test_one_wavelength_given_as_a_number_gives_one_value_per_thickness():
    curve = monitoring_curve(FIVE, 4, 600.0)
    assert curve.signal.shape == curve.thickness_nm.shape
    # A quarter wave of TiO2 on glass at 600 nm, at normal incidence: its end value is the
    # closed form T = 1 - ((n0 ns - n^2) / (n0 ns + n^2))^2 at the quarter wave.
    n, ns = 2.3, 1.52
    quarter = Stack([(n, 600.0 / (4 * n))], exit=ns)
    end = monitoring_curve(quarter, 0, 600.0).signal[-1]
    assert end == pytest.approx(1 - ((ns - n**2) / (ns + n**2)) ** 2, abs=1e-13)


GROWING = [materials.TIO2, materials.SILVER]


@pytest.mark.parametrize("growing", GROWING, ids=["dielectric", "metal"])
@pytest.mark.parametrize("quantity", ["R", "T"])
@pytest.mark.parametrize(("angle_deg", "pol"), [(0.0, "u"), (40.0, "s"), (40.0, "p"), (65.0, "u")])
def test_growing_layer_in_closed_form_is_tmm_and_its_slope_tmms_differences(
    growing, quantity, angle_deg, pol
):
    below = [(L, 80.0), (materials.TA2O5, 33.0)]
    runs = np.array([[80.0, 33.0], [71.0, 40.0]])
    n = np.array([m(WL) for m in (materials.AIR, L, materials.TA2O5, materials.BK7)])
    growth = LayerGrowth(runs, n, growing(WL), WL, math.radians(angle_deg), pol, quantity)
    x = np.array([[0.0, 17.5, 60.0], [3.0, 44.0, 120.0]])
    value, slope = growth.signal_and_slope(x)
    h = 1e-4
    for i in range(2):
        for k in range(3):
            layers = [(growing, x[i, k]), *below]

            def tmm_at(thickness, i=i, layers=layers):
                return tmm_signal(layers, materials.BK7, [thickness, *runs[i]], quantity,
                                  angle_deg, pol, WL)  # fmt: skip

            np.testing.assert_allclose(value[i, k], tmm_at(x[i, k]), rtol=0, atol=1e-12)
            if x[i, k] > 0:
                central = (tmm_at(x[i, k] + h) - tmm_at(x[i, k] - h)) / (2 * h)
                np.testing.assert_allclose(slope[i, k], central, rtol=0, atol=1e-7)


def test_readings_on_a_grid_follow_the_closed_form_to_rounding():
    n = np.array([m(WL) for m in (materials.AIR, L, materials.BK7)])
    growth = LayerGrowth(np.array([[80.0], [90.0]]), n, H(WL), WL, 0.3, "u", "T")
    first, step = np.array([0.0, 7.0]), np.array([0.5, 0.37])
    on_grid = growth.signal_on_grid(first, step, 2001)
    direct = growth.signal(first[:, None] + np.arange(2001) * step[:, None])
    # A product per reading: the phase drifts by about one rounding per reading.
    np.testing.assert_allclose(on_grid, direct, rtol=0, atol=2e-12)


def test_monitoring_chart_draws_every_layer_in_the_order_of_deposition():
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    figure, ax = plot_monitoring(FIVE, np.array([532.0, 640.0]), step_nm=1.0)
    curves = [line for line in ax.get_lines() if line.get_linestyle() == "-"]
    assert len(curves) == 5 * 2
    # The first curve is the layer next to the substrate, from 0 to its thickness; the chart
    # ends at the total thickness.
    first = curves[0].get_xdata()
    assert first[0] == 0.0 and first[-1] == pytest.approx(FIVE.thicknesses[-1])
    assert max(line.get_xdata()[-1] for line in curves) == pytest.approx(FIVE.thicknesses.sum())
    expected = monitoring_curve(FIVE, 4, np.array([532.0, 640.0]), step_nm=1.0).signal[:, 1]
    np.testing.assert_allclose(curves[1].get_ydata(), 100 * expected)
    assert figure is ax.figure
    matplotlib.pyplot.close(figure)


REFUSALS = {
    "layer-beyond": (
        lambda: monitoring_curve(FIVE, 5, WL),
        ValueError,
        "layer must be the index of a layer of the stack, from 0 to 4, got 5",
    ),
    "layer-float": (
        lambda: monitoring_curve(FIVE, 1.0, WL),
        TypeError,
        ("layer must be the index of a layer", "got float", "pass for example 0"),
    ),
    "quantity": (
        lambda: monitoring_curve(FIVE, 0, WL, quantity="A"),
        ValueError,
        "quantity must be 'R' or 'T', the power an optical monitor measures, got 'A'",
    ),
    "step": (
        lambda: monitoring_curve(FIVE, 0, WL, step_nm=0.0),
        ValueError,
        "step_nm must be the thickness deposited between two readings, > 0 nm, got 0",
    ),
    "witness-type": (
        lambda: monitoring_curve(FIVE, 0, WL, witness=materials.BK7),
        TypeError,
        (
            "witness must be a filmox_tools.Witness or None",
            "got Material",
            "Witness(materials.BK7)",
        ),
    ),  # fmt: skip
    "witness-beyond": (
        lambda: monitoring_curve(FIVE, 0, WL, witness=Witness(materials.BK7, (7,))),
        ValueError,
        "witness.changes names layer 7, but the stack has 5 layers (0 to 4)",
    ),
    "witness-changes-text": (
        lambda: Witness(materials.BK7, "3"),
        TypeError,
        ("changes must be a sequence of layer indices, got str", "(5, 10)"),
    ),
    "witness-negative": (
        lambda: Witness(materials.BK7, (2, -1)),
        ValueError,
        "changes[1] must be the index (>= 0) of a layer in stack.layers, got -1",
    ),
    "witness-substrate": (
        lambda: Witness("BK7"),
        TypeError,
        ("the substrate of the witness must be a material", "got str"),
    ),
    "stack": (
        lambda: monitoring_curve(FIVE.layers, 0, WL),
        TypeError,
        ("stack must be a filmox_tools.Stack, got tuple",),
    ),
    "wavelength-range": (
        lambda: monitoring_curve(FIVE, 2, np.array([200.0])),
        ValueError,
        ("SILVER", "292.4", "200 nm"),
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
