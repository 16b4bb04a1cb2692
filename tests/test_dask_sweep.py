"""A design sweep on a LocalCluster of two worker processes gives the same bits as a plain loop
in this process."""

import os
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("distributed")

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
# Worker processes are spawned with this process's sys.path, so they import the same module.
sys.path.insert(0, str(EXAMPLES))
import dask_sweep  # noqa: E402
from distributed import Client  # noqa: E402


@pytest.fixture(scope="module")
def client():
    with dask_sweep.local_cluster(2) as cluster, Client(cluster) as connected:
        yield connected


def test_workers_are_separate_processes_sharing_the_processors(client):
    pids = client.run(os.getpid)
    assert len(pids) == 2
    assert os.getpid() not in pids.values()
    assert len(set(pids.values())) == 2
    processors = len(os.sched_getaffinity(0))
    expected = str(max(1, processors // 2))
    assert set(client.run(os.getenv, "FILMOX_NUM_THREADS").values()) == {expected}


# 150 wavelengths run on filmox's worker pool, 40 on the calling thread.
@pytest.mark.parametrize("wavelengths", [150, 40])
def test_cluster_sweep_is_bit_identical_to_a_loop(client, wavelengths):
    thicknesses, angles, wl = dask_sweep.design_grid(4, 3, wavelengths)
    on_cluster = dask_sweep.sweep_on_cluster(client, thicknesses, angles, wl)
    in_loop = dask_sweep.sweep_in_loop(thicknesses, angles, wl)
    assert on_cluster.shape == (4, 3, wavelengths)
    assert on_cluster.dtype == np.float64
    assert np.array_equal(on_cluster.view(np.uint64), in_loop.view(np.uint64))
    # The designs really differ, so a mix-up of their order would show.
    assert all(
        not np.array_equal(on_cluster[i], on_cluster[i + 1]) for i in range(len(thicknesses) - 1)
    )
    assert not np.array_equal(on_cluster[:, 0], on_cluster[:, 1])
