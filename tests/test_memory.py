"""Ownership: copies that cannot be made, references that must not leak, memory that stays flat."""

import os
import sys

import filmox
import numpy as np
import pytest

# Views over a single element that describe far more memory than the machine has: a copy of them
# cannot be allocated. NumPy itself refuses views whose byte size exceeds its index range, so the
# largest complex view it accepts stands for the overflow case.
HUGE_VECTOR = np.broadcast_to(np.float64(0.0), (2**40,))
HUGE_MATRIX = np.broadcast_to(np.complex128(0.0), (2**29, 2**29))


def reference_counts(objects):
    # Counted outside assert statements, where pytest's rewriting would hold extra references.
    return [sys.getrefcount(o) for o in objects]


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.parametrize("name", ["d", "n", "wl"])
def test_uncopyable_array_raises_memory_error(stack, name):
    arrays = dict(zip(["d", "n", "wl"], stack))
    arrays[name] = HUGE_MATRIX if name == "n" else HUGE_VECTOR
    before = reference_counts(arrays.values())
    with pytest.raises(MemoryError):
        filmox.DataPy(**arrays, theta=0.0, phi=0.0)
    after = reference_counts(arrays.values())
    assert after == before


def test_huge_views_are_refused_by_numpy_itself():
    with pytest.raises(ValueError):
        np.broadcast_to(np.complex128(0.0), (2**30, 2**29))


def failing_calls(d, n, wl, theta, phi):
    """Constructions that fail at each step, with the arguments held by the caller."""
    return [
        lambda: filmox.DataPy(d, n, wl, theta),
        lambda: filmox.DataPy(d, n, wl, theta, phi, x=theta),
        lambda: filmox.DataPy(d, n, wl, theta, phi, theta),
        lambda: filmox.DataPy(d, n, wl, theta, d=d),
        lambda: filmox.DataPy(n, n, wl, theta, phi),
        lambda: filmox.DataPy(d, d, wl, theta, phi),
        lambda: filmox.DataPy(d, n, n, theta, phi),
        lambda: filmox.DataPy(d, n, wl, d, phi),
        lambda: filmox.DataPy(d, n, wl, theta, n),
        lambda: filmox.DataPy(d, n[0], wl, theta, phi),
        lambda: filmox.DataPy(d, n[None], wl, theta, phi),
        lambda: filmox.DataPy(HUGE_VECTOR, n, wl, theta, phi),
        lambda: filmox.DataPy(d, HUGE_MATRIX, wl, theta, phi),
        lambda: filmox.DataPy(d, n[:, :1], wl, theta, phi).simulate(),
    ]


def test_no_reference_leaks(stack):
    d, n, wl = (a.copy() for a in stack)
    theta, phi = float(np.float64(0.3)), float(np.float64(0.4))  # fresh float objects
    watched = [d, n, wl, theta, phi, filmox.DataPy, filmox.Simulation, HUGE_VECTOR, HUGE_MATRIX]

    def exercise():
        data = filmox.DataPy(d, n, wl, theta, phi)
        for name in ("d", "n", "wl", "theta", "phi"):
            getattr(data, name)
        simulation = data.simulate()
        simulation.t, simulation.r  # noqa: B018
        for call in failing_calls(d, n, wl, theta, phi):
            try:
                call()
            except BaseException:  # noqa: B036 -- internal failures are expected here
                pass

    exercise()  # first use: NumPy's API and the exception class come into being
    before = reference_counts(watched)
    for _ in range(20):
        exercise()
    after = reference_counts(watched)
    assert after == before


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


def test_resident_memory_stays_flat():
    with open("/proc/self/maps") as maps:
        if "libasan" in maps.read():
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
