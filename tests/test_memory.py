"""Copies that cannot be made: the constructor raises MemoryError and the caller's objects keep
their reference counts. (Leaks and resident memory: test_leaks.py; memory running out during
simulate: test_evaluation.py.)"""

import filmox
import numpy as np
import pytest
from helpers import HUGE_MATRIX, HUGE_VECTOR, reference_counts


@pytest.mark.parametrize("name", ["d", "n", "wl"])
def test_uncopyable_array_raises_memory_error(stack, name):
    arrays = dict(zip(["d", "n", "wl"], stack))
    arrays[name] = HUGE_MATRIX if name == "n" else HUGE_VECTOR
    before = reference_counts(arrays.values())
    with pytest.raises(MemoryError):
        filmox.DataPy(**arrays, theta=0.0, phi=0.0)
    after = reference_counts(arrays.values())
    assert after == before


def test_huge_views_are_refused_by_numpy_itself():
    with pytest.raises(ValueError):
        np.broadcast_to(np.complex128(0.0), (2**30, 2**29))
