"""The module object, its two classes, and the exception through which native failures surface."""

import ctypes
import gc
import inspect
import pickle
import platform
import re
import weakref
from textwrap import dedent

import filmox
import numpy as np
import pytest


@pytest.fixture
def datapy(stack):
    return filmox.DataPy(*stack, 0.1, 0.2)


@pytest.fixture
def simulation(datapy):
    return datapy.simulate()


@pytest.fixture(params=["DataPy", "Simulation"])
def instance(request, datapy, simulation):
    return datapy if request.param == "DataPy" else simulation


def test_module_exposes_exactly_the_two_classes():
    assert filmox.__all__ == ["DataPy", "Simulation"]
    public = {name for name in vars(filmox) if not name.startswith("__")}
    assert public == {"DataPy", "Simulation"}
    assert isinstance(filmox.__doc__, str) and filmox.__doc__


@pytest.mark.parametrize("name", ["DataPy", "Simulation"])
def test_class_names_and_base(name):
    cls = getattr(filmox, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
    assert cls.__bases__ == (object,)
    assert cls.__mro__ == (cls, object)


def test_default_representation_names_the_builtins_class(instance):
    name = type(instance).__name__
    assert re.fullmatch(rf"<builtins\.{name} object at 0x[0-9a-f]+>", repr(instance))


def test_documentation_and_signatures():
    assert filmox.DataPy.__doc__ == ""
    assert filmox.DataPy.__text_signature__ == "(d, n, wl, theta, phi)"
    parameters = inspect.signature(filmox.DataPy).parameters
    assert list(parameters) == ["d", "n", "wl", "theta", "phi"]
    assert {p.kind for p in parameters.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    assert filmox.DataPy.simulate.__text_signature__ == "($self)"
    assert filmox.DataPy.simulate.__doc__ is None
    assert filmox.Simulation.__doc__ is None
    assert filmox.Simulation.__text_signature__ is None
    for cls, names in [(filmox.DataPy, "d n wl theta phi"), (filmox.Simulation, "t r")]:
        for name in names.split():
            assert vars(cls)[name].__doc__ == ""


@pytest.mark.parametrize(
    "call",
    [
        lambda: filmox.Simulation(),
        lambda: filmox.Simulation(1, 2),
        lambda: filmox.Simulation(t=1, r=2),
        lambda: filmox.Simulation.__new__(filmox.Simulation),
    ],
)
def test_simulation_has_no_constructor(call):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == "No constructor defined for Simulation"


@pytest.mark.parametrize("name", ["DataPy", "Simulation"])
def test_classes_cannot_be_subclassed(name):
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Derived", (getattr(filmox, name),), {})


@pytest.mark.parametrize("action", ["set existing", "delete existing", "set new"])
def test_instances_are_read_only(instance, action):
    names = ("d", "theta") if isinstance(instance, filmox.DataPy) else ("r", "t")
    before = [getattr(instance, name) for name in names]
    with pytest.raises(AttributeError):
        if action == "set existing":
            setattr(instance, names[0], before[0])
        elif action == "delete existing":
            delattr(instance, names[1])
        else:
            instance.color = "blue"
    assert not hasattr(instance, "color")
    for name, value in zip(names, before):
        np.testing.assert_array_equal(getattr(instance, name), value)


def test_instances_follow_plain_object_rules(instance):
    assert not hasattr(instance, "__dict__")
    assert not gc.is_tracked(instance)
    with pytest.raises(TypeError):
        weakref.ref(instance)
    assert hash(instance) == object.__hash__(instance)
    assert instance == instance
    with pytest.raises(TypeError, match="cannot pickle"):
        pickle.dumps(instance)


def test_instances_compare_by_identity(stack):
    first = filmox.DataPy(*stack, 0.1, 0.2)
    second = filmox.DataPy(*stack, 0.1, 0.2)
    assert first != second
    assert first.simulate() != first.simulate()


# A one-dimensional n is refused with an internal failure.
REFUSE_1D_N = "filmox.DataPy(np.zeros(1), np.zeros(3, complex), np.zeros(1), 0.0, 0.0)"


def test_internal_failure_passes_except_exception(run_python):
    result = run_python(
        dedent(f"""
        import numpy as np
        import filmox
        try:
            try:
                {REFUSE_1D_N}
            except Exception:
                print("caught as Exception")
        except BaseException as error:
            cls = type(error)
            print(cls.__name__, cls.__bases__ == (BaseException,), len(error.args))
            print(error.args[0])
            print(hasattr(filmox, "InternalFailure"))
        """)
    )
    assert result.returncode == 0, result.stderr
    head, message, exported = result.stdout.splitlines()
    assert head == "InternalFailure True 1"
    assert exported == "False"
    # Exactly one report, naming a thread, a source position and the message.
    (report,) = result.stderr.splitlines()
    assert re.search(r"thread .*\.cpp:\d+", report)
    assert report.endswith(message)


def test_uncaught_internal_failure_ends_the_interpreter(run_python):
    result = run_python(
        dedent(f"""
        import numpy as np
        import filmox
        try:
            {REFUSE_1D_N}
        except Exception:
            pass
        print("not reached")
        """)
    )
    assert result.returncode == 1
    assert result.stdout == ""
    assert "InternalFailure: Failed to convert n to 2D array" in result.stderr


# The interpreter checks the instance type before it calls a getter or a method, so the module's
# own check is reached only by calling the native entry directly. The descriptor objects hold a
# pointer to their PyGetSetDef / PyMethodDef right after the common descriptor header (object
# header, d_type, d_name, d_qualname); both tables start with the name and then the function.
def native_entry(cls, name):
    if platform.python_implementation() != "CPython":
        pytest.skip("reaches into CPython's descriptor layout")
    pointer = ctypes.sizeof(ctypes.c_void_p)
    descriptor = vars(cls)[name]
    table = ctypes.c_void_p.from_address(id(descriptor) + object.__basicsize__ + 3 * pointer)
    if ctypes.c_char_p.from_address(table.value).value != name.encode():
        pytest.skip("unexpected descriptor layout")
    function = ctypes.c_void_p.from_address(table.value + pointer).value
    return ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.py_object)(function)


@pytest.mark.parametrize(
    ("cls", "name"),
    [("DataPy", "theta"), ("DataPy", "n"), ("DataPy", "simulate"), ("Simulation", "r")],
)
def test_native_entry_checks_the_instance_type(cls, name, datapy, simulation):
    entry = native_entry(getattr(filmox, cls), name)
    right, wrong = (datapy, simulation) if cls == "DataPy" else (simulation, datapy)
    result = entry(right, None)
    if name == "simulate":
        np.testing.assert_array_equal(result.r, simulation.r)
    else:
        np.testing.assert_array_equal(result, getattr(right, name))
    for other, type_name in [(wrong, type(wrong).__name__), (7, "int"), (np.zeros(2), "ndarray")]:
        with pytest.raises(TypeError) as caught:
            entry(other, None)
        assert str(caught.value) == f"'{type_name}' object cannot be converted to '{cls}'"
