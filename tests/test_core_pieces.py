"""Long calls of the toolkit core compute in pieces (groups of stacks, of one stack's angles, of
one row's wavelengths; ranges of wavelengths of one stack), checking for Ctrl-C between them.
Where the pieces begin and end changes no bit: each call here spans several pieces, and its
results are those of filmox's DataPy (R_s, T_s) or of calls small enough to be one piece, cut
elsewhere."""

import math

import filmox
import numpy as np
import pytest
from stacks import assert_same_bits

from filmox_tools import _core


def _stack(media, wavelengths, stacks=1, seed=2):
    """Thicknesses (stacks, layers), indices (media, W) of an absorbing stack, wavelengths."""
    rng = np.random.default_rng(seed)
    wl = np.linspace(380.0, 1100.0, wavelengths)
    n = (rng.uniform(1.3, 2.5, (media, 1)) + 1j * rng.uniform(0.0, 0.05, (media, 1))) * (
        1.0 + 0.02 * (600.0 / wl)
    )
    n[0] = 1.0
    d = rng.uniform(20.0, 200.0, (stacks, media - 2))
    return d, n.astype(np.complex128), wl


def _bits(a):
    return np.ascontiguousarray(a).view(np.float64).ravel()


# (stacks, conditions, media, wavelengths): more than one piece of each kind.
BATCHES = {
    "groups_of_stacks": (25, 2, 52, 1000),
    "groups_of_angles": (1, 30, 52, 1000),
    "ranges_of_wavelengths": (1, 1, 52, 30000),
}


@pytest.mark.parametrize("shape", BATCHES.values(), ids=BATCHES.keys())
def test_batch_pieces_give_one_evaluations_bits(shape):
    stacks, conditions, media, wavelengths = shape
    d, n, wl = _stack(media, wavelengths, stacks)
    angles = np.linspace(0.0, 1.2, conditions)
    r_s, r_p, t_s, t_p, big_r, big_t, big_r_p, big_t_p = _core.amplitudes(
        d, n, wl, angles, None, True, "sp"
    )
    # R_s and T_s of every stack and angle are DataPy's.
    for s in range(stacks):
        for a, theta in enumerate(angles):
            simulation = filmox.DataPy(d[s], n, wl, theta, 0.0).simulate()
            assert_same_bits(big_r[s, a], simulation.r, f"R_s {s} {a}")
            assert_same_bits(big_t[s, a], simulation.t, f"T_s {s} {a}")
    # Everything else equals calls of a few stacks, angles and wavelengths, cut elsewhere.
    for s in range(0, stacks, 7):
        for a in range(0, conditions, 11):
            for j in range(0, wavelengths, 7001):
                part = _core.amplitudes(
                    d[s : s + 1], n[:, j : j + 300], wl[j : j + 300], angles[a : a + 1], None,
                    True, "sp",
                )  # fmt: skip
                for whole, alone in zip(
                    (r_s, r_p, t_s, t_p, big_r_p, big_t_p), part[:4] + part[6:]
                ):
                    assert_same_bits(
                        _bits(whole[s, a, j : j + 300]), _bits(alone[0, 0]), f"{s} {a} {j}"
                    )


def test_batch_pieces_with_transverse_indices():
    d, n, wl = _stack(40, 40000)
    n[0] = 1.5 + 0.01 * (600.0 / wl) ** 2
    beta = np.full((1, wl.size), math.sin(0.4))
    whole = _core.amplitudes(d, n, wl, None, beta, True, "u")
    for j in (0, 19999, 39000):
        part = _core.amplitudes(
            d, n[:, j : j + 1000], wl[j : j + 1000], None, beta[:, j : j + 1000], True, "u"
        )
        for a, b in zip(whole[:6], part[:6]):
            assert_same_bits(_bits(a[..., j : j + 1000]), _bits(b), f"wavelength {j}")


def _analyses(d, n, wl):
    """Every routine that computes one stack in ranges of wavelengths, with its arrays."""
    dn = n * (1e-4 * (600.0 / wl))
    candidates = np.stack([np.full(wl.size, 1.38 + 0j), n[2]])
    layer = np.array([0, 3, 3], dtype=np.int64)
    offset = np.array([5.0, 0.0, d[3] / 2])
    return {
        "analyse": lambda s: _core.analyse(d, n[:, s], wl[s], 0.3, True, True),
        "index_derivatives": lambda s: _core.index_derivatives(
            d, n[:, s], wl[s], None, transverse=np.full(wl[s].size, 0.25), jacobian=True
        ),
        "needle_terms": lambda s: _core.needle_terms(
            d, n[:, s], wl[s], 0.3, candidates[:, s], layer, offset
        ),
        "frequency": lambda s: _core.frequency(
            d, n[:, s], dn[:, s], dn[:, s] * 1e-3, wl[s], 0.3, 299.792458
        ),
    }


@pytest.mark.parametrize("routine", ["analyse", "index_derivatives", "needle_terms", "frequency"])
def test_single_stack_pieces_give_one_evaluations_bits(routine):
    d, n, wl = _stack(12, 25000)
    call = _analyses(d[0], n, wl)[routine]
    whole = call(slice(None))
    for start in (0, 9000, 18000):
        part = call(slice(start, start + 7000))
        for a, b in zip(whole, part):
            if a is None:
                assert b is None
                continue
            axis = a.shape.index(wl.size)  # the wavelength axis
            piece = np.take(a, np.arange(start, start + 7000), axis=axis)
            assert_same_bits(_bits(piece), _bits(b), f"from {start}")
