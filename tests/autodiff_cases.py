"""The stacks and the oracle shared by the tests of the PyTorch and JAX wrappers.

The stack mixes what the derivatives must get right: dispersive lossless films (TiO2, SiO2),
an absorbing film, and an absorbing exit medium, where the p transmittance carries its own flux
factor. The oracle is central differences of the core's own R and T (`optics.batch`), one-sided
(second order) for a layer thinner than the step.
"""

import numpy as np

from filmox_tools import Stack, materials, optics

WL = np.linspace(420.0, 780.0, 9)
STACK = Stack(
    [(materials.TIO2, 95.0), (materials.constant(2.3 + 0.15j), 14.0), (materials.SIO2, 140.0)],
    exit=materials.constant(1.7 + 0.02j),
)
N = STACK.indices(WL)
SINGLE = STACK.thicknesses
# Three stacks of the same materials, one with a layer of 0 nm.
BATCH = np.array([[95.0, 14.0, 140.0], [60.0, 0.0, 30.0], [120.0, 4.0, 210.0]])

# (pol, angle_deg, outputs): which of R and T the loss weighs ("A" weighs 1 - R - T).
GRADIENT_CASES = {
    "u-normal-R": ("u", 0.0, "R"),
    "s-oblique-T": ("s", 40.0, "T"),
    "p-oblique-R-and-T": ("p", 40.0, "RT"),
    "u-grazing-A": ("u", 65.0, "A"),
}


def weights(rows, outputs, seed=0):
    """Random cotangents g_R, g_T (S, W) of a loss sum(g_R R + g_T T); `outputs` says which
    are used ("A": g_R = g_T = -g, the loss of A = 1 - R - T up to a constant)."""
    rng = np.random.default_rng(seed)
    g = rng.normal(size=(rows.shape[0], WL.size))
    zero = np.zeros_like(g)
    return {"R": (g, zero), "T": (zero, g), "RT": (g, rng.normal(size=g.shape)), "A": (-g, -g)}[
        outputs
    ]


def central_gradient(rows, angle_deg, pol, g_r, g_t, step=1e-3):
    """d/dd of sum(g_r R + g_t T) for each stack (S, L), from the core's R and T at d +- step
    (d, d + step, d + 2 step where a layer is thinner than the step), in one batch call."""
    stacks, layers = rows.shape
    eye = step * np.eye(layers)
    shifted = []
    for row in rows:
        # (Clipped at 0 nm where the step would go below: those rows take the one-sided form.)
        shifted += [row + eye, np.maximum(row - eye, 0.0), row + 2 * eye, np.tile(row, (layers, 1))]
    r, t = optics.batch(np.concatenate(shifted), N, WL, [angle_deg], pol)
    loss = (r[:, 0] * np.repeat(g_r, 4 * layers, axis=0)).sum(axis=1)
    loss += (t[:, 0] * np.repeat(g_t, 4 * layers, axis=0)).sum(axis=1)
    plus, minus, twice, base = loss.reshape(stacks, 4, layers).transpose(1, 0, 2)
    central = (plus - minus) / (2 * step)
    one_sided = (4 * plus - twice - 3 * base) / (2 * step)
    return np.where(rows < step, one_sided, central)


def central_index_gradient(rows, angle_deg, pol, g_r, g_t, step=1e-6):
    """dL/dRe n + i dL/dIm n (media, W) of L = sum(g_r R + g_t T) over the stacks `rows`, all
    lit through the indices N, from the core's R and T. A column of n moves only its own
    wavelength, so each medium and part takes two or three evaluations for all columns:
    central differences, or one-sided (second order) along Im n where the medium is lossless
    or all but lossless (k - step would be gain). Im n_0 is no variable (the incidence medium
    is lossless): 0."""

    def column_loss(n):
        r, t = optics.batch(rows, n, WL, [angle_deg], pol)
        return (g_r * r[:, 0] + g_t * t[:, 0]).sum(axis=0)

    gradient = np.zeros(N.shape, dtype=np.complex128)
    for medium in range(N.shape[0]):
        for direction in (1.0, 1j) if medium > 0 else (1.0,):
            shift = np.zeros_like(N)
            shift[medium] = step * direction
            plus, base = column_loss(N + shift), column_loss(N)
            lossless = (direction == 1j) & (N[medium].imag < step)
            minus = column_loss(np.where(lossless, N, N - shift))
            twice = column_loss(N + 2 * shift)
            central = (plus - minus) / (2 * step)
            one_sided = (4 * plus - twice - 3 * base) / (2 * step)
            gradient[medium] += direction * np.where(lossless, one_sided, central)
    return gradient


# Rows of n whose gradient the frameworks' own finite-difference checks take: (row, complex),
# complex rows varied in both parts (absorbing media, whose k stays > 0 under the steps), the
# others in their real part only (the incidence medium's k is no variable; TiO2's k, 0 to 1e-4
# here, would step into gain).
INDEX_ROWS = {
    "incidence-real": (0, False),
    "dielectric-layer-real": (1, False),
    "absorbing-layer": (2, True),
    "absorbing-exit": (4, True),
}
