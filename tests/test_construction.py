"""DataPy(d, n, wl, theta, phi): argument binding, conversion and the order of its errors."""

import fractions
import itertools
import math
import struct

import filmox
import numpy as np
import pytest
from helpers import FloatReturns

LABEL = "PyArray"


def bits(value):
    return struct.pack("<d", value)


def float_conversion_error(value):
    """The exception that the interpreter's own float conversion raises for `value`."""
    with pytest.raises(Exception) as caught:
        math.copysign(value, 1.0)  # converts its argument exactly like the constructor
    return caught.value


def assert_internal_failure(error, message_start, message_end=""):
    assert type(error).__name__ == "InternalFailure"
    assert type(error).__bases__ == (BaseException,)
    assert len(error.args) == 1
    assert error.args[0].startswith(message_start)
    assert error.args[0].endswith(message_end)


# --- argument binding -------------------------------------------------------------------------

A = object()  # a placeholder argument: binding looks at no value
MISSING = "DataPy.__new__() missing {} required positional {}: {}"


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((), {}, MISSING.format(5, "arguments", "'d', 'n', 'wl', 'theta', and 'phi'")),
        ((A,) * 3, {}, MISSING.format(2, "arguments", "'theta' and 'phi'")),
        ((A,) * 3, {"phi": A}, MISSING.format(1, "argument", "'theta'")),
        ((A,) * 2, {"phi": A}, MISSING.format(2, "arguments", "'wl' and 'theta'")),
        ((A,), {"wl": A}, MISSING.format(3, "arguments", "'n', 'theta', and 'phi'")),
        ((), {"d": A, "n": A, "wl": A, "theta": A}, MISSING.format(1, "argument", "'phi'")),
        ((A,) * 6, {}, "DataPy.__new__() takes 5 positional arguments but 6 were given"),
        ((A,) * 6, {"x": A}, "DataPy.__new__() takes 5 positional arguments but 6 were given"),
        ((A,) * 9, {"d": A}, "DataPy.__new__() takes 5 positional arguments but 9 were given"),
        ((A,) * 5, {"theta": A}, "DataPy.__new__() got multiple values for argument 'theta'"),
        ((A,), {"d": A, "x": A}, "DataPy.__new__() got multiple values for argument 'd'"),
        ((A,) * 2, {"x": A}, "DataPy.__new__() got an unexpected keyword argument 'x'"),
        ((A,), {"y": A, "d": A}, "DataPy.__new__() got an unexpected keyword argument 'y'"),
        ((A,) * 5, {"Theta": A}, "DataPy.__new__() got an unexpected keyword argument 'Theta'"),
        ((A,) * 5, {"thet": A}, "DataPy.__new__() got an unexpected keyword argument 'thet'"),
        ((A,) * 5, {"θ": A}, "DataPy.__new__() got an unexpected keyword argument 'θ'"),
    ],
)
def test_argument_binding_errors(args, kwargs, message):
    for construct in (filmox.DataPy, lambda *a, **k: filmox.DataPy.__new__(filmox.DataPy, *a, **k)):
        with pytest.raises(TypeError) as caught:
            construct(*args, **kwargs)
        assert type(caught.value) is TypeError
        assert str(caught.value) == message


@pytest.mark.parametrize("order", list(itertools.permutations(range(5)))[::17])
def test_all_keywords_in_any_order(stack, order):
    values = dict(zip(["d", "n", "wl", "theta", "phi"], [*stack, 0.25, 0.75]))
    names = [list(values)[i] for i in order]
    data = filmox.DataPy(**{name: values[name] for name in names})
    for name, value in values.items():
        np.testing.assert_array_equal(getattr(data, name), value)


def test_positional_and_keyword_arguments_mix(stack):
    d, n, wl = stack
    data = filmox.DataPy(d, n, phi=0.5, wl=wl, theta=0.25)
    assert (data.theta, data.phi) == (0.25, 0.5)
    np.testing.assert_array_equal(data.wl, wl)


# --- array conversion -------------------------------------------------------------------------


class OddlyNamed(type):
    """A metaclass whose classes have no readable qualified name."""

    def __getattribute__(cls, name):
        return 42 if name == "__qualname__" else super().__getattribute__(name)


def swapped(values):
    return values.astype(values.dtype.newbyteorder())


@pytest.mark.parametrize(
    ("name", "argument", "type_name"),
    [
        ("d", [100.0], "list"),
        ("d", (100.0,), "tuple"),
        ("d", None, "NoneType"),
        ("d", 100.0, "float"),
        ("d", np.float64(100.0), "float64"),
        ("d", memoryview(np.array([100.0])), "memoryview"),
        ("d", np.array([100.0]).astype(np.float32), "ndarray"),
        ("d", np.array([100]), "ndarray"),
        ("d", np.array([[100.0]]), "ndarray"),
        ("d", np.array(100.0), "ndarray"),
        ("d", swapped(np.array([100.0])), "ndarray"),
        ("d", np.array([100.0], dtype=object), "ndarray"),
        ("d", np.array([100.0], dtype=np.complex128), "ndarray"),
        ("d", np.array([100.0], dtype=np.longdouble), "ndarray"),
        ("d", OddlyNamed("Thing", (), {})(), "<failed to extract type name>"),
        ("n", np.ones((3, 4)), "ndarray"),
        ("n", np.ones((3, 4), dtype=np.complex64), "ndarray"),
        ("n", swapped(np.ones((3, 4), dtype=np.complex128)), "ndarray"),
        ("n", np.ones((3, 4), dtype=object), "ndarray"),
        ("n", [[1j] * 4] * 3, "list"),
        ("wl", np.array([500.0, 600.0]).astype(np.float32), "ndarray"),
        ("wl", np.ones((2, 2)), "ndarray"),
        ("wl", "500", "str"),
    ],
)
def test_array_conversion_errors(stack, name, argument, type_name):
    values = dict(zip(["d", "n", "wl"], stack), theta=0.0, phi=0.0)
    values[name] = argument
    with pytest.raises(TypeError) as caught:
        filmox.DataPy(**values)
    assert type(caught.value) is TypeError
    expected = f"argument '{name}': '{type_name}' object cannot be converted to '{LABEL}'"
    assert str(caught.value) == expected
    assert caught.value.__cause__ is None


def test_equivalent_descriptors_are_accepted(stack):
    # Descriptors with metadata: distinct objects that NumPy reports equivalent to the plain ones.
    def tagged(array):
        dtype = np.dtype(array.dtype.str, metadata={"unit": "nm"})
        assert dtype is not array.dtype and dtype.metadata
        return array.astype(dtype)

    data = filmox.DataPy(*(tagged(a) for a in stack), 0.0, 0.0)
    for name, original in zip(["d", "n", "wl"], stack):
        assert getattr(data, name).dtype.metadata is None
        np.testing.assert_array_equal(getattr(data, name), original)


# --- number conversion ------------------------------------------------------------------------


class Indexy:
    def __index__(self):
        return -3


@pytest.mark.parametrize(
    ("argument", "stored"),
    [
        (-1.0, -1.0),
        (FloatReturns(-1.0), -1.0),
        (True, 1.0),
        (False, 0.0),
        (2, 2.0),
        (2**53 + 1, 2.0**53),
        (np.float64(0.3), 0.3),
        (np.float32(0.5), 0.5),
        (np.int8(-7), -7.0),
        (fractions.Fraction(1, 4), 0.25),
        (Indexy(), -3.0),
        (type("Real", (float,), {})(1.5), 1.5),
        (-0.0, -0.0),
        (math.inf, math.inf),
        (-math.inf, -math.inf),
        (math.nan, math.nan),
        (struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_DEAD_BEEF))[0], None),
        (5e-324, 5e-324),
    ],
)
@pytest.mark.parametrize("name", ["theta", "phi"])
def test_numbers_are_stored_bit_exactly(stack, name, argument, stored):
    other = 0.125
    values = {"theta": other, "phi": other, name: argument}
    data = filmox.DataPy(*stack, **values)
    expected = argument if stored is None else stored
    assert type(getattr(data, name)) is float
    assert bits(getattr(data, name)) == bits(expected)
    assert bits(getattr(data, "phi" if name == "theta" else "theta")) == bits(other)


class FloatRaising:
    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


class OwnTypeError(TypeError):
    pass


@pytest.mark.parametrize(
    "argument",
    [
        "0.5",
        None,
        1j,
        [0.5],
        np.array([0.5, 0.5]),
        FloatReturns(1),
        FloatRaising(TypeError("no angle here")),
    ],
    ids=["str", "None", "complex", "list", "array", "float-returns-int", "float-raises"],
)
@pytest.mark.parametrize("name", ["theta", "phi"])
def test_number_type_errors_name_the_argument(stack, name, argument):
    original = float_conversion_error(argument)
    assert type(original) is TypeError
    with pytest.raises(TypeError) as caught:
        filmox.DataPy(*stack, **{"theta": 0.0, "phi": 0.0, name: argument})
    assert type(caught.value) is TypeError
    assert str(caught.value) == f"argument '{name}': {original}"
    assert caught.value.__cause__ is None
    assert caught.value.__suppress_context__


@pytest.mark.parametrize(
    "argument",
    [
        10**399,
        -(10**399),
        FloatRaising(OwnTypeError("a TypeError subclass")),
        FloatRaising(ValueError("bad value")),
        FloatRaising(KeyboardInterrupt()),
    ],
    ids=["huge-int", "huge-negative-int", "TypeError-subclass", "ValueError", "BaseException"],
)
def test_other_number_errors_pass_unchanged(stack, argument):
    original = float_conversion_error(argument) if isinstance(argument, int) else argument.error
    with pytest.raises(BaseException) as caught:
        filmox.DataPy(*stack, argument, 0.0)
    assert type(caught.value) is type(original)
    assert str(caught.value) == str(original)
    assert not str(caught.value).startswith("argument")


def test_rewrapped_type_error_keeps_the_original_cause(stack):
    root = KeyError("root")
    inner = TypeError("inner")
    inner.__cause__ = root
    with pytest.raises(TypeError) as caught:
        filmox.DataPy(*stack, 0.0, FloatRaising(inner))
    assert str(caught.value) == "argument 'phi': inner"
    assert caught.value is not inner
    assert caught.value.__cause__ is root


# --- dimensions of n and the order of errors ------------------------------------------------

SHAPE_FAILURE = ("Failed to convert n to 2D array: ", "incompatible shapes")


@pytest.mark.parametrize(
    "n",
    [
        np.zeros(4, complex),
        np.zeros((3, 4, 1), complex),
        np.array(1j),
        np.zeros((1, 1, 1, 1), complex),
    ],
    ids=["1-D", "3-D", "0-D", "4-D"],
)
def test_n_must_be_two_dimensional(stack, n):
    d, _, wl = stack
    with pytest.raises(BaseException) as caught:
        filmox.DataPy(d, n, wl, 0.0, 0.0)
    assert_internal_failure(caught.value, *SHAPE_FAILURE)


ONE_D = np.zeros(4, complex)


@pytest.mark.parametrize(
    ("wrong", "error", "start"),
    [
        ({"n": ONE_D, "theta": "x"}, TypeError, "argument 'theta': "),
        ({"n": ONE_D, "phi": "x"}, TypeError, "argument 'phi': "),
        ({"n": ONE_D, "d": [1.0]}, TypeError, "argument 'd': "),
        ({"n": ONE_D, "wl": [1.0]}, TypeError, "argument 'wl': "),
        ({"n": ONE_D, "theta": 10**400}, OverflowError, "int too large"),
        (
            {"d": [1.0], "n": [1.0], "wl": [1.0], "theta": "x", "phi": "x"},
            TypeError,
            "argument 'd'",
        ),
        ({"n": [1.0], "wl": [1.0], "theta": "x", "phi": "x"}, TypeError, "argument 'n': "),
        ({"wl": [1.0], "theta": "x", "phi": "x"}, TypeError, "argument 'wl': "),
        ({"theta": "x", "phi": "x"}, TypeError, "argument 'theta': "),
        ({"theta": 10**400, "phi": "x"}, OverflowError, "int too large"),
    ],
)
def test_first_failing_step_decides(stack, wrong, error, start):
    values = dict(zip(["d", "n", "wl"], stack), theta=0.0, phi=0.0)
    values.update(wrong)
    with pytest.raises(BaseException) as caught:
        filmox.DataPy(**values)
    assert type(caught.value) is error
    assert str(caught.value).startswith(start)


def test_sizes_are_not_related_at_construction():
    n = np.ones((3, 2), complex)
    data = filmox.DataPy(np.arange(7.0), n, np.arange(5.0), 0.0, 0.0)
    assert (data.d.shape, data.n.shape, data.wl.shape) == ((7,), (3, 2), (5,))
