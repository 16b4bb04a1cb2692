"""The vector-lane transfer-matrix kernel against the step-by-step one, bit for bit.

The engine is plain C++ with no Python dependency, so the check compiles it together with a small
driver (tests/engine/kernel_agreement.cpp) and the step-by-step oracle
(tests/engine/reference_kernel.cpp) and runs a few hundred thousand random stacks, special values
included, through every variant the processor supports: each instruction set, with plain IEEE
division and with the fused-division sequence.
"""

import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
ENGINE = ROOT / "src" / "engine"
TESTS_ENGINE = ROOT / "tests" / "engine"

# Everything the driver is built from (other build scripts read this list too).
DRIVER_SOURCES = [
    TESTS_ENGINE / "kernel_agreement.cpp",
    TESTS_ENGINE / "reference_kernel.cpp",
    ENGINE / "matrix_pairs.cpp",
    ENGINE / "failure.cpp",
]
COMPILE = ["-std=c++20", "-O2", "-ffp-contract=off", "-fno-math-errno", f"-I{ROOT / 'src'}"]


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    binary = tmp_path_factory.mktemp("kernel") / "kernel_agreement"
    subprocess.run([compiler, *COMPILE, *map(str, DRIVER_SOURCES), "-o", str(binary)], check=True)
    return binary


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_lane_kernel_matches_reference_kernel(driver, seed):
    result = subprocess.run(
        [str(driver), "100000", str(seed)], capture_output=True, text=True, timeout=300
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 mismatches" in result.stdout
