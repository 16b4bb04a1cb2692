"""Thin-film spectra as differentiable PyTorch operations (``pip install "filmox[torch]"``).

`spectrum` and `amplitudes` evaluate stacks with the toolkit's native core, the engine of
`filmox`, and differentiate them with respect to the layer thicknesses and the indices through
the core's exact derivatives (two passes of prefix and suffix products, no finite
differences), so that filmox can be one operation of a PyTorch program: a loss on R, T or A,
an optimiser over the thicknesses or the optical constants, a network that outputs designs.

    import torch
    from filmox_tools.torch import spectrum

    d = torch.tensor([90.0, 120.0], dtype=torch.float64, requires_grad=True)
    R, T = spectrum(d, n, wl, angle_deg=20.0, pol="u")   # n: (media, W) complex128, wl: (W) nm
    R.mean().backward()                                  # d.grad: dR/dd averaged, per nm

Thicknesses are a float64 tensor on the CPU, (L) for one stack or (S, L) for S stacks that
share the indices `n` (media x wavelengths, row 0 the incidence medium, the last row the exit
medium, as `filmox.DataPy` takes them; a NumPy array or a complex128 tensor) and the
wavelengths `wl` (W) in nm; results are (W) or (S, W). Angles are in degrees, pol "s", "p" or
"u" (the mean of s and p). The forward values are the core's, bit for bit what `Stack.batch`
returns for the same thicknesses. The backward pass contracts each stack's derivatives with
the incoming gradient and drops them, so no (S, W, L) Jacobian is kept.

An `n` that requires grad receives the gradient of every medium's index at every wavelength,
in PyTorch's convention for a complex input: n.grad = dL/dRe n + i dL/dIm n (the conjugate of
JAX's cotangent). The incidence medium is lossless: dL/dIm n_0 is 0 (its k is no variable);
its real part also moves n_0 sin(theta) at an angle. T includes the flux factor's dependence
on n_0 and on the exit index. Only the wavelengths are constants (a tensor `wl` that requires
grad is refused); the gradient is first order only (no double backward), and `torch.func`
transforms (vmap, jacrev) do not apply: batch stacks as (S, L) instead.

Import this module as `filmox_tools.torch` (or take names from it): `from filmox_tools import
torch` would hide PyTorch's own `torch` in the importing module.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

try:
    import torch
    from torch.autograd.function import once_differentiable
except ImportError:
    raise ImportError("filmox_tools.torch needs PyTorch: pip install 'filmox[torch]'") from None

from ._autodiff import (
    Problem,
    amplitudes_index_vjp,
    as_rows,
    check_layout,
    check_problem,
    check_thickness_values,
    spectra_index_vjp,
)
from ._evaluation import CORE
from .results import Amplitudes as ArrayAmplitudes

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._checks import Polarisation

__all__ = ["Amplitudes", "Spectrum", "amplitudes", "spectrum"]


class Spectrum(NamedTuple):
    """Reflectance and transmittance tensors, fractions of the incident power; unpacks as
    (R, T). `A` is the absorptance of the whole stack, 1 - R - T, differentiable as well."""

    R: torch.Tensor
    T: torch.Tensor

    @property
    def A(self) -> torch.Tensor:
        """1 - R - T: the fraction of the incident power absorbed in the stack."""
        return 1.0 - self.R - self.T


class Amplitudes(NamedTuple):
    """The complex amplitude coefficients r_s, r_p, t_s, t_p as complex128 tensors, tmm's
    conventions (r = M10 / M00, t = 1 / M00, time dependence exp(-i omega t))."""

    r_s: torch.Tensor
    r_p: torch.Tensor
    t_s: torch.Tensor
    t_p: torch.Tensor


def _cpu(tensor: torch.Tensor, name: str) -> None:
    if tensor.device.type != "cpu":
        raise ValueError(
            f"{name} is on {tensor.device}, but filmox computes on the CPU: pass {name}.cpu() "
            f"(and move the results back with .to('{tensor.device}'))"
        )


def _array(value: object, name: str, dtype: torch.dtype) -> object:
    """A tensor `value` as the NumPy array the toolkit's checks take (other values as they
    are: the checks refuse what is not an array), refusing a tensor of another dtype or device,
    and a wavelength tensor with requires_grad (the wavelengths are no differentiable input)."""
    if not isinstance(value, torch.Tensor):
        return value
    if value.requires_grad and name == "wl":
        raise ValueError(
            "wl requires grad, but the wavelengths are no differentiable input of "
            "filmox_tools.torch (the thicknesses and n are): pass wl.detach()"
        )
    _cpu(value, name)
    if value.dtype != dtype:
        raise TypeError(f"{name} must be {dtype}, got {value.dtype}: pass {name}.to({dtype})")
    return value.detach().resolve_conj().numpy()


def _checked(
    thicknesses: object, n: object, wl: object, angle_deg: object, pol: object
) -> tuple[torch.Tensor, torch.Tensor | None, Problem]:
    """The thicknesses, n as the tensor to differentiate (None where it is no tensor) and the
    checked problem."""
    if not isinstance(thicknesses, torch.Tensor):
        raise TypeError(
            f"thicknesses must be a torch.Tensor of layer thicknesses in nm, got "
            f"{type(thicknesses).__name__}: pass torch.tensor(thicknesses, dtype=torch.float64)"
        )
    if thicknesses.dtype != torch.float64:
        raise TypeError(
            f"thicknesses must be torch.float64, got {thicknesses.dtype}: pass "
            "thicknesses.double() (filmox computes in float64)"
        )
    _cpu(thicknesses, "thicknesses")
    check_layout(tuple(thicknesses.shape))
    problem = check_problem(
        _array(n, "n", torch.complex128),
        _array(wl, "wl", torch.float64),
        angle_deg,
        pol,
        thicknesses.shape[-1],
        "torch.as_tensor(n, dtype=torch.complex128)",
    )
    check_thickness_values(thicknesses.detach().numpy())
    return thicknesses, n if isinstance(n, torch.Tensor) else None, problem


def _rows(d: torch.Tensor) -> NDArray[np.float64]:
    """The thicknesses as a NumPy (S, L) array (a view where they are contiguous)."""
    return as_rows(np.asarray(d.detach().numpy(), dtype=np.float64))


def _shaped(values: NDArray[Any], d: torch.Tensor) -> torch.Tensor:
    """(S, W) results as a tensor shaped like the thicknesses, the last axis W."""
    shape = (*d.shape[:-1], values.shape[-1])
    return torch.from_numpy(np.ascontiguousarray(values.reshape(shape)))


def _gradient_rows(gradient: torch.Tensor) -> NDArray[Any]:
    """The gradient of an output shaped (W) or (S, W) as a NumPy (S, W) array."""
    return as_rows(np.asarray(gradient.detach().resolve_conj().numpy()))


def _index_gradient(gradient: NDArray[np.complex128]) -> torch.Tensor:
    """The index gradient of the one slot of a call, (N, W), as a tensor."""
    return torch.from_numpy(np.ascontiguousarray(gradient[0]))


def _one_slot(d: torch.Tensor) -> NDArray[np.intp]:
    """Every row's slot of the index gradient: all rows share the one n."""
    return np.zeros(_rows(d).shape[0], dtype=np.intp)


class _SpectrumFunction(torch.autograd.Function):
    """R, T of the core; the backward is the core's vector-Jacobian product in d and n."""

    @staticmethod
    def forward(
        ctx: Any, d: torch.Tensor, n: torch.Tensor | None, problem: Problem
    ) -> tuple[torch.Tensor, torch.Tensor]:
        ctx.set_materialize_grads(False)  # an unused output costs nothing in the backward
        ctx.save_for_backward(d)
        ctx.problem = problem
        r, t = CORE.spectra(_rows(d), problem.n, problem.wl, np.array([problem.theta]), problem.pol)
        return _shaped(r[:, 0], d), _shaped(t[:, 0], d)

    @staticmethod
    @once_differentiable
    def backward(
        ctx: Any, g_r: torch.Tensor | None, g_t: torch.Tensor | None
    ) -> tuple[torch.Tensor | None, torch.Tensor | None, None]:
        (d,) = ctx.saved_tensors
        problem: Problem = ctx.problem
        gradient_r = None if g_r is None else _gradient_rows(g_r)
        gradient_t = None if g_t is None else _gradient_rows(g_t)
        if not ctx.needs_input_grad[1]:
            cotangent = CORE.spectra_vjp(
                _rows(d), problem.n, problem.wl, problem.theta, problem.pol, gradient_r, gradient_t
            )
            return torch.from_numpy(cotangent.reshape(d.shape)), None, None
        with_d = bool(ctx.needs_input_grad[0])
        both = spectra_index_vjp(_rows(d), problem, gradient_r, gradient_t, _one_slot(d), 1, with_d)
        grad_d = torch.from_numpy(both.d.reshape(d.shape)) if both.d is not None else None
        return grad_d, _index_gradient(both.n), None


class _AmplitudesFunction(torch.autograd.Function):
    """r_s, r_p, t_s, t_p of the core; the backward is the core's vector-Jacobian product in d
    and n."""

    @staticmethod
    def forward(
        ctx: Any, d: torch.Tensor, n: torch.Tensor | None, problem: Problem
    ) -> tuple[torch.Tensor, torch.Tensor, torch.Tensor, torch.Tensor]:
        ctx.save_for_backward(d)
        ctx.problem = problem
        values, _, _ = CORE.amplitude_batch(_rows(d), problem.n, problem.wl, problem.theta)
        r_s, r_p, t_s, t_p = (_shaped(z, d) for z in values)
        return r_s, r_p, t_s, t_p

    @staticmethod
    @once_differentiable
    def backward(
        ctx: Any, *gradients: torch.Tensor
    ) -> tuple[torch.Tensor | None, torch.Tensor | None, None]:
        (d,) = ctx.saved_tensors
        problem: Problem = ctx.problem
        # PyTorch's gradient of a complex output is dL/dRe + i dL/dIm, the conjugate of the
        # cotangent c of the pairing Re(c dz) that the core's product takes.
        r_s, r_p, t_s, t_p = (np.conj(_gradient_rows(g)) for g in gradients)
        if not ctx.needs_input_grad[1]:
            cotangent = CORE.amplitudes_vjp(
                _rows(d), problem.n, problem.wl, problem.theta, ArrayAmplitudes(r_s, r_p, t_s, t_p)
            )
            return torch.from_numpy(cotangent.reshape(d.shape)), None, None
        with_d = bool(ctx.needs_input_grad[0])
        both = amplitudes_index_vjp(
            _rows(d), problem, (r_s, r_p, t_s, t_p), _one_slot(d), 1, with_d
        )
        grad_d = torch.from_numpy(both.d.reshape(d.shape)) if both.d is not None else None
        return grad_d, _index_gradient(both.n), None


def _apply(
    function: type[torch.autograd.Function],
    d: torch.Tensor,
    n: torch.Tensor | None,
    problem: Problem,
) -> Any:
    """`function.apply(d, n, problem)`: Function.apply has no annotations, so it is called
    through Any, which mypy --strict accepts with or without PyTorch's types."""
    untyped: Any = function
    return untyped.apply(d, n, problem)


def spectrum(
    thicknesses: torch.Tensor,
    n: torch.Tensor | NDArray[np.complex128],
    wl: torch.Tensor | NDArray[np.float64],
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
) -> Spectrum:
    """R and T of stacks as differentiable tensors: `Spectrum(R, T)`, each (W) or (S, W).

    thicknesses: float64 tensor (L) or (S, L), nm, with or without requires_grad; n: complex128
    (L + 2, W) indices shared by every stack; wl: float64 (W), nm; angle_deg: the angle of
    incidence in degrees; pol: "s", "p" or "u". `.A` of the result is 1 - R - T. The gradient
    with respect to the thicknesses is exact (the core's derivatives), also at a wavelength
    beyond the double range, where the core takes them from a rescaled product. A tensor `n`
    with requires_grad receives dL/dRe n + i dL/dIm n (N, W) (the module's docstring).
    """
    d, indices, problem = _checked(thicknesses, n, wl, angle_deg, pol)
    r, t = _apply(_SpectrumFunction, d, indices, problem)
    return Spectrum(r, t)


def amplitudes(
    thicknesses: torch.Tensor,
    n: torch.Tensor | NDArray[np.complex128],
    wl: torch.Tensor | NDArray[np.float64],
    angle_deg: float = 0.0,
) -> Amplitudes:
    """r_s, r_p, t_s, t_p of stacks as differentiable complex128 tensors, each (W) or (S, W);
    the arguments as for `spectrum`. Gradients follow PyTorch's convention for complex
    outputs and inputs (of a real loss L, dL/dRe z + i dL/dIm z), for n as well."""
    d, indices, problem = _checked(thicknesses, n, wl, angle_deg, "s")
    r_s, r_p, t_s, t_p = _apply(_AmplitudesFunction, d, indices, problem)
    return Amplitudes(r_s, r_p, t_s, t_p)
