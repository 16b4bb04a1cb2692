"""Leaks: repeated successful and failing use must leave reference counts unchanged and memory
flat.

One cycle constructs, simulates (sequentially with W <= 100 and on the worker pool with W >= 101)
and reads every attribute; it also runs constructions that fail in argument binding, in array and
number conversion and in the dimension check, and simulations that fail on both paths. The quick
probe runs a few cycles, with failures at every step of a construction added (copies that cannot
be allocated among them); the soak runs 100,000 cycles and also bounds the growth of allocated
blocks and resident memory. Internal failures write a report to standard error each time; the
cycles send standard error to /dev/null.

The soak takes a few seconds. It is marked `slow` so that the sanitizer run leaves it out: there
it takes many times longer, and the quarantine of freed memory makes a resident-memory bound
meaningless.
"""

import gc
import sys

import filmox
import numpy as np
import pytest
from helpers import (
    HUGE_MATRIX,
    HUGE_VECTOR,
    internal_failure_class,
    reference_counts,
    resident_bytes,
    stderr_discarded,
    under_address_sanitizer,
)

CYCLES = 100_000
WARM_UP = 5_000
# Growth allowed over the measured soak cycles. A leaked copy of any one input array (at least
# 800 bytes per cycle below) would add about 75 MB; a leaked Python object per cycle, 95,000
# blocks.
RSS_BOUND = 8 * 2**20
BLOCKS_BOUND = 2_000


class Workload:
    """The inputs of a cycle, held here so that their reference counts can be watched."""

    def __init__(self):
        # d is longer than the one layer needs so that its copies are not tiny.
        self.d = np.linspace(50.0, 150.0, 100)
        self.n_small = np.full((3, 7), 1.5 + 0.01j)
        self.n_small[0] = 1.0
        self.n_large = np.full((3, 101), 1.4 + 0.02j)
        self.n_large[0] = 1.0
        self.wl_small = np.linspace(400.0, 700.0, 7)
        self.wl_large = np.linspace(400.0, 700.0, 101)
        # Numbers that are not cached by the interpreter, so their reference counts mean something.
        self.theta = float("0.3")
        self.phi = float("1.1")
        self.n_3d = self.n_small.reshape(3, 7, 1)
        self.as_list = [1.0, 2.0]
        self.too_big = 10**400
        self.not_a_number = "0.3"
        self.narrow_small = self.n_small[:, :3]
        self.narrow_large = self.n_large[:, :50]
        self.internal_failure = internal_failure_class()

    def watched(self):
        return {
            "d": self.d,
            "n": self.n_small,
            "n (parallel)": self.n_large,
            "wl": self.wl_small,
            "wl (parallel)": self.wl_large,
            "theta": self.theta,
            "phi": self.phi,
            "list argument": self.as_list,
            "int argument": self.too_big,
            "str argument": self.not_a_number,
            "3-D n": self.n_3d,
            "narrow n": self.narrow_small,
            "narrow n (parallel)": self.narrow_large,
            "huge vector": HUGE_VECTOR,
            "huge matrix": HUGE_MATRIX,
            "DataPy": filmox.DataPy,
            "Simulation": filmox.Simulation,
            "InternalFailure": self.internal_failure,
            "TypeError": TypeError,
            "OverflowError": OverflowError,
            "MemoryError": MemoryError,
        }

    def cycle(self):
        d, theta, phi = self.d, self.theta, self.phi
        n_small, wl_small = self.n_small, self.wl_small
        for n, wl in ((n_small, wl_small), (self.n_large, self.wl_large)):
            stack = filmox.DataPy(d, n, wl, theta, phi)
            result = stack.simulate()
            read = (stack.d, stack.n, stack.wl, stack.theta, stack.phi, result.r, result.t)
            assert len(read) == 7
        for arguments, kwargs, error in (
            ((d, n_small, wl_small, theta, phi, phi), {}, TypeError),
            ((d, n_small, wl_small, theta), {"theta": phi}, TypeError),
            ((d, n_small), {"x": phi}, TypeError),
            ((self.as_list, n_small, wl_small, theta, phi), {}, TypeError),
            ((d, n_small, wl_small, self.not_a_number, phi), {}, TypeError),
            ((d, n_small, wl_small, theta, self.too_big), {}, OverflowError),
            ((d, self.n_3d, wl_small, theta, phi), {}, self.internal_failure),
        ):
            try:
                filmox.DataPy(*arguments, **kwargs)
            except error:
                pass
        for n, wl in ((self.narrow_small, wl_small), (self.narrow_large, self.wl_large)):
            stack = filmox.DataPy(d, n, wl, theta, phi)
            try:
                stack.simulate()
            except self.internal_failure:
                pass
        try:
            filmox.Simulation()
        except TypeError:
            pass

    def failing_steps(self):
        """Constructions that fail at each step, with the arguments held by the caller."""
        d, n, wl, theta, phi = self.d, self.n_small, self.wl_small, self.theta, self.phi
        for call, error in [
            (lambda: filmox.DataPy(d, n, wl, theta), TypeError),
            (lambda: filmox.DataPy(d, n, wl, theta, phi, x=theta), TypeError),
            (lambda: filmox.DataPy(d, n, wl, theta, d=d), TypeError),
            (lambda: filmox.DataPy(n, n, wl, theta, phi), TypeError),
            (lambda: filmox.DataPy(d, d, wl, theta, phi), TypeError),
            (lambda: filmox.DataPy(d, n, n, theta, phi), TypeError),
            (lambda: filmox.DataPy(d, n, wl, d, phi), TypeError),
            (lambda: filmox.DataPy(d, n, wl, theta, n), TypeError),
            (lambda: filmox.DataPy(d, n[0], wl, theta, phi), self.internal_failure),
            (lambda: filmox.DataPy(d, n[None], wl, theta, phi), self.internal_failure),
            (lambda: filmox.DataPy(HUGE_VECTOR, n, wl, theta, phi), MemoryError),
            (lambda: filmox.DataPy(d, HUGE_MATRIX, wl, theta, phi), MemoryError),
        ]:
            with pytest.raises(error):
                call()


@pytest.fixture
def workload():
    return Workload()


def test_no_reference_leaks(workload):
    watched = workload.watched()

    def exercise():
        workload.cycle()
        workload.failing_steps()

    with stderr_discarded():
        exercise()  # first use: NumPy's API and the exception class come into being
        gc.collect()
        before = reference_counts(watched.values())
        for _ in range(20):
            exercise()
        gc.collect()
        after = reference_counts(watched.values())
    changed = {name: pair for name, *pair in zip(watched, before, after) if pair[0] != pair[1]}
    assert not changed, f"reference counts changed (before, after): {changed}"


def test_instances_hold_their_type_only_while_alive(stack):
    types = [filmox.DataPy, filmox.Simulation]
    before = reference_counts(types)
    instances = [filmox.DataPy(*stack, 0.0, 0.0) for _ in range(50)]
    simulations = [data.simulate() for data in instances]
    alive = reference_counts(types)
    del instances, simulations
    after = reference_counts(types)
    assert alive == [before[0] + 50, before[1] + 50]
    assert after == before


def test_resident_memory_stays_flat_with_large_buffers():
    if under_address_sanitizer():
        pytest.skip("the address sanitizer holds freed memory in quarantine")
    # Every buffer that a round allocates natively is at least 160 kB: a leak of any one of them
    # per round adds more than 30 MiB over the rounds below.
    wl = np.linspace(400.0, 800.0, 100_000)
    n = np.ones((2, wl.size), complex)[:, ::-1]
    d = np.ones(2 * wl.size)[::2]
    short = 20_000  # evaluated on the worker pool

    def round_trip():
        data = filmox.DataPy(d, n, wl, 0.1, 0.2)
        data.d, data.n, data.wl  # noqa: B018
        filmox.DataPy(d, n[:, :short], wl[:short], 0.1, 0.2).simulate().r  # noqa: B018
        try:
            filmox.DataPy(d, n, HUGE_VECTOR, 0.1, 0.2)
        except MemoryError:
            pass

    for _ in range(10):
        round_trip()
    start = resident_bytes()
    rounds = 200
    for _ in range(rounds):
        round_trip()
    growth = resident_bytes() - start
    print(f"resident memory growth over {rounds} rounds: {growth / 2**20:.2f} MiB")
    assert growth < 16 * 2**20


@pytest.mark.slow
def test_no_leaks_over_many_cycles(workload):
    watched = workload.watched()
    with stderr_discarded():
        for _ in range(WARM_UP):
            workload.cycle()
        gc.collect()
        counts = {name: sys.getrefcount(value) for name, value in watched.items()}
        rss, blocks = resident_bytes(), sys.getallocatedblocks()
        for _ in range(WARM_UP, CYCLES):
            workload.cycle()
        gc.collect()
        rss_growth = resident_bytes() - rss
        blocks_growth = sys.getallocatedblocks() - blocks
        changed = {
            name: (counts[name], sys.getrefcount(value))
            for name, value in watched.items()
            if sys.getrefcount(value) != counts[name]
        }

    print(
        f"\n{CYCLES - WARM_UP} cycles: resident memory grew by {rss_growth / 2**20:.2f} MiB, "
        f"allocated blocks by {blocks_growth}"
    )
    assert not changed, f"reference counts changed (before, after): {changed}"
    assert blocks_growth < BLOCKS_BOUND
    assert rss_growth < RSS_BOUND
