"""The needle terms in NumPy from the tangential fields, as filmox_tools.needle computed them
(_insertion_terms): an oracle for the core's needle routine, in another formalism.

At each wavelength the state u = (E, H) behind depth z and the rows a+- = (eta_0, +-1) times the
product of the characteristic matrices in front of it give the sums D = a+ u and N = a- u of the
whole stack, r = N / D and t proportional to 1 / D. A needle of index n_m multiplies the product
at z by I + delta K_m,
    K_m = -i k0 [[0, q_m / eta_m], [eta_m q_m, 0]],   q = sqrt(n^2 - (n_0 sin theta_0)^2),
eta = q for s and n^2 / q for p, so dD = a+ K_m u and dN = a- K_m u per unit of needle. r is the
tangential one: tmm's (and the core's) r_p is its negative.
"""

import numpy as np


def _matrix(q, eta, k0, thickness):
    """The characteristic matrix [[m00, m01], [m10, m11]] of a layer, from its front to its back:
    u(front) = M u(back)."""
    phase = k0 * q * thickness
    cos, sin = np.cos(phase), np.sin(phase)
    return cos, -1j * sin / eta, -1j * eta * sin, cos


def insertion_terms(d, n, candidates, wl, beta, row, layer, offset):
    """r (W), dD/D and dr (both (C, Z, W), per unit of needle) for a needle of each candidate
    index (C, W) at each depth given as (layer, offset into it) (Z); `beta` the transverse
    index, polarisation row 0 (s) or 1 (p)."""
    k0 = 2.0 * np.pi / wl
    q = np.sqrt(n**2 - beta**2)  # the principal root, as the engine takes it
    eta = q if row == 0 else n**2 / q
    layers = d.size
    front = np.empty((layers, 2, 2, wl.size), dtype=np.complex128)
    running = np.array([[eta[0], np.ones_like(eta[0])], [eta[0], -np.ones_like(eta[0])]])
    for j in range(layers):
        front[j] = running
        m00, m01, m10, m11 = _matrix(q[j + 1], eta[j + 1], k0, d[j])
        running = np.stack(
            [running[:, 0] * m00 + running[:, 1] * m10, running[:, 0] * m01 + running[:, 1] * m11],
            axis=1,
        )
    behind = np.empty((layers, 2, wl.size), dtype=np.complex128)
    state = np.array([np.ones_like(eta[-1]), eta[-1]])
    for j in range(layers - 1, -1, -1):
        behind[j] = state
        m00, m01, m10, m11 = _matrix(q[j + 1], eta[j + 1], k0, d[j])
        state = np.array([m00 * state[0] + m01 * state[1], m10 * state[0] + m11 * state[1]])
    d_sum = running[0, 0] + running[0, 1] * eta[-1]
    n_sum = running[1, 0] + running[1, 1] * eta[-1]
    r = n_sum / d_sum
    host_q, host_eta = q[layer + 1], eta[layer + 1]
    part = offset[:, np.newaxis]
    a00, a01, a10, a11 = _matrix(host_q, host_eta, k0, part)
    rows = front[layer]
    row0 = rows[:, :, 0] * a00[:, np.newaxis] + rows[:, :, 1] * a10[:, np.newaxis]
    row1 = rows[:, :, 0] * a01[:, np.newaxis] + rows[:, :, 1] * a11[:, np.newaxis]
    b00, b01, b10, b11 = _matrix(host_q, host_eta, k0, d[layer][:, np.newaxis] - part)
    tail = behind[layer]
    u0 = b00 * tail[:, 0] + b01 * tail[:, 1]
    u1 = b10 * tail[:, 0] + b11 * tail[:, 1]
    q_m = np.sqrt(candidates**2 - beta**2)
    eta_m = q_m if row == 0 else candidates**2 / q_m
    upper = (-1j * k0 * q_m / eta_m)[:, np.newaxis]
    lower = (-1j * k0 * eta_m * q_m)[:, np.newaxis]
    d_d = row0[:, 0] * upper * u1 + row1[:, 0] * lower * u0
    d_n = row0[:, 1] * upper * u1 + row1[:, 1] * lower * u0
    return r, d_d / d_sum, (d_n - r * d_d) / d_sum
