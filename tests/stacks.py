"""Random layer stacks and a bit-for-bit comparison of spectra, shared by the engine tests."""

import numpy as np

# Kinds of random stacks: each draws the refractive indices of all media (rows) at all
# wavelengths (columns) and an angle of incidence.
KINDS = ("lossless", "periodic", "absorbing", "metal", "beyond_critical", "wild")


def random_stack(rng, kind, media, count):
    """(d, n, wl, theta) of a random stack with `media` media at `count` wavelengths.

    lossless: real indices (zero imaginary parts), any angle below grazing, so some wavelengths
    may already be totally reflected. absorbing: positive imaginary parts up to 0.5. metal: small
    real and large imaginary parts in the layers and the exit medium. beyond_critical: a dense
    lossless incidence medium and rarer media behind it, at an angle past the critical one.
    wild: indices of either sign, gain media, thicknesses of either sign and angles beyond pi/2.
    """
    shape = (media, count)
    theta = rng.uniform(-1.5, 1.5)
    d = rng.uniform(1.0, 400.0, media - 2)
    wl = rng.uniform(250.0, 1500.0, count)
    if kind == "lossless":
        n = rng.uniform(1.0, 3.5, shape) + 0j
    elif kind == "periodic":
        lam = wl / 1000.0
        high = 2.2 + 0.05 / lam**2 + 1j * np.where(rng.uniform(size=count) < 0.1, 0.01, 0.0)
        low = 1.45 + 0.004 / lam**2
        n = np.empty(shape, np.complex128)
        n[0] = 1.0
        n[1:-1:2] = high
        n[2:-1:2] = low
        n[-1] = 1.52 + 1j * rng.choice([0.0, 0.0, 1e-3])
        # A zero imaginary part written as -0 in some media (conj of a real index).
        rows = rng.uniform(size=media) < 0.3
        n[rows] = np.where(n[rows].imag == 0, np.conj(n[rows]), n[rows])
        d = np.where(np.arange(media - 2) % 2 == 0, 80.0, 130.0)
        theta = rng.uniform(-1.2, 1.2)
    elif kind == "absorbing":
        n = rng.uniform(1.0, 3.0, shape) + 1j * rng.uniform(0.0, 0.5, shape)
        n[0] = n[0].real
    elif kind == "metal":
        n = rng.uniform(0.03, 0.6, shape) + 1j * rng.uniform(2.0, 9.0, shape)
        n[0] = rng.uniform(1.0, 1.8, count)
        d = rng.uniform(1.0, 60.0, media - 2)
    elif kind == "beyond_critical":
        n = rng.uniform(1.0, 1.4, shape) + 0j
        n[0] = rng.uniform(1.8, 2.4, count)
        theta = rng.uniform(1.0, 1.55) * rng.choice([-1.0, 1.0])
    elif kind == "wild":
        n = rng.uniform(-3.0, 3.0, shape) + 1j * rng.uniform(-2.0, 2.0, shape)
        d = rng.uniform(-300.0, 300.0, media - 2)
        theta = rng.uniform(-4.0, 4.0)
    else:
        raise ValueError(kind)
    return d, n.astype(np.complex128), wl, theta


def assert_same_bits(actual, expected, label=""):
    """Equal float64 bit patterns entry by entry; any NaN matches any NaN."""
    actual = np.asarray(actual)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.dtype == np.float64, f"{label}: dtype {actual.dtype}"
    assert actual.shape == expected.shape, f"{label}: shape {actual.shape} != {expected.shape}"
    nan_a = np.isnan(actual)
    nan_e = np.isnan(expected)
    bits_a = actual.view(np.uint64)
    bits_e = expected.view(np.uint64)
    wrong = np.flatnonzero((nan_a != nan_e) | (~nan_a & ~nan_e & (bits_a != bits_e)))
    if wrong.size:
        shown = ", ".join(f"[{i}] {actual[i]!r} != {expected[i]!r}" for i in wrong[:5])
        raise AssertionError(f"{label}: {wrong.size} of {actual.size} entries differ: {shown}")
