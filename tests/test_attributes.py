"""Reading back what DataPy and Simulation hold, bit for bit, whatever the caller's layout."""

import filmox
import numpy as np
import pytest

ROWS, COLUMNS = 3, 5


def random_bits(shape, dtype, seed):
    """Values made of random bit patterns (NaN payloads, subnormals, signed zeros among them)."""
    rng = np.random.default_rng(seed)
    words = rng.integers(0, 2**64, size=shape + (np.dtype(dtype).itemsize // 8,), dtype=np.uint64)
    special = np.array(
        [0x8000_0000_0000_0000, 0x7FF0_0000_0000_0001, 0xFFF0_0000_0000_0000], np.uint64
    )
    words.reshape(-1)[: min(words.size, 3)] = special[: min(words.size, 3)]
    return words.view(dtype).reshape(shape)


def same_bits(actual, expected):
    return (
        actual.shape == expected.shape
        and actual.dtype == expected.dtype
        and np.ascontiguousarray(actual).tobytes() == np.ascontiguousarray(expected).tobytes()
    )


class Marked(np.ndarray):
    """A trivial ndarray subclass."""


def unaligned(values):
    """A read-only copy of `values` whose data start at an odd address."""
    raw = bytearray(1 + values.nbytes)
    raw[1:] = np.ascontiguousarray(values).tobytes()
    array = np.frombuffer(bytes(raw), dtype=values.dtype, offset=1).reshape(values.shape)
    assert values.size == 0 or not array.flags.aligned
    return array


def read_only(values):
    array = values.copy()
    array.flags.writeable = False
    return array


def with_gaps(values):
    big = np.zeros(tuple(2 * s + 1 for s in values.shape), values.dtype)
    view = big[(slice(1, None, 2),) * values.ndim]
    view[...] = values
    return view


def check_result_array(array, dtype):
    assert type(array) is np.ndarray
    assert array.dtype == dtype and array.dtype.isnative
    assert array.flags.owndata and array.flags.writeable and array.flags.aligned
    assert array.base is None


# Each layout turns logical values into a caller's array; the caller sees the same values.
VECTOR_LAYOUTS = {
    "contiguous": lambda v: v.copy(),
    "reversed": lambda v: v[::-1].copy()[::-1],
    "strided": with_gaps,
    "reversed-strided": lambda v: with_gaps(v[::-1])[::-1],
    "column-of-matrix": lambda v: np.asfortranarray(np.stack([v, v[::-1]], axis=1))[:, 0],
    "row-of-fortran": lambda v: np.asfortranarray(np.stack([v, v[::-1]]))[0],
    "unaligned": unaligned,
    "read-only": read_only,
    "subclass": lambda v: v.copy().view(Marked),
}

MATRIX_LAYOUTS = {
    # name: (layout, memory order of the array read back)
    "row-major": (lambda v: v.copy(), "C"),
    "column-major": (np.asfortranarray, "F"),
    "transposed": (lambda v: v.T.copy().T, "F"),
    "rows-reversed": (lambda v: v[::-1].copy()[::-1], "C"),
    "columns-reversed": (lambda v: v[:, ::-1].copy()[:, ::-1], "C"),
    "both-reversed": (lambda v: v[::-1, ::-1].copy()[::-1, ::-1], "C"),
    "column-major-reversed": (lambda v: np.asfortranarray(v[:, ::-1])[:, ::-1], "C"),
    "with-gaps": (with_gaps, "C"),
    "transposed-with-gaps": (lambda v: with_gaps(v.T).T, "C"),
    "unaligned": (unaligned, "C"),
    "unaligned-column-major": (lambda v: unaligned(v.T).T, "F"),
    "read-only": (read_only, "C"),
    "subclass": (lambda v: np.asfortranarray(v).view(Marked), "F"),
}


def construct(d=None, n=None, wl=None):
    d = np.array([50.0]) if d is None else d
    n = np.ones((3, 2), complex) if n is None else n
    wl = np.array([500.0, 600.0]) if wl is None else wl
    return filmox.DataPy(d, n, wl, 0.0, 0.0)


@pytest.mark.parametrize("length", [0, 1, 2, 7])
@pytest.mark.parametrize("layout", VECTOR_LAYOUTS.values(), ids=VECTOR_LAYOUTS)
@pytest.mark.parametrize("name", ["d", "wl"])
def test_vectors_round_trip(name, layout, length):
    values = random_bits((length,), np.float64, seed=length)
    caller = layout(values)
    assert same_bits(caller, values)
    data = construct(**{name: caller})
    result = getattr(data, name)
    check_result_array(result, np.float64)
    assert result.flags.c_contiguous
    assert same_bits(result, values)


@pytest.mark.parametrize("shape", [(ROWS, COLUMNS), (1, COLUMNS), (ROWS, 1), (1, 1)])
@pytest.mark.parametrize(("layout", "order"), MATRIX_LAYOUTS.values(), ids=MATRIX_LAYOUTS)
def test_n_round_trips_in_its_memory_order(layout, order, shape):
    values = random_bits(shape, np.complex128, seed=sum(shape))
    caller = layout(values)
    assert same_bits(caller, values)
    result = construct(n=caller).n
    check_result_array(result, np.complex128)
    assert same_bits(result, values)
    assert result.flags.c_contiguous or result.flags.f_contiguous
    if min(shape) > 1:
        assert result.flags.c_contiguous == (order == "C")
        assert result.flags.f_contiguous == (order == "F")


def test_zero_stride_vectors():
    caller = np.broadcast_to(np.float64(-0.0), (4,))
    data = construct(d=caller, wl=caller)
    assert same_bits(data.d, caller) and same_bits(data.wl, caller)


@pytest.mark.parametrize(
    "caller",
    [
        np.broadcast_to(np.arange(COLUMNS) + 1j, (ROWS, COLUMNS)),
        np.broadcast_to((np.arange(ROWS) - 1j)[:, None], (ROWS, COLUMNS)),
        np.broadcast_to(np.complex128(-0.0 - 0.0j), (ROWS, COLUMNS)),
        np.lib.stride_tricks.as_strided(
            np.arange(8.0) * 1j, shape=(ROWS, COLUMNS), strides=(16, 16)
        ),
    ],
    ids=["rows-repeated", "columns-repeated", "all-repeated", "overlapping"],
)
def test_n_that_repeats_memory_is_stored_row_major(caller):
    result = construct(n=caller).n
    assert result.flags.c_contiguous and not result.flags.f_contiguous
    assert same_bits(result, caller)


@pytest.mark.parametrize("shape", [(0, COLUMNS), (ROWS, 0), (0, 0)])
@pytest.mark.parametrize("order", ["C", "F"])
def test_empty_n(shape, order):
    result = construct(n=np.zeros(shape, complex, order=order)).n
    check_result_array(result, np.complex128)
    assert result.shape == shape


def test_reads_are_copies(stack):
    d, n, wl = (a.copy() for a in stack)
    data = filmox.DataPy(d, n, wl, 0.5, 0.25)
    for name, original in [("d", stack[0]), ("n", stack[1]), ("wl", stack[2])]:
        first, second = getattr(data, name), getattr(data, name)
        assert first is not second and not np.shares_memory(first, second)
        first[...] = 0
        assert same_bits(second, original)
        assert same_bits(getattr(data, name), original)
    d[...], n[...], wl[...] = -1.0, 7j, -1.0
    for name, original in [("d", stack[0]), ("n", stack[1]), ("wl", stack[2])]:
        assert same_bits(getattr(data, name), original)
    assert data.theta is not data.theta


def test_simulation_spectra(stack):
    d, n, wl = stack
    simulation = filmox.DataPy(d, n, wl, 0.3, 0.7).simulate()
    for name in ("t", "r"):
        spectrum = getattr(simulation, name)
        check_result_array(spectrum, np.float64)
        assert spectrum.shape == wl.shape
        assert spectrum is not getattr(simulation, name)
        spectrum[...] = -1
        assert (getattr(simulation, name) >= 0).all()


def test_t_is_transmittance_and_r_reflectance():
    # One bare interface from air into n = 1.5 at normal incidence: R = 0.04 and T = 0.96.
    wl = np.array([500.0, 600.0, 700.0])
    n = np.array([[1.0] * 3, [1.5] * 3], dtype=complex)
    simulation = filmox.DataPy(np.empty(0), n, wl, 0.0, 0.0).simulate()
    np.testing.assert_allclose(simulation.r, 0.04, rtol=1e-12)
    np.testing.assert_allclose(simulation.t, 0.96, rtol=1e-12)


def test_empty_spectrum():
    simulation = filmox.DataPy(np.empty(0), np.empty((0, 0), complex), np.empty(0), 0.0, 0.0)
    simulation = simulation.simulate()
    for spectrum in (simulation.t, simulation.r):
        check_result_array(spectrum, np.float64)
        assert spectrum.shape == (0,)


def test_failed_simulate_leaves_the_instance_usable(stack):
    d, n, wl = stack
    data = filmox.DataPy(d, n[:, :2], wl, 0.1, 0.2)  # fewer columns than wavelengths
    for _ in range(2):
        with pytest.raises(BaseException) as caught:
            data.simulate()
        assert type(caught.value).__name__ == "InternalFailure"
        assert same_bits(data.n, n[:, :2]) and same_bits(data.wl, wl)
        assert (data.theta, data.phi) == (0.1, 0.2)
