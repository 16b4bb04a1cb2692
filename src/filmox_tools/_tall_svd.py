"""The thin singular value decomposition of a tall matrix (many rows, a few columns), as the
least-squares fits need it for their Jacobians (thousands of residuals, a few parameters).

LAPACK's SVD (and its QR) of a tall matrix runs blocked Householder steps through a threaded
BLAS; with a handful of columns those steps are tiny and the threads' start-up and spinning
dominate: 15 ms for 3000 x 6 on a loaded 2-core machine, against 0.5 ms on one thread. The same
factors follow from products of the whole matrix and decompositions of M x M ones:
CholeskyQR2 (Y. Fukaya, Y. Nakatsukasa, Y. Yanagisawa, Y. Yamamoto, "CholeskyQR2: a simple
and communication-avoiding algorithm for computing a tall-skinny QR factorization", ScalA
2014; T. Fukaya et al., SIAM J. Sci. Comput. 42, A477 (2020)) gives A = Q R with Q^T Q = I
to the rounding error and a backward error like Householder QR's, provided that the condition
number of A is below about u^-1/2 = 1e8 (the Cholesky factor of the Gram matrix A^T A must
exist); then the SVD of the M x M factor R = U_R S V^T gives A = (Q U_R) S V^T. A matrix of a
larger condition number (or not of full rank) is left to LAPACK.
"""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

__all__ = ["thin_svd"]

# CholeskyQR2 is used up to this condition number of A (its first Cholesky factor's), well
# inside the 1e8 where it stays as accurate as Householder QR.
_CONDITION = 1e7


def thin_svd(a: FloatArray) -> tuple[FloatArray, FloatArray, FloatArray]:
    """U (N, M), s (M, decreasing) and V^T (M, M) with a = U diag(s) V^T, U^T U = I, for a of
    shape (N, M) with N >= M, as np.linalg.svd(a, full_matrices=False) gives them (see the
    module's docstring)."""
    rows, cols = a.shape
    if cols == 0 or rows < cols or not np.all(np.isfinite(a)):
        return _lapack(a)
    q = a
    r = np.eye(cols)
    for passes in range(2):
        try:
            upper = np.linalg.cholesky(q.T @ q).T  # q^T q = upper^T upper
        except np.linalg.LinAlgError:
            return _lapack(a)
        if passes == 0:
            singular = np.linalg.svd(upper, compute_uv=False)
            if not singular[-1] > singular[0] / _CONDITION:
                return _lapack(a)
        q = q @ np.linalg.inv(upper)
        r = upper @ r
    u_r, s, vt = np.linalg.svd(r)
    return q @ u_r, s, vt


def _lapack(a: FloatArray) -> tuple[FloatArray, FloatArray, FloatArray]:
    u, s, vt = np.linalg.svd(a, full_matrices=False)
    return u, s, vt
