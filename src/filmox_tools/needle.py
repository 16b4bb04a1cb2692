"""Needle synthesis: a design grown layer by layer from where a thin new layer helps most.

The needle function of a stack against targets is the first-order change of the merit, per nm,
when an infinitely thin layer (a needle) of a candidate material is inserted at depth z:

    P(z) = d merit / d delta = sum_i e_i de_i/d delta / (N merit),

e_i the weighted deviations of the N target points (see `targets`). Where P is negative, a thin
layer of that material lowers the merit. The synthesis refines the thicknesses, inserts a needle
where P is most negative, refines again (the needle grows to its best thickness), removes the
layers that shrank below a threshold (joining neighbours of one material), and repeats until no
needle lowers the merit or a limit on the layers or the total thickness is reached.

P comes from the tangential fields. At each wavelength the state u = (E, H) behind depth z and
the row a = (eta_0, +-1) times the product of the layer matrices in front of it give the
amplitude sums D = eta_0 B + C = a+ u and N = eta_0 B - C = a- u of the whole stack, r = N / D
and t proportional to 1 / D. A needle of index n_m multiplies the product at z by I + delta K_m,

    K_m = -i k0 [[0, q_m / eta_m], [eta_m q_m, 0]],   q = sqrt(n^2 - (n_0 sin theta_0)^2),

eta = q for s and n^2 / q for p, so dD = a+ K_m u and dN = a- K_m u per nm of needle, whence
dR = 2 Re(conj(r) dr) and dT = -2 T Re(dD / D) (T itself from the core). The rows and states at
every grid depth come from the prefix and suffix products of the layers and one partial layer
matrix each, vectorised over depths and wavelengths.
"""

from __future__ import annotations

import math
import time
from typing import TYPE_CHECKING, Literal, NamedTuple, Sequence

import numpy as np

from ._checks import check_real
from ._evaluation import CORE, Evaluator, normal_index, transverse_index
from ._media import as_medium
from .design import RefineResult, check_design_stack, check_evaluator, refine
from .stack import Stack
from .targets import Target, check_targets, deviations, evaluate

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._material import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["NeedleResult", "NeedleStep", "needle", "needle_function"]

# Each refinement inside the synthesis stops at this relative change (the next needle moves the
# design far more than refining further would); the final design is refined to FINAL_TOLERANCE.
REFINE_TOLERANCE = 1e-4
FINAL_TOLERANCE = 1e-6

# The quantities whose needle derivative is computed here.
NEEDLE_QUANTITIES = ("R", "T", "A")


class NeedleStep(NamedTuple):
    """One step of `needle`: the design's layers and merit after it, the seconds it took, and
    what was done ("start": the refined starting design; else the needle inserted)."""

    layers: int
    merit: float
    seconds: float
    action: str


class NeedleResult(NamedTuple):
    """The result of `needle`.

    stack: the final design. merit: its merit. start_merit: the merit of the stack given.
    history: the `NeedleStep` of each accepted step, the refined start first (merits never
    rise). stopped: why the synthesis ended."""

    stack: Stack
    merit: float
    start_merit: float
    history: tuple[NeedleStep, ...]
    stopped: str


def _check_needle_targets(targets: object) -> list[Target]:
    checked = check_targets(targets)
    for i, target in enumerate(checked):
        if target.quantity not in NEEDLE_QUANTITIES:
            raise ValueError(
                f"targets[{i}] asks for {target.quantity!r}; needle synthesis takes targets of "
                "R, T and A: refine the needle design against the other targets afterwards"
            )
    return checked


def _matrix(
    q: ComplexArray, eta: ComplexArray, k0: FloatArray, thickness: FloatArray
) -> tuple[ComplexArray, ComplexArray, ComplexArray, ComplexArray]:
    """The characteristic matrix [[m00, m01], [m10, m11]] of a layer, from its front to its
    back: u(front) = M u(back) for u = (E, H) tangential."""
    phase = k0 * q * thickness
    cos, sin = np.cos(phase), np.sin(phase)
    return cos, -1j * sin / eta, -1j * eta * sin, cos


def _admittances(n: ComplexArray, beta: FloatArray, row: int) -> tuple[ComplexArray, ComplexArray]:
    """q = n cos(theta) and the tilted admittance eta of each medium (rows of n, or the
    candidates' indices): eta = q for s (row 0), n^2 / q for p (row 1)."""
    q = normal_index(n, beta)
    return q, (q if row == 0 else n**2 / q)


def _insertion_terms(
    d: FloatArray,
    n: ComplexArray,
    candidates: ComplexArray,
    wl: FloatArray,
    theta: float,
    row: int,
    layer: NDArray[np.intp],
    offset: FloatArray,
) -> tuple[ComplexArray, ComplexArray, ComplexArray]:
    """r (W), dD/D and dr (both (C, Z, W), per nm) for a needle of each candidate index
    (C, W) at each depth given as (layer, offset into it) (Z), polarisation row 0 (s) or 1 (p)."""
    k0 = 2.0 * np.pi / wl
    beta = transverse_index(n[0], theta)
    q, eta = _admittances(n, beta, row)
    layers = d.size
    # Rows (eta_0, +1) and (eta_0, -1) times the matrices in front of each layer, and the state
    # behind each layer (the exit medium's (1, eta_exit) times the matrices behind it).
    front = np.empty((layers, 2, 2, wl.size), dtype=np.complex128)  # layer, sign, component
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
    d_sum, n_sum = running[0, 0] + running[0, 1] * eta[-1], running[1, 0] + running[1, 1] * eta[-1]
    r = n_sum / d_sum
    # The rows and states at every depth: one partial matrix of the host layer each.
    host_q, host_eta = q[layer + 1], eta[layer + 1]
    part = offset[:, np.newaxis]
    a00, a01, a10, a11 = _matrix(host_q, host_eta, k0, part)
    rows = front[layer]  # (Z, sign, component, W)
    row0 = rows[:, :, 0] * a00[:, np.newaxis] + rows[:, :, 1] * a10[:, np.newaxis]
    row1 = rows[:, :, 0] * a01[:, np.newaxis] + rows[:, :, 1] * a11[:, np.newaxis]
    b00, b01, b10, b11 = _matrix(host_q, host_eta, k0, d[layer][:, np.newaxis] - part)
    tail = behind[layer]
    u0 = b00 * tail[:, 0] + b01 * tail[:, 1]
    u1 = b10 * tail[:, 0] + b11 * tail[:, 1]
    # K_m of each candidate.
    q_m, eta_m = _admittances(candidates, beta, row)
    upper = (-1j * k0 * q_m / eta_m)[:, np.newaxis]  # (C, 1, W)
    lower = (-1j * k0 * eta_m * q_m)[:, np.newaxis]
    d_d = row0[:, 0] * upper * u1 + row1[:, 0] * lower * u0  # (C, Z, W)
    d_n = row0[:, 1] * upper * u1 + row1[:, 1] * lower * u0
    return r, d_d / d_sum, (d_n - r * d_d) / d_sum


def _depth_grid(d: FloatArray, z_nm: FloatArray) -> tuple[NDArray[np.intp], FloatArray]:
    """The layer (0-based) each depth lies in and the offset into it; a depth on a boundary
    is taken at the end of the layer in front (the needle function is continuous there)."""
    ends = np.cumsum(d)
    layer = np.minimum(np.searchsorted(ends, z_nm, side="left"), d.size - 1)
    starts = ends - d
    return layer, np.clip(z_nm - starts[layer], 0.0, d[layer])


def _needle_values(
    stack: Stack,
    targets: Sequence[Target],
    candidates: Sequence[MaterialLike],
    z_nm: FloatArray,
    evaluator: Evaluator = CORE,
) -> FloatArray:
    """P(z) of each candidate, (C, Z), per nm, at the thicknesses of `stack`."""
    d = stack.thicknesses
    layer, offset = _depth_grid(d, z_nm)
    errors = [target.deviations(evaluate(stack, target, evaluator)) for target in targets]
    total = sum(e.size for e in errors)
    merit_value = math.sqrt(float(sum(np.sum(e**2) for e in errors)) / total)
    result = np.zeros((len(candidates), z_nm.size))
    if merit_value == 0.0:
        return result
    for target, e in zip(targets, errors):
        wl = target.wl
        n = stack.cached_indices(wl)
        theta = math.radians(target.angle_deg)
        indices = np.array([np.asarray(m(wl), dtype=np.complex128) for m in candidates])  # type: ignore[operator]
        rows = [0] if target.pol == "s" or (target.pol == "u" and theta == 0.0) else [1]
        if target.pol == "u" and theta != 0.0:
            rows = [0, 1]
        d_quantity = np.zeros((len(candidates), z_nm.size, wl.size))
        for row in rows:
            r, d_d, d_r = _insertion_terms(d, n, indices, wl, theta, row, layer, offset)
            d_reflectance = 2.0 * (np.conj(r) * d_r).real
            if target.quantity == "R":
                d_quantity += d_reflectance / len(rows)
                continue
            polarisation: Literal["s", "p"] = "s" if row == 0 else "p"
            t = evaluator.spectra(d[np.newaxis], n, wl, np.array([theta]), polarisation).T[0, 0]
            d_transmittance = -2.0 * t * d_d.real
            if target.quantity == "T":
                d_quantity += d_transmittance / len(rows)
            else:
                d_quantity -= (d_reflectance + d_transmittance) / len(rows)
        # Only the points that count move the merit (e = 0 where a limit is met).
        result += (d_quantity * (target.weight * e)).sum(axis=2)
    return result / (total * merit_value)


def needle_function(
    stack: Stack,
    targets: Target | Sequence[Target],
    material: MaterialLike,
    z_nm: ArrayLike,
) -> FloatArray:
    """The needle function of `material` at the depths `z_nm` (nm from the first boundary,
    from 0 to the stack's total thickness): the first-order change of the merit against
    `targets` (R, T and A targets) per nm of an infinitely thin layer of `material` inserted
    there. Negative where such a layer would lower the merit."""
    design = check_design_stack(stack, "needle_function")
    checked = _check_needle_targets(targets)
    if design.thicknesses.size == 0:
        raise ValueError(
            "stack has no layers: start from at least one layer, for example a quarter wave of "
            "one of the materials"
        )
    depths = np.asarray(z_nm, dtype=np.float64)
    total = float(design.thicknesses.sum())
    if depths.ndim != 1 or not np.all((depths >= 0) & (depths <= total)):
        raise ValueError(
            f"z_nm must be a 1-D array of depths from 0 to the stack's total thickness "
            f"({total:g} nm): the needle function is defined inside the stack"
        )
    candidate = as_medium(material, "material")
    values: FloatArray = _needle_values(design, checked, [candidate], depths)[0]
    return values


def _signature(material: MaterialLike, wl: FloatArray) -> bytes:
    """What tells materials apart for the synthesis: their indices at the targets' wavelengths."""
    return np.asarray(material(wl), dtype=np.complex128).tobytes()  # type: ignore[operator]


def _cleaned(
    layers: list[tuple[MaterialLike, float]], threshold: float, wl: FloatArray
) -> list[tuple[MaterialLike, float]]:
    """The layers without those thinner than `threshold`, neighbours of one material joined."""
    kept: list[tuple[MaterialLike, float]] = []
    for material, thickness in layers:
        if thickness < threshold:
            continue
        if kept and _signature(kept[-1][0], wl) == _signature(material, wl):
            kept[-1] = (kept[-1][0], kept[-1][1] + thickness)
        else:
            kept.append((material, thickness))
    return kept


def _count(value: object, name: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{name} must be a whole number >= 1 or None, got {value!r}")
    return int(value)


def needle(
    stack: Stack,
    targets: Target | Sequence[Target],
    materials: Sequence[MaterialLike],
    *,
    spacing_nm: float = 1.0,
    min_thickness_nm: float = 1.0,
    max_layers: int | None = None,
    max_total_nm: float | None = None,
    max_insertions: int = 40,
    min_gain: float = 1e-3,
    evaluator: Evaluator | None = None,
) -> NeedleResult:
    """Needle synthesis of a design against R, T and A `targets`, from `stack`.

    materials: the candidate materials of new layers (materials or constant indices).
    spacing_nm: the spacing of the depths at which the needle function is sampled.
    min_thickness_nm: layers that refinement shrinks below this are removed. max_layers,
    max_total_nm: the synthesis stops rather than exceed them. max_insertions: at most this
    many needles. min_gain: the synthesis ends when the best needle, refined, lowers the
    merit by less than this fraction of it. The media, and the materials of the starting
    layers, stay as given. Each step refines all thicknesses (`refine` by SciPy's dogbox
    method, which leaves the flat valleys of such merits sooner, to a relative
    change of 1e-4), and the final design to 1e-6. `evaluator`: how spectra and their
    thickness derivatives are computed (None: the native core; see `refine`). Returns a
    `NeedleResult`.
    """
    start = check_design_stack(stack, "needle")
    checked = _check_needle_targets(targets)
    evaluating = check_evaluator(evaluator)
    if start.thicknesses.size == 0:
        raise ValueError(
            "stack has no layers: start from at least one layer, for example a quarter wave of "
            "one of the materials"
        )
    if isinstance(materials, (str, bytes)) or not isinstance(materials, Sequence) or not materials:
        raise TypeError(
            "materials must be a non-empty sequence of candidate materials for new layers, "
            "for example [materials.TIO2, materials.SIO2] or [2.1, 1.46]"
        )
    candidates = [as_medium(m, f"materials[{i}]") for i, m in enumerate(materials)]
    spacing = check_real(spacing_nm, "spacing_nm", "nm")
    threshold = check_real(min_thickness_nm, "min_thickness_nm", "nm")
    if spacing <= 0 or threshold < 0:
        raise ValueError(
            f"spacing_nm must be > 0 and min_thickness_nm >= 0, got {spacing:g} and "
            f"{threshold:g}: the depth grid needs a step, and no layer is thinner than 0 nm"
        )
    layer_limit = _count(max_layers, "max_layers")
    insertions = _count(max_insertions, "max_insertions")
    gain = check_real(min_gain, "min_gain")
    if not 0.0 <= gain < 1.0:
        raise ValueError(
            f"min_gain must be a fraction from 0 to 1, got {gain:g}: pass for example 1e-3"
        )
    total_limit = None if max_total_nm is None else check_real(max_total_nm, "max_total_nm", "nm")
    wl_all = np.unique(np.concatenate([target.wl for target in checked]))

    began = time.perf_counter()
    start_merit = math.sqrt(float(np.mean(deviations(start, checked, evaluating) ** 2)))

    def refined(design: Stack) -> RefineResult:
        layers = design.thicknesses.size
        return refine(
            design,
            checked,
            tolerance=REFINE_TOLERANCE,
            max_evaluations=50 * layers,
            method="dogbox",
            evaluator=evaluating,
        )

    current = refined(start)
    history = [NeedleStep(current.stack.thicknesses.size, current.merit, 0.0, "start")]
    history[0] = history[0]._replace(seconds=time.perf_counter() - began)
    stopped = f"max_insertions ({insertions}) needles inserted"
    for _ in range(insertions or 0):
        began = time.perf_counter()
        design = current.stack
        d = design.thicknesses
        ends = np.cumsum(d)
        pieces = [np.linspace(0.0, h, max(2, math.ceil(h / spacing) + 1)) for h in d]
        z = np.unique(np.concatenate([p + (e - h) for p, e, h in zip(pieces, ends, d)]))
        values = _needle_values(design, checked, candidates, z, evaluating)
        # A needle of a layer's own material, or of its neighbour's at a boundary, only moves
        # thicknesses: refinement has done that already.
        names = [_signature(m, wl_all) for m in candidates]
        media = [design.incidence, *(layer[0] for layer in design.layers), design.exit]
        signatures = [_signature(m, wl_all) for m in media]
        layer, offset = _depth_grid(d, z)
        for c, name in enumerate(names):
            same = np.array([signatures[j + 1] == name for j in layer])
            after = np.array([signatures[j + 2] == name for j in layer]) & (offset >= d[layer])
            before_index = np.searchsorted(ends - d, z, side="right") - 1
            at_start = np.isin(z, ends - d)
            before = np.array([signatures[j] == name for j in before_index]) & at_start
            values[c, same | after | before] = np.inf
        c, k = (int(i) for i in np.unravel_index(int(np.argmin(values)), values.shape))
        if not values[c, k] < -1e-9 * max(current.merit, 1e-300):
            stopped = "no needle lowers the merit"
            break
        layers = [(layer[0], layer[1]) for layer in design.layers]
        j, t = int(layer[k]), float(offset[k])
        # The candidate as the object the stack already uses for that material, if any.
        material = next(
            (m for m, s in zip(media, signatures) if s == names[c]),
            candidates[c],
        )
        host, h = layers[j]
        layers[j : j + 1] = [(host, t), (material, 0.0), (host, h - t)]
        grown = Stack(
            [(m, h) for m, h in layers if h > 0.0 or m is material],
            incidence=design.incidence,
            exit=design.exit,
        )
        attempt = refined(grown)
        cleaned = _cleaned([(m, h) for m, h, *_ in attempt.stack.layers], threshold, wl_all)
        if len(cleaned) != len(attempt.stack.layers) and cleaned:
            attempt = refined(Stack(cleaned, incidence=design.incidence, exit=design.exit))
        if not cleaned or not attempt.merit < (1.0 - gain) * current.merit:
            stopped = f"the best needle lowered the merit by less than min_gain ({gain:g})"
            break
        if layer_limit is not None and attempt.stack.thicknesses.size > layer_limit:
            stopped = f"the next design would exceed max_layers ({layer_limit})"
            break
        if total_limit is not None and float(attempt.stack.thicknesses.sum()) > total_limit:
            stopped = f"the next design would exceed max_total_nm ({total_limit:g} nm)"
            break
        current = attempt
        action = f"needle of material {c} at {float(z[k]):.1f} nm"
        history.append(
            NeedleStep(
                current.stack.thicknesses.size,
                current.merit,
                time.perf_counter() - began,
                action,
            )
        )
    began = time.perf_counter()
    final = refine(
        current.stack,
        checked,
        tolerance=FINAL_TOLERANCE,
        max_evaluations=50 * current.stack.thicknesses.size,
        method="dogbox",
        evaluator=evaluating,
    )
    within = total_limit is None or float(final.stack.thicknesses.sum()) <= total_limit
    if final.merit < current.merit and within:
        current = final
        seconds = time.perf_counter() - began
        history.append(NeedleStep(current.stack.thicknesses.size, current.merit, seconds, "final"))
    return NeedleResult(current.stack, current.merit, start_merit, tuple(history), stopped)
