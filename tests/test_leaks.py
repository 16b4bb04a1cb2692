"""Soak test for leaks: 100,000 cycles of successful and failing use must leave reference counts
unchanged and resident memory flat.

One cycle constructs, simulates (sequentially with W <= 100 and on the worker pool with W >= 101)
and reads every attribute; it also runs constructions that fail in argument binding, in array and
number conversion and in the dimension check, and simulations that fail on both paths. Internal
failures write a report to standard error each time; the soak sends standard error to /dev/null.

It takes a few seconds. It is marked `slow` so that the sanitizer run leaves it out: there it
takes many times longer, and the quarantine of freed memory makes a resident-memory bound
meaningless.
"""

import contextlib
import gc
import os
import sys

import filmox
import numpy as np
import pytest

CYCLES = 100_000
WARM_UP = 5_000
# Growth allowed over the measured cycles. A leaked copy of any one input array (at least 800
# bytes per cycle below) would add about 75 MB; a leaked Python object per cycle, 95,000 blocks.
RSS_BOUND = 8 * 2**20
BLOCKS_BOUND = 2_000

pytestmark = pytest.mark.slow


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@contextlib.contextmanager
def stderr_discarded():
    sys.stderr.flush()
    saved = os.dup(2)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 2)
    try:
        yield
    finally:
        os.dup2(saved, 2)
        os.close(saved)


def internal_failure_class():
    with stderr_discarded():
        try:
            filmox.DataPy(np.zeros(0), np.zeros(1, complex), np.zeros(0), 0.0, 0.0)
        except BaseException as error:  # noqa: BLE001 - the class is what we want
            return type(error)
    raise AssertionError("a one-dimensional n was accepted")


def make_inputs():
    # d is longer than the one layer needs so that its copies are not tiny.
    d = np.linspace(50.0, 150.0, 100)
    n_small = np.full((3, 7), 1.5 + 0.01j)
    n_small[0] = 1.0
    n_large = np.full((3, 101), 1.4 + 0.02j)
    n_large[0] = 1.0
    wl_small = np.linspace(400.0, 700.0, 7)
    wl_large = np.linspace(400.0, 700.0, 101)
    # Numbers that are not cached by the interpreter, so their reference counts mean something.
    theta = float("0.3")
    phi = float("1.1")
    return d, n_small, n_large, wl_small, wl_large, theta, phi


def test_no_leaks_over_many_cycles():
    InternalFailure = internal_failure_class()
    d, n_small, n_large, wl_small, wl_large, theta, phi = make_inputs()
    n_3d = n_small.reshape(3, 7, 1)
    as_list = [1.0, 2.0]
    too_big = 10**400
    not_a_number = "0.3"
    narrow_small = n_small[:, :3]
    narrow_large = n_large[:, :50]

    watched = {
        "d": d,
        "n": n_small,
        "n (parallel)": n_large,
        "wl": wl_small,
        "wl (parallel)": wl_large,
        "theta": theta,
        "phi": phi,
        "list argument": as_list,
        "int argument": too_big,
        "str argument": not_a_number,
        "3-D n": n_3d,
        "narrow n": narrow_small,
        "narrow n (parallel)": narrow_large,
        "DataPy": filmox.DataPy,
        "Simulation": filmox.Simulation,
        "InternalFailure": InternalFailure,
        "TypeError": TypeError,
        "OverflowError": OverflowError,
    }

    def cycle():
        for n, wl in ((n_small, wl_small), (n_large, wl_large)):
            stack = filmox.DataPy(d, n, wl, theta, phi)
            result = stack.simulate()
            read = (stack.d, stack.n, stack.wl, stack.theta, stack.phi, result.r, result.t)
            assert len(read) == 7
        for arguments, kwargs, error in (
            ((d, n_small, wl_small, theta, phi, phi), {}, TypeError),
            ((d, n_small, wl_small, theta), {"theta": phi}, TypeError),
            ((d, n_small), {"x": phi}, TypeError),
            ((as_list, n_small, wl_small, theta, phi), {}, TypeError),
            ((d, n_small, wl_small, not_a_number, phi), {}, TypeError),
            ((d, n_small, wl_small, theta, too_big), {}, OverflowError),
            ((d, n_3d, wl_small, theta, phi), {}, InternalFailure),
        ):
            try:
                filmox.DataPy(*arguments, **kwargs)
            except error:
                pass
        for n, wl in ((narrow_small, wl_small), (narrow_large, wl_large)):
            stack = filmox.DataPy(d, n, wl, theta, phi)
            try:
                stack.simulate()
            except InternalFailure:
                pass
        try:
            filmox.Simulation()
        except TypeError:
            pass

    with stderr_discarded():
        for _ in range(WARM_UP):
            cycle()
        gc.collect()
        counts = {name: sys.getrefcount(value) for name, value in watched.items()}
        rss, blocks = resident_bytes(), sys.getallocatedblocks()
        for _ in range(WARM_UP, CYCLES):
            cycle()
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
