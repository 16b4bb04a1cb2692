"""Global search for a design: many starts, a population method and gradual evolution.

`refine` and `needle` are local: they find the minimum of the merit nearest their start. A
multilayer merit has very many local minima (a 30-layer mirror has thousands), and which one a
local method lands in depends on the start. `global_search` runs several independent starts,
each seeded on its own so that a start gives the same design wherever it runs (in this process
or on a Dask worker), and keeps the best:

1. Differential evolution (R. Storn and K. Price, J. Global Optim. 11, 341 (1997)), strategy
   rand/1 with binomial crossover and the scale factor dithered per generation, over the layer
   thicknesses of the design (materials fixed), each thickness between 0 (or
   `min_thickness_nm`) and a half-wave optical thickness at the longest target wavelength
   (beyond which a layer only repeats itself). The whole population is evaluated in one
   batched call of the core per generation. The first start's population holds the given
   design itself.
2. A quasi-Newton polish of the best members: `refine`, least squares with the core's exact
   thickness Jacobian (as PyMoosh's QNDE ends differential evolution with BFGS: P. Bennet et
   al., J. Opt. Soc. Am. B 41, A126 (2024)).
3. Gradual evolution (A. V. Tikhonravov and M. K. Trubetskov, Appl. Opt. 46, 704 (2007)):
   rounds of random perturbations of the thicknesses, removal of the thinnest layer and
   needle insertions (`needle`, within the limits), each refined and kept if it lowers the
   merit.
"""

from __future__ import annotations

import math
import time
from typing import TYPE_CHECKING, Any, NamedTuple, Sequence

import numpy as np

from ._evaluation import CORE, Evaluator
from ._media import as_medium, label, medium_index
from .design import check_design_stack, least_squares_solver, solve_thicknesses
from .needle import needle
from .progress_bar import Progress
from .robust import sample_deviations
from .stack import Stack
from .targets import Target, check_targets, deviations

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._material import MaterialLike

    FloatArray = NDArray[np.float64]

__all__ = ["SearchResult", "SearchStep", "global_search"]

# Differential evolution: population per layer (at least POPULATION_MIN), generations, the
# crossover rate and the range the scale factor is dithered over (Storn and Price's usual
# values for rough landscapes).
POPULATION_PER_LAYER = 1
POPULATION_MIN = 30
GENERATIONS = 300
CROSSOVER = 0.9
SCALE_RANGE = (0.4, 0.8)
LEADER_RANGE = (0.4, 0.8)
# The share of the population whose best members lead the mutation (current-to-pbest), and
# the relative spread of the members started around the given design.
PBEST = 0.1
INITIAL_SPREAD = 0.2
NEAR_SHARE = 0.0
# Members of the final population polished by refine.
POLISHED = 3
# Rounds of gradual evolution, and the relative spread of a random perturbation.
EVOLUTION_ROUNDS = 2
PERTURBATION_REL = 0.05
# The depth grid of the needle insertions of gradual evolution, nm.
NEEDLE_SPACING_NM = 2.0
# Refinements stop at this relative change.
TOLERANCE = 1e-8


class SearchStep(NamedTuple):
    """One stage of one start of `global_search`: which start, what was done, the layers and
    merit of that start's design after it, and the seconds since the start began."""

    start: int
    action: str
    layers: int
    merit: float
    seconds: float


class SearchResult(NamedTuple):
    """The result of `global_search`: the best design of all starts, its merit, and the
    `SearchStep`s of every start in order."""

    stack: Stack
    merit: float
    history: tuple[SearchStep, ...]


def _count(value: object, name: str, meaning: str, smallest: int = 1) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or value < smallest:
        raise ValueError(f"{name} must be a whole number >= {smallest}, got {value!r}: {meaning}")
    return int(value)


class _Problem(NamedTuple):
    """The checked arguments a start works on (picklable: sent to Dask workers), with the
    search's effort as this process has it (GENERATIONS, POLISHED, EVOLUTION_ROUNDS), so that
    a worker searches exactly as this process would."""

    stack: Stack
    targets: list[Target]
    materials: list[MaterialLike]
    max_layers: int | None
    max_total_nm: float | None
    seed: int
    evaluator: Evaluator
    generations: int = GENERATIONS
    polished: int = POLISHED
    evolution_rounds: int = EVOLUTION_ROUNDS


def _merits(problem: _Problem, rows: FloatArray) -> FloatArray:
    """The merit of the design's materials with each row of thicknesses, in one batch."""
    e = sample_deviations(problem.stack, problem.targets, rows, problem.evaluator)
    return np.asarray(np.sqrt(np.mean(e**2, axis=1)), dtype=np.float64)


def _upper_bounds(problem: _Problem) -> FloatArray:
    """A half-wave optical thickness of each layer at the longest target wavelength."""
    longest = max(float(np.max(t.wl)) for t in problem.targets)
    at = np.array([longest])
    return np.array(
        [
            longest / (2.0 * medium_index(m, at, label(m)).real[0])
            for m, _ in problem.stack.layer_pairs
        ]
    )


def _evolve_population(
    problem: _Problem, rng: np.random.Generator, first: bool
) -> tuple[FloatArray, FloatArray]:
    """Differential evolution over the thicknesses: the final population and its merits.

    Half the population starts around the given design (each thickness off by a normal error
    of INITIAL_SPREAD of it), half anywhere within the bounds. Mutation is current-to-pbest/1
    (J. Zhang and A. C. Sanderson, IEEE Trans. Evol. Comput. 13, 945 (2009)): a member moves
    towards one of the best PBEST of the population and along the difference of two others,
    the scale factor dithered per generation."""
    start = problem.stack.thicknesses
    layers = start.size
    high = np.maximum(_upper_bounds(problem), start)
    size = max(POPULATION_MIN, POPULATION_PER_LAYER * layers)
    population = rng.uniform(0.0, 1.0, (size, layers)) * high
    near = int(NEAR_SHARE * size)
    population[:near] = start * (1.0 + INITIAL_SPREAD * rng.standard_normal((near, layers)))
    population = np.clip(population, 0.0, high)
    if first:
        population[0] = start
    if problem.max_total_nm is not None:
        population *= np.minimum(1.0, problem.max_total_nm / population.sum(axis=1))[:, None]
    merits = _merits(problem, population)
    members = np.arange(size)
    best_count = max(1, int(PBEST * size))
    for _ in range(problem.generations):
        scale = rng.uniform(*SCALE_RANGE)
        towards = rng.uniform(*LEADER_RANGE)
        # Two distinct members other than the target itself, and one of the best.
        order = np.argsort(rng.random((size, size - 1)), axis=1)[:, :2]
        picks = order + (order >= members[:, None])
        leaders = np.argsort(merits)[rng.integers(0, best_count, size)]
        b, c = population[picks[:, 0]], population[picks[:, 1]]
        mutant = population + towards * (population[leaders] - population) + scale * (b - c)
        crossing = rng.uniform(size=(size, layers)) < CROSSOVER
        crossing[members, rng.integers(0, layers, size)] = True
        trial = np.where(crossing, mutant, population)
        # Out of bounds: halfway back to the parent (keeps the spread, unlike clipping).
        trial = np.where(trial < 0.0, 0.5 * population, trial)
        trial = np.where(trial > high, 0.5 * (population + high), trial)
        if problem.max_total_nm is not None:
            trial *= np.minimum(1.0, problem.max_total_nm / trial.sum(axis=1))[:, None]
        trial_merits = _merits(problem, trial)
        better = trial_merits <= merits
        population[better] = trial[better]
        merits[better] = trial_merits[better]
    return population, merits


def _refined(problem: _Problem, design: Stack) -> tuple[Stack, float]:
    """The design refined (trust-region reflective; where LAPACK's SVD inside it fails to
    converge, as it rarely does on a nearly singular Jacobian, the dogbox method, and where
    that fails too, the design as it is)."""
    layers = len(design.layers)
    for method in ("trf", "dogbox"):
        try:
            result = solve_thicknesses(
                design,
                problem.targets,
                np.zeros(layers),
                np.full(layers, np.inf),
                tolerance=TOLERANCE,
                max_evaluations=None,
                method=method,
                evaluator=problem.evaluator,
                max_total_nm=problem.max_total_nm,
            )
        except np.linalg.LinAlgError:
            continue
        return result.stack, result.merit
    return design, _merit_of(problem, design)


def _merit_of(problem: _Problem, design: Stack) -> float:
    return math.sqrt(float(np.mean(deviations(design, problem.targets, problem.evaluator) ** 2)))


def run_start(problem: _Problem, index: int) -> tuple[Stack, float, list[SearchStep]]:
    """One start of the search (module level, so that Dask workers import it): its design, its
    merit and its steps. Seeded by (seed, index) alone."""
    rng = np.random.default_rng([problem.seed, index])
    began = time.perf_counter()
    steps: list[SearchStep] = []

    def note(action: str, design: Stack, value: float) -> None:
        seconds = time.perf_counter() - began
        steps.append(SearchStep(index, action, len(design.layers), value, seconds))

    population, merits = _evolve_population(problem, rng, index == 0)
    order = np.argsort(merits)
    best = problem.stack.with_thicknesses(population[order[0]])
    best_merit = float(merits[order[0]])
    note("differential evolution", best, best_merit)
    for k in order[: problem.polished]:
        polished, value = _refined(problem, problem.stack.with_thicknesses(population[k]))
        if value < best_merit:
            best, best_merit = polished, value
    note("quasi-Newton polish", best, best_merit)
    for round_ in range(problem.evolution_rounds):
        d = best.thicknesses
        jitter = d * (1.0 + PERTURBATION_REL * rng.standard_normal(d.size))
        moved, value = _refined(problem, best.with_thicknesses(np.maximum(jitter, 0.0)))
        if value < best_merit:
            best, best_merit = moved, value
            note("perturbation", best, best_merit)
        # A layer removed and needles inserted in the last round (the costlier move).
        if round_ == problem.evolution_rounds - 1 and len(best.layers) > 1:
            thinnest = int(np.argmin(best.thicknesses))
            layers = list(best.layer_pairs)
            del layers[thinnest]
            fewer = Stack(layers, incidence=best.incidence, exit=best.exit)
            grown = needle(
                fewer,
                problem.targets,
                problem.materials,
                spacing_nm=NEEDLE_SPACING_NM,
                max_layers=problem.max_layers,
                max_total_nm=problem.max_total_nm,
                max_insertions=1,
                min_thickness_nm=0.0,
                evaluator=problem.evaluator,
            )
            if grown.merit < best_merit:
                best, best_merit = grown.stack, grown.merit
                note("thinnest layer removed, needles inserted", best, best_merit)
    return best, best_merit, steps


def global_search(
    stack: Stack,
    targets: Target | Sequence[Target],
    materials: Sequence[MaterialLike],
    *,
    starts: int = 16,
    seed: int = 0,
    max_layers: int | None = None,
    max_total_nm: float | None = None,
    client: Any = None,
    progress: bool = False,
    evaluator: Evaluator | None = None,
) -> SearchResult:
    """A global search for the design of `stack`'s media that best meets `targets`.

    stack: the starting design (its layers' materials, and its thicknesses, which the first
    start's population holds). targets: as for `refine` (R, T and A targets are evaluated in
    batches; others one design at a time). materials: the candidates of the layers that
    needle insertions add. starts: independent starts (differential evolution, quasi-Newton
    polish, gradual evolution: see the module), start i seeded by (seed, i). max_layers,
    max_total_nm: limits of every design. client: a dask.distributed Client; the starts are
    then spread over its workers, with the same result as without. progress: show the starts
    done (tqdm's bar if it is installed, else a line on standard error). evaluator: as for
    `refine`. Returns a `SearchResult`: the best design of all starts (`.stack`, `.merit`) and
    every start's steps (`.history`).
    """
    design = check_design_stack(stack, "global_search")
    checked = check_targets(targets)
    if not design.layers:
        raise ValueError(
            "stack has no layers: start from a design with the layers to search over, for "
            "example Stack.from_formula('(HL)^15', ...)"
        )
    if isinstance(materials, (str, bytes)) or not isinstance(materials, Sequence) or not materials:
        raise TypeError(
            "materials must be a non-empty sequence of candidate materials for new layers, "
            "for example [materials.TIO2, materials.SIO2] or [2.35, 1.46]"
        )
    candidates = [as_medium(m, f"materials[{i}]") for i, m in enumerate(materials)]
    count = _count(starts, "starts", "pass how many independent starts, such as 16")
    base = _count(seed, "seed", "the same seed gives the same search", 0)
    layer_limit = None if max_layers is None else _count(max_layers, "max_layers", "or None")
    if layer_limit is not None and len(design.layers) > layer_limit:
        raise ValueError(
            f"max_layers ({layer_limit}) is below the {len(design.layers)} layers of stack: "
            "start from fewer layers or raise max_layers"
        )
    total_limit = None
    if max_total_nm is not None:
        total_limit = float(max_total_nm)
        if not math.isfinite(total_limit) or total_limit <= 0:
            raise ValueError(
                f"max_total_nm must be a finite number > 0 nm, got {max_total_nm!r}: pass None "
                "for no limit"
            )
    if client is not None and not (hasattr(client, "map") and hasattr(client, "gather")):
        raise TypeError(
            f"client must be a distributed.Client, got {type(client).__name__}: pass None to "
            "search in this process"
        )
    evaluating = CORE if evaluator is None else evaluator
    least_squares_solver("global_search")
    _merit_of(_Problem(design, checked, candidates, None, None, base, evaluating), design)
    problem = _Problem(
        design,
        checked,
        candidates,
        layer_limit,
        total_limit,
        base,
        evaluating,
        GENERATIONS,
        POLISHED,
        EVOLUTION_ROUNDS,
    )

    progress_bar = Progress(count, "global_search starts", bool(progress))
    if client is None:
        outcomes = []
        for index in range(count):
            outcomes.append(run_start(problem, index))
            progress_bar.update()
    else:
        scattered = client.scatter(problem, broadcast=True)
        futures = client.map(run_start, [scattered] * count, list(range(count)), pure=False)
        outcomes = []
        for future in futures:
            outcomes.append(future.result())
            progress_bar.update()
    progress_bar.close()
    history = tuple(step for _, _, steps in outcomes for step in steps)
    # The best start; ties go to the lowest index, so the answer does not depend on order.
    best = min(range(count), key=lambda i: (outcomes[i][1], i))
    return SearchResult(outcomes[best][0], outcomes[best][1], history)
