"""The transfer-matrix method written the way a competent NumPy user would write it.

Everything is an array over wavelengths, and the s and p polarisations travel together as
the two rows of (2, W) arrays; the only Python loop is the one over the layers, so memory
stays O(W) however many layers the stack has.

Conventions (the same as filmox): row 0 of ``n`` is the incidence medium, the last row the
exit medium; ``d`` holds one thickness per interior layer in the same length unit as ``wl``;
absorbing media have a positive imaginary index; s gets the weight cos^2(phi) and p the
weight sin^2(phi).

For a boundary from medium a into medium b, with q = sqrt(n^2 - (n0 sin theta)^2) = n cos(t)
and c = q / n = cos(t):

    s:  X = n_a c_a,  Y = n_b c_b          p:  X = n_b c_a,  Y = n_a c_b
    r = (X - Y) / (X + Y),   t = 2 n_a c_a / (X + Y)
    D = (1 / t) [[1, r], [r, 1]]

and the stack matrix is M = D(0,1) E_1 D(1,2) E_2 ... E_L D(L, L+1) with the propagation
matrix E = diag(exp(-i delta h), exp(+i delta h)), delta = 2 pi n c / lambda. Then
r = M10 / M00 and t = 1 / M00, R = |r|^2 and T = Re(q_exit / (n_0 cos theta)) |t|^2.
"""

from __future__ import annotations

import numpy as np


def spectrum(d, n, wl, theta: float, phi: float):
    """Reflectance and transmittance spectra (R, T), each a float64 array of len(wl)."""
    wl = np.asarray(wl, np.float64)
    n = np.asarray(n, np.complex128)[:, : wl.size]
    layers = n.shape[0] - 2
    d = np.asarray(d, np.float64)[:layers]

    n0 = n[0]
    kx2 = (n0 * np.sin(theta)) ** 2  # (n0 sin theta)^2, conserved across the stack

    def cosine(nm):
        return np.sqrt(nm * nm - kx2) / nm

    def interface(na, ca, nb, cb):
        # rows: s, p
        x = np.stack((na * ca, nb * ca))
        y = np.stack((nb * cb, na * cb))
        inv_num = 1.0 / (2.0 * na * ca)  # 1 / numerator of t, the same for s and p
        return (x + y) * inv_num, (x - y) * inv_num  # 1/t and r/t

    c_prev = cosine(n0)
    c_next = cosine(n[1])
    a, b = interface(n0, c_prev, n[1], c_next)
    m00, m01, m10, m11 = a, b, b.copy(), a.copy()

    k0 = 2.0 * np.pi / wl
    for m in range(1, layers + 1):
        nm, cm = n[m], c_next
        phase = (k0 * d[m - 1]) * (nm * cm)
        e_minus = np.exp(-1j * phase)
        e_plus = np.exp(1j * phase)
        c_next = cosine(n[m + 1])
        a, b = interface(nm, cm, n[m + 1], c_next)
        # (M E): column 0 picks up e-, column 1 picks up e+
        p00, p01, p10, p11 = m00 * e_minus, m01 * e_plus, m10 * e_minus, m11 * e_plus
        # (M E) D with D = [[a, b], [b, a]]
        m00 = p00 * a + p01 * b
        m01 = p00 * b + p01 * a
        m10 = p10 * a + p11 * b
        m11 = p10 * b + p11 * a

    wc, ws = np.cos(phi) ** 2, np.sin(phi) ** 2
    r = m10 / m00
    t = 1.0 / m00
    rr = np.abs(r) ** 2
    tt = np.abs(t) ** 2
    q_exit = np.sqrt(n[-1] * n[-1] - kx2)
    factor = (q_exit / (n0 * np.cos(theta))).real
    reflectance = wc * rr[0] + ws * rr[1]
    transmittance = factor * (wc * tt[0] + ws * tt[1])
    return reflectance, transmittance
