"""filmox_tools.jax: the core's spectra and amplitudes as JAX functions.

Forward values against `Stack.batch` bit for bit, also under jit and vmap; gradients (grad,
vmap of grad, jacrev) with respect to the thicknesses and the indices against central
differences of the core's R and T, and
`jax.test_util.check_grads` (JAX's own finite differences of the forward) for R, T, A and the
complex amplitudes; the refusals, the 32-bit mode among them.
"""

import sys

import numpy as np
import pytest

jax = pytest.importorskip("jax")

import jax.numpy as jnp  # noqa: E402
from autodiff_cases import (  # noqa: E402
    BATCH,
    GRADIENT_CASES,
    INDEX_ROWS,
    SINGLE,
    STACK,
    WL,
    N,
    central_gradient,
    central_index_gradient,
    weights,
)
from jax.test_util import check_grads  # noqa: E402
from refusals import assert_refused, refusal_table  # noqa: E402

import filmox_tools.jax as fjax  # noqa: E402
from filmox_tools import optics  # noqa: E402

SHAPES = {"single": SINGLE, "batch": BATCH}


@pytest.fixture(autouse=True)
def x64():
    """JAX's 64-bit mode, which the wrapper needs, for each test (and off again after it)."""
    with jax.enable_x64(True):
        yield


@pytest.mark.parametrize("jit", [False, True], ids=["eager", "jit"])
@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(("angle_deg", "pol"), [(0.0, "u"), (35.0, "s"), (35.0, "p"), (70.0, "u")])
def test_forward_is_the_batch_bit_for_bit(jit, shape, angle_deg, pol):
    def evaluate(d):
        return fjax.spectrum(d, N, WL, angle_deg, pol)

    r, t = (jax.jit(evaluate) if jit else evaluate)(jnp.asarray(SHAPES[shape]))
    rows = np.atleast_2d(SHAPES[shape])
    expected = STACK.batch(WL, [angle_deg], pol, thicknesses=rows)
    assert r.shape == t.shape == (*SHAPES[shape].shape[:-1], WL.size)
    assert r.dtype == t.dtype == jnp.float64
    np.testing.assert_array_equal(np.asarray(r).reshape(rows.shape[0], -1), expected.R[:, 0])
    np.testing.assert_array_equal(np.asarray(t).reshape(rows.shape[0], -1), expected.T[:, 0])


def test_vmap_over_stacks_is_the_batch():
    def reflectance(d):
        return fjax.spectrum(d, N, WL, 30.0, "u").R

    mapped = jax.vmap(reflectance)(jnp.asarray(BATCH))
    expected = STACK.batch(WL, [30.0], "u", thicknesses=BATCH).R[:, 0]
    np.testing.assert_array_equal(np.asarray(mapped), expected)
    # Twice mapped: (2, 3, L) thicknesses.
    twice = jax.vmap(jax.vmap(reflectance))(jnp.asarray(np.stack([BATCH, BATCH[::-1]])))
    np.testing.assert_array_equal(np.asarray(twice[1]), expected[::-1])


def test_amplitudes_are_the_cores_bit_for_bit():
    got = fjax.amplitudes(jnp.asarray(BATCH), N, WL, 50.0)
    for row, thicknesses in enumerate(BATCH):
        expected = STACK.with_thicknesses(thicknesses).amplitudes(WL, 50.0)
        for name, values in zip(got._fields, got):
            assert values.dtype == jnp.complex128
            np.testing.assert_array_equal(np.asarray(values[row]), getattr(expected, name), name)


def loss_of(pol, angle_deg, outputs, g_r, g_t):
    """sum(g_R R + g_T T) of the wrapper, through A for "A" (g_R = g_T = -g_A)."""

    def loss(d):
        result = fjax.spectrum(d, N, WL, angle_deg, pol)
        shape = result.R.shape
        if outputs == "A":
            return jnp.sum(-g_r.reshape(shape) * result.A)
        return jnp.sum(g_r.reshape(shape) * result.R + g_t.reshape(shape) * result.T)

    return loss


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(
    ("pol", "angle_deg", "outputs"), GRADIENT_CASES.values(), ids=GRADIENT_CASES
)
def test_gradient_matches_central_differences_of_the_core(shape, pol, angle_deg, outputs):
    rows = np.atleast_2d(SHAPES[shape])
    g_r, g_t = weights(rows, outputs)
    gradient = jax.grad(loss_of(pol, angle_deg, outputs, g_r, g_t))(jnp.asarray(SHAPES[shape]))
    expected = central_gradient(rows, angle_deg, pol, g_r, g_t)
    np.testing.assert_allclose(np.asarray(gradient).reshape(rows.shape), expected, 1e-6, 1e-9)


def test_jit_of_vmap_of_grad_matches_central_differences():
    g_r, g_t = weights(BATCH, "RT")

    def loss(d, g_r, g_t):
        result = fjax.spectrum(d, N, WL, 40.0, "u")
        return jnp.sum(g_r * result.R + g_t * result.T)

    gradient = jax.jit(jax.vmap(jax.grad(loss)))(jnp.asarray(BATCH), g_r, g_t)
    expected = central_gradient(BATCH, 40.0, "u", g_r, g_t)
    np.testing.assert_allclose(np.asarray(gradient), expected, rtol=1e-6, atol=1e-9)


def test_the_gradient_is_pytorchs_bit_for_bit():
    torch = pytest.importorskip("torch")
    import filmox_tools.torch as ftorch

    g_r, g_t = weights(BATCH, "RT")
    gradient = jax.grad(loss_of("u", 30.0, "RT", g_r, g_t))(jnp.asarray(BATCH))
    d = torch.tensor(BATCH, requires_grad=True)
    r, t = ftorch.spectrum(d, N, WL, 30.0, "u")
    (torch.from_numpy(g_r) * r + torch.from_numpy(g_t) * t).sum().backward()
    np.testing.assert_array_equal(np.asarray(gradient), d.grad.numpy())


def test_jacrev_is_the_jacobian_of_central_differences():
    step = 1e-3
    jacobian = jax.jacrev(lambda d: fjax.spectrum(d, N, WL, 20.0, "p").T)(jnp.asarray(SINGLE))
    eye = step * np.eye(SINGLE.size)
    _, t = optics.batch(np.concatenate([SINGLE + eye, SINGLE - eye]), N, WL, [20.0], "p")
    plus, minus = np.split(t[:, 0], 2)
    np.testing.assert_allclose(np.asarray(jacobian), ((plus - minus) / (2 * step)).T, 1e-6, 1e-10)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(
    "quantity",
    [
        lambda d: fjax.spectrum(d, N, WL, 40.0, "u"),
        lambda d: fjax.spectrum(d, N, WL, 40.0, "p").A,
        lambda d: fjax.amplitudes(d, N, WL, 40.0),
    ],
    ids=["R-and-T", "A", "amplitudes"],
)
def test_check_grads(shape, quantity):
    # A 0 nm layer is left out: the differences step below it.
    d = jnp.asarray(np.where(SHAPES[shape] == 0.0, 3.0, SHAPES[shape]))
    check_grads(quantity, (d,), order=1, modes=["rev"])


def test_what_it_cannot_do_fails_loudly():
    d = jnp.asarray(SINGLE)
    with pytest.raises(TypeError, match="forward-mode"):
        jax.jacfwd(lambda d: fjax.spectrum(d, N, WL).R)(d)
    # A bad thickness that jit hides from the checks: NaN for that stack, not a number.
    r = jax.jit(lambda d: fjax.spectrum(d, N, WL).R)(jnp.asarray(BATCH * [[1.0], [-1.0], [1.0]]))
    r = np.asarray(r)
    assert np.isnan(r[1]).all() and np.isfinite(r[[0, 2]]).all()


def test_the_wrapper_module_leaves_jax_itself_in_place():
    assert fjax.jax is sys.modules["jax"] is jax and callable(jax.custom_vjp)


def test_32_bit_mode_is_refused():
    with jax.enable_x64(False):
        assert_refused(
            lambda: fjax.spectrum(np.ones(3), N, WL),
            RuntimeError,
            "filmox_tools.jax computes in float64, but JAX runs in 32-bit mode, which rounds "
            "thicknesses to float32: turn 64-bit mode on at the start of the program with "
            "jax.config.update('jax_enable_x64', True), or set JAX_ENABLE_X64=1",
        )


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(
    ("pol", "angle_deg", "outputs"), GRADIENT_CASES.values(), ids=GRADIENT_CASES
)
def test_index_cotangent_matches_central_differences_of_the_core(shape, pol, angle_deg, outputs):
    # JAX's cotangent of a complex input is dL/dRe n - i dL/dIm n: the conjugate of the
    # gradient the oracle gives.
    rows = np.atleast_2d(SHAPES[shape])
    g_r, g_t = weights(rows, outputs)

    def loss(d, n):
        result = fjax.spectrum(d, n, WL, angle_deg, pol)
        shape_w = result.R.shape
        return jnp.sum(g_r.reshape(shape_w) * result.R + g_t.reshape(shape_w) * result.T)

    for transform in (jax.grad, lambda f, **k: jax.jit(jax.grad(f, **k))):
        g_d, g_n = transform(loss, argnums=(0, 1))(jnp.asarray(SHAPES[shape]), jnp.asarray(N))
        expected = central_index_gradient(rows, angle_deg, pol, g_r, g_t)
        np.testing.assert_allclose(np.asarray(g_n), np.conj(expected), rtol=1e-6, atol=1e-8)
        expected_d = central_gradient(rows, angle_deg, pol, g_r, g_t)
        np.testing.assert_allclose(np.asarray(g_d).reshape(rows.shape), expected_d, 1e-6, 1e-9)


@pytest.mark.parametrize("row", INDEX_ROWS)
@pytest.mark.parametrize(
    "quantity",
    [
        lambda n: fjax.spectrum(SINGLE, n, WL, 0.0, "u"),
        lambda n: fjax.spectrum(SINGLE, n, WL, 40.0, "s"),
        lambda n: fjax.spectrum(SINGLE, n, WL, 40.0, "p").A,
        lambda n: fjax.amplitudes(SINGLE, n, WL, 40.0),
    ],
    ids=["R-and-T-normal", "R-and-T-s", "A-p", "amplitudes"],
)
def test_index_check_grads(row, quantity):
    index, complex_row = INDEX_ROWS[row]
    values = jnp.asarray(N[index] if complex_row else N[index].real)
    # Steps of 1e-5 keep the absorbing exit's k (0.02) > 0 along JAX's random directions.
    check_grads(
        lambda x: quantity(jnp.asarray(N).at[index].set(x.astype(jnp.complex128))),
        (values,),
        order=1,
        modes=["rev"],
        eps=1e-5,
    )


def test_vmap_over_indices_is_each_evaluation():
    # Two index matrices (the second with a lossier middle layer) mapped with and without the
    # thicknesses: each element is the evaluation of its own matrix, values and gradients.
    lossier = N.copy()
    lossier[2] += 0.2j
    indices = jnp.asarray(np.stack([N, lossier]))
    g = np.random.default_rng(3).normal(size=WL.size)

    def loss(d, n):
        return jnp.sum(g * fjax.spectrum(d, n, WL, 30.0, "u").T)

    values = jax.vmap(lambda n: fjax.spectrum(SINGLE, n, WL, 30.0, "u").T)(indices)
    paired = jax.jit(jax.vmap(jax.grad(loss, argnums=(0, 1))))(jnp.asarray(BATCH[:2]), indices)
    for k, n in enumerate((N, lossier)):
        expected = optics.batch(SINGLE[np.newaxis], n, WL, [30.0], "u").T[0, 0]
        np.testing.assert_array_equal(np.asarray(values[k]), expected)
        g_d, g_n = jax.grad(loss, argnums=(0, 1))(jnp.asarray(BATCH[k]), jnp.asarray(n))
        np.testing.assert_allclose(np.asarray(paired[0][k]), np.asarray(g_d), rtol=1e-12)
        np.testing.assert_allclose(np.asarray(paired[1][k]), np.asarray(g_n), rtol=1e-12)
    # Mapped over the thicknesses with n shared: the cotangents of n summed over the batch.
    summed = jax.grad(lambda n: jnp.sum(jax.vmap(loss, (0, None))(jnp.asarray(BATCH), n)))(
        jnp.asarray(N)
    )
    each = sum(jax.grad(loss, argnums=1)(jnp.asarray(row), jnp.asarray(N)) for row in BATCH)
    np.testing.assert_allclose(np.asarray(summed), np.asarray(each), rtol=1e-12, atol=1e-15)


def test_traced_indices_are_checked_in_the_callback():
    # Traced indices have no values at the call: gain (k < 0) gives NaN, not a number.
    r = jax.jit(lambda n: fjax.spectrum(jnp.asarray(SINGLE), n, WL).R)(jnp.asarray(np.conj(N)))
    assert np.isnan(np.asarray(r)).all()


LAYERS = f"n has {N.shape[0]} media but thicknesses has 2 layers per stack"
REFUSALS = {
    "list": (
        lambda: fjax.spectrum([1.0, 2.0, 3.0], N, WL),
        TypeError,
        "thicknesses must be a JAX or NumPy array of layer thicknesses in nm, got list: pass "
        "jnp.asarray(thicknesses, dtype=jnp.float64)",
    ),
    "float32": (
        lambda: fjax.spectrum(jnp.ones(3, dtype=jnp.float32), N, WL),
        TypeError,
        "thicknesses must be float64, got float32: pass thicknesses.astype(jnp.float64)",
    ),
    "3-D": (
        lambda: fjax.spectrum(np.ones((2, 1, 3)), N, WL),
        ValueError,
        "thicknesses must be (L,) for one stack or (S, L) for S stacks, one thickness per layer "
        "in nm, got shape (2, 1, 3)",
    ),
    "layers": (
        lambda: fjax.spectrum(np.ones(2), N, WL),
        ValueError,
        f"{LAYERS}: n needs one row per layer plus the incidence and exit media",
    ),
    "negative": (
        lambda: fjax.amplitudes(jnp.asarray([[1.0, 2.0, 3.0], [1.0, 2.0, -3.0]]), N, WL),
        ValueError,
        "thicknesses must be finite and >= 0 nm, got -3.0 for layer 2 of stack 1",
    ),
    "n-real": (
        lambda: fjax.spectrum(SINGLE, jnp.asarray(N.real), WL),
        TypeError,
        "n must be complex128, got float64: pass np.asarray(n, dtype=complex)",
    ),
    "wl-integers": (
        lambda: fjax.spectrum(SINGLE, N, np.arange(WL.size) + 400),
        TypeError,
        "wl must be float64, got int64: pass np.asarray(wl, dtype=float)",
    ),
    "wl-traced": (
        lambda: jax.jit(lambda wl: fjax.spectrum(SINGLE, N, wl).R)(WL),
        TypeError,
        "wl is traced by a JAX transformation, but only the thicknesses and n are inputs that "
        "filmox_tools.jax can trace: pass wl as a NumPy array closed over by the transformed "
        "function (or as a static argument), not as one of its arguments",
    ),
    "n-traced-real": (
        lambda: jax.grad(lambda n: fjax.spectrum(SINGLE, n, WL).R.sum())(jnp.asarray(N.real)),
        TypeError,
        "n must be complex128, got float64: pass n.astype(jnp.complex128)",
    ),
    "n-traced-layers": (
        lambda: jax.jit(lambda n: fjax.spectrum(np.ones(2), n, WL).R)(N),
        ValueError,
        f"{LAYERS}: n needs one row per layer plus the incidence and exit media",
    ),
    "wl-2-D": (
        lambda: fjax.spectrum(SINGLE, N, WL[np.newaxis]),
        ValueError,
        "wl must be 1-D, got shape (1, 9)",
    ),
    "angle": (
        lambda: fjax.spectrum(SINGLE, N, WL, -90.0),
        ValueError,
        ("angle_deg must be an angle of incidence in degrees", "got -90.0"),
    ),
    "pol": (
        lambda: fjax.spectrum(SINGLE, N, WL, 0.0, "S"),
        ValueError,
        "pol must be 's', 'p' or 'u' (unpolarised), got 'S'",
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
