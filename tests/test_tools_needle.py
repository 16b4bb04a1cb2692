"""filmox_tools needle synthesis: the needle function against the change of the merit when a
thin layer is really inserted, the synthesis lowering the merit step by step within its limits,
and its refusals."""

import numpy as np
import pytest
from refusals import assert_refused, refusal_table

from filmox_tools import Stack, Target, materials, merit, needle, needle_function

pytest.importorskip("scipy")

WL = np.linspace(450.0, 850.0, 41)
# Three layers, one of them absorbing, on glass; depths in every layer and on its boundaries.
STACK = Stack([(2.1, 80.0), (1.46 + 0.01j, 300.0), (materials.TA2O5, 40.0)], exit=materials.BK7)
DEPTHS = np.array([0.0, 10.0, 80.0, 200.0, 379.0, 380.0, 395.0, 420.0])
TARGET_SETS = {
    "R-normal": [Target("R", WL, 0.0)],
    "R-oblique-T-p": [
        Target("R", WL, 0.0, angle_deg=40.0, pol="u"),
        Target("T", WL[::3], 0.99, angle_deg=30.0, pol="p", weight=2.0),
    ],
    "A-s-R-below": [
        Target("A", WL, 0.0, angle_deg=20.0, pol="s"),
        Target("R", WL, 0.01, kind="below"),
    ],
}


def inserted(stack, material, depth, thickness):
    """`stack` with a layer of `material` and `thickness` inserted at `depth` (nm)."""
    layers = list(stack.layers)
    ends = np.cumsum(stack.thicknesses)
    j = min(int(np.searchsorted(ends, depth)), len(layers) - 1)
    host, h = layers[j]
    offset = depth - (ends[j] - h)
    layers[j : j + 1] = [(host, offset), (material, thickness), (host, h - offset)]
    return Stack(layers, incidence=stack.incidence, exit=stack.exit)


@pytest.mark.parametrize(
    "material", [1.7, 2.3 + 0.02j, materials.SIO2], ids=["1.7", "lossy", "SiO2"]
)
@pytest.mark.parametrize("targets", TARGET_SETS.values(), ids=TARGET_SETS.keys())
def test_needle_function_is_the_change_of_the_merit_from_a_thin_layer(targets, material):
    values = needle_function(STACK, targets, material, DEPTHS)
    start = merit(STACK, targets)
    h = 1e-3

    def change(z, thickness):
        return (merit(inserted(STACK, material, z, thickness), targets) - start) / thickness

    # The merit's change per nm from a 1e-3 nm layer, with its term of first order in the
    # thickness taken out by a layer twice as thick (Richardson), so that what remains is the
    # derivative to about 1e-9 of the merit's scale.
    changes = np.array([2.0 * change(z, h) - change(z, 2.0 * h) for z in DEPTHS])
    np.testing.assert_allclose(values, changes, rtol=1e-4, atol=1e-9 * np.max(np.abs(changes)))


@pytest.fixture(scope="module")
def synthesis():
    # A broadband anti-reflection coating grown from one thick low-index layer.
    targets = [Target("R", np.linspace(450.0, 850.0, 21), 0.0)]
    start = Stack([(1.46, 600.0)], exit=1.52)
    return start, targets, needle(start, targets, [2.1, 1.46])


def test_needle_synthesis_lowers_the_merit_step_by_step(synthesis):
    start, targets, result = synthesis
    merits = [step.merit for step in result.history]
    assert result.history[0].action == "start" and result.history[0].layers == 1
    assert all(later < earlier for earlier, later in zip(merits, merits[1:]))
    assert len(result.history) >= 4  # needles were inserted
    assert result.merit == merits[-1] == pytest.approx(merit(result.stack, targets), rel=1e-12)
    assert result.start_merit == merit(start, targets)
    assert result.merit < 0.2 * result.start_merit
    assert result.history[-1].layers == len(result.stack.layers) > 3
    # Neighbouring layers differ and none is thinner than the threshold.
    indices = [complex(m(np.array([550.0]))[0]) for m, _ in result.stack.layers]
    assert all(a != b for a, b in zip(indices, indices[1:]))
    assert np.all(result.stack.thicknesses >= 1.0)


@pytest.mark.parametrize(
    ("limits", "check"),
    [
        ({"max_layers": 4}, lambda stack: len(stack.layers) <= 4),
        ({"max_total_nm": 750.0}, lambda stack: stack.thicknesses.sum() <= 750.0),
        ({"max_insertions": 1}, lambda stack: len(stack.layers) <= 3),
    ],
    ids=["layers", "total", "insertions"],
)
def test_needle_synthesis_stops_at_its_limits(synthesis, limits, check):
    start, targets, unlimited = synthesis
    assert not check(unlimited.stack)  # the limit binds
    result = needle(start, targets, [2.1, 1.46], **limits)
    assert check(result.stack)
    assert result.merit >= unlimited.merit
    assert next(iter(limits)) in result.stopped
    assert len(result.history) <= len(unlimited.history)


REFUSALS = {
    "amplitude-target": (
        lambda: needle(STACK, [Target("GD", WL, 0.0, pol="s")], [2.1]),
        ValueError,
        "targets[0] asks for 'GD'; needle synthesis takes targets of R, T and A: refine the "
        "needle design against the other targets afterwards",
    ),
    "no-materials": (
        lambda: needle(STACK, Target("R", WL, 0.0), []),
        TypeError,
        "materials must be a non-empty sequence of candidate materials for new layers, for "
        "example [materials.TIO2, materials.SIO2] or [2.1, 1.46]",
    ),
    "no-layers": (
        lambda: needle(Stack([]), Target("R", WL, 0.0), [2.1]),
        ValueError,
        "stack has no layers: start from at least one layer, for example a quarter wave of one "
        "of the materials",
    ),
    "spacing": (
        lambda: needle(STACK, Target("R", WL, 0.0), [2.1], spacing_nm=0.0),
        ValueError,
        "spacing_nm must be > 0 and min_thickness_nm >= 0, got 0 and 1: the depth grid needs a "
        "step, and no layer is thinner than 0 nm",
    ),
    "max-layers": (
        lambda: needle(STACK, Target("R", WL, 0.0), [2.1], max_layers=0),
        ValueError,
        "max_layers must be a whole number >= 1 or None, got 0",
    ),
    "min-gain": (
        lambda: needle(STACK, Target("R", WL, 0.0), [2.1], min_gain=1.5),
        ValueError,
        "min_gain must be a fraction from 0 to 1, got 1.5: pass for example 1e-3",
    ),
    "depth": (
        lambda: needle_function(STACK, Target("R", WL, 0.0), 2.1, [-1.0, 10.0]),
        ValueError,
        "z_nm must be a 1-D array of depths from 0 to the stack's total thickness (420 nm): "
        "the needle function is defined inside the stack",
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
