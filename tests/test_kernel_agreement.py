"""The vector-lane transfer-matrix kernel against the step-by-step one, bit for bit.

The engine is plain C++ with no Python dependency, so the check builds a small driver
(tests/engine/kernel_agreement.cpp) with the engine and the step-by-step oracle
(tests/engine/reference_kernel.cpp) and runs a few hundred thousand random stacks, special values
included, through every variant the processor supports: each instruction set, with plain IEEE
division and with the fused-division sequence.
"""

import subprocess

import pytest


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_lane_kernel_matches_reference_kernel(engine_driver, seed):
    result = subprocess.run(
        [str(engine_driver("kernel_agreement")), "100000", str(seed)],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 mismatches" in result.stdout
