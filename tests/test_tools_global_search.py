"""Global search: the closed-form optimum of a single-layer coating found from a poor start,
limits kept, the same bits from the same seed (locally and on a Dask cluster), and refusals.

The searches here are short (few generations and rounds, set on the module) so that the file
runs in seconds; benchmarks/design.py measures the search as it is shipped."""

import importlib
import sys
from pathlib import Path

import numpy as np
import pytest
from refusals import assert_refused, refusal_table

from filmox_tools import Stack, Target, global_search

pytest.importorskip("scipy")
search_module = importlib.import_module("filmox_tools.global_search")


@pytest.fixture(autouse=True)
def short_search(monkeypatch):
    monkeypatch.setattr(search_module, "GENERATIONS", 40)
    monkeypatch.setattr(search_module, "POLISHED", 1)
    monkeypatch.setattr(search_module, "EVOLUTION_ROUNDS", 1)


def single_layer_problem(n1=1.38, ns=1.52, wl0=550.0):
    """One film on glass at one wavelength: the least R is ((ns - n1^2) / (ns + n1^2))^2 at a
    quarter wave, d = wl0 / (4 n1) (the odd multiples lie beyond the search's half-wave
    bound)."""
    start = Stack([(n1, 10.0)], exit=ns)
    target = Target("R", np.array([wl0]), 0.0)
    least = ((ns - n1**2) / (ns + n1**2)) ** 2
    return start, target, least, wl0 / (4.0 * n1)


def test_finds_the_quarter_wave_of_a_single_layer_from_a_poor_start():
    start, target, least, quarter = single_layer_problem()
    result = global_search(start, target, [1.38], starts=2, seed=3)
    assert result.merit == pytest.approx(least, rel=1e-9)
    assert result.stack.thicknesses[0] == pytest.approx(quarter, rel=1e-6)
    assert {step.start for step in result.history} == {0, 1}
    assert all(step.merit >= result.merit * (1 - 1e-12) for step in result.history)


MIRROR_WL = np.linspace(500.0, 700.0, 21)
MIRROR = Stack([(2.35, 600.0 / 9.4), (1.46, 600.0 / 5.84)] * 3, exit=1.52)


@pytest.mark.parametrize(
    ("limits", "check"),
    [
        ({"max_total_nm": 500.0}, lambda stack: stack.thicknesses.sum() <= 500.0),
        ({"max_layers": 6}, lambda stack: len(stack.layers) <= 6),
    ],
    ids=["total", "layers"],
)
def test_every_design_keeps_the_limits(limits, check):
    result = global_search(MIRROR, Target("R", MIRROR_WL, 1.0), [2.35, 1.46], starts=2, **limits)
    assert check(result.stack)
    assert result.merit == pytest.approx(
        np.sqrt(np.mean((1.0 - result.stack.spectrum(MIRROR_WL).R) ** 2)), rel=1e-12
    )


def test_the_same_seed_gives_the_same_bits_and_another_seed_another_search():
    target = Target("R", MIRROR_WL, 1.0)
    first = global_search(MIRROR, target, [2.35, 1.46], starts=1, seed=5)
    again = global_search(MIRROR, target, [2.35, 1.46], starts=1, seed=5)
    other = global_search(MIRROR, target, [2.35, 1.46], starts=1, seed=6)
    assert np.array_equal(first.stack.thicknesses, again.stack.thicknesses)
    assert [s[:4] for s in first.history] == [s[:4] for s in again.history]
    assert [s[:4] for s in first.history] != [s[:4] for s in other.history]


distributed = pytest.importorskip("distributed")
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import dask_sweep  # noqa: E402


def test_a_dask_cluster_gives_the_local_bits():
    # The workers search with the effort of this process (the short search of the fixture).
    target = Target("R", MIRROR_WL, 1.0)
    with dask_sweep.local_cluster(2) as cluster, distributed.Client(cluster) as client:
        spread = global_search(MIRROR, target, [2.35, 1.46], starts=2, seed=2, client=client)
    local = global_search(MIRROR, target, [2.35, 1.46], starts=2, seed=2)
    assert np.array_equal(
        local.stack.thicknesses.view(np.uint64), spread.stack.thicknesses.view(np.uint64)
    )
    assert local.merit == spread.merit
    assert [s[:4] for s in local.history] == [s[:4] for s in spread.history]


REFUSALS = {
    "starts": (
        lambda: global_search(MIRROR, Target("R", MIRROR_WL, 1.0), [2.35], starts=0),
        ValueError,
        "starts must be a whole number >= 1, got 0: pass how many independent starts, such as 16",
    ),
    "seed": (
        lambda: global_search(MIRROR, Target("R", MIRROR_WL, 1.0), [2.35], seed=-2),
        ValueError,
        "seed must be a whole number >= 0, got -2: the same seed gives the same search",
    ),
    "layers-below-start": (
        lambda: global_search(MIRROR, Target("R", MIRROR_WL, 1.0), [2.35], max_layers=4),
        ValueError,
        "max_layers (4) is below the 6 layers of stack: start from fewer layers or raise "
        "max_layers",
    ),
    "total": (
        lambda: global_search(MIRROR, Target("R", MIRROR_WL, 1.0), [2.35], max_total_nm=-1.0),
        ValueError,
        "max_total_nm must be a finite number > 0 nm, got -1.0: pass None for no limit",
    ),
    "materials": (
        lambda: global_search(MIRROR, Target("R", MIRROR_WL, 1.0), []),
        TypeError,
        ("materials must be a non-empty sequence",),
    ),
    "empty": (
        lambda: global_search(Stack([]), Target("R", MIRROR_WL, 1.0), [2.35]),
        ValueError,
        ("stack has no layers",),
    ),
    "client": (
        lambda: global_search(MIRROR, Target("R", MIRROR_WL, 1.0), [2.35], client="local"),
        TypeError,
        "client must be a distributed.Client, got str: pass None to search in this process",
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
