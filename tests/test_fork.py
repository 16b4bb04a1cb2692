"""fork() and the worker pool: a child never uses the workers it did not inherit, builds a pool
of its own, and computes the parent's spectra bit for bit.

Pool sizes and pool creation are per process, so every case runs in a fresh interpreter (or in
the C++ driver tests/engine/thread_pool.cpp, which can fork while another thread is inside a
parallel loop, something a Python program cannot do: simulate holds the interpreter lock).
Forked children that misbehave are killed after a timeout rather than left to hang the suite.
"""

import os
import subprocess
from pathlib import Path

import pytest

TESTS = str(Path(__file__).resolve().parent)
THREADS = 3

# A spectrum of 600 wavelengths on the pool; `parent` is computed before any fork, which starts
# the parent's pool.
SPECTRUM = """
import os, signal, time
import numpy as np
import filmox
from helpers import thread_count
from stacks import random_stack

d, n, wl, _ = random_stack(np.random.default_rng(7), "metal", 5, 600)

def spectrum():
    sim = filmox.DataPy(d, n, wl, 0.5, 0.3).simulate()
    return np.stack([sim.r, sim.t])

def wait_for_child(pid, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"
"""


# NumPy's linear algebra library starts no threads of its own, so a process has its interpreter
# thread and the pool's workers only (OpenBLAS would stop and restart its threads around fork).
ONE_BLAS_THREAD = {
    name: "1" for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")
}


def run(run_python, body, threads=THREADS):
    env = {**os.environ, **ONE_BLAS_THREAD, "FILMOX_NUM_THREADS": str(threads)}
    result = run_python(SPECTRUM + body, cwd=TESTS, env=env)
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stderr == ""
    return result.stdout.split()


def test_child_forked_after_the_pool_started(run_python):
    # The child finds the parent's pool object in its memory but none of its threads: it must
    # build a pool of its own (THREADS - 1 new workers) rather than do the work alone.
    out = run(
        run_python,
        """
print("parent", thread_count(), end=" ")
parent = spectrum()
print(thread_count())
pid = os.fork()
if pid == 0:
    try:
        alone = thread_count()  # only the thread that forked
        same = np.array_equal(spectrum(), parent)
        os._exit(0 if same and (alone, thread_count()) == (1, 3) else 10 + thread_count())
    except BaseException:
        os._exit(4)
print("child", wait_for_child(pid))
print("parent again", np.array_equal(spectrum(), parent), thread_count())
""",
    )
    assert out == ["parent", "1", "3", "child", "0", "parent", "again", "True", "3"]


def test_multiprocessing_fork_children(run_python):
    out = run(
        run_python,
        """
import multiprocessing

def child(_):
    return np.array_equal(spectrum(), parent), thread_count()

if __name__ == "__main__":
    parent = spectrum()
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print(*pool.map(child, range(4), chunksize=1))
""",
    )
    assert out == ["(True,", "3)"] * 4  # each child: its pool of THREADS, no other thread


@pytest.mark.parametrize("count", [5, 300])
def test_fork_before_the_parent_uses_the_pool(run_python, count):
    # No pool exists yet: the child builds the first one, and the parent builds its own only
    # after the child left (count 300) or never (count 5). The expected spectrum is assembled from
    # pieces of at most 100 wavelengths, evaluated without the pool.
    out = run(
        run_python,
        f"""
count = {count}
n, wl = n[:, :count], wl[:count]
pieces = [filmox.DataPy(d, n[:, i : i + 100], wl[i : i + 100], 0.5, 0.3).simulate().r
          for i in range(0, count, 100)]
expected = np.concatenate(pieces).tobytes()
p = filmox.DataPy(d, n, wl, 0.5, 0.3)
pid = os.fork()
if pid == 0:
    os._exit(0 if all(p.simulate().r.tobytes() == expected for _ in range(3)) else 1)
print(wait_for_child(pid))
print(all(p.simulate().r.tobytes() == expected for _ in range(3)), thread_count())
""",
    )
    assert out == ["0", "True", "3" if count > 100 else "1"]


@pytest.mark.parametrize("mode", ["fork-after-start", "fork-while-locked"])
def test_fork_in_the_engine(engine_driver, mode):
    # fork-after-start: the child's loop runs on a pool of its own, with all its threads.
    # fork-while-locked: another thread is inside a parallel loop when the process forks, so the
    # inherited pool's lock is taken for good in the child; the child's loop must not wait for it.
    result = subprocess.run(
        [str(engine_driver("thread_pool")), mode],
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "FILMOX_NUM_THREADS": str(THREADS)},
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.split() == ["ok"]
