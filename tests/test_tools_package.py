"""The package as a user and its own modules see it: `dir(filmox_tools)` is its API, and one
module evaluates (the others reach neither the native core, nor filmox, nor another module's
private names)."""

import ast
import subprocess
import sys
from pathlib import Path

import pytest

import filmox_tools

PACKAGE = Path(filmox_tools.__file__).resolve().parent
# The one module that calls the native core and filmox.DataPy.
EVALUATING = "_evaluation.py"


def test_dir_shows_the_api_and_nothing_of_the_setup():
    names = dir(filmox_tools)
    assert names == sorted(filmox_tools.__all__)
    for setup in ("sys", "annotations", "extend_path", "_core", "stack", "_evaluation"):
        assert setup not in names
    for name in names:
        assert getattr(filmox_tools, name) is not None


def test_a_fresh_interpreter_sees_the_same_names():
    script = "import filmox_tools; print(' '.join(dir(filmox_tools)))"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.split() == sorted(filmox_tools.__all__)


def test_importing_the_toolkit_imports_neither_pytorch_nor_jax():
    # Their wrappers, filmox_tools.torch and filmox_tools.jax, are optional: imported by name.
    script = "import sys, filmox_tools; print(sorted({'torch', 'jax'} & set(sys.modules)))"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize(("module", "library"), [("torch", "PyTorch"), ("jax", "JAX")])
def test_a_wrapper_without_its_framework_names_its_extra(module, library):
    # sys.modules[name] = None makes `import name` fail, as where it is not installed.
    script = (
        f"import sys; sys.modules[{module!r}] = None\n"
        f"try:\n    import filmox_tools.{module}\nexcept ImportError as error:\n    print(error)"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == (
        f"filmox_tools.{module} needs {library}: pip install 'filmox[{module}]'"
    )


def _imports(path):
    """(module, name) of every `from X import name` and (module, None) of every `import X`."""
    tree = ast.parse(path.read_text())
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            for alias in node.names:
                yield ("." * node.level + (node.module or ""), alias.name)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                yield (alias.name, None)


def test_only_the_evaluation_module_calls_the_core_and_filmox():
    modules = sorted(PACKAGE.glob("*.py"))
    assert any(path.name == EVALUATING for path in modules)
    for path in modules:
        if path.name == EVALUATING:
            continue
        for module, name in _imports(path):
            assert module != "filmox", f"{path.name} imports filmox"
            assert name != "_core" and not module.endswith("_core"), f"{path.name} imports _core"


def test_no_module_imports_another_modules_private_names():
    # A private module (`from . import _core`, `from ._checks import ...`) is the package's
    # own; a private name inside another module (`from .stack import _medium`) is not.
    for path in sorted(PACKAGE.glob("*.py")):
        for module, name in _imports(path):
            if name is not None and module.startswith(".") and module != ".":
                assert not name.startswith("_"), f"{path.name} imports {name} from {module}"


def _package_imports(path):
    """The package's modules that `path` imports, those for type checkers included."""
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            if node.module:
                yield node.module.split(".")[0]
            else:
                yield from (alias.name for alias in node.names)


def test_the_modules_import_each_other_without_a_cycle():
    # Also through the imports for type checkers: a module that needs another's types while
    # that one needs it back is one module split in two.
    graph = {
        path.stem: set(_package_imports(path))
        for path in PACKAGE.glob("*.py")
        if path.stem != "__init__"
    }
    assert graph["stack"] and graph["targets"]  # the scan finds imports
    state = {}

    def visit(module, trail):
        if state.get(module) == "done":
            return
        assert state.get(module) != "open", f"import cycle: {' -> '.join([*trail, module])}"
        state[module] = "open"
        for imported in sorted(graph.get(module, ())):
            visit(imported, [*trail, module])
        state[module] = "done"

    for module in sorted(graph):
        visit(module, [])
