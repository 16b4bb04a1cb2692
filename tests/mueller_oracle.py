"""Mueller matrices of reflections written out from their Jones matrices, and the ellipsometric
angles and depolarisation of a (summed or averaged) Mueller matrix: the oracle of Psi and Delta
of partly depolarised light."""

import math

import numpy as np

# Stokes vectors (S0, S1, S2, S3) of a Jones vector (E_p, E_s) from E (x) conj(E) =
# (|E_p|^2, E_p E_s*, E_s E_p*, |E_s|^2), and the Mueller matrix of a Jones matrix J,
# M = A (J (x) conj J) A^-1.
STOKES = np.array([[1, 0, 0, 1], [1, 0, 0, -1], [0, 1, 1, 0], [0, 1j, -1j, 0]])


def mueller(r_p, r_s):
    """The Mueller matrix of the reflection diag(r_p, r_s)."""
    jones = np.diag([r_p, r_s])
    return (STOKES @ np.kron(jones, np.conj(jones)) @ np.linalg.inv(STOKES)).real


def angles_of(m):
    """Psi, Delta (tmm's convention, degrees) and the depolarisation from a Mueller matrix:
    N = -M01 / M00, C + iS = -(M22 + i M23) / M00 (tmm: tan(Psi) e^(i Delta) = -r_p / r_s)."""
    n, c, s = -m[0, 1] / m[0, 0], -m[2, 2] / m[0, 0], -m[2, 3] / m[0, 0]
    psi = math.degrees(0.5 * math.atan2(math.hypot(c, s), n))
    return psi, math.degrees(math.atan2(s, c)), 1.0 - math.sqrt(n * n + c * c + s * s)
