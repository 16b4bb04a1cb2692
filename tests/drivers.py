"""Builds the project's native drivers (the C++ test drivers of tests/engine, the benchmark
programs of benchmarks) as targets of the project's own CMakeLists.txt, so that they are compiled
with exactly the engine's compiler options. The build is configured without the Python module and
needs no Python headers; it only needs CMake and a C++ compiler.

Standard library only: ci and benchmark scripts use it from interpreters without filmox.

    python tests/drivers.py BUILD_DIR TARGET... [-- CMAKE_ARGUMENT...]

configures BUILD_DIR (once), builds the targets and prints their paths, one a line.
"""

import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

TEST_DRIVERS = ("cpu_quota", "division_check", "kernel_agreement", "thread_pool")
BENCHMARK_PROGRAMS = ("kernel_variants", "floor")


def tool(name):
    """A build tool: the one next to this interpreter (a venv with the test extras), else PATH's."""
    beside = Path(sys.executable).parent / name
    return str(beside) if beside.exists() else shutil.which(name)


def compiler_available():
    return any(shutil.which(name) for name in ("c++", "g++", "clang++"))


class DriverBuild:
    """A CMake build tree of the drivers in `directory`, configured on first use."""

    def __init__(self, directory, cmake_args=()):
        self.directory = Path(directory)
        self.cmake_args = list(cmake_args)
        self.configured = False

    def configure(self):
        cmake = tool("cmake")
        if cmake is None:
            raise RuntimeError("cmake not found: install the test extras (pip install '.[test]')")
        command = [cmake, "-S", str(ROOT), "-B", str(self.directory)]
        ninja = tool("ninja")
        if ninja is not None:
            command += ["-G", "Ninja", f"-DCMAKE_MAKE_PROGRAM={ninja}"]
        command += [
            "-DCMAKE_BUILD_TYPE=Release",
            "-DFILMOX_BUILD_MODULE=OFF",
            "-DFILMOX_BUILD_TESTS=ON",
            "-DFILMOX_BUILD_BENCHMARKS=ON",
            *self.cmake_args,
        ]
        self._run(command)
        self.configured = True

    def build(self, *targets):
        """Builds `targets` (incrementally); returns their executables."""
        if not self.configured:
            self.configure()
        self._run([tool("cmake"), "--build", str(self.directory), "--target", *targets])
        return [self.directory / self.subdirectory(target) / target for target in targets]

    @staticmethod
    def subdirectory(target):
        # CMakeLists.txt defines its targets in the binary subfolder objects/.
        return "objects/tests/engine" if target in TEST_DRIVERS else "objects/benchmarks"

    @staticmethod
    def _run(command):
        result = subprocess.run(command, capture_output=True, text=True)
        if result.returncode != 0:
            raise RuntimeError(
                f"{' '.join(command)} failed (status {result.returncode}):\n"
                + result.stdout
                + result.stderr
            )


def main(argv):
    cmake_args = []
    if "--" in argv:
        cmake_args = argv[argv.index("--") + 1 :]
        argv = argv[: argv.index("--")]
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    for path in DriverBuild(argv[0], cmake_args).build(*argv[1:]):
        print(path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
