"""How `simulate` evaluates a spectrum: calling thread or worker pool, pool size, failures, memory.
(fork() and the pool: test_fork.py.)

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
from helpers import under_address_sanitizer
from stacks import assert_same_bits, random_stack

OUT_OF_BOUNDS = re.compile(r"index.*out of bounds", re.IGNORECASE)


def run_script(code, timeout=60, **env):
    """Runs `code` in a fresh interpreter with extra environment variables (None: unset)."""
    environment = {k: v for k, v in dict(os.environ, **env).items() if v is not None}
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


# 101 is the smallest spectrum on the pool: its first 100 entries and its last one must be what
# 100 wavelengths and 1 wavelength give on the calling thread.
@pytest.mark.parametrize("count", [101, 257, 1000])
def test_worker_pool_matches_calling_thread(big_stack, count):
    d, n, wl = big_stack
    r, t = simulate(d, n[:, :count], wl[:count])
    r_seq, t_seq = in_chunks(d, n[:, :count], wl[:count])
    assert_same_bits(r, r_seq, "r")
    assert_same_bits(t, t_seq, "t")


# In a fresh interpreter: the thread count before any evaluation, after 100 wavelengths (no pool
# yet) and after the whole spectrum, which is saved for comparison. NumPy's linear algebra
# library is kept from starting threads of its own meanwhile.
POOL_SCRIPT = """
    import os
    {prelude}
    import numpy as np
    import filmox
    from helpers import thread_count
    from stacks import random_stack

    d, n, wl, _ = random_stack(np.random.default_rng(2024), "absorbing", 6, 1000)
    before = thread_count()
    filmox.DataPy(d, n[:, :100], wl[:100], 0.4, 0.7).simulate()
    sequential = thread_count()
    sim = filmox.DataPy(d, n, wl, 0.4, 0.7).simulate()
    np.save("{out}", np.stack([sim.r, sim.t]))
    print(before, sequential, thread_count())
"""
ONE_PROCESSOR = "os.sched_setaffinity(0, [min(os.sched_getaffinity(0))])"
DEFAULT = "default"  # as many threads as processors the process may use, within its cgroup limit

# id: (FILMOX_NUM_THREADS or None for unset, code run before the import, threads expected)
POOL_SIZES = {
    "1": ("1", "", 1),
    "2": ("2", "", 2),
    "3": ("3", "", 3),
    "unset": (None, "", DEFAULT),
    "empty": ("", "", DEFAULT),
    "zero": ("0", "", DEFAULT),
    "negative": ("-2", "", DEFAULT),
    "letters": ("abc", "", DEFAULT),
    "trailing letter": ("4x", "", DEFAULT),
    "leading space": (" 3", "", DEFAULT),
    "huge, capped at 1024": ("99999999999999999999999", "", 1024),
    "unset, one processor": (None, ONE_PROCESSOR, 1),
    "set, one processor": ("3", ONE_PROCESSOR, 3),
}


@pytest.fixture(scope="module")
def default_pool_size(engine_driver):
    """The processors this process may run on, or its cgroup's limit (tests/engine/cpu_quota.cpp
    reads it the engine's way) when that is smaller."""
    driver = engine_driver("cpu_quota")
    result = subprocess.run([str(driver)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    limit = int(result.stdout)
    processors = len(os.sched_getaffinity(0))
    return min(processors, limit) if limit > 0 else processors


@pytest.fixture(scope="module")
def expected_spectrum(big_stack):
    return np.stack(in_chunks(*big_stack))


@pytest.mark.parametrize(("setting", "prelude", "threads"), POOL_SIZES.values(), ids=POOL_SIZES)
def test_pool_size(request, expected_spectrum, tmp_path, setting, prelude, threads):
    # The setting (or the default) sizes the pool, and no size changes a bit of the results.
    if threads == DEFAULT:
        threads = request.getfixturevalue("default_pool_size")
    out = tmp_path / "spectrum.npy"
    env = {name: "1" for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS")}
    proc = run_script(
        POOL_SCRIPT.format(prelude=prelude, out=out), FILMOX_NUM_THREADS=setting, **env
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    before, sequential, pooled = map(int, proc.stdout.split())
    assert sequential == before, "100 wavelengths must not start the pool"
    assert pooled - before == threads - 1  # the workers; the caller is the last thread
    got = np.load(out)
    assert_same_bits(got[0], expected_spectrum[0], f"r with {threads} threads")
    assert_same_bits(got[1], expected_spectrum[1], f"t with {threads} threads")


def test_no_wavelengths_evaluates_nothing():
    # With an empty wl nothing is indexed: too few media and thicknesses go unnoticed. Nothing is
    # allocated either, so a billion media without columns is no MemoryError.
    for d, n in [
        (np.zeros(0), np.zeros((1, 0), complex)),
        (np.zeros(0), np.zeros((4, 3), complex)),
        (np.zeros(0), np.zeros((2**30, 0), complex)),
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


# DataPy stores a full copy of wl and n, and simulate needs the two spectra besides (8 bytes per
# wavelength each) and a little scratch memory per thread, so a stack that fits in memory and
# cannot be simulated is one whose address space runs out between the two. The script lowers its
# own address-space limit after building the DataPy: with the small margin already the first
# spectrum cannot be allocated, with the larger one the second.
MEMORY_SCRIPT = """
    import os
    import resource
    import time
    import numpy as np
    import filmox

    count = 1 << 21  # n is 64 MiB and wl 16 MiB; each spectrum takes 16 MiB
    wl = np.linspace(400.0, 800.0, count)
    n = np.empty((2, count), complex)
    n[0], n[1] = 1.0, 1.5
    data = filmox.DataPy(np.zeros(0), n, wl, 0.3, 0.4)
    small = filmox.DataPy(np.zeros(0), n[:, :200], wl[:200], 0.3, 0.4).simulate()  # starts the pool

    # Every other thread (the pool's one worker, FILMOX_NUM_THREADS=2, and any BLAS threads) must
    # be past its first steps before the limit is set: a new thread can map memory of its own as
    # it starts (the address sanitizer's fake stack), and on a loaded machine the worker may not
    # have run at all when the first spectrum is done. A thread that sleeps ("S") has started.
    def threads():
        found = []
        for task in os.listdir("/proc/self/task"):
            if int(task) != os.getpid():
                with open(f"/proc/self/task/{{task}}/comm") as comm:
                    name = comm.read().strip()
                with open(f"/proc/self/task/{{task}}/stat") as stat:
                    state = stat.read().rsplit(")", 1)[1].split()[0]
                found.append((name, state))
        return found

    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        found = threads()
        if ("filmox-worker", "S") in found and all(state == "S" for _, state in found):
            break
        time.sleep(0.01)
    else:
        raise AssertionError(f"threads not started: {{found}}")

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


@pytest.mark.parametrize("margin", [8, 24])
def test_memory_exhaustion_raises_memory_error(margin):
    if margin > 8 and under_address_sanitizer():
        # The sanitizer's own mappings (redzones, the worker threads' fake stacks) come out of
        # the same address space: past the first spectrum it aborts instead of failing malloc.
        pytest.skip("the address sanitizer needs address space of its own")
    proc = run_script(MEMORY_SCRIPT.format(margin=margin), FILMOX_NUM_THREADS="2")
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "ok", "")
