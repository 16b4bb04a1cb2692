"""Needle synthesis: a design grown layer by layer from where a thin new layer helps most.

The needle function of a stack against targets is the first-order change of the merit, per nm,
when an infinitely thin layer (a needle) of a candidate material is inserted at depth z:

    P(z) = d merit / d delta = sum_i e_i de_i/d delta / (N merit),

e_i the weighted deviations of the N target points (see `targets`). Where P is negative, a thin
layer of that material lowers the merit (A. V. Tikhonravov, M. K. Trubetskov and G. W. DeBell,
Appl. Opt. 35, 5493 (1996)). The changes of R and T per nm of needle come from the native core
(`_evaluation.Evaluator.needle_derivatives`): dR = 2 Re(conj(r) dr), dT = 2 f Re(conj(t) dt).

The synthesis refines the thicknesses, inserts a needle where P is deepest, refines freely (the
needle grows to its best thickness), and then makes the design manufacturable: a layer thinner
than `min_thickness_nm` is either removed (its neighbours joined when they are of one material)
or held at that thickness, whichever refines to the lower merit, with every layer bounded
below by it. A needle that does not pay is followed by the next deepest minima of P before the
synthesis gives up. The limits on the number of layers and the total thickness are constraints
of every step: an insertion that would add more layers than allowed is not tried, and the
refinement keeps the total within its limit.
"""

from __future__ import annotations

import itertools
import math
import time
from typing import TYPE_CHECKING, NamedTuple, Sequence

import numpy as np

from ._checks import check_real, plural
from ._evaluation import CORE, Evaluator
from ._media import as_medium, label, medium_index
from .design import (
    RefineResult,
    check_design_stack,
    check_evaluator,
    least_squares_solver,
    solve_thicknesses,
    within_total,
)
from .optics import select_quantity
from .stack import Stack
from .targets import Target, check_targets, deviations, evaluate

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._material import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]
    Layers = list[tuple[MaterialLike, float]]

__all__ = ["NeedleResult", "NeedleStep", "needle", "needle_function"]

# Each refinement inside the synthesis stops at this relative change (the next needle moves the
# design far more than refining further would); the final design is refined to FINAL_TOLERANCE.
REFINE_TOLERANCE = 1e-4
FINAL_TOLERANCE = 1e-6
# Merit evaluations of a refinement, per layer.
EVALUATIONS_PER_LAYER = 50

# The quantities whose needle derivative is computed here.
NEEDLE_QUANTITIES = ("R", "T", "A")

# How many of the deepest minima of the needle function a step tries before it gives up.
NEEDLE_TRIES = 3
# Up to this many layers thinner than the threshold, every choice of removing or holding each
# is refined (2^3 refinements at most); beyond, all are removed or all held.
MAX_CHOICES = 3
# A total thickness within this fraction of max_total_nm has reached it (the refinement stops
# at a relative change of REFINE_TOLERANCE, a hair short of the bound it presses on).
LIMIT_REACHED = 1e-5
# The threshold under which a design grows before it is made manufacturable (see `needle`).
FREE_THRESHOLD_NM = 1.0


class NeedleStep(NamedTuple):
    """One step of `needle`: the design's layers and merit after it, the seconds it took, and
    what was done ("start": the refined starting design; "final": the last refinement; else
    the needle inserted, or the layer added to a start too thin for needles)."""

    layers: int
    merit: float
    seconds: float
    action: str


class NeedleResult(NamedTuple):
    """The result of `needle`.

    stack: the final design. merit: its merit. start_merit: the merit of the stack given.
    history: the `NeedleStep` of each accepted step, the refined start first (the merit falls
    at every step but the one that makes a design grown under 1 nm manufacturable, when
    min_thickness_nm is larger). stopped: why the synthesis ended, naming the limit that ended
    it, or that the design reached, if any."""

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


def _check_layers(stack: Stack) -> None:
    if not stack.layers:
        raise ValueError(
            "stack has no layers: start from at least one layer, for example a quarter wave of "
            "one of the materials"
        )


def _candidate_indices(
    candidates: Sequence[MaterialLike], names: Sequence[str], wl: FloatArray
) -> ComplexArray:
    """The candidates' indices (C, W) at `wl`, checked as a stack's media are."""
    return np.array(
        [medium_index(m, wl, name) for m, name in zip(candidates, names)],
        dtype=np.complex128,
    ).reshape(len(candidates), wl.size)


def _depth_grid(d: FloatArray, z_nm: FloatArray) -> tuple[NDArray[np.int64], FloatArray]:
    """The layer (0-based) each depth lies in and the offset into it; a depth on a boundary
    is taken at the end of the layer in front (the needle function is continuous there)."""
    ends = np.cumsum(d)
    layer = np.minimum(np.searchsorted(ends, z_nm, side="left"), d.size - 1).astype(np.int64)
    starts = ends - d
    return layer, np.clip(z_nm - starts[layer], 0.0, d[layer])


def _needle_values(
    stack: Stack,
    targets: Sequence[Target],
    candidates: Sequence[MaterialLike],
    names: Sequence[str],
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
    for target, e in zip(targets, errors):
        wl = target.wl
        indices = _candidate_indices(candidates, names, wl)
        if merit_value == 0.0 or not np.any(e):
            continue
        changes = evaluator.needle_derivatives(
            d,
            stack.cached_indices(wl),
            wl,
            math.radians(target.angle_deg),
            target.pol,
            indices,
            layer,
            offset,
        )
        d_quantity = select_quantity(changes, target.quantity)  # type: ignore[arg-type]
        # Only the points that count move the merit (e = 0 where a limit is met).
        result += (d_quantity * (target.weight * e)).sum(axis=2)
    if merit_value == 0.0:
        return result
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
    there. Negative where such a layer would lower the merit. The material's indices at the
    targets' wavelengths are checked as a stack's are."""
    design = check_design_stack(stack, "needle_function")
    checked = _check_needle_targets(targets)
    _check_layers(design)
    depths = np.asarray(z_nm, dtype=np.float64)
    total = float(design.thicknesses.sum())
    if depths.ndim != 1 or not np.all((depths >= 0) & (depths <= total)):
        raise ValueError(
            f"z_nm must be a 1-D array of depths from 0 to the stack's total thickness "
            f"({total:g} nm): the needle function is defined inside the stack"
        )
    candidate = as_medium(material, "material")
    name = f"material ({label(candidate)})"
    values: FloatArray = _needle_values(design, checked, [candidate], [name], depths)[0]
    return values


def _count(value: object, name: str) -> int | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < 1:
        raise ValueError(f"{name} must be a whole number >= 1 or None, got {value!r}")
    return int(value)


class _Synthesis:
    """The state and the moves of one synthesis: the checked arguments, how materials are told
    apart, and the refinements under the limits."""

    def __init__(
        self,
        start: Stack,
        targets: list[Target],
        candidates: list[MaterialLike],
        names: list[str],
        threshold: float,
        layer_limit: int | None,
        total_limit: float | None,
        evaluator: Evaluator,
    ) -> None:
        self.start = start
        self.targets = targets
        self.candidates = candidates
        self.names = names
        self.threshold = threshold
        self.layer_limit = layer_limit
        self.total_limit = total_limit
        self.evaluator = evaluator
        self.wl = np.unique(np.concatenate([target.wl for target in targets]))
        self._signatures: dict[int, bytes] = {}

    def signature(self, material: MaterialLike) -> bytes:
        """What tells materials apart: their indices at the targets' wavelengths."""
        key = id(material)
        if key not in self._signatures:
            values = medium_index(material, self.wl, label(material))
            self._signatures[key] = values.tobytes()
        return self._signatures[key]

    def stack(self, layers: Layers) -> Stack:
        return Stack(layers, incidence=self.start.incidence, exit=self.start.exit)

    def merged(self, layers: Layers) -> Layers:
        """The layers without those of 0 nm, neighbours of one material joined."""
        kept: Layers = []
        for material, thickness in layers:
            if thickness <= 0.0:
                continue
            if kept and self.signature(kept[-1][0]) == self.signature(material):
                kept[-1] = (kept[-1][0], kept[-1][1] + thickness)
            else:
                kept.append((material, thickness))
        return kept

    def fits(self, layers: int) -> bool:
        return self.layer_limit is None or layers <= self.layer_limit

    def refine(self, design: Stack, low: float, tolerance: float) -> RefineResult | None:
        """The design refined with every thickness >= low and the total within its limit;
        None if the limit cannot be met with layers of at least `low`."""
        layers = len(design.layers)
        bounds = np.full(layers, low)
        d = design.thicknesses
        if self.total_limit is not None:
            inside = within_total(np.maximum(d, bounds), bounds, self.total_limit)
            if inside is None:
                return None
            d = inside
        result = solve_thicknesses(
            design.with_thicknesses(np.maximum(d, bounds)),
            self.targets,
            bounds,
            np.full(layers, np.inf),
            tolerance=tolerance,
            max_evaluations=EVALUATIONS_PER_LAYER * layers,
            method="dogbox",
            evaluator=self.evaluator,
            max_total_nm=self.total_limit,
        )
        total = float(result.stack.thicknesses.sum())
        if self.total_limit is not None and total > self.total_limit:
            return None
        return result

    def manufacturable(
        self, free: RefineResult, tolerance: float, every: bool = False
    ) -> RefineResult | None:
        """The freely refined design with no layer below the threshold: each thin layer removed
        (its neighbours joined) or held at the threshold, whichever refines to the lower merit
        (every choice for up to MAX_CHOICES thin layers, else all removed or all held)."""
        layers = list(free.stack.layer_pairs)
        thin = [j for j, (_, h) in enumerate(layers) if 0.0 < h < self.threshold]
        if not thin and all(h > 0.0 for _, h in layers):
            return free
        if len(thin) <= MAX_CHOICES or (every and len(thin) <= MAX_CHOICES + 1):
            choices = list(itertools.product((False, True), repeat=len(thin)))
        else:
            # All removed, all held, or those under half the threshold removed and the others
            # held.
            halves = tuple(layers[j][1] >= 0.5 * self.threshold for j in thin)
            choices = [(False,) * len(thin), (True,) * len(thin), halves]
        variants: list[Layers] = []
        for choice in choices:
            held = {j for j, keep in zip(thin, choice) if keep}
            variant = self.merged(
                [
                    (m, (self.threshold if j in held else 0.0) if j in thin else h)
                    for j, (m, h) in enumerate(layers)
                ]
            )
            if variant not in variants:
                variants.append(variant)
        best: RefineResult | None = None
        for variant in variants:
            if not variant or not self.fits(len(variant)):
                continue
            attempt = self.refine(self.stack(variant), self.threshold, tolerance)
            if attempt is not None and (best is None or attempt.merit < best.merit):
                best = attempt
        return best

    def grown(self, design: Stack, layers: Layers) -> RefineResult | None:
        """A design with new layers of 0 nm (or thin ones) refined freely, then made
        manufacturable."""
        free = self.refine(self.stack(layers), 0.0, REFINE_TOLERANCE)
        if free is None:
            return None
        return self.manufacturable(free, REFINE_TOLERANCE)

    def optical_thickness(self, design: Stack) -> float:
        """The design's optical thickness, sum of Re(n) d, at the targets' middle wavelength."""
        middle = np.array([float(np.median(self.wl))])
        return float(
            sum(medium_index(m, middle, label(m)).real[0] * h for m, h in design.layer_pairs)
        )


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

    materials: the candidate materials of new layers (materials or constant indices), checked
    at the targets' wavelengths as a stack's media are. spacing_nm: the spacing of the depths
    at which the needle function is sampled. min_thickness_nm: no layer of the result is
    thinner (a constraint of every refinement: a thinner layer is removed, its neighbours
    joined, or held at this thickness, whichever gives the lower merit; layers of the start
    that are thinner are thickened to it). max_layers, max_total_nm: the result has at most
    so many layers and so many nm in all (constraints of every step; a start beyond them is
    refused). max_insertions: at most this many needles. min_gain: a step is kept only if it
    lowers the merit by at least this fraction of it; the synthesis ends when none of the
    deepest minima of the needle function gives such a step. The media, and the materials of
    the starting layers, stay as given. Each step refines all thicknesses (SciPy's dogbox
    method, to a relative change of 1e-4), and the final design to 1e-6. When no needle helps
    a design whose optical thickness is under the longest target wavelength (too thin for
    needles to find interference to exploit), a quarter-wave layer of a candidate is tried on
    either face. `evaluator`: how spectra and their thickness derivatives are computed (None:
    the native core; see `refine`). Returns a `NeedleResult`; its `stopped` says why the
    synthesis ended.
    """
    start = check_design_stack(stack, "needle")
    checked = _check_needle_targets(targets)
    evaluating = check_evaluator(evaluator)
    _check_layers(start)
    if isinstance(materials, (str, bytes)) or not isinstance(materials, Sequence) or not materials:
        raise TypeError(
            "materials must be a non-empty sequence of candidate materials for new layers, "
            "for example [materials.TIO2, materials.SIO2] or [2.1, 1.46]"
        )
    candidates = [as_medium(m, f"materials[{i}]") for i, m in enumerate(materials)]
    names = [f"materials[{i}] ({label(m)})" for i, m in enumerate(candidates)]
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
    if total_limit is not None and total_limit <= 0:
        raise ValueError(f"max_total_nm must be > 0 nm, got {total_limit:g}: pass None for none")
    least_squares_solver("needle")
    for target in checked:
        _candidate_indices(candidates, names, target.wl)

    synthesis = _Synthesis(
        start, checked, candidates, names, threshold, layer_limit, total_limit, evaluating
    )
    began = time.perf_counter()
    start_merit = math.sqrt(float(np.mean(deviations(start, checked, evaluating) ** 2)))
    # The start made manufacturable: layers of 0 nm removed, thin ones thickened.
    layers = synthesis.merged([(m, max(h, threshold)) for m, h in start.layer_pairs if h > 0.0])
    if not layers:
        layers = [(m, max(h, threshold)) for m, h in start.layer_pairs[:1]]
    if not synthesis.fits(len(layers)):
        raise ValueError(
            f"max_layers ({layer_limit}) is below the {len(layers)} layers of the start: the "
            "synthesis only adds layers; start from fewer layers or raise max_layers"
        )
    if total_limit is not None and threshold * len(layers) > total_limit:
        raise ValueError(
            f"max_total_nm ({total_limit:g} nm) cannot hold the {len(layers)} layers of the "
            f"start at min_thickness_nm ({threshold:g} nm) each: raise max_total_nm or start "
            "from fewer layers"
        )
    # Needles grow from nothing: under a threshold of many nm each would have to pay at that
    # thickness at once, and the synthesis stalls in a design of few layers. So the design is
    # first grown under FREE_THRESHOLD_NM, then made manufacturable (thin layers removed or
    # held, whichever refines better) and grown on under the threshold asked for.
    growing = synthesis
    if threshold > FREE_THRESHOLD_NM:
        growing = _Synthesis(
            start,
            checked,
            candidates,
            names,
            FREE_THRESHOLD_NM,
            layer_limit,
            total_limit,
            evaluating,
        )
    first = growing.refine(growing.stack(layers), growing.threshold, REFINE_TOLERANCE)
    assert first is not None  # the limits were checked above
    history = [NeedleStep(len(first.stack.layers), first.merit, 0.0, "start")]
    history[0] = history[0]._replace(seconds=time.perf_counter() - began)
    budget = insertions or 0
    # Half the needles for each stage when there are two.
    first_budget = budget if growing is synthesis else max(1, budget // 2)
    current, stopped, left = _grow(growing, first, first_budget, spacing, gain, history)
    left += budget - first_budget
    if growing is not synthesis:
        began = time.perf_counter()
        made = synthesis.manufacturable(current, REFINE_TOLERANCE, every=True)
        if made is None:  # no variant fits the limits: the start, made manufacturable
            made = synthesis.refine(synthesis.stack(layers), threshold, REFINE_TOLERANCE)
            assert made is not None  # the limits were checked above
        history.append(
            NeedleStep(
                len(made.stack.layers),
                made.merit,
                time.perf_counter() - began,
                f"layers under min_thickness_nm ({threshold:g} nm) removed or held at it",
            )
        )
        current, stopped, _ = _grow(synthesis, made, left, spacing, gain, history)
    if stopped is None:
        stopped = f"max_insertions ({insertions}) needles inserted"
    began = time.perf_counter()
    final = synthesis.refine(current.stack, threshold, FINAL_TOLERANCE)
    if final is not None and final.merit < current.merit:
        current = final
        seconds = time.perf_counter() - began
        history.append(NeedleStep(len(current.stack.layers), current.merit, seconds, "final"))
    # A limit the design has reached bounded the synthesis, whatever ended it: say so.
    count, total = len(current.stack.layers), float(current.stack.thicknesses.sum())
    if layer_limit is not None and count >= layer_limit and "max_layers" not in stopped:
        stopped += f"; the design has max_layers ({layer_limit}) layers"
    reached = total_limit is not None and total >= total_limit * (1.0 - LIMIT_REACHED)
    if reached and "max_total_nm" not in stopped:
        stopped += f"; its total thickness has reached max_total_nm ({total_limit:g} nm)"
    return NeedleResult(current.stack, current.merit, start_merit, tuple(history), stopped)


def _grow(
    synthesis: _Synthesis,
    current: RefineResult,
    insertions: int,
    spacing: float,
    gain: float,
    history: list[NeedleStep],
) -> tuple[RefineResult, str | None, int]:
    """Needles (or a layer on a face of a thin design) added to `current` while they lower the
    merit by the fraction `gain`, at most `insertions` of them, each step appended to
    `history`: the design, why the growth ended (None: no insertion left), and the insertions
    left."""
    while insertions > 0:
        began = time.perf_counter()
        if current.merit == 0.0:
            return current, "the merit is 0: every target is met", insertions
        step = _insert_needle(synthesis, current, spacing, gain)
        if isinstance(step, str):
            thickened = _thicken(synthesis, current, gain)
            if thickened is None or isinstance(thickened, str):
                stopped = step if thickened is None else f"{step}; {thickened}"
                return current, stopped, insertions
            current, action = thickened
        else:
            current, action = step
        insertions -= 1
        history.append(
            NeedleStep(
                len(current.stack.layers), current.merit, time.perf_counter() - began, action
            )
        )
    return current, None, insertions


def _insert_needle(
    synthesis: _Synthesis, current: RefineResult, spacing: float, gain: float
) -> tuple[RefineResult, str] | str:
    """The design after the best needle that lowers the merit by the fraction `gain`, with
    the words for the history; or why there is none."""
    design = current.stack
    d = design.thicknesses
    ends = np.cumsum(d)
    pieces = [np.linspace(0.0, h, max(2, math.ceil(h / spacing) + 1)) for h in d]
    z = np.unique(np.concatenate([p + (e - h) for p, e, h in zip(pieces, ends, d)]))
    values = _needle_values(
        design, synthesis.targets, synthesis.candidates, synthesis.names, z, synthesis.evaluator
    )
    layer, offset = _depth_grid(d, z)
    media = [design.incidence, *(m for m, _ in design.layer_pairs), design.exit]
    signatures = [synthesis.signature(m) for m in media]
    own = [synthesis.signature(m) for m in synthesis.candidates]
    at_front = z == 0.0
    at_back = offset >= d[layer]
    # Layers an insertion adds: 1 on a boundary, 2 inside a layer (the host is split).
    added = np.where(at_front | at_back, 1, 2)
    for c, name in enumerate(own):
        # A needle of a layer's own material, or of its neighbour's on a boundary, only moves
        # thicknesses: refinement has done that already.
        same = np.array([signatures[j + 1] == name for j in layer])
        after = np.array([signatures[j + 2] == name for j in layer]) & at_back
        before = (signatures[0] == name) & at_front
        values[c, same | after | before] = np.inf
    negative = values < -1e-9 * max(current.merit, 1e-300)
    skipped = False
    if not np.any(negative):
        return "no needle lowers the merit: the needle function is >= 0 at every depth"
    if synthesis.layer_limit is not None:
        room = synthesis.layer_limit - len(design.layers)
        too_many = added > room
        if np.all(too_many[np.nonzero(negative)[1]]):
            return (
                f"max_layers ({synthesis.layer_limit}) reached: the design has "
                f"{plural(len(design.layers), 'layer')}, and every needle that lowers the merit "
                "would add more than that"
            )
        skipped = bool(np.any(negative[:, too_many]))
        values[:, too_many] = np.inf
    # The deepest local minima of P, over candidates and depths.
    minima = []
    for c in range(values.shape[0]):
        row = values[c]
        left = np.concatenate(([np.inf], row[:-1]))
        right = np.concatenate((row[1:], [np.inf]))
        for place in np.flatnonzero((row <= left) & (row <= right) & (row < 0.0) & negative[c]):
            minima.append((float(row[place]), c, int(place)))
    minima.sort()
    tried = 0
    over_total = at_total = False
    limit = synthesis.total_limit
    for _, c, k in minima[:NEEDLE_TRIES]:
        tried += 1
        j, t = int(layer[k]), float(offset[k])
        # The candidate as the object the stack already uses for that material, if any.
        material = next(
            (m for m, s in zip(media, signatures) if s == own[c]), synthesis.candidates[c]
        )
        layers = list(design.layer_pairs)
        host, h = layers[j]
        layers[j : j + 1] = [(host, t), (material, 0.0), (host, h - t)]
        # Host parts of 0 nm (a needle on a boundary) are dropped; the needle stays.
        layers = [(m, x) for m, x in layers if x > 0.0 or m is material]
        attempt = synthesis.grown(design, layers)
        if attempt is None:
            over_total = True
            continue
        total = float(attempt.stack.thicknesses.sum())
        at_total = at_total or (limit is not None and total >= limit * (1.0 - LIMIT_REACHED))
        if attempt.merit < (1.0 - gain) * current.merit:
            where = f"{float(z[k]):.1f} nm"
            return attempt, f"needle of {synthesis.names[c]} at {where}"
    if over_total and synthesis.total_limit is not None:
        return (
            f"max_total_nm ({synthesis.total_limit:g} nm): no design with a needle at the "
            f"{plural(tried, 'deepest minimum', 'deepest minima')} of the needle function fits "
            "in it and lowers the merit"
        )
    words = (
        f"no needle at the {plural(tried, 'deepest minimum', 'deepest minima')} of the needle "
        f"function lowered the merit by min_gain ({gain:g}) of it after refinement"
    )
    if at_total:
        words += f" within max_total_nm ({limit:g} nm)"
    if skipped:
        words += (
            f" (needles that would take the design beyond max_layers "
            f"({synthesis.layer_limit}) were not tried)"
        )
    return words


def _thicken(
    synthesis: _Synthesis, current: RefineResult, gain: float
) -> tuple[RefineResult, str] | str | None:
    """For a design too thin for needles (optical thickness under the longest target
    wavelength): the best of a quarter-wave layer of a candidate on either face, if it lowers
    the merit by the fraction `gain`, or the words saying that none does; None for a design
    that is not thin."""
    design = current.stack
    longest = float(np.max(synthesis.wl))
    optical = synthesis.optical_thickness(design)
    if optical >= longest:
        return None
    thin = (
        f"the design is too thin for needles to help (optical thickness {optical:.0f} nm, "
        f"under the longest target wavelength, {longest:g} nm)"
    )
    if not synthesis.fits(len(design.layers) + 1):
        return f"{thin}, and max_layers ({synthesis.layer_limit}) leaves no room for another layer"
    middle = np.array([float(np.median(synthesis.wl))])
    best: tuple[RefineResult, str] | None = None
    layers = list(design.layer_pairs)
    for c, material in enumerate(synthesis.candidates):
        quarter = middle[0] / (4.0 * medium_index(material, middle, synthesis.names[c]).real[0])
        for face, grown in (
            ("front", [(material, quarter), *layers]),
            ("back", [*layers, (material, quarter)]),
        ):
            neighbour = grown[1][0] if face == "front" else grown[-2][0]
            if synthesis.signature(neighbour) == synthesis.signature(material):
                continue
            attempt = synthesis.grown(design, grown)
            if attempt is None or not attempt.merit < (1.0 - gain) * current.merit:
                continue
            if best is None or attempt.merit < best[0].merit:
                words = (
                    f"a quarter wave of {synthesis.names[c]} added at the {face} (the design "
                    "was too thin for needles)"
                )
                best = (attempt, words)
    if best is None:
        return (
            f"{thin}, and no quarter-wave layer of a candidate on either face lowered the merit "
            "either: start from a thicker stack"
        )
    return best
