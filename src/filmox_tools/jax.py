"""Thin-film spectra as differentiable JAX functions (``pip install "filmox[jax]"``).

`spectrum` and `amplitudes` evaluate stacks with the toolkit's native core, the engine of
`filmox`, through `jax.pure_callback`, and differentiate them with respect to the layer
thicknesses through `jax.custom_vjp` with the core's exact derivatives (two passes of prefix
and suffix products, no finite differences).

    import jax
    jax.config.update("jax_enable_x64", True)   # filmox computes in float64
    from filmox_tools.jax import spectrum

    loss = lambda d: spectrum(d, n, wl, 20.0).R.mean()   # n: (media, W) complex128, wl: (W) nm
    jax.grad(loss)(jnp.array([90.0, 120.0]))             # dR/dd averaged, per nm

JAX must run in 64-bit mode (`jax_enable_x64`): a call in 32-bit mode is refused, since the
thicknesses would already have been rounded to float32. Thicknesses are float64, (L) for one
stack or (S, L) for S stacks sharing the indices `n` (media x wavelengths, row 0 the incidence
medium, the last row the exit medium, as `filmox.DataPy` takes them) and the wavelengths `wl`
(W) in nm; results are (W) or (S, W). Angles in degrees, pol "s", "p" or "u". The values are
the core's, bit for bit what `Stack.batch` returns.

What works: `jax.grad`, `jax.vjp`, `jax.value_and_grad`, `jax.jacrev` (its reverse passes,
one per output value, share one evaluation of the stack's derivatives), `jax.jit` of a
function that calls these (the thicknesses may be traced; `n`, `wl`, `angle_deg` and `pol` must
be concrete values, closed over or static), and `jax.vmap` over the thicknesses (the callback
receives the whole batch at once and evaluates it in one core call).
What does not: forward-mode differentiation (`jax.jvp`, `jax.jacfwd`, `jax.hessian`), since
only a reverse rule is defined; derivatives with respect to `n`; and devices other than the
CPU do the work on the host (JAX copies the thicknesses there). Traced thicknesses (under
`jax.jit`, `jax.grad`, `jax.vmap`) have no values when the call is made, so they cannot be
checked then: a stack with a negative or non-finite thickness gives NaN (a call with concrete
thicknesses raises ValueError naming the layer).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

try:
    import jax
    import jax.numpy as jnp
except ImportError:
    raise ImportError("filmox_tools.jax needs JAX: pip install 'filmox[jax]'") from None

from ._autodiff import Problem, as_rows, check_layout, check_problem, check_thickness_values
from ._evaluation import CORE
from .results import Amplitudes as ArrayAmplitudes

if TYPE_CHECKING:
    from collections.abc import Callable

    from numpy.typing import NDArray

    from ._checks import Polarisation

__all__ = ["Amplitudes", "Spectrum", "amplitudes", "spectrum"]


class Spectrum(NamedTuple):
    """Reflectance and transmittance arrays, fractions of the incident power; unpacks as
    (R, T). `A` is the absorptance of the whole stack, 1 - R - T, differentiable as well."""

    R: jax.Array
    T: jax.Array

    @property
    def A(self) -> jax.Array:
        """1 - R - T: the fraction of the incident power absorbed in the stack."""
        return 1.0 - self.R - self.T


class Amplitudes(NamedTuple):
    """The complex amplitude coefficients r_s, r_p, t_s, t_p as complex128 arrays, tmm's
    conventions (r = M10 / M00, t = 1 / M00, time dependence exp(-i omega t))."""

    r_s: jax.Array
    r_p: jax.Array
    t_s: jax.Array
    t_p: jax.Array


def _require_x64() -> None:
    # In 32-bit mode JAX makes float64 values float32 (the jax_enable_x64 option).
    if jax.dtypes.canonicalize_dtype(np.float64) != np.float64:
        raise RuntimeError(
            "filmox_tools.jax computes in float64, but JAX runs in 32-bit mode, which rounds "
            "thicknesses to float32: turn 64-bit mode on at the start of the program with "
            "jax.config.update('jax_enable_x64', True), or set JAX_ENABLE_X64=1"
        )


def _concrete(value: object, name: str) -> object:
    """A JAX array as a NumPy array (other values as they are, for the checks to judge); a
    traced one is refused: the indices and wavelengths are constants of the evaluation."""
    if not isinstance(value, jax.Array):
        return value
    try:
        return np.asarray(value)
    except jax.errors.TracerArrayConversionError:
        raise TypeError(
            f"{name} is traced by a JAX transformation, but only the thicknesses are inputs "
            f"that filmox_tools.jax can trace: pass {name} as a NumPy array closed over by the "
            "transformed function (or as a static argument), not as one of its arguments"
        ) from None


def _checked(
    thicknesses: object, n: object, wl: object, angle_deg: object, pol: object
) -> tuple[jax.Array, Problem]:
    _require_x64()
    if not isinstance(thicknesses, (jax.Array, np.ndarray)):
        raise TypeError(
            f"thicknesses must be a JAX or NumPy array of layer thicknesses in nm, got "
            f"{type(thicknesses).__name__}: pass jnp.asarray(thicknesses, dtype=jnp.float64)"
        )
    if thicknesses.dtype != np.float64:
        raise TypeError(
            f"thicknesses must be float64, got {thicknesses.dtype}: pass "
            "thicknesses.astype(jnp.float64)"
        )
    check_layout(tuple(thicknesses.shape))
    problem = check_problem(
        _concrete(n, "n"),
        _concrete(wl, "wl"),
        angle_deg,
        pol,
        thicknesses.shape[-1],
        "np.asarray(n, dtype=complex)",
    )
    try:
        values = np.asarray(thicknesses)
    except jax.errors.TracerArrayConversionError:
        pass  # traced: checked row by row in the callback, where a bad row gives NaN
    else:
        check_thickness_values(values)
    return jnp.asarray(thicknesses), problem


def _valid_rows(d: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.bool_]]:
    """The thickness rows (S, L) of a callback, with the rows that hold a negative or
    non-finite thickness set to 0 (their results are made NaN), and which rows are valid."""
    rows = as_rows(d)
    valid = np.all(np.isfinite(rows) & (rows >= 0), axis=1)
    return np.where(valid[:, np.newaxis], rows, 0.0), valid


def _results(values: NDArray[Any], valid: NDArray[np.bool_], shape: tuple[int, ...]) -> Any:
    """Rows (S, ...) with NaN where a row was invalid, shaped as the callback's output."""
    out = np.array(values)
    out[~valid] = np.nan
    return out.reshape(shape)


# Callbacks: they receive the thicknesses (..., L) with every batch axis that vmap added in
# front ("expand_dims", "broadcast_all"), as NumPy arrays (see `_on_host`), and evaluate all
# rows in one core call.


def _spectrum_values(problem: Problem, d: NDArray[np.float64]) -> tuple[Any, Any]:
    rows, valid = _valid_rows(d)
    r, t = CORE.spectra(rows, problem.n, problem.wl, np.array([problem.theta]), problem.pol)
    shape = (*d.shape[:-1], problem.wl.size)
    return _results(r[:, 0], valid, shape), _results(t[:, 0], valid, shape)


def _spectrum_cotangent(
    problem: Problem, d: NDArray[np.float64], g_r: NDArray[np.float64], g_t: NDArray[np.float64]
) -> Any:
    rows, valid = _valid_rows(d)
    cotangent = CORE.spectra_vjp(
        rows, problem.n, problem.wl, problem.theta, problem.pol, as_rows(g_r), as_rows(g_t)
    )
    return _results(cotangent, valid, d.shape)


def _amplitude_values(problem: Problem, d: NDArray[np.float64]) -> tuple[Any, ...]:
    rows, valid = _valid_rows(d)
    values, _, _ = CORE.amplitude_batch(rows, problem.n, problem.wl, problem.theta)
    shape = (*d.shape[:-1], problem.wl.size)
    return tuple(_results(z, valid, shape) for z in values)


def _amplitudes_cotangent(
    problem: Problem, d: NDArray[np.float64], *cotangents: NDArray[np.complex128]
) -> Any:
    rows, valid = _valid_rows(d)
    r_s, r_p, t_s, t_p = (as_rows(c) for c in cotangents)
    cotangent = CORE.amplitudes_vjp(
        rows, problem.n, problem.wl, problem.theta, ArrayAmplitudes(r_s, r_p, t_s, t_p)
    )
    return _results(cotangent, valid, d.shape)


# jax.ShapeDtypeStruct's constructor has no annotations; called through Any, mypy --strict
# accepts it with or without JAX's types.
_SHAPE_DTYPE: Any = jax.ShapeDtypeStruct


def _on_host(function: Callable[..., Any], problem: Problem) -> Callable[..., Any]:
    """`function(problem, *arrays)` as a callback: JAX hands a callback its arguments as JAX
    arrays, on which every NumPy operation of the evaluation module would be dispatched to JAX
    one by one; they are viewed as NumPy arrays first (on the CPU, without a copy)."""

    def callback(*arrays: Any) -> Any:
        return function(problem, *(np.asarray(a) for a in arrays))

    return callback


def _outputs(d: jax.Array, problem: Problem, dtype: Any, count: int) -> tuple[Any, ...]:
    shape = (*d.shape[:-1], problem.wl.size)
    return (_SHAPE_DTYPE(shape, dtype),) * count


def _differentiable(
    problem: Problem,
    values: Callable[..., tuple[Any, ...]],
    cotangent: Callable[..., Any],
    dtype: Any,
    count: int,
) -> Callable[[jax.Array], tuple[jax.Array, ...]]:
    """A function of the thicknesses alone, evaluated by `values` and differentiated by
    `cotangent` (both NumPy callbacks of `problem`), the problem closed over: its arrays are
    constants, which JAX need not hash or trace."""

    def evaluate(d: jax.Array) -> tuple[jax.Array, ...]:
        outputs = _outputs(d, problem, dtype, count)
        result: tuple[jax.Array, ...] = jax.pure_callback(
            _on_host(values, problem), outputs, d, vmap_method="expand_dims"
        )
        return result

    def forward(d: jax.Array) -> tuple[tuple[jax.Array, ...], jax.Array]:
        return evaluate(d), d

    def backward(d: jax.Array, cotangents: tuple[jax.Array, ...]) -> tuple[jax.Array]:
        shape = _SHAPE_DTYPE(d.shape, d.dtype)
        result: jax.Array = jax.pure_callback(
            _on_host(cotangent, problem), shape, d, *cotangents, vmap_method="broadcast_all"
        )
        return (result,)

    differentiable = jax.custom_vjp(evaluate)
    differentiable.defvjp(forward, backward)
    function: Callable[[jax.Array], tuple[jax.Array, ...]] = differentiable
    return function


def spectrum(
    thicknesses: jax.Array | NDArray[np.float64],
    n: jax.Array | NDArray[np.complex128],
    wl: jax.Array | NDArray[np.float64],
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
) -> Spectrum:
    """R and T of stacks as differentiable JAX arrays: `Spectrum(R, T)`, each (W) or (S, W).

    thicknesses: float64 (L) or (S, L), nm (may be traced by jit, grad, vmap); n: complex128
    (L + 2, W) indices shared by every stack; wl: float64 (W), nm; angle_deg: the angle of
    incidence in degrees; pol: "s", "p" or "u". `.A` of the result is 1 - R - T. The
    derivative with respect to the thicknesses is exact (the core's), also at a wavelength beyond
    the double range, where the core takes them from a rescaled product.
    """
    d, problem = _checked(thicknesses, n, wl, angle_deg, pol)
    function = _differentiable(problem, _spectrum_values, _spectrum_cotangent, jnp.float64, count=2)
    r, t = function(d)
    return Spectrum(r, t)


def amplitudes(
    thicknesses: jax.Array | NDArray[np.float64],
    n: jax.Array | NDArray[np.complex128],
    wl: jax.Array | NDArray[np.float64],
    angle_deg: float = 0.0,
) -> Amplitudes:
    """r_s, r_p, t_s, t_p of stacks as differentiable complex128 JAX arrays, each (W) or
    (S, W); the arguments as for `spectrum`."""
    d, problem = _checked(thicknesses, n, wl, angle_deg, "s")
    function = _differentiable(
        problem, _amplitude_values, _amplitudes_cotangent, jnp.complex128, count=4
    )
    r_s, r_p, t_s, t_p = function(d)
    return Amplitudes(r_s, r_p, t_s, t_p)
