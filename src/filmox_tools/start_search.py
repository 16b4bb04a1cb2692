"""Where to start a local fit: a seeded Latin hypercube over the box of the parameters searched.

A local least-squares fit finds the minimum nearest its start; the dispersion models of thin
films have several (an oscillator can trade places with another, a thickness can slip by a
fringe). The search draws `starts` points in the box lower <= p <= upper of the parameters it
searches, the others at their start values, by Latin hypercube sampling (M. D. McKay, R. J.
Beckman, W. J. Conover, Technometrics 21, 239 (1979)): each parameter's range is cut into
`starts` equal strata and each stratum is sampled once, in an order shuffled per parameter.
The given start is a candidate too. The `keep` candidates of lowest chi^2 are handed to the
local fit, best first. The points come from `numpy.random.default_rng(seed)`: the same seed
gives the same points.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Callable, Sequence

import numpy as np

from .progress_bar import Progress

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

__all__ = ["latin_hypercube", "search_starts"]


def latin_hypercube(
    rng: np.random.Generator, count: int, lower: FloatArray, upper: FloatArray
) -> FloatArray:
    """`count` points (count, D) in the box [lower, upper] (D), one per stratum of each axis."""
    dimensions = lower.size
    strata = np.stack([rng.permutation(count) for _ in range(dimensions)], axis=1)
    unit = (strata + rng.random((count, dimensions))) / count
    return np.asarray(lower + unit * (upper - lower), dtype=np.float64)


def search_starts(
    chi2: Callable[[FloatArray], float],
    start: FloatArray,
    lower: FloatArray,
    upper: FloatArray,
    selected: Sequence[int],
    starts: int,
    keep: int,
    seed: int,
    progress: Progress,
) -> list[FloatArray]:
    """The `keep` points of lowest `chi2` among `start` and `starts` Latin-hypercube points
    over the `selected` parameters (the others at `start`), best first. A point where chi2 is
    not finite (outside a model's domain) is passed over."""
    rng = np.random.default_rng(seed)
    drawn = latin_hypercube(rng, starts, lower[list(selected)], upper[list(selected)])
    candidates = [start.copy()]
    for row in drawn:
        point = start.copy()
        point[list(selected)] = row
        candidates.append(point)
    scored = []
    for order, point in enumerate(candidates):
        value = chi2(point)
        if math.isfinite(value):
            scored.append((value, order, point))
        progress.update()
    scored.sort(key=lambda item: (item[0], item[1]))
    return [point for _, _, point in scored[:keep]]
