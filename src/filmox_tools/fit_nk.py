"""Point-by-point n and k: the index of one film of known thickness, wavelength by wavelength.

At each wavelength the film's index n + ik is a pair of unknowns fitted to every measurement
at that wavelength (Psi and Delta at one or more angles, or R and T), by bounded least squares
of the weighted residuals (as `characterise`; n > 0, k >= 0) with the exact derivatives of the
forward model with respect to n and k. The wavelengths are taken in turn from one end of the
grid, each started from its neighbour's solution (the first from the film's own index), so
that the solution follows one branch: Psi and Delta at one wavelength are often matched by
several (n, k).

The uncertainties are those of `fit_statistics` per wavelength, (J^T J)^-1 of the 2 x 2
problem, scaled by the MSE^2 of the whole fit, sqrt(chi^2 / (N - 2 W)) over its N points and W
wavelengths (unscaled when N = 2 W: one Psi and Delta pair per wavelength leaves nothing to
estimate the noise from). Where n and k correlate above 0.98 the data do not tell them apart:
one warning lists those wavelengths.
"""

from __future__ import annotations

import importlib
import math
import warnings
from typing import TYPE_CHECKING, Any, Literal, Mapping, NamedTuple, Sequence

import numpy as np

from ._jets import Jet
from ._material import Material, tabulated
from .fit_statistics import CORRELATION_WARNING
from .measurement import Measurement
from .observation import Handle, observe, observe_sensitivities
from .parametric import ModelMaterial, ParametricModel
from .stack import Stack

if TYPE_CHECKING:
    from .free import FreeOr
    from .parametric import FloatArray, Mode

__all__ = ["NkFit", "fit_nk"]


class NkFit(NamedTuple):
    """What `fit_nk` found: `material`, a `materials.tabulated` table of n and k at `wl`
    (nm); `n`, `k` and their standard uncertainties `sigma_n`, `sigma_k`; the correlation of n
    and k per wavelength; and the MSE of the whole fit, sqrt(chi^2 / (N - 2 W))."""

    material: Material
    wl: FloatArray
    n: FloatArray
    k: FloatArray
    sigma_n: FloatArray
    sigma_k: FloatArray
    correlation: FloatArray
    mse: float


class _IndexPoint(ParametricModel):
    """A constant index n + ik with the parameters "n" and "k" (dn/dn = 1, dn/dk = i): the
    film at one wavelength of a point-by-point fit."""

    def __init__(self, n: float, k: float) -> None:
        self.n, self.k = float(n), float(k)

    @property
    def parameters(self) -> dict[str, float]:
        return {"n": self.n, "k": self.k}

    def _from_parameters(self, values: Mapping[str, FreeOr]) -> _IndexPoint:
        return _IndexPoint(float(values["n"]), float(values["k"]))

    def _index_jet(self, wl: FloatArray, mode: Mode) -> Jet:
        value = np.full(wl.shape, complex(self.n, self.k))
        if not isinstance(mode, tuple):
            return Jet(value)
        rows = np.array([[1.0 if name == "n" else 1j] for name in mode], dtype=np.complex128)
        return Jet(value, np.broadcast_to(rows, (len(mode), wl.size)))

    def _epsilon_jet(self, wl: FloatArray, mode: Mode) -> Jet:
        index = self._index_jet(wl, mode)
        return index * index

    def to_json(self) -> dict[str, Any]:
        return {"n": self.n, "k": self.k}


def fit_nk(
    stack: Stack,
    layer: int,
    measurements: Measurement | Sequence[Measurement],
    *,
    sweep: Literal["from_long", "from_short"] = "from_long",
    name: str | None = None,
) -> NkFit:
    """n and k of the film in layer `layer` of `stack` (its thickness known), at each
    wavelength of `measurements` (one Measurement or several, all on the same wavelengths).

    sweep: "from_long" (the default: start at the longest wavelength, where films are most
    often transparent and the index least ambiguous) or "from_short". The first wavelength
    starts from the layer's own material, or from the best of a coarse grid of n and k where
    that fits clearly better; each next one from its neighbour's solution:
    give the layer a material near the film at the first wavelength, for R and T above all,
    which several (n, k) match. The
    instruments of the measurements may spread the angle or the thickness, not the bandwidth
    (which mixes wavelengths). Returns an `NkFit`; warns (UserWarning) at the wavelengths where
    the data cannot tell n from k. Needs SciPy. `name`: the table's (default "fit_nk(<the
    layer's material>)").
    """
    if not isinstance(stack, Stack):
        raise TypeError(
            f"stack must be a filmox_tools.Stack, got {type(stack).__name__}: build one with "
            "Stack([(material, thickness_nm), ...])"
        )
    layers = len(stack.layers)
    if isinstance(layer, bool) or not isinstance(layer, (int, np.integer)):
        raise TypeError(f"layer must be the index of a layer, an int, got {type(layer).__name__}")
    if not 0 <= layer < layers:
        raise ValueError(
            f"layer must be the index of one of the stack's {layers} layers, from 0 to "
            f"{layers - 1}, got {layer}"
        )
    measured = [measurements] if isinstance(measurements, Measurement) else list(measurements)
    if not measured or not all(isinstance(m, Measurement) for m in measured):
        raise TypeError(
            "measurements must be a Measurement or a non-empty sequence of them: make them "
            "with Measurement(quantity, wl, value, sigma, angle_deg)"
        )
    wl = measured[0].wl
    for i, m in enumerate(measured[1:], start=1):
        if not np.array_equal(m.wl, wl):
            raise ValueError(
                f"measurements[{i}] has other wavelengths than measurements[0]: a point-by-point "
                "fit needs every measurement at the same wavelengths; interpolate them onto one "
                "grid"
            )
        if m.instrument is not None and m.instrument.bandwidth_nm > 0:
            raise ValueError(
                f"measurements[{i}] has a bandwidth of {m.instrument.bandwidth_nm:g} nm, which "
                "mixes neighbouring wavelengths: fit n and k point by point without it, or a "
                "dispersion model with characterise"
            )
    if measured[0].instrument is not None and measured[0].instrument.bandwidth_nm > 0:
        raise ValueError(
            f"measurements[0] has a bandwidth of {measured[0].instrument.bandwidth_nm:g} nm, "
            "which mixes neighbouring wavelengths: fit n and k point by point without it, or a "
            "dispersion model with characterise"
        )
    if len(measured) < 2:
        raise ValueError(
            "fit_nk needs at least two measurements (such as Psi and Delta, or R and T): one "
            "value per wavelength cannot give both n and k"
        )
    if sweep not in ("from_long", "from_short"):
        raise ValueError(f"sweep must be 'from_long' or 'from_short', got {sweep!r}")
    least_squares = _least_squares()
    film = stack.layers[layer][0]
    label = name if name is not None else f"fit_nk({getattr(film, 'name', 'layer')})"

    order = np.argsort(wl)
    if sweep == "from_long":
        order = order[::-1]
    start_index = complex(np.asarray(stack.cached_indices(wl[order[:1]]))[layer + 1, 0])
    current = np.array([start_index.real, max(start_index.imag, 0.0)])
    n = np.empty(wl.size)
    k = np.empty(wl.size)
    covariances = np.empty((wl.size, 2, 2))
    chi2 = 0.0
    for step, j in enumerate(order):
        problem = _Point(stack, layer, measured, int(j))
        fit = _solve(least_squares, problem, current)
        if step == 0:
            # The film's own index may be too rough a guess: the fit from the best of a grid
            # is taken instead where it matches the data better by more than chance (its
            # chi^2 lower by more than 2; least_squares' cost is chi^2 / 2).
            again = _solve(least_squares, problem, _grid_start(problem))
            fit = again if again.cost < fit.cost - 1.0 else fit
        current = np.asarray(fit.x, dtype=np.float64)
        n[j], k[j] = current
        jacobian = problem.jacobian(current)
        residuals = problem.residuals(current)
        chi2 += float(residuals @ residuals)
        covariances[j] = np.linalg.pinv(jacobian.T @ jacobian)
    points = sum(m.points for m in measured)
    freedom = points - 2 * wl.size
    mse = math.sqrt(chi2 / freedom) if freedom > 0 else math.nan
    scale = mse**2 if freedom > 0 else 1.0
    sigma_n = np.sqrt(covariances[:, 0, 0] * scale)
    sigma_k = np.sqrt(covariances[:, 1, 1] * scale)
    with np.errstate(invalid="ignore", divide="ignore"):
        correlation = covariances[:, 0, 1] / np.sqrt(covariances[:, 0, 0] * covariances[:, 1, 1])
    apart = ~(np.abs(correlation) <= CORRELATION_WARNING)
    if np.any(apart):
        where = wl[apart]
        warnings.warn(
            f"n and k of layer {layer} are not told apart at {int(np.sum(apart))} of "
            f"{wl.size} wavelengths (between {where.min():g} and {where.max():g} nm; their "
            f"correlation is above {CORRELATION_WARNING:g}): the values there are unreliable; "
            "add another angle, or T besides R",
            UserWarning,
            stacklevel=2,
        )
    material = tabulated(wl, n, k, name=label)
    return NkFit(material, wl.copy(), n, k, sigma_n, sigma_k, correlation, mse)


# The coarse grid of the first wavelength's start: the indices of films from fluorides to
# silicon, transparent to metallic.
_GRID_N = np.linspace(1.2, 5.0, 12)
_GRID_K = np.array([0.0, 0.05, 0.2, 0.5, 1.0, 2.0, 4.0])


def _grid_start(point: _Point) -> FloatArray:
    """The (n, k) of a coarse grid with the lowest chi^2 at the point's wavelength."""
    candidates = [(n, k) for n in _GRID_N for k in _GRID_K]
    scores = [point.chi2(np.array(candidate)) for candidate in candidates]
    return np.array(candidates[int(np.argmin(scores))], dtype=np.float64)


def _solve(least_squares: Any, point: _Point, start: FloatArray) -> Any:
    return least_squares(
        point.residuals,
        start,
        jac=point.jacobian,
        bounds=([1e-6, 0.0], [np.inf, np.inf]),
        method="trf",
        x_scale="jac",
        ftol=1e-9,
        xtol=1e-9,
        gtol=1e-9,
        max_nfev=50,
    )


class _Point:
    """The fit at one wavelength: the film replaced by an `_IndexPoint`."""

    def __init__(self, stack: Stack, layer: int, measured: list[Measurement], j: int) -> None:
        self.stack = stack
        self.layer = layer
        self.measured = measured
        self.wl = measured[0].wl[j : j + 1].copy()
        self.j = j
        self._kept: tuple[FloatArray, FloatArray, FloatArray] | None = None

    def _stack(self, x: FloatArray) -> tuple[Stack, ModelMaterial]:
        """The stack with the film's index n + ik = x[0] + i x[1], and that material."""
        point = ModelMaterial(_IndexPoint(float(x[0]), float(x[1])), "point")
        layers = [
            (point if i == self.layer else layer[0], *layer[1:])
            for i, layer in enumerate(self.stack.layers)
        ]
        return Stack(layers, incidence=self.stack.incidence, exit=self.stack.exit), point

    def _evaluate(self, x: FloatArray) -> tuple[FloatArray, FloatArray]:
        if self._kept is not None and np.array_equal(self._kept[0], x):
            return self._kept[1], self._kept[2]
        stack, point = self._stack(x)
        handles: list[Handle] = [("parameter", point, "n"), ("parameter", point, "k")]
        residuals, rows = [], []
        for m in self.measured:
            sensitivities = observe_sensitivities(
                stack,
                m.quantity,
                self.wl,
                m.angle_deg,
                m.pol,
                convention=m.convention,
                instrument=m.instrument,
                wrt=handles,
            )
            sigma = m.sigma[self.j]
            residuals.append(
                m.residuals(np.full(m.points, sensitivities.value[0]))[self.j : self.j + 1]
            )
            rows.append(sensitivities.jacobian[:, 0] / sigma)
        result = (np.concatenate(residuals), np.array(rows))
        self._kept = (x.copy(), *result)
        return result

    def residuals(self, x: FloatArray) -> FloatArray:
        return self._evaluate(x)[0]

    def chi2(self, x: FloatArray) -> float:
        """The sum of the squared residuals at `x`, from the values alone."""
        stack, _ = self._stack(x)
        total = 0.0
        for m in self.measured:
            value = observe(
                stack,
                m.quantity,
                self.wl,
                m.angle_deg,
                m.pol,
                convention=m.convention,
                instrument=m.instrument,
            )
            e = m.residuals(np.full(m.points, value[0]))[self.j]
            total += float(e * e)
        return total

    def jacobian(self, x: FloatArray) -> FloatArray:
        return self._evaluate(x)[1]


def _least_squares() -> Any:
    try:
        return importlib.import_module("scipy.optimize").least_squares
    except ImportError:
        raise ImportError("fit_nk needs SciPy: pip install 'filmox[fit]'") from None
