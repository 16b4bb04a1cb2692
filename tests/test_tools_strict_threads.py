"""A Stack shared by threads: its store of indices per wavelength grid (and the store that the
stacks of with_thicknesses share with it) is read, filled and trimmed by threads with different
grids at once, switching every microsecond, and every call gets the bits it gets alone.
"""

import sys
import threading

import numpy as np
import pytest

from filmox_tools import Stack, materials

STACK = Stack(
    [(materials.TIO2, 110.0), (materials.SIO2, 170.0), (materials.TIO2, 60.0)],
    exit=materials.BK7,
)
# More grids than a stack keeps, so that the store is trimmed while others read it.
GRIDS = [np.linspace(450.0 + k, 800.0 - k, 7 + k % 5) for k in range(30)]


def evaluate(stack, wl):
    """Values of every kind of call that goes through the store: indices and their
    wavelength derivatives."""
    return (
        stack.spectrum(wl, 30.0).R,
        stack.jacobian(wl)[0],
        stack.group_delay(wl),
        stack.with_thicknesses([100.0, 160.0, 70.0]).spectrum(wl).T,
    )


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_threads_with_different_grids_share_a_stack(fast_switching):
    expected = [evaluate(Stack(STACK.layers, STACK.incidence, STACK.exit), wl) for wl in GRIDS]
    shared = Stack(STACK.layers, STACK.incidence, STACK.exit)
    failures = []
    mismatches = []

    def work(offset):
        try:
            for round_ in range(2):
                for k in range(offset, offset + len(GRIDS), 3):
                    index = (k + round_) % len(GRIDS)
                    got = evaluate(shared, GRIDS[index])
                    for g, w in zip(got, expected[index]):
                        if not np.array_equal(g.view(np.uint64), w.view(np.uint64)):
                            mismatches.append(index)
        except Exception as error:  # noqa: BLE001 - any failure of a thread fails the test
            failures.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, repr(failures[:3])
    assert not mismatches


def test_the_store_trimmed_by_many_threads_keeps_every_grid_right(fast_switching):
    # Calls that do little but look up, make, trim and fill the store, from threads whose grids
    # push each other out.
    shared = Stack(STACK.layers, STACK.incidence, STACK.exit)
    expected = [STACK.indices(wl) for wl in GRIDS]
    failures = []

    def work(offset):
        try:
            for k in range(300):
                index = (offset * 7 + k) % len(GRIDS)
                got = shared.cached_indices(GRIDS[index])
                if not np.array_equal(got, expected[index]):
                    failures.append(f"grid {index}: wrong indices")
        except Exception as error:  # noqa: BLE001
            failures.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, repr(failures[:3])


def test_a_stack_pickles_while_threads_fill_its_store(fast_switching):
    import pickle

    shared = Stack(STACK.layers, STACK.incidence, STACK.exit)
    failures = []

    def fill():
        try:
            for wl in GRIDS:
                shared.cached_indices(wl)
        except Exception as error:  # noqa: BLE001
            failures.append(error)

    thread = threading.Thread(target=fill)
    thread.start()
    copies = [pickle.loads(pickle.dumps(shared)) for _ in range(50)]
    thread.join()
    assert not failures
    assert all("_kept_arrays" not in copy.__dict__ for copy in copies)
