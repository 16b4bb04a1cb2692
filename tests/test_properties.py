"""Property-based tests of construction and simulate against any argument a caller can pass.

Whatever the arguments (any Python object, any NumPy dtype, 0 to 4 dimensions, empty axes, negative
and zero strides, unaligned or read-only memory, ndarray subclasses), the module must not crash, may
raise only the documented exception with the documented message, must store exactly the bits that
NumPy shows at each index, and must leave every object it touched usable.

The expected outcome of each call comes from a small model of the argument rules written here; the
expected number conversion comes from the interpreter's own PyFloat_AsDouble, called via ctypes.
"""

import ctypes
import struct

import filmox
import numpy as np
import pytest
from helpers import FloatReturns, internal_failure_class
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

PARAMETERS = ("d", "n", "wl", "theta", "phi")
FLOAT64 = np.dtype(np.float64)
COMPLEX128 = np.dtype(np.complex128)

pytestmark = pytest.mark.filterwarnings("ignore:the matrix subclass:PendingDeprecationWarning")

# Moderate budgets: the whole file runs in well under a minute, also in the sanitizer build.
PROPERTY = settings(
    max_examples=200,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

_as_double = ctypes.pythonapi.PyFloat_AsDouble
_as_double.restype = ctypes.c_double
_as_double.argtypes = [ctypes.py_object]


def _probe(call):
    try:
        call()
    except BaseException as error:  # noqa: BLE001 - the probe wants whatever is raised
        return error
    raise AssertionError("the probe call did not fail")


# The exception class of internal failures is not a module attribute: it is taken from a failure.
INTERNAL_FAILURE = internal_failure_class()
# The fixed name that conversion errors give the expected array type.
ARRAY_LABEL = str(_probe(lambda: filmox.DataPy(None, None, None, None, None))).rsplit(" ", 1)[-1]


def test_probed_names_are_sound():
    assert INTERNAL_FAILURE.__name__ == "InternalFailure"
    assert INTERNAL_FAILURE.__bases__ == (BaseException,)
    assert not hasattr(filmox, "InternalFailure")
    # One generic name: no element type and no number of dimensions in it.
    assert ARRAY_LABEL.startswith("'") and ARRAY_LABEL.endswith("'")
    assert not any(word in ARRAY_LABEL.lower() for word in ("float", "complex", "int"))
    assert not any(ch.isdigit() for ch in ARRAY_LABEL)


# ---------------------------------------------------------------------------------------------
# Argument strategies


class Sub(np.ndarray):
    """A plain ndarray subclass."""


class Outer:
    class Inner(np.ndarray):
        """A subclass whose qualified name differs from its name."""


class RaisesOnFloat:
    def __init__(self, error_class, cause=None):
        self.error_class = error_class
        self.cause = cause

    def __float__(self):
        error = self.error_class(f"{self.error_class.__name__} from __float__")
        if self.cause is not None:
            raise error from self.cause("the reason")
        raise error


class IndexReturns:
    def __init__(self, result):
        self.result = result

    def __index__(self):
        return self.result


class FloatSubclass(float):
    def __float__(self):  # ignored by PyFloat_AsDouble for float subclasses
        return 12345.0


class CustomTypeError(TypeError):
    pass


class CustomBaseError(BaseException):
    pass


class ArrayInterface:
    """Offers NumPy's array interface but is no array."""

    def __init__(self, array):
        self.__array_interface__ = array.__array_interface__
        self._keep = array


class ArrayProtocol:
    def __init__(self, array):
        self._array = array

    def __array__(self, dtype=None, copy=None):
        return self._array


def _bits_to_float(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def _mostly(usual, unusual):
    """`usual` four times in five, so that most examples reach the later argument checks."""
    return st.integers(0, 4).flatmap(lambda k: unusual if k == 0 else usual)


valid_numbers = st.one_of(
    st.floats(),
    st.integers(0, 2**64 - 1).map(_bits_to_float),  # every NaN payload and both zeros
    st.integers(-(2**53), 2**53),
)
numbers = _mostly(
    valid_numbers,
    st.one_of(
        st.integers(-(2**1100), 2**1100),  # beyond float range: OverflowError
        st.booleans(),
        st.fractions(),
        st.decimals(allow_nan=True, allow_infinity=True),  # sNaN: ValueError
        st.floats(width=32).map(np.float32),
        st.floats().map(np.float64),
        st.integers(-(2**63), 2**63 - 1).map(np.int64),
        st.floats().map(FloatSubclass),
        st.floats().map(FloatReturns),
        st.sampled_from(["nope", b"1.0", 1j, None, FloatReturns("1.0"), FloatReturns(1)]),
        st.integers(-(2**1100), 2**1100).map(IndexReturns),
        st.builds(
            RaisesOnFloat,
            st.sampled_from([TypeError, CustomTypeError, ValueError, CustomBaseError]),
            st.sampled_from([None, ValueError, TypeError]),
        ),
    ),
)

WRONG_DTYPES = [
    np.float32,
    np.float16,
    np.longdouble,
    np.complex64,
    np.clongdouble,
    np.int64,
    np.int32,
    np.uint8,
    np.bool_,
    object,
    ">f8",
    ">c16",
    "V16",
    [("re", "<f8"), ("im", "<f8")],
    "m8[s]",
]


def _filled(draw, shape, dtype):
    """A C-ordered array of `shape` and `dtype` whose bytes are drawn (any bit pattern)."""
    dtype = np.dtype(dtype)
    size = int(np.prod(shape))
    if dtype.kind == "O":
        array = np.empty(shape, dtype=object)
        array.reshape(-1)[:] = [float(i) for i in range(size)]
        return array
    raw = draw(st.binary(min_size=size * dtype.itemsize, max_size=size * dtype.itemsize))
    return np.frombuffer(raw, dtype=dtype).reshape(shape).copy()


@st.composite
def arrays(draw, dtype, min_dims=0, max_dims=4):
    """An array of `dtype` in any of the memory layouts that NumPy can describe."""
    dtype = np.dtype(dtype)
    ndim = draw(st.integers(min_dims, max_dims))
    shape = tuple(draw(st.lists(st.integers(0, 4), min_size=ndim, max_size=ndim)))
    steps = tuple(draw(st.sampled_from([1, 1, 1, -1, 2, -2, 3])) for _ in shape)
    base_shape = tuple(max(1, side) * abs(step) for side, step in zip(shape, steps))
    values = _filled(draw, base_shape, dtype)

    if dtype.kind != "O" and draw(st.booleans()):
        # The same values at an odd address, so no element is aligned.
        raw = np.zeros(values.nbytes + 1, dtype=np.uint8)
        unaligned = raw[1:].view(dtype).reshape(base_shape)
        unaligned[...] = values
        values = unaligned
    elif draw(st.booleans()):
        values = np.asfortranarray(values)

    # (The trailing Ellipsis keeps a zero-dimensional result an array, not a scalar.)
    view = values[tuple(slice(None, None, step) for step in steps) + (Ellipsis,)]
    view = view[tuple(slice(0, side) for side in shape) + (Ellipsis,)]
    if ndim > 1 and draw(st.booleans()):
        view = view.transpose(draw(st.permutations(range(ndim))))
    if ndim > 0 and view.shape[0] > 0 and draw(st.integers(0, 4)) == 0:
        # A zero stride: one element repeated along a new leading axis.
        view = np.broadcast_to(view[:1], (draw(st.integers(0, 3)),) + view.shape[1:])
    if draw(st.booleans()):
        view = view.view()
        view.flags.writeable = False

    kind = draw(st.sampled_from(["plain"] * 4 + ["sub", "inner", "masked", "matrix"]))
    if kind == "sub":
        view = view.view(Sub)
    elif kind == "inner":
        view = view.view(Outer.Inner)
    elif kind == "masked":
        mask = draw(st.booleans())
        view = np.ma.masked_array(view, mask=np.full(view.shape, mask))
    elif kind == "matrix" and view.ndim == 2:
        view = np.asmatrix(view)
    return view


def non_arrays():
    """Objects that are no ndarray, though some hold or describe one."""
    holder = np.arange(3.0)
    makers = [
        lambda: None,
        lambda: 0,
        lambda: 1.5,
        lambda: "d",
        lambda: b"\x00" * 8,
        lambda: [1.0, 2.0],
        lambda: (1.0,),
        lambda: {"d": 1.0},
        lambda: memoryview(holder),
        lambda: bytearray(8),
        lambda: np.float64(1.0),
        lambda: np.complex128(1.0),
        lambda: ArrayInterface(holder),
        lambda: ArrayProtocol(holder),
        lambda: np.ndarray,  # the class itself
        lambda: range(3),
    ]
    return st.sampled_from(makers).map(lambda make: make())


def vectors():
    """Arguments for `d` and `wl`: mostly acceptable arrays, sometimes anything else."""
    valid = arrays(FLOAT64, 1, 1)
    other = st.one_of(
        arrays(FLOAT64),
        st.sampled_from(WRONG_DTYPES).flatmap(lambda dtype: arrays(dtype, 0, 2)),
        non_arrays(),
    )
    return _mostly(valid, other)


def matrices():
    """Arguments for `n`."""
    valid = arrays(COMPLEX128, 2, 2)
    other = st.one_of(
        arrays(COMPLEX128),
        st.sampled_from(WRONG_DTYPES + [np.float64]).flatmap(lambda dtype: arrays(dtype, 1, 3)),
        non_arrays(),
    )
    return _mostly(valid, other)


# ---------------------------------------------------------------------------------------------
# The model of what a construction must do


def _is_array(value, dtype, ndim):
    return (
        isinstance(value, np.ndarray)
        and value.dtype == dtype
        and (ndim is None or value.ndim == ndim)
    )


def _expected_number(value):
    """(value, None) or (None, exception) as PyFloat_AsDouble gives them."""
    try:
        return _as_double(value), None
    except BaseException as error:  # noqa: BLE001 - any exception is a possible outcome
        return None, error


def expected_outcome(d, n, wl, theta, phi):
    """The exception (class, message, cause) a construction must raise, or the stored numbers."""
    for name, value, dtype, ndim in (
        ("d", d, FLOAT64, 1),
        ("n", n, COMPLEX128, None),
        ("wl", wl, FLOAT64, 1),
    ):
        if not _is_array(value, dtype, ndim):
            text = f"argument '{name}': '{type(value).__qualname__}' object cannot be converted to "
            return ("raise", TypeError, text + ARRAY_LABEL, None)
    stored = []
    for name, value in (("theta", theta), ("phi", phi)):
        number, error = _expected_number(value)
        if error is not None:
            if type(error) is TypeError:
                return ("raise", TypeError, f"argument '{name}': {error}", error.__cause__)
            return ("raise", type(error), str(error), error.__cause__)
        stored.append(number)
    if n.ndim != 2:
        return ("internal", None, None, None)
    return ("store", *stored)


def _bits(value):
    return struct.pack("<d", value)


def _same_elements(stored, given):
    """Same shape and the same bits at every index as NumPy shows them for the caller's array."""
    given = np.asarray(given)
    return stored.shape == given.shape and stored.tobytes() == given.tobytes()


def _check_result_array(array, dtype, ndim):
    assert type(array) is np.ndarray
    assert array.dtype == dtype and array.dtype.isnative
    assert array.ndim == ndim
    assert array.base is None
    assert array.flags.owndata and array.flags.writeable and array.flags.aligned


def check_construction(arguments):
    d, n, wl, theta, phi = arguments
    expected = expected_outcome(*arguments)
    event(f"construction: {expected[0]} {getattr(expected[1], '__name__', '')}")
    try:
        stack = filmox.DataPy(*arguments)
    except BaseException as error:  # noqa: BLE001 - compared with the model below
        kind, cls, message, cause = expected
        if kind == "internal":
            assert type(error) is INTERNAL_FAILURE, repr(error)
            text = error.args[0]
            assert error.args == (text,)
            assert text.startswith("Failed to convert n to 2D array: ")
            assert text.endswith("incompatible shapes")
            return None
        assert kind == "raise", f"unexpected {error!r}, model says {expected}"
        assert type(error) is cls, f"{error!r}, model says {expected}"
        assert str(error) == message
        if cause is None:
            assert error.__cause__ is None
        else:
            assert type(error.__cause__) is type(cause)
            assert str(error.__cause__) == str(cause)
        return None
    assert expected[0] == "store", f"construction succeeded, model says {expected}"
    assert type(stack) is filmox.DataPy
    for name, argument in (("d", d), ("n", n), ("wl", wl)):
        stored = getattr(stack, name)
        _check_result_array(stored, FLOAT64 if name != "n" else COMPLEX128, 1 if name != "n" else 2)
        assert _same_elements(stored, argument), name
    assert _bits(stack.theta) == _bits(expected[1])
    assert _bits(stack.phi) == _bits(expected[2])
    # The memory order of n follows the caller's when it was row- or column-major.
    stored_n = stack.n
    if np.asarray(n).flags.c_contiguous or stored_n.size == 0:
        assert stored_n.flags.c_contiguous
    elif np.asarray(n).flags.f_contiguous:
        assert stored_n.flags.f_contiguous
    else:
        assert stored_n.flags.c_contiguous
    return stack


# ---------------------------------------------------------------------------------------------
# Properties


@PROPERTY
@given(st.tuples(vectors(), matrices(), vectors(), numbers, numbers))
def test_construction_from_arbitrary_arguments(arguments):
    snapshots = [np.array(a, copy=True) if isinstance(a, np.ndarray) else None for a in arguments]
    stack = check_construction(arguments)
    # The caller's arrays are never written to.
    for argument, snapshot in zip(arguments, snapshots):
        if snapshot is not None:
            assert np.asarray(argument).tobytes() == np.asarray(snapshot).tobytes()
    if stack is not None:
        check_simulation(stack)


@PROPERTY
@given(st.tuples(arrays(FLOAT64, 1, 1), arrays(COMPLEX128, 2, 2), arrays(FLOAT64, 1, 1)))
def test_every_layout_is_stored_exactly(arrays_):
    d, n, wl = arrays_
    stack = check_construction((d, n, wl, 0.25, -0.0))
    # Writing into the caller's arrays afterwards changes nothing stored.
    before = [stack.d.tobytes(), stack.n.tobytes(), stack.wl.tobytes()]
    for argument in (d, n, wl):
        writable = np.asarray(argument)
        if writable.flags.writeable and writable.size:
            writable[...] = 7
    assert [stack.d.tobytes(), stack.n.tobytes(), stack.wl.tobytes()] == before


def _keyword_names():
    class Key(str):
        """A keyword of a str subclass whose str() differs from its text."""

        def __str__(self):
            return "<" + str.__str__(self) + ">"

    extra = ["x", "D", "Theta", "theta ", "", "θ", "wl\x00", "self", "args", "kwargs"]
    return st.lists(
        st.sampled_from(list(PARAMETERS) + extra + [Key("theta"), Key("bogus")]),
        unique_by=str.__str__,
        max_size=7,
    )


class DataPy:
    """A Python class whose constructor has filmox.DataPy's parameters: what the interpreter says
    about a wrong call of it is what filmox.DataPy must say."""

    def __new__(d, n, wl, theta, phi):
        return None


def interpreter_binding_error(positional, named):
    """The interpreter's message for DataPy.__new__(*positional, **named) of the class above, or
    None when the call binds. filmox counts the positional arguments before it looks at any
    keyword (the interpreter does so after), and names a parameter given twice by the
    parameter's own name (the interpreter by str() of the keyword, which a str subclass can
    change). Interpreters before 3.10 name the function without its class, and 3.13 adds a
    suggestion for a misspelt keyword; neither is filmox's message."""
    if len(positional) > len(PARAMETERS):
        named = {}
    named = {str.__str__(k) if str.__str__(k) in PARAMETERS else k: v for k, v in named.items()}
    try:
        DataPy.__new__(*positional, **named)
    except TypeError as error:
        message = str(error)
    else:
        return None
    if message.startswith("__new__()"):
        message = "DataPy." + message
    return message.split(". Did you mean")[0]


@PROPERTY
@given(given=st.integers(0, 7), keywords=_keyword_names(), through_new=st.booleans())
def test_argument_binding(given, keywords, through_new, stack):
    d, n, wl = stack
    values = {"d": d, "n": n, "wl": wl, "theta": 0.5, "phi": 0.25}
    positional = [values[name] for name in PARAMETERS[:given]] + [1.0] * max(0, given - 5)
    named = {key: values.get(str.__str__(key), 1.0) for key in keywords}
    message = interpreter_binding_error(positional, named)
    call = filmox.DataPy.__new__ if through_new else filmox.DataPy
    prefix = [filmox.DataPy] if through_new else []
    if message is None:
        built = call(*prefix, *positional, **named)
        assert _bits(built.theta) == _bits(0.5) and _bits(built.phi) == _bits(0.25)
        assert built.d.tobytes() == d.tobytes()
        return
    with pytest.raises(TypeError) as raised:
        call(*prefix, *positional, **named)
    assert type(raised.value) is TypeError
    assert str(raised.value) == message


# Fixtures do not mix with @given; a module-level stack serves the binding test.
@pytest.fixture(name="stack", scope="module")
def _stack():
    wl = np.linspace(400.0, 700.0, 4)
    n = np.empty((3, wl.size), dtype=np.complex128)
    n[:] = [[1.0], [2.1 + 0.01j], [1.52]]
    return np.array([100.0]), n, wl


def simulate_should_fail(stack):
    """Whether the stored stack cannot be evaluated: too few media, too few columns of n for the
    wavelengths, or too few thicknesses for the layers. An empty spectrum checks nothing."""
    media, columns = stack.n.shape
    count = stack.wl.size
    return count > 0 and (media < 2 or columns < count or stack.d.size < media - 2)


def check_simulation(stack):
    before = [stack.d.tobytes(), stack.n.tobytes(), stack.wl.tobytes()]
    numbers = (_bits(stack.theta), _bits(stack.phi))
    outcomes = []
    for _ in range(2):
        try:
            result = stack.simulate()
        except INTERNAL_FAILURE as failure:
            event("simulate: failed")
            assert simulate_should_fail(stack), failure
            assert len(failure.args) == 1 and isinstance(failure.args[0], str)
            outcomes.append("failed")
        else:
            assert not simulate_should_fail(stack)
            event(f"simulate: {stack.wl.size} wavelengths" if stack.wl.size > 100 else "simulate")
            assert type(result) is filmox.Simulation
            for spectrum in (result.r, result.t):
                _check_result_array(spectrum, FLOAT64, 1)
                assert spectrum.shape == (stack.wl.size,)
            outcomes.append((result.r.tobytes(), result.t.tobytes()))
        # Still usable and unchanged after success or failure.
        assert [stack.d.tobytes(), stack.n.tobytes(), stack.wl.tobytes()] == before
        assert (_bits(stack.theta), _bits(stack.phi)) == numbers
    assert outcomes[0] == outcomes[1]


stack_shapes = st.tuples(
    st.integers(0, 5),  # thicknesses
    st.integers(0, 5),  # media
    st.integers(0, 8) | st.sampled_from([100, 101, 130]),  # columns of n
    st.integers(0, 8) | st.sampled_from([100, 101, 130]),  # wavelengths
)


@PROPERTY
@given(stack_shapes, st.data())
def test_simulate_returns_spectra_or_fails_cleanly(shape, data):
    layers, media, columns, count = shape
    d = data.draw(arrays(FLOAT64, 1, 1) | st.just(np.linspace(50.0, 150.0, layers)))
    n = np.random.default_rng(media).normal(1.5, 0.5, (media, columns)) + 0.01j
    wl = np.linspace(300.0, 900.0, count)
    theta = data.draw(st.floats(-1.5, 1.5) | st.sampled_from([np.nan, np.inf, 0.0]))
    phi = data.draw(st.floats(-4.0, 4.0))
    check_simulation(filmox.DataPy(d, n, wl, theta, phi))


@settings(PROPERTY, max_examples=20)
@given(st.integers(1, 4), st.integers(1, 140), st.floats(0.0, 1.5), st.floats(0.0, 3.2))
def test_each_wavelength_depends_on_its_own_column_only(media, count, theta, phi):
    # Sequential (<= 100) and parallel (>= 101) evaluation agree with one-wavelength evaluations,
    # entry by entry and bit for bit: the parallel map keeps every result in its own slot.
    rng = np.random.default_rng(count)
    d = rng.uniform(10.0, 300.0, media)
    n = rng.uniform(1.0, 3.0, (media + 1, count)) + 1j * rng.uniform(0.0, 0.2, (media + 1, count))
    wl = rng.uniform(300.0, 1000.0, count)
    whole = filmox.DataPy(d, n, wl, theta, phi).simulate()
    r, t = whole.r, whole.t
    for j in range(count):
        single = filmox.DataPy(d, n[:, j : j + 1], wl[j : j + 1], theta, phi).simulate()
        assert single.r.tobytes() == r[j : j + 1].tobytes(), j
        assert single.t.tobytes() == t[j : j + 1].tobytes(), j
