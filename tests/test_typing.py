"""The installed stub package filmox-stubs: mypy --strict accepts the examples and rejects misuse
of the API (which it would not if the stubs were missing or too loose)."""

import re
import subprocess
import sys
import textwrap
from importlib.util import find_spec
from pathlib import Path

import pytest

pytest.importorskip("mypy")

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# Lines marked "# E" must draw a mypy error, every other line none.
MISUSE = textwrap.dedent(
    """
    import numpy as np
    import filmox

    d = np.zeros(1)
    n = np.ones((3, 1), dtype=np.complex128)
    wl = np.array([500.0])
    stack = filmox.DataPy(d, n, wl, 0.1, 0)
    stack = filmox.DataPy(d=d, n=n, wl=wl, theta=np.float64(0.1), phi=True)
    simulation = stack.simulate()
    reveal_type(simulation.r)
    reveal_type(simulation.t)
    reveal_type(stack.n)
    reveal_type(stack.phi)
    filmox.DataPy([1.0], n, wl, 0.1, 0.0)  # E
    filmox.DataPy(d, np.zeros((3, 1)), wl, 0.1, 0.0)  # E
    filmox.DataPy(d, n, wl, "0.1", 0.0)  # E
    filmox.DataPy(d, n, wl, 0.1)  # E
    filmox.DataPy(d, n, wl, 0.1, 0.0, 1.0)  # E
    filmox.DataPy(d, n, wl, 0.1, 0.0, lam=1.0)  # E
    stack.simulate(1)  # E
    simulation.r = simulation.t  # E
    stack.d = d  # E
    simulation.reflectance  # E
    filmox.InternalFailure  # E
    class Thicker(filmox.DataPy): ...  # E
    """
)


# The toolkit's options are literals and its results named tuples that still unpack.
TOOLKIT_MISUSE = textwrap.dedent(
    """
    import numpy as np
    from filmox_tools import Stack, coated_plate, fit_thicknesses, materials

    wl = np.linspace(400.0, 800.0, 5)
    stack = Stack([(materials.MGF2, 99.6)])
    r, t = stack.spectrum(wl, 10.0, "p")
    reveal_type(stack.sweep(wl, [0.0, 10.0]).T)
    fitted, rms = fit_thicknesses(stack, wl, r)
    reveal_type(fit_thicknesses(stack, wl, r).uncertainty)
    reveal_type(rms)
    reveal_type(stack.ellipsometry(wl, 70.0).delta)
    e2 = stack.field(wl, 10.0, "p", z_nm=[0.0, 50.0])
    stack.spectrum(wl, 10.0, "P")  # E
    coated_plate(materials.BK7, 1.0, wl, pol="unpolarised")  # E
    fit_thicknesses(stack, wl, r, quantity="A")  # E
    stack.jacobian(wl, 10.0, "s", "T")  # E
    stack.ellipsometry(wl, 70.0, convention="TMM")  # E
    """
)


def run_mypy(request, workdir, *targets):
    """mypy --strict on `targets`, run from `workdir` so that only installed packages count."""
    config = ["[mypy]"]
    # Optional libraries of the examples and the toolkit; filmox itself must always resolve.
    for library in ("matplotlib", "distributed", "torch", "jax"):
        if find_spec(library) is None:
            config += [f"[mypy-{library}.*]", "ignore_missing_imports = True"]
    # Without PyTorch, torch.autograd.Function and once_differentiable are of type Any, which
    # the toolkit's wrapper subclasses and decorates with; with PyTorch installed they are typed
    # and the wrapper is checked in full.
    if find_spec("torch") is None:
        config += [
            "[mypy-filmox_tools.torch]",
            "disallow_subclassing_any = False",
            "disallow_untyped_decorators = False",
        ]
    (workdir / "mypy.ini").write_text("\n".join(config) + "\n")
    # Warm runs take a second instead of tens; without pytest's cache, a fresh one per test.
    store = getattr(request.config, "cache", None)
    cache = store.mkdir("mypy") if store is not None else workdir / ".mypy_cache"
    command = [sys.executable, "-m", "mypy", "--strict", "--config-file", "mypy.ini"]
    command += ["--cache-dir", str(cache), "--untyped-calls-exclude=distributed"]
    return subprocess.run(
        [*command, *map(str, targets)],
        cwd=workdir,
        capture_output=True,
        text=True,
        timeout=600,
        check=False,
    )


def test_examples_pass_mypy_strict(request, tmp_path):
    result = run_mypy(request, tmp_path, *sorted(EXAMPLES.glob("*.py")))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout


def test_toolkit_package_passes_mypy_strict(request, tmp_path):
    # The installed package, found through its py.typed marker.
    result = run_mypy(request, tmp_path, "-p", "filmox_tools")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Success: no issues found" in result.stdout


def test_stubs_type_the_api_and_reject_misuse(request, tmp_path):
    (tmp_path / "misuse.py").write_text(MISUSE)
    result = run_mypy(request, tmp_path, "misuse.py")
    output = result.stdout + result.stderr
    assert result.returncode == 1, output

    lines = MISUSE.splitlines()
    expected = {number for number, line in enumerate(lines, 1) if line.endswith("# E")}
    reported = {int(m) for m in re.findall(r"^misuse\.py:(\d+): error:", output, re.M)}
    wrong = {number: lines[number - 1] for number in expected ^ reported}
    assert not wrong, (wrong, output)

    revealed = re.findall(r'^misuse\.py:\d+: note: Revealed type is "(.*)"$', output, re.M)
    assert len(revealed) == 4, output
    r, t, n, phi = revealed
    assert r == t and r.endswith("numpy.dtype[numpy.float64]]"), r
    assert n.endswith("numpy.dtype[numpy.complex128]]"), n
    assert phi in ("float", "builtins.float"), phi


def test_toolkit_options_are_literals_and_results_unpack(request, tmp_path):
    (tmp_path / "toolkit.py").write_text(TOOLKIT_MISUSE)
    result = run_mypy(request, tmp_path, "toolkit.py")
    output = result.stdout + result.stderr
    lines = TOOLKIT_MISUSE.splitlines()
    expected = {number for number, line in enumerate(lines, 1) if line.endswith("# E")}
    reported = {int(m) for m in re.findall(r"^toolkit\.py:(\d+): error:", output, re.M)}
    assert expected == reported, output
    revealed = re.findall(r'^toolkit\.py:\d+: note: Revealed type is "(.*)"$', output, re.M)
    assert len(revealed) == 4, output
    sweep_t, uncertainty, rms, delta = revealed
    assert sweep_t.endswith("numpy.dtype[numpy.float64]]"), sweep_t
    assert uncertainty.endswith("numpy.dtype[numpy.float64]]"), uncertainty
    assert rms in ("float", "builtins.float"), rms
    assert delta.endswith("numpy.dtype[numpy.float64]]"), delta
