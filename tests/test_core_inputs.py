"""What the toolkit core's functions accept: the shape message of an index array of the wrong
rank, empty axes, arrays that are strided or not aligned (their values read as those of a plain
copy), and NaN inputs (NaN results for that wavelength only)."""

import re

import numpy as np
import pytest
from stacks import assert_same_bits, random_stack

from filmox_tools import _core


@pytest.mark.parametrize(
    ("shape", "text"),
    [
        ((), "()"),
        ((6,), "(6,)"),
        ((1, 1, 6, 4), "(1, 1, 6, 4)"),
        ((2, 1, 1, 6, 4), "(2, 1, 1, 6, 4)"),
    ],
)
def test_the_shape_message_writes_every_dimension(shape, text):
    d = np.ones((1, 4))
    n = np.ones(shape, dtype=np.complex128)
    message = "n must be (media, wavelengths) or (stacks, media, wavelengths), got shape " + text
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.amplitudes(d, n, np.linspace(400.0, 700.0, 4), np.zeros(1), None, False, "s")


def _calls(d, n, wl, candidates, layer, offset):
    return {
        "index_derivatives": lambda: _core.index_derivatives(d, n, wl, 0.4, jacobian=True),
        "transverse": lambda: _core.index_derivatives(
            d, n, wl, None, transverse=np.full(wl.size, 0.3)
        ),
        "needle_terms": lambda: _core.needle_terms(d, n, wl, 0.4, candidates, layer, offset),
    }


CALLS = ["index_derivatives", "transverse", "needle_terms"]


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("empty", ["wavelengths", "depths", "candidates"])
def test_empty_axes_give_empty_results(call, empty):
    d, n, wl, _ = random_stack(np.random.default_rng(1), "absorbing", 5, 6)
    candidates = n[1:3].copy()
    layer = np.array([0, 2], dtype=np.int64)
    offset = np.array([1.0, 0.0])
    if empty == "wavelengths":
        n, wl, candidates = n[:, :0], wl[:0], candidates[:, :0]
    elif empty == "depths":
        layer, offset = layer[:0], offset[:0]
    else:
        candidates = candidates[:0]
    results = _calls(d, n, wl, candidates, layer, offset)[call]()
    for result in results:
        if result is not None:
            assert np.all(np.isfinite(result))
    if call == "needle_terms":
        assert results[2].shape == (2, candidates.shape[0], layer.size, wl.size)


def _misaligned(a):
    buffer = np.zeros(a.nbytes + 1, dtype=np.uint8)
    out = np.ndarray(a.shape, dtype=a.dtype, buffer=buffer.data, offset=1)
    out[...] = a
    return out


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("layout", ["misaligned", "strided"])
def test_any_memory_layout_gives_the_bits_of_a_plain_copy(call, layout):
    d, n, wl, _ = random_stack(np.random.default_rng(2), "absorbing", 6, 9)
    arrays = [d, n, wl, n[1:4].copy(), np.array([0, 3, 1], dtype=np.int64), np.array([2.0, 0, 1])]
    if layout == "misaligned":
        changed = [_misaligned(a) for a in arrays]
    else:
        # Every other element of arrays twice as long, and n in Fortran order.
        changed = []
        for a in arrays:
            wide = np.repeat(a, 2, axis=-1)
            changed.append(wide[..., ::2])
        changed[1] = np.asfortranarray(n)
    expected = _calls(*arrays)[call]()
    got = _calls(*changed)[call]()
    for e, g in zip(expected, got):
        if e is None:
            assert g is None
            continue
        assert_same_bits(
            np.ascontiguousarray(g).view(np.float64).ravel(),
            np.ascontiguousarray(e).view(np.float64).ravel(),
            call,
        )


@pytest.mark.parametrize("call", CALLS)
def test_a_nan_index_gives_nan_at_its_wavelength_only(call):
    d, n, wl, _ = random_stack(np.random.default_rng(3), "metal", 5, 7)
    n[2, 3] = complex(np.nan, 1.0)
    candidates = n[1:3].copy()
    candidates[1, 3] = 1.5  # the NaN comes from the stack alone
    results = _calls(d, n, wl, candidates, np.array([0, 2], dtype=np.int64), np.array([1.0, 0.0]))
    for result in results[call]():
        if result is None:
            continue
        axis = result.shape.index(wl.size)
        values = np.moveaxis(result, axis, 0)
        assert np.all(np.isnan(values[3]))
        assert np.all(np.isfinite(np.delete(values, 3, axis=0)))
