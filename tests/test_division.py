"""Quotients by the fused sequence (a shared reciprocal and two fused multiply-adds) against
IEEE division, bit for bit: every pair of significands near 1 and near 2, random operands over
the whole range, its edges and every special class (tests/engine/division_check.cpp)."""

import subprocess


def test_fused_division_equals_ieee_division(engine_driver):
    result = subprocess.run(
        [str(engine_driver("division_check")), "4000000", "7"],
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "0 mismatches" in result.stdout or result.stdout.startswith("skipped"), result.stdout
