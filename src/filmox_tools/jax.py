"""Thin-film spectra as differentiable JAX functions (``pip install "filmox[jax]"``).

`spectrum` and `amplitudes` evaluate stacks with the toolkit's native core, the engine of
`filmox`, through `jax.pure_callback`, and differentiate them with respect to the layer
thicknesses and the indices through `jax.custom_vjp` with the core's exact derivatives (two
passes of prefix and suffix products, no finite differences).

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

The cotangent of `n` follows JAX's convention for a complex input: dL/dRe n - i dL/dIm n, the
conjugate of PyTorch's gradient (so `jax.grad` of |n|^2 is 2 conj(n)). The incidence medium
is lossless: dL/dIm n_0 is 0 (its k is no variable); its real part also moves n_0 sin(theta)
at an angle. T includes the flux factor's dependence on n_0 and on the exit index. The reverse
rule computes only the cotangents of the inputs that are perturbed.

What works: `jax.grad`, `jax.vjp`, `jax.value_and_grad`, `jax.jacrev` (its reverse passes,
one per output value, share one evaluation of the stack's derivatives), `jax.jit` of a
function that calls these (the thicknesses and `n` may be traced; `wl`, `angle_deg` and `pol`
must be concrete values, closed over or static), and `jax.vmap` over the thicknesses (the
callback receives the whole batch at once and evaluates it in one core call) and over `n` (one
core call per index matrix).
What does not: forward-mode differentiation (`jax.jvp`, `jax.jacfwd`, `jax.hessian`), since
only a reverse rule is defined; derivatives with respect to `wl`; and devices other than the
CPU do the work on the host (JAX copies the arrays there). Traced thicknesses and indices
(under `jax.jit`, `jax.grad`, `jax.vmap`) have no values when the call is made, so they cannot
be checked then: a stack with a negative or non-finite thickness gives NaN, and so do all
stacks of an index matrix that the checks would refuse (a call with concrete values raises
ValueError naming the place).
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Any, NamedTuple

import numpy as np

try:
    import jax
    import jax.numpy as jnp
except ImportError:
    raise ImportError("filmox_tools.jax needs JAX: pip install 'filmox[jax]'") from None

from jax.custom_derivatives import SymbolicZero

from ._autodiff import (
    Cotangents,
    Problem,
    amplitudes_index_vjp,
    as_rows,
    check_indices,
    check_layout,
    check_problem,
    check_thickness_values,
    spectra_index_vjp,
)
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
    traced one is refused: the wavelengths are constants of the evaluation."""
    if not isinstance(value, jax.Array):
        return value
    try:
        return np.asarray(value)
    except jax.errors.TracerArrayConversionError:
        raise TypeError(
            f"{name} is traced by a JAX transformation, but only the thicknesses and n are "
            f"inputs that filmox_tools.jax can trace: pass {name} as a NumPy array closed over "
            "by the transformed function (or as a static argument), not as one of its arguments"
        ) from None


def _is_traced(value: object) -> bool:
    """Whether `value` is a JAX array without values yet (traced by jit, grad or vmap)."""
    if not isinstance(value, jax.Array):
        return False
    try:
        np.asarray(value)
    except jax.errors.TracerArrayConversionError:
        return True
    return False


class _Call(NamedTuple):
    """What the callbacks of one call share: the checked problem (its n the checked indices
    when they were concrete, else a stand-in) and whether the indices the callbacks receive
    still need their values checked (they were traced)."""

    problem: Problem
    traced: bool


def _checked(
    thicknesses: object, n: object, wl: object, angle_deg: object, pol: object
) -> tuple[jax.Array, jax.Array, _Call]:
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
    traced = _is_traced(n)
    if traced:
        assert isinstance(n, jax.Array)
        if n.dtype != np.complex128:
            raise TypeError(f"n must be complex128, got {n.dtype}: pass n.astype(jnp.complex128)")
        # Its values are checked in the callbacks; its shape, and all else, here (on a
        # stand-in of that shape).
        indices: object = np.ones(n.shape, dtype=np.complex128)
    else:
        indices = _concrete(n, "n")
    problem = check_problem(
        indices,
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
    index_array = n if traced else jnp.asarray(problem.n)
    assert isinstance(index_array, jax.Array)
    return jnp.asarray(thicknesses), index_array, _Call(problem, traced)


def _valid_rows(d: NDArray[np.float64]) -> tuple[NDArray[np.float64], NDArray[np.bool_]]:
    """The thickness rows (S, L) of a callback, with the rows that hold a negative or
    non-finite thickness set to 0 (their results are made NaN), and which rows are valid."""
    valid = np.all(np.isfinite(d) & (d >= 0), axis=1)
    return np.where(valid[:, np.newaxis], d, 0.0), valid


class _Element(NamedTuple):
    """The rows of the callback's thicknesses that one index matrix lights: their indices in
    the (R, L) rows, the problem with that matrix (None where its values are invalid), and the
    slot of each row (its element of the batch that JAX's vmap added)."""

    rows: NDArray[np.intp]
    problem: Problem | None
    slots: NDArray[np.intp]


class _Batch(NamedTuple):
    """The callback's thicknesses as rows (R, L), the batch shape that vmap added in front, the
    shape of one call's thicknesses, and the index matrices with the rows each one lights."""

    rows: NDArray[np.float64]
    batch: tuple[int, ...]
    stack: tuple[int, ...]
    elements: list[_Element]


def _batch(
    call: _Call, d: NDArray[np.float64], n: NDArray[np.complex128], *others: NDArray[Any]
) -> _Batch:
    """The thicknesses (*B, [S], L) and indices (*B, N, W) of a callback, every axis that vmap
    added in front (size 1 where the argument is not mapped; `others`, the outputs'
    cotangents, may be mapped where these are not), as rows and index matrices. Indices that
    were traced are checked here: a matrix that check_problem would refuse gives NaN for its
    rows."""
    axes = n.ndim - 2
    batch = np.broadcast_shapes(d.shape[:axes], n.shape[:axes], *(x.shape[:axes] for x in others))
    stack = d.shape[axes:]
    full = np.broadcast_to(d, (*batch, *stack))
    rows = as_rows(np.ascontiguousarray(full, dtype=np.float64))
    count = math.prod(batch)
    per = rows.shape[0] // count if count else 0
    slots = np.arange(rows.shape[0]) // max(per, 1)
    matrices = n.reshape(-1, *n.shape[-2:])
    if matrices.shape[0] == 1:
        groups = [(np.arange(rows.shape[0]), matrices[0])]
    else:
        each = np.broadcast_to(n, (*batch, *n.shape[-2:])).reshape(-1, *n.shape[-2:])
        groups = [(np.arange(b * per, (b + 1) * per), each[b]) for b in range(count)]
    elements = []
    for members, matrix in groups:
        problem: Problem | None = call.problem._replace(n=np.ascontiguousarray(matrix))
        if call.traced:
            try:
                check_indices(matrix, call.problem.wl, stack[-1])
            except ValueError:
                problem = None
        elements.append(_Element(members, problem, slots[members]))
    return _Batch(rows, batch, stack, elements)


def _outputs_of(batch: _Batch, width: int, dtype: Any, count: int) -> list[NDArray[Any]]:
    shape = (*batch.batch, *batch.stack[:-1], width)
    return [np.full(shape, np.nan, dtype=dtype).reshape(-1, width) for _ in range(count)]


# Callbacks: they receive the thicknesses (..., L) and the indices (..., N, W) with every batch
# axis that vmap added in front ("expand_dims"), as NumPy arrays (see `_on_host`), and evaluate
# the rows of each index matrix in one core call.


def _spectrum_values(call: _Call, d: NDArray[np.float64], n: NDArray[np.complex128]) -> Any:
    batch = _batch(call, d, n)
    r_out, t_out = _outputs_of(batch, call.problem.wl.size, np.float64, 2)
    for element in batch.elements:
        if element.problem is None:
            continue
        problem = element.problem
        rows, valid = _valid_rows(batch.rows[element.rows])
        theta = np.array([problem.theta])
        r, t = CORE.spectra(rows, problem.n, problem.wl, theta, problem.pol)
        r_out[element.rows] = np.where(valid[:, np.newaxis], r[:, 0], np.nan)
        t_out[element.rows] = np.where(valid[:, np.newaxis], t[:, 0], np.nan)
    shape = (*batch.batch, *batch.stack[:-1], call.problem.wl.size)
    return r_out.reshape(shape), t_out.reshape(shape)


def _amplitude_values(call: _Call, d: NDArray[np.float64], n: NDArray[np.complex128]) -> Any:
    batch = _batch(call, d, n)
    outputs = _outputs_of(batch, call.problem.wl.size, np.complex128, 4)
    for element in batch.elements:
        if element.problem is None:
            continue
        problem = element.problem
        rows, valid = _valid_rows(batch.rows[element.rows])
        values, _, _ = CORE.amplitude_batch(rows, problem.n, problem.wl, problem.theta)
        for out, z in zip(outputs, values):
            out[element.rows] = np.where(valid[:, np.newaxis], z, np.nan)
    shape = (*batch.batch, *batch.stack[:-1], call.problem.wl.size)
    return tuple(out.reshape(shape) for out in outputs)


def _cotangent_rows(batch: _Batch, cotangent: NDArray[Any]) -> NDArray[Any]:
    """An output's cotangent (*B', [S], W) as (R, W) rows matching the batch's rows."""
    full = np.broadcast_to(cotangent, (*batch.batch, *cotangent.shape[len(batch.batch) :]))
    return np.ascontiguousarray(full).reshape(-1, cotangent.shape[-1])


def _reverse(
    call: _Call,
    wanted: tuple[bool, bool],
    d: NDArray[np.float64],
    n: NDArray[np.complex128],
    cotangents: tuple[NDArray[Any], ...],
    thickness_only: Callable[..., NDArray[np.float64]],
    both: Callable[..., Cotangents],
) -> tuple[NDArray[Any], ...]:
    """The cotangents of the thicknesses and of the indices that `wanted` asks for (each shaped
    as its argument with the batch axes), from the rows of each index matrix: `thickness_only(
    rows, problem, cotangent rows)` where the indices' is not wanted, else `both(rows,
    problem, cotangent rows, slots, count, with_d)`. JAX's cotangent of a complex input is
    dL/dRe - i dL/dIm, the conjugate of the gradient the core's pairing gives."""
    batch = _batch(call, d, n, *cotangents)
    want_d, want_n = wanted
    rows_of = [_cotangent_rows(batch, c) for c in cotangents]
    count = math.prod(batch.batch)
    d_out = np.full(batch.rows.shape, np.nan)
    n_out = np.full((count, *n.shape[-2:]), np.nan, dtype=np.complex128)
    shared = len(batch.elements) == 1
    for element in batch.elements:
        if element.problem is None:
            continue
        rows, valid = _valid_rows(batch.rows[element.rows])
        picked = [c[element.rows] for c in rows_of]
        if not want_n:
            d_out[element.rows] = thickness_only(rows, element.problem, *picked)
        else:
            slots = element.slots if shared else np.zeros(rows.shape[0], dtype=np.intp)
            result = both(rows, element.problem, picked, slots, count if shared else 1, want_d)
            if want_d:
                d_out[element.rows] = result.d
            if shared:
                n_out[:] = np.conj(result.n)
            else:
                n_out[element.slots[0]] = np.conj(result.n[0])
            bad = element.slots[~valid]
            n_out[bad] = np.nan
        d_out[element.rows[~valid]] = np.nan
    outputs: list[NDArray[Any]] = []
    if want_d:
        outputs.append(d_out.reshape(*batch.batch, *batch.stack))
    if want_n:
        outputs.append(n_out.reshape(*batch.batch, *n.shape[-2:]))
    return tuple(outputs)


def _spectrum_cotangents(
    call: _Call,
    wanted: tuple[bool, bool],
    d: NDArray[np.float64],
    n: NDArray[np.complex128],
    g_r: NDArray[np.float64],
    g_t: NDArray[np.float64],
) -> tuple[NDArray[Any], ...]:
    def thickness_only(rows: Any, problem: Problem, r: Any, t: Any) -> NDArray[np.float64]:
        return CORE.spectra_vjp(rows, problem.n, problem.wl, problem.theta, problem.pol, r, t)

    def both(rows: Any, problem: Problem, cts: Any, slots: Any, count: int, with_d: bool) -> Any:
        return spectra_index_vjp(rows, problem, cts[0], cts[1], slots, count, with_d)

    return _reverse(call, wanted, d, n, (g_r, g_t), thickness_only, both)


def _amplitudes_cotangents(
    call: _Call,
    wanted: tuple[bool, bool],
    d: NDArray[np.float64],
    n: NDArray[np.complex128],
    *cotangents: NDArray[np.complex128],
) -> tuple[NDArray[Any], ...]:
    def thickness_only(rows: Any, problem: Problem, *cts: Any) -> NDArray[np.float64]:
        return CORE.amplitudes_vjp(
            rows, problem.n, problem.wl, problem.theta, ArrayAmplitudes(*cts)
        )

    def both(rows: Any, problem: Problem, cts: Any, slots: Any, count: int, with_d: bool) -> Any:
        return amplitudes_index_vjp(rows, problem, tuple(cts), slots, count, with_d)

    return _reverse(call, wanted, d, n, cotangents, thickness_only, both)


# jax.ShapeDtypeStruct's constructor has no annotations; called through Any, mypy --strict
# accepts it with or without JAX's types.
_SHAPE_DTYPE: Any = jax.ShapeDtypeStruct


def _on_host(function: Callable[..., Any], *constants: Any) -> Callable[..., Any]:
    """`function(*constants, *arrays)` as a callback: JAX hands a callback its arguments as JAX
    arrays, on which every NumPy operation of the evaluation module would be dispatched to JAX
    one by one; they are viewed as NumPy arrays first (on the CPU, without a copy)."""

    def callback(*arrays: Any) -> Any:
        return function(*constants, *(np.asarray(a) for a in arrays))

    return callback


def _dense(cotangent: Any) -> Any:
    """A cotangent as an array: JAX passes an output that the loss does not use as a symbolic
    zero (the rule below asks for them, to learn which inputs are perturbed)."""
    if isinstance(cotangent, SymbolicZero):
        aval: Any = cotangent.aval
        return jnp.zeros(aval.shape, aval.dtype)
    return cotangent


def _differentiable(
    call: _Call,
    values: Callable[..., tuple[Any, ...]],
    cotangents: Callable[..., tuple[Any, ...]],
    dtype: Any,
    count: int,
) -> Callable[[jax.Array, jax.Array], tuple[jax.Array, ...]]:
    """A function of the thicknesses and the indices, evaluated by `values` and differentiated
    by `cotangents` (both NumPy callbacks of `call`), the rest of the problem closed over: its
    arrays are constants, which JAX need not hash or trace. The reverse rule computes only the
    cotangents of the inputs that are perturbed (symbolic zeros tell it which)."""

    def evaluate(d: jax.Array, n: jax.Array) -> tuple[jax.Array, ...]:
        shape = (*d.shape[:-1], call.problem.wl.size)
        outputs = (_SHAPE_DTYPE(shape, dtype),) * count
        result: tuple[jax.Array, ...] = jax.pure_callback(
            _on_host(values, call), outputs, d, n, vmap_method="expand_dims"
        )
        return result

    def forward(d: Any, n: Any) -> tuple[tuple[jax.Array, ...], Any]:
        # Which inputs are perturbed is the residuals' structure (dict keys), not a value.
        wanted = {name: None for name, p in (("d", d.perturbed), ("n", n.perturbed)) if p}
        return evaluate(d.value, n.value), (d.value, n.value, wanted)

    def backward(residuals: Any, outputs: tuple[Any, ...]) -> tuple[jax.Array | None, ...]:
        d, n, wanted = residuals
        want = ("d" in wanted, "n" in wanted)
        if not any(want):
            return None, None
        shapes = []
        if want[0]:
            shapes.append(_SHAPE_DTYPE(d.shape, d.dtype))
        if want[1]:
            shapes.append(_SHAPE_DTYPE(n.shape, n.dtype))
        result = jax.pure_callback(
            _on_host(cotangents, call, want),
            tuple(shapes),
            d,
            n,
            *(_dense(c) for c in outputs),
            vmap_method="expand_dims",
        )
        found = iter(result)
        return (next(found) if want[0] else None, next(found) if want[1] else None)

    differentiable = jax.custom_vjp(evaluate)
    differentiable.defvjp(forward, backward, symbolic_zeros=True)
    function: Callable[[jax.Array, jax.Array], tuple[jax.Array, ...]] = differentiable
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
    (L + 2, W) indices shared by every stack (may be traced too; its cotangent is dL/dRe n -
    i dL/dIm n, the module's docstring); wl: float64 (W), nm; angle_deg: the angle of
    incidence in degrees; pol: "s", "p" or "u". `.A` of the result is 1 - R - T. The
    derivative with respect to the thicknesses is exact (the core's), also at a wavelength beyond
    the double range, where the core takes them from a rescaled product.
    """
    d, indices, call = _checked(thicknesses, n, wl, angle_deg, pol)
    function = _differentiable(call, _spectrum_values, _spectrum_cotangents, jnp.float64, count=2)
    r, t = function(d, indices)
    return Spectrum(r, t)


def amplitudes(
    thicknesses: jax.Array | NDArray[np.float64],
    n: jax.Array | NDArray[np.complex128],
    wl: jax.Array | NDArray[np.float64],
    angle_deg: float = 0.0,
) -> Amplitudes:
    """r_s, r_p, t_s, t_p of stacks as differentiable complex128 JAX arrays, each (W) or
    (S, W); the arguments as for `spectrum`."""
    d, indices, call = _checked(thicknesses, n, wl, angle_deg, "s")
    function = _differentiable(
        call, _amplitude_values, _amplitudes_cotangents, jnp.complex128, count=4
    )
    r_s, r_p, t_s, t_p = function(d, indices)
    return Amplitudes(r_s, r_p, t_s, t_p)
