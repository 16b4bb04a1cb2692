"""Many Python threads and forked children using the module at once give the results of one
thread alone.

Eight threads construct, simulate and read private instances and instances shared between them,
sequential (W <= 100) and parallel (W >= 101) spectra alike, while a ninth forks children that
simulate (building their own worker pool) and exit. A watchdog ends the process with a traceback
dump if anything hangs, so a deadlock fails CI instead of blocking it. (Forks without the load of
other threads: test_fork.py.)
"""

import faulthandler
import os
import signal
import threading
import time

import filmox
import numpy as np
import pytest
from helpers import internal_failure_class

THREADS = 8
DURATION = 3.0  # seconds of mixed load per test
WATCHDOG = 120.0  # seconds before a hang is declared
COUNTS = (1, 37, 100, 101, 257)  # wavelengths: both sides of the parallel limit


def make_stack(count, seed):
    rng = np.random.default_rng(seed)
    media = 2 + seed % 4
    d = rng.uniform(20.0, 400.0, media - 2)
    n = rng.uniform(1.0, 2.5, (media, count)) + 1j * rng.uniform(0.0, 0.1, (media, count))
    n[0] = 1.0
    wl = np.linspace(380.0, 1000.0, count)
    return d, n, wl, 0.1 * seed, 0.3 * seed


def spectra_bytes(simulation):
    return simulation.r.tobytes(), simulation.t.tobytes()


@pytest.fixture(scope="module")
def cases():
    """Stacks and the spectra that one thread alone computes for them."""
    table = []
    for seed, count in enumerate(COUNTS * 2):
        arguments = make_stack(count, seed)
        stack = filmox.DataPy(*arguments)
        table.append((arguments, stack, spectra_bytes(stack.simulate())))
    return table


@pytest.fixture
def watchdog():
    faulthandler.dump_traceback_later(WATCHDOG, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def run_threads(target, count):
    errors = []

    def guarded(index):
        try:
            target(index)
        except BaseException as error:  # noqa: BLE001 - reported by the main thread
            errors.append((index, error))

    threads = [threading.Thread(target=guarded, args=(i,), daemon=True) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(WATCHDOG)
        assert not thread.is_alive(), "a thread did not finish"
    assert not errors, errors


def mixed_load(cases, index, deadline, failing):
    """One thread's loop: private and shared instances, every getter, failing calls too."""
    rng = np.random.default_rng(index)
    iterations = 0
    while time.monotonic() < deadline or iterations < 20:
        arguments, shared, expected = cases[rng.integers(len(cases))]
        d, n, wl, theta, phi = arguments
        private = filmox.DataPy(d, n, wl, theta, phi)
        for stack in (private, shared):
            assert spectra_bytes(stack.simulate()) == expected
            assert stack.d.tobytes() == d.tobytes()
            assert stack.n.tobytes() == n.tobytes()
            assert stack.wl.tobytes() == wl.tobytes()
            assert (stack.theta, stack.phi) == (theta, phi)
        if iterations % 5 == 0:
            with pytest.raises(failing):
                filmox.DataPy(d, n[:, :-1], wl, theta, phi).simulate()
            with pytest.raises(TypeError):
                filmox.DataPy(list(d), n, wl, theta, phi)
        iterations += 1
    return iterations


@pytest.mark.usefixtures("watchdog")
def test_threads_agree_with_a_single_thread(cases):
    failing = internal_failure_class()
    deadline = time.monotonic() + DURATION
    counts = [0] * THREADS

    def work(index):
        counts[index] = mixed_load(cases, index, deadline, failing)

    run_threads(work, THREADS)
    assert all(count >= 20 for count in counts), counts


def wait_for_child(pid, timeout):
    """Exit status of a child, killing it (and failing) when it does not end in time."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return status
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    raise AssertionError(f"forked child {pid} hung")


def forked_simulations(cases, grandchild):
    """In a child: simulate every case (parallel ones build a fresh pool), optionally fork once
    more from there, and report success through the exit status only."""
    try:
        for _arguments, stack, expected in cases:
            if spectra_bytes(stack.simulate()) != expected:
                os._exit(3)
        if grandchild:
            pid = os.fork()
            if pid == 0:
                forked_simulations(cases, grandchild=False)
            status = wait_for_child(pid, WATCHDOG / 4)
            if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
                os._exit(4)
        os._exit(0)
    except BaseException:  # noqa: BLE001 - a child must never return into pytest
        os._exit(5)


@pytest.mark.usefixtures("watchdog")
def test_forked_children_interleaved_with_threads(cases):
    failing = internal_failure_class()
    deadline = time.monotonic() + DURATION
    statuses = []

    def work(index):
        if index > 0:
            mixed_load(cases, index, deadline, failing)
            return
        # Thread 0 forks while the others are busy, some children before it used the pool.
        forks = 0
        while time.monotonic() < deadline or forks < 4:
            pid = os.fork()
            if pid == 0:
                forked_simulations(cases, grandchild=forks % 2 == 1)
            statuses.append(wait_for_child(pid, WATCHDOG / 2))
            forks += 1

    run_threads(work, THREADS)
    assert statuses
    codes = [os.WEXITSTATUS(s) if os.WIFEXITED(s) else -os.WTERMSIG(s) for s in statuses]
    assert set(codes) == {0}, codes
