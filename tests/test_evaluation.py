"""How `simulate` evaluates a spectrum: calling thread or worker pool, failures, forks, memory.

Spectra of up to 100 wavelengths run on the calling thread and larger ones on a process-wide
worker pool; the split must never show in the values. The pool lives for the whole process, so
everything that depends on its size or on its creation runs in a fresh interpreter.
"""

import os
import re
import subprocess
import sys
import textwrap

import filmox
import numpy as np
import pytest
from stacks import assert_same_bits, random_stack

OUT_OF_BOUNDS = re.compile(r"index.*out of bounds", re.IGNORECASE)


def run_script(code, timeout=60, **env):
    """Runs `code` in a fresh interpreter with extra environment variables."""
    environment = dict(os.environ, **env)
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=environment,
        cwd=os.path.dirname(__file__),
    )


def simulate(d, n, wl, theta=0.4, phi=0.7):
    sim = filmox.DataPy(d, n, wl, theta, phi).simulate()
    return sim.r, sim.t


def in_chunks(d, n, wl, size=100):
    """The spectrum evaluated on the calling thread, `size` wavelengths at a time."""
    parts = [simulate(d, n[:, i : i + size], wl[i : i + size]) for i in range(0, wl.size, size)]
    return np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts])


@pytest.fixture(scope="module")
def big_stack():
    return random_stack(np.random.default_rng(2024), "absorbing", 6, 1000)[:3]


@pytest.mark.parametrize("count", [101, 257, 1000])
def test_worker_pool_matches_calling_thread(big_stack, count):
    d, n, wl = big_stack
    r, t = simulate(d, n[:, :count], wl[:count])
    r_seq, t_seq = in_chunks(d, n[:, :count], wl[:count])
    assert_same_bits(r, r_seq, "r")
    assert_same_bits(t, t_seq, "t")


def test_hundred_and_hundred_one_wavelengths_agree(big_stack):
    d, n, wl = big_stack
    r100, t100 = simulate(d, n[:, :100], wl[:100])
    r101, t101 = simulate(d, n[:, :101], wl[:101])
    assert_same_bits(r101[:100], r100, "r")
    assert_same_bits(t101[:100], t100, "t")
    last = simulate(d, n[:, 100:101], wl[100:101])
    assert_same_bits(r101[100:], last[0], "r")
    assert_same_bits(t101[100:], last[1], "t")


POOL_SCRIPT = """
    import os, sys
    import numpy as np
    import filmox
    from stacks import random_stack

    def threads():
        return len(os.listdir("/proc/self/task"))

    d, n, wl, _ = random_stack(np.random.default_rng(2024), "absorbing", 6, 1000)
    before = threads()
    filmox.DataPy(d, n[:, :100], wl[:100], 0.4, 0.7).simulate()
    sequential = threads()
    sim = filmox.DataPy(d, n, wl, 0.4, 0.7).simulate()
    np.save(sys.argv[1] if len(sys.argv) > 1 else "{out}", np.stack([sim.r, sim.t]))
    print(before, sequential, threads())
"""


def test_pool_size_does_not_change_results(big_stack, tmp_path):
    d, n, wl = big_stack
    expected = np.stack(in_chunks(d, n, wl))
    workers = []
    for size in (1, 2, 3):
        out = tmp_path / f"pool{size}.npy"
        proc = run_script(POOL_SCRIPT.format(out=out), FILMOX_NUM_THREADS=str(size))
        assert proc.returncode == 0, proc.stderr
        assert proc.stderr == ""
        before, sequential, after = map(int, proc.stdout.split())
        assert sequential == before, "100 wavelengths must not start the pool"
        workers.append(after - before)
        got = np.load(out)
        assert_same_bits(got[0], expected[0], f"r with {size} workers")
        assert_same_bits(got[1], expected[1], f"t with {size} workers")
    assert workers[0] < workers[1] < workers[2], workers  # the setting sizes the pool


def test_no_wavelengths_evaluates_nothing():
    # With an empty wl nothing is indexed: too few media and thicknesses go unnoticed.
    for d, n in [
        (np.zeros(0), np.zeros((1, 0), complex)),
        (np.zeros(0), np.zeros((4, 3), complex)),
    ]:
        sim = filmox.DataPy(d, n, np.zeros(0), 0.1, 0.2).simulate()
        for spectrum in (sim.r, sim.t):
            assert spectrum.dtype == np.float64 and spectrum.shape == (0,)


def test_each_call_makes_a_new_simulation(big_stack):
    d, n, wl = big_stack
    data = filmox.DataPy(d, n[:, :150], wl[:150], 0.4, 0.7)
    first, second = data.simulate(), data.simulate()
    assert first is not second and type(first) is filmox.Simulation
    assert_same_bits(first.r, second.r, "r")
    assert_same_bits(first.t, second.t, "t")
    assert not np.shares_memory(first.r, second.r)


def _stack(media, count, thicknesses):
    n = np.full((media, count), 1.7 + 0.05j)
    n[:1] = 1.0
    return np.full(thicknesses, 50.0), n, np.linspace(400.0, 800.0, count)


# (media, missing columns of n, thicknesses) that the kernel must refuse
BAD_STACKS = {
    "no_media": (0, 0, 0),
    "one_medium": (1, 0, 0),
    "one_column_short": (3, 1, 1),
    "no_columns": (3, "all", 1),
    "thickness_short": (5, 0, 2),
    "no_thickness": (3, 0, 0),
}


@pytest.mark.parametrize("count", [7, 257], ids=["calling_thread", "worker_pool"])
@pytest.mark.parametrize("bad", BAD_STACKS.values(), ids=BAD_STACKS.keys())
def test_bounds_failure(bad, count, capfd):
    media, missing, thicknesses = bad
    d, n, wl = _stack(media, count, thicknesses)
    n = n[:, :0] if missing == "all" else n[:, : count - missing]
    data = filmox.DataPy(d, n, wl, 0.3, 0.5)
    with pytest.raises(BaseException) as raised:
        data.simulate()
    failure = raised.value
    assert type(failure).__name__ == "InternalFailure"
    assert type(failure).__bases__ == (BaseException,)
    assert len(failure.args) == 1 and OUT_OF_BOUNDS.search(failure.args[0]), failure.args
    assert OUT_OF_BOUNDS.search(capfd.readouterr().err)  # the report on standard error

    # The failing object is unchanged and fails the same way again; a good one still works.
    assert_same_bits(data.d, d, "d")
    assert_same_bits(data.wl, wl, "wl")
    assert data.n.shape == n.shape and (data.n == n).all()
    assert (data.theta, data.phi) == (0.3, 0.5)
    with pytest.raises(type(failure), match=OUT_OF_BOUNDS):
        data.simulate()
    good = filmox.DataPy(*_stack(3, count, 1), 0.3, 0.5).simulate()
    assert good.r.shape == (count,) and np.isfinite(good.r).all()


@pytest.mark.parametrize("count", [7, 257])
def test_extra_columns_and_thicknesses_are_ignored(big_stack, count):
    d, n, wl = big_stack
    d, n, wl = d, n[:, :count], wl[:count]
    wide = np.hstack([n, np.full((n.shape[0], 5), np.nan + 0j)])
    long_d = np.concatenate([d, [np.nan, -1.0]])
    r, t = simulate(d, n, wl)
    r_extra, t_extra = simulate(long_d, wide, wl)
    assert_same_bits(r_extra, r, "r")
    assert_same_bits(t_extra, t, "t")


FORK_SCRIPT = """
    import os
    import numpy as np
    import filmox
    from stacks import random_stack

    d, n, wl, _ = random_stack(np.random.default_rng(7), "metal", 5, 600)
    def spectrum():
        sim = filmox.DataPy(d, n, wl, 0.5, 0.3).simulate()
        return np.stack([sim.r, sim.t])
    parent = spectrum()  # starts the worker pool
"""


def test_forked_child_can_use_the_pool():
    proc = run_script(
        FORK_SCRIPT
        + """
    pid = os.fork()
    if pid == 0:
        same = np.array_equal(spectrum(), parent)
        os._exit(0 if same else 3)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, status
    assert np.array_equal(spectrum(), parent)  # the parent's pool still works too
    print("ok")
    """
    )
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


def test_multiprocessing_fork_children_can_use_the_pool():
    proc = run_script(
        FORK_SCRIPT
        + """
    import multiprocessing

    def child(_):
        return np.array_equal(spectrum(), parent)

    if __name__ == "__main__":
        with multiprocessing.get_context("fork").Pool(2) as pool:
            assert pool.map(child, range(4), chunksize=1) == [True] * 4
        print("ok")
    """
    )
    assert proc.returncode == 0 and proc.stdout.strip() == "ok", proc.stderr


def test_interpreter_exits_with_live_pool():
    proc = run_script(FORK_SCRIPT + "    print('ok')\n", timeout=30)
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "ok", "")


# DataPy stores a full copy of wl and n, and simulate needs more again (its copies of d and wl,
# the matrices of both polarisations, the spectra), so a stack that fits in memory and cannot be
# simulated is one whose address space runs out between the two. The script lowers its own
# address-space limit after building the DataPy: with the small margin already the evaluation's
# first allocations fail, with the larger one the matrices.
MEMORY_SCRIPT = """
    import resource
    import numpy as np
    import filmox

    count = 1 << 20  # n is 32 MiB and wl 8 MiB; one matrix per wavelength alone takes 64 MiB
    wl = np.linspace(400.0, 800.0, count)
    n = np.empty((2, count), complex)
    n[0], n[1] = 1.0, 1.5
    data = filmox.DataPy(np.zeros(0), n, wl, 0.3, 0.4)
    small = filmox.DataPy(np.zeros(0), n[:, :200], wl[:200], 0.3, 0.4).simulate()  # starts the pool

    def address_space():
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + {margin} * 2**20, hard))
    try:
        data.simulate()
        outcome = "no error"
    except MemoryError:
        outcome = "MemoryError"
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    assert outcome == "MemoryError", outcome

    assert np.array_equal(data.wl, wl) and np.array_equal(data.n, n) and data.theta == 0.3
    sim = data.simulate()
    assert np.array_equal(sim.r[:200], small.r) and np.array_equal(sim.t[:200], small.t)
    print("ok")
"""


@pytest.mark.parametrize("margin", [16, 100])
def test_memory_exhaustion_raises_memory_error(margin):
    proc = run_script(MEMORY_SCRIPT.format(margin=margin))
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "ok", "")
