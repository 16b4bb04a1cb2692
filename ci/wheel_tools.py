"""Helpers of ci/wheels.sh that read the project's configuration or its tests.

Usage:
    wheel_tools.py build-requirements        the build requirements of pyproject.toml, one a line
    wheel_tools.py build-backend             the build backend that pyproject.toml names
    wheel_tools.py backend-requirements NAME what backend NAME asks for besides (run it with the
                                             interpreter that builds: the answer may depend on it)
    wheel_tools.py check-packages WHEEL      fails unless every wheel.packages entry is in WHEEL

Run from the project's root. Reading pyproject.toml needs Python 3.11 or later (tomllib);
backend-requirements runs on any supported interpreter.
"""

from __future__ import annotations

import importlib
import posixpath
import sys
import zipfile
from typing import Any


def pyproject() -> dict[str, Any]:
    import tomllib

    with open("pyproject.toml", "rb") as file:
        return tomllib.load(file)


def build_requirements() -> int:
    print("\n".join(pyproject()["build-system"]["requires"]))
    return 0


def build_backend() -> int:
    print(pyproject()["build-system"]["build-backend"])
    return 0


def backend_requirements(name: str) -> int:
    module, _, attribute = name.partition(":")
    backend: Any = importlib.import_module(module)
    if attribute:
        backend = getattr(backend, attribute)
    print("\n".join(backend.get_requires_for_build_wheel({})))
    return 0


def check_packages(wheel: str) -> int:
    packages = pyproject()["tool"]["scikit-build"]["wheel"].get("packages", [])
    if isinstance(packages, dict):
        packages = list(packages)
    names = zipfile.ZipFile(wheel).namelist()
    tops = {name.split("/")[0] for name in names}
    missing = [p for p in packages if posixpath.basename(p.rstrip("/")) not in tops]
    print("packages:", ", ".join(sorted(t for t in tops if not t.endswith((".so", ".dist-info")))))
    if missing:
        print(f"wheel.packages entries missing from {wheel}: {', '.join(missing)}")
        return 1
    return 0


COMMANDS = {
    "build-requirements": build_requirements,
    "build-backend": build_backend,
    "backend-requirements": backend_requirements,
    "check-packages": check_packages,
}


def main(argv: list[str]) -> int:
    if not argv or argv[0] not in COMMANDS:
        print(__doc__, file=sys.stderr)
        return 2
    return COMMANDS[argv[0]](*argv[1:])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
