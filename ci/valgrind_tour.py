"""A short tour of every entry point of filmox, for runs under a memory checker (valgrind).

Covers construction from every memory layout (contiguous in either order, reversed, strided,
broadcast, unaligned, read-only, empty, subclasses), every kind of failing construction, sequential
and parallel simulations, failing simulations on both paths, every getter, threads and a forked
child. Exits non-zero if a result is not what it must be.

Usage: valgrind_tour.py           everything but the fork
       valgrind_tour.py --fork    a forked child that simulates on a pool of its own (a memory
                                  checker's leak report is meaningless in a child, which inherits
                                  its parent's heap)

ci/valgrind.sh runs it; for the smoke test of an installed wheel see examples/wheel_smoke.py.
"""

import os
import sys
import threading

import filmox
import numpy as np


def stack(count, media=3):
    wl = np.linspace(400.0, 800.0, count)
    n = np.empty((media, count), dtype=np.complex128)
    n[:] = 1.45 + 0.01j
    n[0] = 1.0
    return np.linspace(80.0, 120.0, max(media - 2, 0)), n, wl


def unaligned(array):
    raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
    out = raw[1:].view(array.dtype).reshape(array.shape)
    out[...] = array
    return out


def read_all(p):
    return p.d, p.n, p.wl, p.theta, p.phi


def expect_failure(kind, call):
    try:
        call()
    except kind:
        return
    raise AssertionError(f"{call} did not raise {kind}")


def main():
    d, n, wl = stack(7, media=4)
    reference = filmox.DataPy(d, n, wl, 0.2, 0.4)
    r = reference.simulate().r

    # Every layout stores what NumPy shows at each index.
    layouts = [
        (d[::-1].copy()[::-1], n, wl),
        (d, np.asfortranarray(n), wl),
        (d, n[::-1, ::-1].copy()[::-1, ::-1], wl[::-1].copy()[::-1]),
        (unaligned(d), unaligned(n), unaligned(wl)),
        (np.repeat(d, 2)[::2], np.repeat(n, 2, axis=1)[:, ::2], np.repeat(wl, 3)[::3]),
        (d, n.view(np.ma.MaskedArray), np.asmatrix(wl).A1),
    ]
    for layout in layouts:
        p = filmox.DataPy(*layout, 0.2, 0.4)
        for stored, given in zip(read_all(p)[:3], layout):
            assert stored.tobytes() == np.asarray(given).tobytes()
        assert p.simulate().r.tobytes() == r.tobytes()
    broadcast = filmox.DataPy(d, np.broadcast_to(n[:, :1], n.shape), wl, 0.2, 0.4)
    read_all(broadcast)
    broadcast.simulate()
    readonly = n.copy()
    readonly.flags.writeable = False
    filmox.DataPy(d, readonly, wl, 0.2, 0.4).simulate()
    for empty in ((d[:0], n[:, :0], wl[:0]), (d, n[:0], wl[:0]), (d[:0], n[:0, :0], wl[:0])):
        p = filmox.DataPy(*empty, 0.0, 0.0)
        read_all(p)
        assert p.simulate().t.shape == (0,)

    # Failing constructions.
    internal_failure = None
    for call in (
        lambda: filmox.DataPy(),
        lambda: filmox.DataPy(d, n, wl, 0.1, 0.2, 0.3),
        lambda: filmox.DataPy(d, n, wl, 0.1, 0.2, theta=1.0),
        lambda: filmox.DataPy(d, n, x=1.0),
        lambda: filmox.DataPy(list(d), n, wl, 0.1, 0.2),
        lambda: filmox.DataPy(d, n.real.copy(), wl, 0.1, 0.2),
        lambda: filmox.DataPy(d, n, wl.astype(np.float32), 0.1, 0.2),
        lambda: filmox.DataPy(d, n, wl, "x", 0.2),
        lambda: filmox.Simulation(),
    ):
        expect_failure(TypeError, call)
    expect_failure(OverflowError, lambda: filmox.DataPy(d, n, wl, 0.1, 10**400))
    try:
        filmox.DataPy(d, n.reshape(-1), wl, 0.1, 0.2)
    except BaseException as error:  # noqa: BLE001 - the internal failure class
        internal_failure = type(error)
    assert internal_failure is not None and internal_failure.__name__ == "InternalFailure"

    # Sequential and parallel simulations, and failing ones on both paths.
    for count in (1, 100, 101, 600):
        p = filmox.DataPy(*stack(count), 0.3, 0.1)
        s = p.simulate()
        assert s.r.shape == s.t.shape == (count,)
        narrow = filmox.DataPy(p.d, p.n[:, : count - 1], p.wl, 0.3, 0.1)
        expect_failure(internal_failure, narrow.simulate)
        read_all(narrow)
        expect_failure(internal_failure, filmox.DataPy(p.d, p.n[:1], p.wl, 0.3, 0.1).simulate)

    # Threads sharing instances.
    shared = filmox.DataPy(*stack(300), 0.3, 0.1)
    expected = shared.simulate().r.tobytes()
    failures = []

    def work():
        for _ in range(5):
            if shared.simulate().r.tobytes() != expected:
                failures.append("shared")
            private = filmox.DataPy(*stack(150), 0.3, 0.1)
            read_all(private)
            private.simulate()

    threads = [threading.Thread(target=work) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures

    print("valgrind tour: all entry points exercised")
    return 0


def fork():
    shared = filmox.DataPy(*stack(300), 0.3, 0.1)
    expected = shared.simulate().r.tobytes()  # the parent's pool exists from here on
    pid = os.fork()
    if pid == 0:
        small = filmox.DataPy(*stack(20), 0.3, 0.1)
        ok = shared.simulate().r.tobytes() == expected and small.simulate().r.shape == (20,)
        os._exit(0 if ok else 1)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, status
    assert shared.simulate().r.tobytes() == expected
    print("valgrind tour: forked child simulated")
    return 0


if __name__ == "__main__":
    sys.exit(fork() if sys.argv[1:] == ["--fork"] else main())
