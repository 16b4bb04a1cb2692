"""The worker pool's parallel loop, driven directly from C++ (tests/engine/thread_pool.cpp).

Each run is a fresh process with its own pool of FILMOX_NUM_THREADS threads; the driver checks
that every index is handled exactly once, that each result lands in its own slot, that pieces
respect the grain, and reports how many threads the process has.
"""

import os
import subprocess

import pytest

# (wavelength count, grain, repetitions in one process)
LOOPS = {
    "empty range": (0, 1, 20),
    "empty range, coarse grain": (0, 8, 20),
    "one index": (1, 1, 20),
    "two indices": (2, 1, 20),
    "uneven, short": (7, 4, 20),
    "whole grains": (8, 4, 20),
    "one past whole grains": (9, 4, 20),
    "uneven, grain 8": (99, 8, 20),
    "hundred": (100, 1, 20),
    "hundred and one": (101, 8, 20),
    "prime count, grain 3": (257, 3, 20),
    "thousand, grain 4": (1000, 4, 20),
    "grain 64": (4097, 64, 10),
    "large and uneven": (100_003, 7, 3),
    "grain larger than the range": (5, 1000, 20),
    "grain equal to the range": (64, 64, 20),
    "grain one more than the range": (63, 64, 20),
}


@pytest.fixture(scope="module")
def driver(engine_driver):
    return engine_driver("thread_pool")


def run_driver(driver, *arguments, threads):
    return subprocess.run(
        [str(driver), *map(str, arguments)],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "FILMOX_NUM_THREADS": str(threads)},
    )


@pytest.mark.parametrize("threads", [1, 2, 3, 4])
@pytest.mark.parametrize(("count", "grain", "repeat"), LOOPS.values(), ids=LOOPS)
def test_parallel_for(driver, threads, count, grain, repeat):
    result = run_driver(driver, "loop", count, grain, repeat, threads=threads)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == ["threads", str(threads), "ok"]
