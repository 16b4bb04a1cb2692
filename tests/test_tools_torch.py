"""filmox_tools.torch: the core's spectra and amplitudes as PyTorch operations.

Forward values against `Stack.batch` bit for bit; gradients with respect to the thicknesses and
the indices against central differences of the core's R and T and against
`torch.autograd.gradcheck` (PyTorch's own finite differences of the forward, for R, T, A and
the complex amplitudes); single stacks and batches; the refusals.
"""

import subprocess
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")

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
from refusals import assert_refused, refusal_table  # noqa: E402

import filmox_tools.torch as ftorch  # noqa: E402
from filmox_tools import optics  # noqa: E402

SHAPES = {"single": SINGLE, "batch": BATCH}


def tensor(values, grad=False):
    return torch.tensor(values, dtype=torch.float64, requires_grad=grad)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(("angle_deg", "pol"), [(0.0, "u"), (35.0, "s"), (35.0, "p"), (70.0, "u")])
def test_forward_is_the_batch_bit_for_bit(shape, angle_deg, pol):
    d = tensor(SHAPES[shape], grad=True)
    r, t = ftorch.spectrum(d, N, WL, angle_deg, pol)
    rows = np.atleast_2d(SHAPES[shape])
    expected = STACK.batch(WL, [angle_deg], pol, thicknesses=rows)
    assert r.shape == t.shape == (*d.shape[:-1], WL.size)
    assert r.dtype == t.dtype == torch.float64 and r.requires_grad
    np.testing.assert_array_equal(r.detach().numpy().reshape(rows.shape[0], -1), expected.R[:, 0])
    np.testing.assert_array_equal(t.detach().numpy().reshape(rows.shape[0], -1), expected.T[:, 0])
    # Without requires_grad the same values, and no graph.
    plain = ftorch.spectrum(d.detach(), torch.from_numpy(N), torch.from_numpy(WL), angle_deg, pol)
    assert plain.R.grad_fn is None
    assert torch.equal(plain.R, r.detach())


def test_amplitudes_are_the_cores_bit_for_bit():
    d = tensor(BATCH)
    got = ftorch.amplitudes(d, N, WL, 50.0)
    for row, thicknesses in enumerate(BATCH):
        expected = STACK.with_thicknesses(thicknesses).amplitudes(WL, 50.0)
        for name, values in zip(got._fields, got):
            assert values.dtype == torch.complex128
            np.testing.assert_array_equal(values[row].numpy(), getattr(expected, name), name)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(
    ("pol", "angle_deg", "outputs"), GRADIENT_CASES.values(), ids=GRADIENT_CASES
)
def test_gradient_matches_central_differences_of_the_core(shape, pol, angle_deg, outputs):
    d = tensor(SHAPES[shape], grad=True)
    rows = np.atleast_2d(SHAPES[shape])
    g_r, g_t = weights(rows, outputs)
    result = ftorch.spectrum(d, N, WL, angle_deg, pol)
    g = torch.from_numpy(g_r.reshape(*d.shape[:-1], -1))
    if outputs == "A":  # the loss sum(g_A A) has g_R = g_T = -g_A
        loss = (-g * result.A).sum()
    elif outputs == "R":
        loss = (g * result.R).sum()
    elif outputs == "T":
        loss = (torch.from_numpy(g_t.reshape(g.shape)) * result.T).sum()
    else:
        loss = (g * result.R + torch.from_numpy(g_t.reshape(g.shape)) * result.T).sum()
    loss.backward()
    expected = central_gradient(rows, angle_deg, pol, g_r, g_t)
    np.testing.assert_allclose(d.grad.numpy().reshape(rows.shape), expected, rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(
    "quantity",
    [
        lambda d: ftorch.spectrum(d, N, WL, 40.0, "u"),
        lambda d: ftorch.spectrum(d, N, WL, 40.0, "p").A,
        lambda d: ftorch.amplitudes(d, N, WL, 40.0),
    ],
    ids=["R-and-T", "A", "amplitudes"],
)
def test_gradcheck(shape, quantity):
    # A 0 nm layer is left out: gradcheck's differences step below it.
    d = tensor(np.where(SHAPES[shape] == 0.0, 3.0, SHAPES[shape]), grad=True)
    assert torch.autograd.gradcheck(quantity, (d,))


# Beyond 80 degrees every q is formed from n_0 cos(theta), which n_0 moves too.
INDEX_CASES = {**GRADIENT_CASES, "u-85-degrees-R-and-T": ("u", 85.0, "RT")}


@pytest.mark.parametrize("shape", SHAPES)
@pytest.mark.parametrize(("pol", "angle_deg", "outputs"), INDEX_CASES.values(), ids=INDEX_CASES)
def test_index_gradient_matches_central_differences_of_the_core(shape, pol, angle_deg, outputs):
    # n.grad is dL/dRe n + i dL/dIm n for every medium, the incidence and the absorbing exit
    # medium among them (whose flux factor moves T); the thicknesses' gradient of the same
    # backward pass stays theirs.
    d = tensor(SHAPES[shape], grad=True)
    n = torch.from_numpy(N.copy()).requires_grad_()
    rows = np.atleast_2d(SHAPES[shape])
    g_r, g_t = weights(rows, outputs)
    result = ftorch.spectrum(d, n, WL, angle_deg, pol)
    shape_w = result.R.shape
    loss = (torch.from_numpy(g_r.reshape(shape_w)) * result.R).sum()
    loss += (torch.from_numpy(g_t.reshape(shape_w)) * result.T).sum()
    loss.backward()
    expected = central_index_gradient(rows, angle_deg, pol, g_r, g_t)
    np.testing.assert_allclose(n.grad.numpy(), expected, rtol=1e-6, atol=1e-8)
    expected_d = central_gradient(rows, angle_deg, pol, g_r, g_t)
    np.testing.assert_allclose(d.grad.numpy().reshape(rows.shape), expected_d, 1e-6, 1e-9)


def indices_with(row, values):
    """N as a tensor whose row `row` is `values` (W), real or complex, the other rows constants:
    the function of one medium's index whose gradient gradcheck takes."""
    parts = [
        torch.from_numpy(N[:row]),
        values.to(torch.complex128)[None],
        torch.from_numpy(N[row + 1 :]),
    ]
    return torch.cat(parts)


@pytest.mark.parametrize("row", INDEX_ROWS)
@pytest.mark.parametrize(
    "quantity",
    [
        lambda d, n: ftorch.spectrum(d, n, WL, 0.0, "u"),
        lambda d, n: ftorch.spectrum(d, n, WL, 40.0, "s"),
        lambda d, n: ftorch.spectrum(d, n, WL, 40.0, "p").A,
        lambda d, n: ftorch.amplitudes(d, n, WL, 40.0),
    ],
    ids=["R-and-T-normal", "R-and-T-s", "A-p", "amplitudes"],
)
def test_index_gradcheck(row, quantity):
    index, complex_row = INDEX_ROWS[row]
    values = torch.from_numpy(N[index] if complex_row else N[index].real.copy())
    values.requires_grad_()
    d = tensor(SINGLE)
    assert torch.autograd.gradcheck(lambda x: quantity(d, indices_with(index, x)), (values,))


def test_the_gradient_of_a_large_stack_is_reproducible_bit_for_bit():
    # 40 layers x 2000 wavelengths: the core's worker threads and the contraction of the
    # derivatives must not make the last bits depend on the run.
    rng = np.random.default_rng(5)
    wl = np.linspace(400.0, 1000.0, 2000)
    n = np.ones((42, wl.size), dtype=np.complex128)
    n[1:] = rng.uniform(1.4, 2.4, (41, 1)) + 0.001j
    thicknesses = rng.uniform(50.0, 150.0, 40)
    g = torch.from_numpy(rng.normal(size=wl.size))
    gradients = []
    for _ in range(3):
        d = tensor(thicknesses, grad=True)
        (g * ftorch.spectrum(d, n, wl, 30.0).R).sum().backward()
        gradients.append(d.grad.numpy())
    np.testing.assert_array_equal(gradients[0], gradients[1])
    np.testing.assert_array_equal(gradients[0], gradients[2])


def test_second_derivatives_are_refused_not_zero():
    d = tensor(SINGLE, grad=True)
    # R^2: the incoming gradient 2R depends on d, so a second pass would reach the backward.
    loss = (ftorch.spectrum(d, N, WL).R ** 2).sum()
    (first,) = torch.autograd.grad(loss, d, create_graph=True)
    with pytest.raises(RuntimeError, match="differentiate twice"):
        first.sum().backward()


# Stacks whose transfer matrices leave the double range (|M00|^2 overflows): 20 um of a metal,
# where R saturates, and an 800-pair quarter-wave mirror (2.35/1.46 at 600 nm), whose r still
# turns with every layer near the top. The core's derivatives there come from the rescaled
# product, and agree with central differences of its own forward values.
MIRROR_PAIRS = 800
BEYOND_RANGE = {
    "thick-metal-R": (
        np.array([[1.0], [0.2 + 3.0j], [1.5]]),
        np.array([20000.0]),
        lambda z: z.R,
    ),
    "long-mirror-r": (
        np.array([[1.0], *[[2.35], [1.46]] * MIRROR_PAIRS, [1.52]]),
        np.tile([600.0 / (4 * 2.35), 600.0 / (4 * 1.46)], MIRROR_PAIRS),
        lambda z: z.r_s.real,
    ),
}


@pytest.mark.parametrize("case", BEYOND_RANGE)
def test_gradients_beyond_the_double_range_are_the_derivatives(case):
    indices, thicknesses, output = BEYOND_RANGE[case]
    wl = np.array([600.0, 610.0])
    n = (indices * np.ones(wl.size)).astype(np.complex128)
    call = ftorch.spectrum if case.endswith("R") else ftorch.amplitudes

    def loss(values):
        return output(call(tensor(values), n, wl)).sum().item()

    d = tensor(thicknesses, grad=True)
    values = output(call(d, n, wl))
    assert torch.all(torch.isfinite(values))
    values.sum().backward()
    step = 1e-3
    for m in range(min(4, thicknesses.size)):
        shift = np.zeros_like(thicknesses)
        shift[m] = step
        central = (loss(thicknesses + shift) - loss(thicknesses - shift)) / (2 * step)
        assert d.grad[m].item() == pytest.approx(central, rel=1e-6, abs=1e-12)


def test_index_gradient_beyond_the_double_range_is_the_derivative():
    # 20 um of a metal: the core's index derivatives come from the rescaled product as well.
    indices, thicknesses, _ = BEYOND_RANGE["thick-metal-R"]
    wl = np.array([600.0, 610.0])
    n = (indices * np.ones(wl.size)).astype(np.complex128)
    grad = torch.from_numpy(n.copy()).requires_grad_()
    ftorch.spectrum(tensor(thicknesses), grad, wl).R.sum().backward()
    step = 1e-6
    for row, direction in [(0, 1.0), (1, 1.0), (1, 1j), (2, 1.0)]:
        shift = np.zeros_like(n)
        shift[row] = step * direction
        plus, minus = (
            optics.batch(thicknesses[np.newaxis], n + s, wl, [0.0], "u").R[0, 0]
            for s in (shift, -shift)
        )
        central = (plus - minus) / (2 * step)
        got = grad.grad[row].real if direction == 1.0 else grad.grad[row].imag
        np.testing.assert_allclose(got.numpy(), central, rtol=1e-6, atol=1e-9)


def test_a_bare_interface_has_an_empty_gradient():
    n = np.array([[1.0, 1.0], [1.5, 1.5]], dtype=np.complex128)
    d = tensor(np.zeros(0), grad=True)
    r = ftorch.spectrum(d, n, np.array([500.0, 600.0])).R
    np.testing.assert_allclose(r.detach().numpy(), 0.04, rtol=1e-14)  # ((1.5 - 1) / 2.5)^2
    r.sum().backward()
    assert d.grad.shape == (0,)


def test_importing_it_leaves_pytorch_importable_as_torch():
    script = (
        "import filmox_tools.torch, torch, sys; "
        "assert torch.autograd.Function is not None and torch is sys.modules['torch']; "
        "assert filmox_tools.torch.torch is torch; print(torch.__version__)"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == torch.__version__


WL_GRAD = torch.from_numpy(WL.copy()).requires_grad_()
LAYERS = f"n has {N.shape[0]} media but thicknesses has 2 layers per stack"
REFUSALS = {
    "list": (
        lambda: ftorch.spectrum([1.0, 2.0, 3.0], N, WL),
        TypeError,
        "thicknesses must be a torch.Tensor of layer thicknesses in nm, got list: pass "
        "torch.tensor(thicknesses, dtype=torch.float64)",
    ),
    "float32": (
        lambda: ftorch.spectrum(torch.ones(3), N, WL),
        TypeError,
        "thicknesses must be torch.float64, got torch.float32: pass thicknesses.double() "
        "(filmox computes in float64)",
    ),
    "device": (
        lambda: ftorch.spectrum(torch.ones(3, dtype=torch.float64, device="meta"), N, WL),
        ValueError,
        "thicknesses is on meta, but filmox computes on the CPU: pass thicknesses.cpu() (and "
        "move the results back with .to('meta'))",
    ),
    "3-D": (
        lambda: ftorch.spectrum(tensor(np.ones((2, 1, 3))), N, WL),
        ValueError,
        "thicknesses must be (L,) for one stack or (S, L) for S stacks, one thickness per layer "
        "in nm, got shape (2, 1, 3)",
    ),
    "layers": (
        lambda: ftorch.spectrum(tensor([1.0, 2.0]), N, WL),
        ValueError,
        f"{LAYERS}: n needs one row per layer plus the incidence and exit media",
    ),
    "negative": (
        lambda: ftorch.spectrum(tensor(-SINGLE), N, WL),
        ValueError,
        "thicknesses must be finite and >= 0 nm, got -95.0 for layer 0",
    ),
    "nan-in-batch": (
        lambda: ftorch.spectrum(tensor([[1.0, 2.0, 3.0], [1.0, np.nan, 3.0]]), N, WL),
        ValueError,
        "thicknesses must be finite and >= 0 nm, got nan for layer 1 of stack 1",
    ),
    "wl-requires-grad": (
        lambda: ftorch.spectrum(tensor(SINGLE), N, WL_GRAD),
        ValueError,
        "wl requires grad, but the wavelengths are no differentiable input of "
        "filmox_tools.torch (the thicknesses and n are): pass wl.detach()",
    ),
    "n-complex64": (
        lambda: ftorch.spectrum(tensor(SINGLE), torch.from_numpy(N).to(torch.complex64), WL),
        TypeError,
        "n must be torch.complex128, got torch.complex64: pass n.to(torch.complex128)",
    ),
    "n-real-array": (
        lambda: ftorch.spectrum(tensor(SINGLE), N.real, WL),
        TypeError,
        "n must be complex128, got float64: pass torch.as_tensor(n, dtype=torch.complex128)",
    ),
    "n-transposed": (
        lambda: ftorch.spectrum(tensor(np.ones(7)), N.T.copy(), WL),
        ValueError,
        "n has 5 columns but wl has 9 wavelengths: n looks transposed (rows are media, columns "
        "wavelengths), pass n.T",
    ),
    "n-gain": (
        lambda: ftorch.spectrum(tensor(SINGLE), np.conj(N), WL),
        ValueError,
        "n has k < 0 (gain) at row 1, column 0 (wl = 420), got "
        f"{np.conj(N)[1, 0]}: absorption is n + ik with k > 0; pass np.conj(n) if the data use "
        "n - ik",
    ),
    "wl-float32": (
        lambda: ftorch.spectrum(tensor(SINGLE), N, torch.from_numpy(WL).float()),
        TypeError,
        "wl must be torch.float64, got torch.float32: pass wl.to(torch.float64)",
    ),
    "wl-integers": (
        lambda: ftorch.spectrum(tensor(SINGLE), N, np.arange(420, 781, 45)),
        TypeError,
        "wl must be float64, got int64: pass np.asarray(wl, dtype=float)",
    ),
    "angle": (
        lambda: ftorch.spectrum(tensor(SINGLE), N, WL, 95.0),
        ValueError,
        ("angle_deg must be an angle of incidence in degrees", "got 95.0"),
    ),
    "pol": (
        lambda: ftorch.spectrum(tensor(SINGLE), N, WL, 0.0, "x"),
        ValueError,
        "pol must be 's', 'p' or 'u' (unpolarised), got 'x'",
    ),
}


@refusal_table(REFUSALS)
def test_refusals_say_what_was_wrong(call, error, message):
    assert_refused(call, error, message)
