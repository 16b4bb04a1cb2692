"""filmox_tools needle synthesis: the needle function against the change of the merit when a
thin layer is really inserted, the synthesis lowering the merit step by step within its limits
(a minimum thickness, the number of layers, the total thickness), a start too thin for
needles, and its refusals (candidate materials checked as a stack's media are)."""

import sys

import numpy as np
import pytest
import tmm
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
        # One layer allowed: nothing fits. Two: only a needle on a face (a needle inside the
        # start splits it in two and adds two layers).
        ({"max_layers": 1}, lambda stack: len(stack.layers) == 1),
        ({"max_layers": 2}, lambda stack: len(stack.layers) <= 2),
        ({"max_total_nm": 750.0}, lambda stack: stack.thicknesses.sum() <= 750.0),
        ({"max_total_nm": 620.0}, lambda stack: stack.thicknesses.sum() <= 620.0),
        ({"max_insertions": 1}, lambda stack: len(stack.layers) <= 3),
    ],
    ids=["layers", "one-layer", "two-layers", "total", "total-near-start", "insertions"],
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
    "start-beyond-max-layers": (
        lambda: needle(STACK, Target("R", WL, 0.0), [2.1], max_layers=2),
        ValueError,
        "max_layers (2) is below the 3 layers of the start: the synthesis only adds layers; "
        "start from fewer layers or raise max_layers",
    ),
    "max-total-below-minimum": (
        lambda: needle(
            STACK, Target("R", WL, 0.0), [2.1], max_total_nm=20.0, min_thickness_nm=10.0
        ),
        ValueError,
        "max_total_nm (20 nm) cannot hold the 3 layers of the start at min_thickness_nm (10 nm) "
        "each: raise max_total_nm or start from fewer layers",
    ),
    "max-total-zero": (
        lambda: needle(STACK, Target("R", WL, 0.0), [2.1], max_total_nm=0.0),
        ValueError,
        "max_total_nm must be > 0 nm, got 0: pass None for none",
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


def nan_index(wl):
    return np.where(wl > 600.0, np.nan, 1.7) + 0j


def gain_index(wl):
    return np.full(wl.shape, 1.7 - 0.01j)


def negative_index(wl):
    return np.full(wl.shape, -1.7 + 0j)


def one_index(wl):
    return np.array([1.7 + 0j])


# Candidates are checked at the targets' wavelengths as a stack's media are, by needle and by
# needle_function alike: a NaN (at one wavelength only), gain, a negative index, a wrong shape.
CANDIDATES = {
    "nan": (nan_index, ValueError, ("nan_index", "returned", "610 nm", "must be finite")),
    "gain": (gain_index, ValueError, ("gain_index", "returned k < 0", "return np.conj")),
    "negative": (negative_index, ValueError, ("negative_index", "the real part", "positive")),
    "shape": (one_index, ValueError, ("one_index", "returned shape (1,) for 41 wavelengths")),
}


@pytest.mark.parametrize("entry", ["needle", "needle_function"])
@pytest.mark.parametrize(
    ("material", "error", "message"), CANDIDATES.values(), ids=CANDIDATES.keys()
)
def test_candidate_materials_are_checked_as_media(entry, material, error, message):
    target = Target("R", WL, 0.0)
    if entry == "needle":
        call = lambda: needle(STACK, target, [2.1, material])  # noqa: E731
        message = ("materials[1]", *message)
    else:
        call = lambda: needle_function(STACK, target, material, DEPTHS)  # noqa: E731
        message = ("material", *message)
    assert_refused(call, error, message)


def test_without_scipy_the_message_names_needle(monkeypatch):
    monkeypatch.setitem(sys.modules, "scipy.optimize", None)
    assert_refused(
        lambda: needle(STACK, Target("R", WL, 0.0), [2.1]),
        ImportError,
        "needle needs SciPy: pip install 'filmox[fit]'",
    )


def tmm_merit(stack, wl):
    """The root mean square of R at normal incidence by tmm.coh_tmm: the merit of R = 0."""
    n = stack.indices(wl)
    d_list = [np.inf, *stack.thicknesses, np.inf]
    r = [tmm.coh_tmm("s", list(n[:, j]), d_list, 0.0, w)["R"] for j, w in enumerate(wl)]
    return float(np.sqrt(np.mean(np.square(r))))


@pytest.fixture(scope="module")
def visible_ar():
    # A 400-700 nm anti-reflection coating on BK7 grown from 600 nm of SiO2 with TiO2 and SiO2.
    wl = np.linspace(400.0, 700.0, 31)
    start = Stack([(materials.SIO2, 600.0)], exit=materials.BK7)
    targets = [Target("R", wl, 0.0)]
    free = needle(start, targets, [materials.TIO2, materials.SIO2])
    return start, targets, free


def test_a_minimum_thickness_constrains_the_layers_and_stops_nothing(visible_ar):
    start, targets, free = visible_ar
    result = needle(start, targets, [materials.TIO2, materials.SIO2], min_thickness_nm=10.0)
    assert np.all(result.stack.thicknesses >= 10.0)
    assert len(result.stack.layers) >= 7  # needles went in, held at 10 nm where they must
    # Within 1.5 times the merit reached without the constraint, both judged by tmm.
    wl = targets[0].wl
    assert tmm_merit(result.stack, wl) <= 1.5 * tmm_merit(free.stack, wl)
    assert result.merit == pytest.approx(tmm_merit(result.stack, wl), rel=1e-9)
    names = [m.name for m, _ in result.stack.layers]
    assert all(a != b for a, b in zip(names, names[1:]))
    assert "min_thickness_nm" not in result.stopped


def test_a_short_wave_pass_has_no_layer_of_0_nm():
    high, low = 2.35, 1.46
    quarter = [(high, 650.0 / (4 * high)), (low, 650.0 / (4 * low))]
    start = Stack(quarter * 4 + quarter[:1], exit=1.52)
    targets = [
        Target("T", np.linspace(420.0, 540.0, 7), 1.0),
        Target("T", np.linspace(600.0, 720.0, 7), 0.0),
    ]
    result = needle(start, targets, [high, low], max_insertions=4)
    assert np.all(result.stack.thicknesses >= 1.0)  # the default min_thickness_nm
    assert result.merit < 0.5 * result.start_merit
    indices = [complex(m(np.array([550.0]))[0]) for m, _ in result.stack.layers]
    assert all(a != b for a, b in zip(indices, indices[1:]))


@pytest.mark.parametrize("max_layers", [None, 2], ids=["free", "no-room"])
def test_a_start_too_thin_for_needles_is_thickened_or_said_to_be(max_layers):
    # A 45 degree beamsplitter from two thin layers: 390 nm of optical thickness against
    # wavelengths up to 650 nm.
    wl = np.linspace(450.0, 650.0, 11)
    targets = [Target("R", wl, 0.5, 45.0)]
    start = Stack([(materials.TIO2, 60.0), (materials.SIO2, 90.0)], exit=materials.BK7)
    result = needle(start, targets, [materials.TIO2, materials.SIO2], max_layers=max_layers)
    thickened = [s for s in result.history if "added at the" in s.action]
    if max_layers is None:
        assert thickened and result.merit < 0.5 * result.start_merit
    else:
        assert not thickened and len(result.stack.layers) <= 2
        assert "too thin for needles" in result.stopped and "max_layers (2)" in result.stopped
