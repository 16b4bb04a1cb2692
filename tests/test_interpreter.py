"""The module under unusual interpreter conditions: repeated and sub-interpreter imports, a missing
or broken NumPy, interpreter shutdown while instances and the worker pool are alive, Python code
that runs in the middle of a construction, and calls that bypass the usual entry points.

Anything that could take the interpreter down runs in a fresh interpreter (the `run_python`
fixture), whose exit status is then checked: a crash there fails the test instead of the session.
"""

import copy
import os
import pickle
import signal
import subprocess
import sys
import textwrap
import time

import filmox
import numpy as np
import pytest

# A stack that every script can build: N media, W wavelengths (W >= 101 uses the worker pool).
STACK = """
import numpy as np
def stack(media=3, count=200):
    wl = np.linspace(400.0, 800.0, count)
    n = np.empty((media, count), dtype=np.complex128)
    n[:] = 1.5 + 0.01j
    n[0] = 1.0
    return np.full(max(media - 2, 0), 120.0), n, wl
"""


def script(body):
    return STACK + textwrap.dedent(body)


def check_clean_exit(result, stdout=None):
    assert result.returncode == 0, result.stderr
    if stdout is not None:
        assert result.stdout.split() == stdout.split(), result.stdout


# ---------------------------------------------------------------------------------------------
# Imports


def test_module_is_initialised_once_per_process(run_python):
    # After the module was removed from sys.modules, every new import is refused; the first
    # module object keeps working, also with its worker pool.
    result = run_python(
        script(
            """
            import sys
            import filmox
            first = filmox
            del sys.modules["filmox"]
            for attempt in range(2):
                try:
                    import filmox
                except ImportError as error:
                    print("ImportError:", error)
                else:
                    print("imported again")
            print("filmox" in sys.modules, first.__all__)
            print(first.DataPy(*stack(), 0.1, 0.2).simulate().r.shape)
            """
        )
    )
    check_clean_exit(result)
    *refusals, listing, shape = result.stdout.splitlines()
    assert len(refusals) == 2
    assert all(line.startswith("ImportError:") and "once" in line for line in refusals)
    assert listing == "False ['DataPy', 'Simulation']"
    assert shape == "(200,)"
    assert result.stderr == ""


def test_numpy_is_imported_at_the_first_array_test(run_python):
    # Neither the import nor a call refused in argument binding (too few arguments, none at all)
    # imports NumPy; the first array test does.
    result = run_python(
        textwrap.dedent(
            """
            import sys
            import filmox
            print("numpy" in sys.modules)
            for arguments in [(1, 2, 3), ()]:
                try:
                    filmox.DataPy(*arguments)
                except TypeError:
                    print("numpy" in sys.modules)
            try:
                filmox.DataPy(1, 2, 3, 4, 5)
            except TypeError as error:
                print("numpy" in sys.modules, error)
            """
        )
    )
    check_clean_exit(result)
    assert result.stdout.splitlines() == [
        "False",
        "False",
        "False",
        "True argument 'd': 'int' object cannot be converted to 'PyArray'",
    ]


def _subinterpreter_runner():
    try:
        import _xxsubinterpreters  # noqa: F401

        return "xxsubinterpreters"
    except ImportError:
        pass
    try:
        import _testcapi

        if hasattr(_testcapi, "run_in_subinterp"):
            return "testcapi"
    except ImportError:
        pass
    return None


SUBINTERPRETER = _subinterpreter_runner()

# Runs CODE in a new sub-interpreter; prints "sub ok" or "sub failed" with the error.
RUN_IN_SUBINTERPRETER = {
    "xxsubinterpreters": """
import _xxsubinterpreters as interpreters
def run_in_subinterpreter(code):
    interpreter = interpreters.create()
    try:
        interpreters.run_string(interpreter, code)
        print("sub ok")
    except interpreters.RunFailedError as error:
        print("sub failed:", str(error).replace(" ", "_"))
    finally:
        interpreters.destroy(interpreter)
""",
    "testcapi": """
import _testcapi
def run_in_subinterpreter(code):
    # The sub-interpreter prints its own traceback to stderr.
    print("sub ok" if _testcapi.run_in_subinterp(code) == 0 else "sub failed: see_stderr")
""",
}

SUB_CODE = (
    "import filmox, numpy as np\n"
    "wl = np.linspace(400.0, 800.0, 200)\n"
    "n = np.full((3, 200), 1.5 + 0j)\n"
    "filmox.DataPy(np.array([100.0]), n, wl, 0.1, 0.2).simulate()\n"
)


@pytest.mark.skipif(SUBINTERPRETER is None, reason="no way to run a sub-interpreter")
def test_import_in_subinterpreter_after_main_raises_import_error(run_python):
    result = run_python(
        script(
            RUN_IN_SUBINTERPRETER[SUBINTERPRETER]
            + f"""
import filmox
run_in_subinterpreter({SUB_CODE!r})
# The main interpreter's module is unaffected.
print(filmox.DataPy(*stack(), 0.1, 0.2).simulate().t.shape)
"""
        )
    )
    check_clean_exit(result)
    lines = result.stdout.split()
    assert lines[0] == "sub" and lines[1] == "failed:", result.stdout
    assert "ImportError" in (lines[2] if SUBINTERPRETER == "xxsubinterpreters" else result.stderr)
    assert lines[-1] == "(200,)"


@pytest.mark.skipif(SUBINTERPRETER is None, reason="no way to run a sub-interpreter")
def test_import_in_main_after_subinterpreter_raises_import_error(run_python):
    # The first initialisation in the process happens in a sub-interpreter that is then
    # destroyed; the module and its pool outlive it, and the main interpreter is refused.
    result = run_python(
        RUN_IN_SUBINTERPRETER[SUBINTERPRETER]
        + f"""
run_in_subinterpreter({SUB_CODE!r})
try:
    import filmox
except ImportError:
    print("main ImportError")
"""
    )
    check_clean_exit(result, "sub ok main ImportError")


# ---------------------------------------------------------------------------------------------
# NumPy missing or broken at the first array test

NUMPY_SABOTAGE = {
    "numpy blocked": """
import sys
sys.modules["numpy"] = None
def repair():
    del sys.modules["numpy"]
""",
    "no _ARRAY_API": """
import sys, types
for name in ("numpy._core.multiarray", "numpy.core.multiarray"):
    sys.modules[name] = types.ModuleType(name)
def repair():
    for name in ("numpy._core.multiarray", "numpy.core.multiarray"):
        del sys.modules[name]
""",
    "_ARRAY_API not a capsule": """
import sys, types
for name in ("numpy._core.multiarray", "numpy.core.multiarray"):
    sys.modules[name] = types.ModuleType(name)
    sys.modules[name]._ARRAY_API = 42
def repair():
    for name in ("numpy._core.multiarray", "numpy.core.multiarray"):
        del sys.modules[name]
""",
    "capsule with another name": """
import ctypes, sys, types
new_capsule = ctypes.pythonapi.PyCapsule_New
new_capsule.restype = ctypes.py_object
new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
NAME = ctypes.c_char_p(b"not.the.array.api")
for name in ("numpy._core.multiarray", "numpy.core.multiarray"):
    sys.modules[name] = types.ModuleType(name)
    sys.modules[name]._ARRAY_API = new_capsule(ctypes.addressof(NAME), NAME, None)
def repair():
    for name in ("numpy._core.multiarray", "numpy.core.multiarray"):
        del sys.modules[name]
""",
}


@pytest.mark.parametrize("sabotage", NUMPY_SABOTAGE.values(), ids=NUMPY_SABOTAGE)
def test_numpy_unavailable_at_first_array_test(run_python, sabotage):
    result = run_python(
        sabotage
        + """
import filmox
try:
    filmox.DataPy([1.0], [[1.0]], [1.0], 0.0, 0.0)
except BaseException as error:
    print(type(error).__name__, isinstance(error, Exception))
    print(error.args[0].startswith("Failed to access NumPy array API capsule: "))
    message = error.args[0]
repair()
# The failure is not remembered: with NumPy back, construction works.
import numpy as np
p = filmox.DataPy(np.zeros(1), np.ones((2, 3), complex), np.ones(3), 0.0, 0.0)
print(p.simulate().r.shape)
print(message)
"""
    )
    check_clean_exit(result)
    *outcome, message = result.stdout.splitlines()
    assert outcome == ["InternalFailure False", "True", "(3,)"]
    # The report on standard error carries the whole message, once.
    assert result.stderr.count(message) == 1


# ---------------------------------------------------------------------------------------------
# Python code that runs in the middle of a construction
#
# theta and phi are converted after the three arrays were accepted, and their conversion may run
# arbitrary Python code (__float__, __index__). That code can reshape, retype or resize the arrays
# already accepted, or drop the caller's last reference to a later argument.

MUTATIONS = {
    "d becomes zero-dimensional": ("d = np.array([1.0])", "d.shape = ()"),
    "d retyped to int8": ("d = np.arange(3.0)", "d.dtype = np.int8"),
    "d becomes two-dimensional": ("d = np.arange(4.0)", "d.shape = (2, 2)"),
    "d resized": ("d = np.arange(3.0)", "d.resize((1000,), refcheck=False)"),
    "n retyped to float64": ("n = np.ones((3, 4), complex)", "n.dtype = np.float64"),
    "n becomes one-dimensional": ("n = np.ones((3, 4), complex)", "n.shape = (12,)"),
    "n resized": ("n = np.ones((3, 4), complex)", "n.resize((50, 50), refcheck=False)"),
    "wl retyped to complex128": ("wl = np.ones(4)", "wl.dtype = np.complex128"),
    "wl becomes two-dimensional": ("wl = np.ones(4)", "wl.shape = (2, 2)"),
}


@pytest.mark.parametrize(("setup", "change"), MUTATIONS.values(), ids=MUTATIONS)
def test_arrays_changed_by_a_number_conversion(run_python, setup, change):
    # Acceptable: the construction is refused, or it stores exactly what the arrays show when it
    # returns, with the dtypes and dimensions they must have. Never a crash, never other bytes.
    result = run_python(
        f"""
import numpy as np
import filmox
d = np.array([100.0])
n = np.ones((3, 4), complex)
wl = np.ones(4)
{setup}

class Sneaky:
    def __float__(self):
        {change}
        return 0.5

try:
    p = filmox.DataPy(d, n, wl, Sneaky(), 0.0)
except BaseException as error:
    print("refused", type(error).__name__)
else:
    ok = True
    for stored, given, dtype, ndim in ((p.d, d, np.float64, 1), (p.n, n, complex, 2),
                                       (p.wl, wl, np.float64, 1)):
        ok &= given.dtype == dtype and given.ndim == ndim
        ok &= stored.shape == given.shape and stored.tobytes() == given.tobytes()
    print("stored", "exactly" if ok else "wrongly")
"""
    )
    check_clean_exit(result)
    outcome = result.stdout.split()
    assert outcome in (
        ["refused", "TypeError"],
        ["refused", "InternalFailure"],
        ["stored", "exactly"],
    )


def test_keyword_argument_released_by_an_earlier_conversion(run_python):
    # The keyword dictionary of `DataPy(**{...})` holds the only reference to its values; theta's
    # conversion clears it, so phi's object lives on only if the construction holds a reference.
    result = run_python(
        """
import gc
import numpy as np
import filmox

class Theta:
    def __float__(self):
        for referrer in gc.get_referrers(self):
            if isinstance(referrer, dict) and "phi" in referrer:
                referrer.clear()
        return 0.5

class Phi:
    def __float__(self):
        return 0.25

for _ in range(200):
    arrays = dict(d=np.array([100.0]), n=np.ones((3, 4), complex), wl=np.ones(4))
    try:
        p = filmox.DataPy(**arrays, **{"theta": Theta(), "phi": Phi()})
    except BaseException as error:
        print("refused", type(error).__name__)
        break
else:
    print("stored", p.theta, p.phi)
"""
    )
    check_clean_exit(result)
    assert result.stdout.split() in (["stored", "0.5", "0.25"], ["refused", "TypeError"])


# ---------------------------------------------------------------------------------------------
# Calls that bypass the class's own entry points


@pytest.fixture
def instance():
    wl = np.linspace(400.0, 700.0, 5)
    n = np.full((3, 5), 1.5 + 0j)
    return filmox.DataPy(np.array([100.0]), n, wl, 0.1, 0.2)


BYPASSES = {
    "object.__new__(DataPy)": lambda p, s: object.__new__(filmox.DataPy),
    "object.__new__(Simulation)": lambda p, s: object.__new__(filmox.Simulation),
    "DataPy.__new__(Simulation)": lambda p, s: filmox.DataPy.__new__(filmox.Simulation, *"abcde"),
    "DataPy.__new__(int)": lambda p, s: filmox.DataPy.__new__(int),
    "Simulation.__new__(Simulation)": lambda p, s: filmox.Simulation.__new__(filmox.Simulation),
    "Simulation.__new__(DataPy)": lambda p, s: filmox.Simulation.__new__(filmox.DataPy),
    "type(simulation)()": lambda p, s: type(s)(),
    "simulate on a Simulation": lambda p, s: filmox.DataPy.simulate(s),
    "simulate on None": lambda p, s: filmox.DataPy.simulate(None),
    "getter d on a Simulation": lambda p, s: filmox.DataPy.__dict__["d"].__get__(s),
    "getter r on a DataPy": lambda p, s: filmox.Simulation.__dict__["r"].__get__(p),
    "getter theta on an int": lambda p, s: filmox.DataPy.__dict__["theta"].__get__(3),
    "setter d": lambda p, s: filmox.DataPy.__dict__["d"].__set__(p, np.zeros(1)),
    "__class__ = Simulation": lambda p, s: setattr(p, "__class__", filmox.Simulation),
    "__class__ = DataPy": lambda p, s: setattr(s, "__class__", filmox.DataPy),
    "__class__ = a slotted class": lambda p, s: setattr(p, "__class__", _Slotted),
    "copy.copy": lambda p, s: copy.copy(p),
    "copy.deepcopy": lambda p, s: copy.deepcopy(s),
    "pickle": lambda p, s: pickle.dumps(p, protocol=pickle.HIGHEST_PROTOCOL),
    "pickle protocol 0": lambda p, s: pickle.dumps(s, protocol=0),
    "__reduce_ex__(1)": lambda p, s: p.__reduce_ex__(1),
    "__init__ again": lambda p, s: p.__init__(1, 2, 3),
    "__setstate__": lambda p, s: p.__setstate__({}),
}


class _Slotted:
    __slots__ = ("a", "b", "c", "e", "f", "g", "h", "i", "j", "k", "l", "m", "o", "q", "r", "s")


@pytest.mark.parametrize("bypass", BYPASSES.values(), ids=BYPASSES)
def test_bypassing_calls_leave_instances_intact(instance, bypass):
    simulation = instance.simulate()
    before = (instance.d, instance.n, instance.wl, instance.theta, instance.phi)
    spectra = (simulation.r, simulation.t)
    try:
        bypass(instance, simulation)
    except (TypeError, AttributeError, pickle.PicklingError):
        pass
    assert type(instance) is filmox.DataPy and type(simulation) is filmox.Simulation
    after = (instance.d, instance.n, instance.wl, instance.theta, instance.phi)
    for old, new in zip(before, after):
        assert np.array_equal(old, new)
    assert np.array_equal(simulation.r, spectra[0]) and np.array_equal(simulation.t, spectra[1])
    assert np.array_equal(instance.simulate().r, spectra[0])


def test_instances_made_without_the_constructor(run_python):
    # The classes are mutable: Python code can replace __new__ and then make instances with
    # object.__new__, whose fields are zero-filled memory that no constructor ever set. They must
    # behave as empty instances, and be freed without harm.
    result = run_python(
        """
import filmox
for cls in (filmox.DataPy, filmox.Simulation):
    cls.__new__ = lambda cls, *args: object.__new__(cls)
p = filmox.DataPy()
print(p.d.shape, p.n.shape, p.wl.shape, p.theta, p.phi)
s = p.simulate()
print(s.r.shape, s.t.shape)
bare = filmox.Simulation()
print(bare.r.shape, bare.t.shape)
"""
    )
    check_clean_exit(result, "(0,) (0, 0) (0,) 0.0 0.0 (0,) (0,) (0,) (0,)")


# ---------------------------------------------------------------------------------------------
# Interpreter shutdown

# Scripts that end with instances, simulations or the worker pool alive; the optional value is
# the pool size setting (FILMOX_NUM_THREADS).
SHUTDOWNS = [
    pytest.param(
        """
        keep = [filmox.DataPy(*stack(count=c), 0.1, 0.2) for c in (5, 200, 1000)]
        results = [p.simulate() for p in keep]
        """,
        None,
        id="instances and pool alive",
    ),
    pytest.param(
        """
        class Holder:
            pass
        holder = Holder()
        holder.me = holder
        holder.stack = filmox.DataPy(*stack(), 0.1, 0.2)
        holder.result = holder.stack.simulate()
        del holder
        """,
        None,
        id="reference cycle holding instances",
    ),
    pytest.param(
        """
        class Late:
            def __init__(self):
                self.stack = filmox.DataPy(*stack(count=300), 0.1, 0.2)
            def __del__(self):
                self.stack.simulate()
        late = Late()
        late.cycle = late
        late.stack.simulate()
        """,
        None,
        id="simulate in __del__ at shutdown",
    ),
    pytest.param(
        """
        import atexit
        p = filmox.DataPy(*stack(count=300), 0.1, 0.2)
        atexit.register(lambda: p.simulate())
        """,
        None,
        id="simulate in atexit",
    ),
    pytest.param(
        """
        import threading, time
        def loop():
            p = filmox.DataPy(*stack(count=300), 0.1, 0.2)
            while True:
                p.simulate()
        for _ in range(4):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.2)
        """,
        None,
        id="daemon threads simulating",
    ),
    pytest.param(
        """
        import threading
        def work():
            p = filmox.DataPy(*stack(count=300), 0.1, 0.2)
            for _ in range(200):
                p.simulate()
        for _ in range(4):
            threading.Thread(target=work).start()
        """,
        None,
        id="threads joined at shutdown",
    ),
    pytest.param(
        """
        import sys
        p = filmox.DataPy(*stack(count=300), 0.1, 0.2)
        for i in range(1000):
            p.simulate()
            if i == 10:
                sys.exit(0)
        """,
        None,
        id="sys.exit during a simulation loop",
    ),
    pytest.param(
        "filmox.DataPy(*stack(count=500), 0.1, 0.2).simulate()", "1", id="pool of one worker"
    ),
    pytest.param(
        "filmox.DataPy(*stack(count=500), 0.1, 0.2).simulate()", "64", id="pool of 64 workers"
    ),
]


@pytest.mark.parametrize(("body", "workers"), SHUTDOWNS)
def test_interpreter_shutdown_is_clean(run_python, body, workers):
    env = dict(os.environ)
    if workers is not None:
        env["FILMOX_NUM_THREADS"] = workers
    result = run_python(script("import filmox\n" + textwrap.dedent(body)), env=env)
    check_clean_exit(result)
    assert result.stderr == ""
    assert result.stdout == ""


def test_keyboard_interrupt_during_parallel_simulations():
    # Workers take no signals; the interrupt reaches the main thread between two calls.
    code = script(
        """
import sys
import filmox
p = filmox.DataPy(*stack(count=5000), 0.1, 0.2)
print("ready", flush=True)
try:
    while True:
        p.simulate()
except KeyboardInterrupt:
    print("interrupted", flush=True)
"""
    )
    process = subprocess.Popen(
        [sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert process.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=60)
    finally:
        process.kill()
        process.wait()
    assert process.returncode == 0, err
    assert out.strip() == "interrupted"
