"""The forward model of a characterisation fit: every measurement's model values, and their exact
derivatives with respect to the free parameters, at trial values of the parameters.

The measurements are grouped once, when the fit begins, by where they are taken: their sample,
their wavelength grid, and within a grid their angle of incidence and instrument (a "place").
Every quantity measured at one place (Psi and Delta of an ellipsometer, R and T of a
spectrophotometer) follows from one evaluation of the stack there, and the grouping makes each
evaluation once per trial point:

- a sample's stack at the trial values is built once (`FitParameters.sample_at`), its indices
  and its models' parameter derivatives once per wavelength grid, and kept for the Jacobian at
  the same point (a least-squares solver asks for the residuals at a point, then for the
  Jacobian there);
- the values, exactly as `observe` gives them (bit for bit): on a coherent stack seen by an
  ideal instrument, Psi and Delta at every angle of a grid from one call of the core, R, T and A
  likewise per polarisation; otherwise from the powers averaged over the instrument's nodes at
  each place (`observation`);
- the Jacobian: one pass of the core's derivatives per angle (and per node of an instrument),
  whose amplitude derivatives are combined along the free parameters' handles before the powers
  R_s, R_p, T_s, T_p and X are formed (T_s and T_p only where T or A is measured); every
  quantity measured at the angle comes from those powers (`_intensities.observe_intensities`).
  A parameter that stands in several places (a band gap in a film and in its roughness layer)
  sums them.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from ._evaluation import CORE
from ._intensities import delta_degrees, observe_intensities, observe_jacobian
from .checks import check_stack
from .fit_parameters import FitParameters, SampleAt
from .measurement import Measurement
from .observation import Instrument, ObservationPlan, handle_terms, stack_media
from .stack import Stack

if TYPE_CHECKING:
    from numpy.typing import NDArray

    from ._checks import Polarisation

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["FitModel"]


@dataclass
class _Place:
    """Measurements taken at one angle through one instrument (None: an ideal one): their
    positions in the sample's list."""

    angle_deg: float
    theta: float
    instrument: Instrument | None
    members: list[int] = field(default_factory=list)


@dataclass
class _Grid:
    """The places of one wavelength grid of one sample."""

    wl: FloatArray
    places: list[_Place] = field(default_factory=list)


def _grids(measurements: Sequence[Measurement]) -> list[_Grid]:
    """The measurements of one sample grouped by grid, then by angle and instrument."""
    grids: dict[bytes, _Grid] = {}
    for index, m in enumerate(measurements):
        key = m.wl.tobytes()
        grid = grids.setdefault(key, _Grid(m.wl))
        instrument = None if m.instrument is None or m.instrument.ideal else m.instrument
        for place in grid.places:
            if place.angle_deg == m.angle_deg and place.instrument == instrument:
                break
        else:
            place = _Place(m.angle_deg, float(np.radians(m.angle_deg)), instrument)
            grid.places.append(place)
        place.members.append(index)
    return list(grids.values())


class FitModel:
    """The model values and Jacobians of the measurements `measured` (one list per sample) of
    the samples whose free parameters `parameters` holds (see the module's docstring).

    `values(x)` and `jacobian(x)` raise ValueError where the stacks at x cannot be evaluated
    (a parameter outside its model's domain, an index that is not physical)."""

    def __init__(
        self, parameters: FitParameters, measured: Sequence[Sequence[Measurement]]
    ) -> None:
        self.parameters = parameters
        self.measured = [list(sample) for sample in measured]
        self._grids = [_grids(sample) for sample in self.measured]
        self._point: FloatArray | None = None
        self._samples: list[SampleAt] = []
        self._checked: set[tuple[int, int]] = set()

    def values(self, x: FloatArray) -> list[list[FloatArray]]:
        """The model's value of every measurement at x, sample by sample, as `observe` gives
        it."""
        samples = self._at(x)
        values: list[list[FloatArray]] = []
        for s, (at, grids) in enumerate(zip(samples, self._grids)):
            out: list[Any] = [None] * len(self.measured[s])
            for g, grid in enumerate(grids):
                d, n = self._arrays(s, g, at.stack, grid.wl)
                self._grid_values(s, at.stack, d, n, grid, out)
            values.append(out)
        return values

    def jacobian(self, x: FloatArray) -> list[list[FloatArray]]:
        """d value / d parameter (M, W) of every measurement at x, sample by sample."""
        samples = self._at(x)
        count = self.parameters.count
        jacobians: list[list[FloatArray]] = []
        for s, (at, grids) in enumerate(zip(samples, self._grids)):
            # handles -> parameters: a parameter standing in several places sums them.
            gather = np.zeros((count, len(at.handles)))
            gather[at.columns, np.arange(len(at.handles))] = 1.0
            out: list[Any] = [None] * len(self.measured[s])
            stack = at.stack
            for g, grid in enumerate(grids):
                d, n = self._arrays(s, g, stack, grid.wl)
                terms = None
                for place in grid.places:
                    if place.instrument is None and not stack.incoherent_layers:
                        if terms is None:
                            terms = handle_terms(stack_media(stack), grid.wl, at.handles)
                        transmitted = any(
                            self.measured[s][k].quantity in ("T", "A") for k in place.members
                        )
                        powers = CORE.intensities(
                            d, n, grid.wl, place.theta, terms=terms, transmitted=transmitted
                        )
                    else:
                        plan = ObservationPlan(
                            stack,
                            grid.wl,
                            place.theta,
                            place.instrument or Instrument(),
                            at.handles,
                        )
                        powers = plan.intensities()
                    for k in place.members:
                        m = self.measured[s][k]
                        jacobian = observe_jacobian(powers, m.quantity, m.pol, m.convention)
                        out[k] = gather @ jacobian
            jacobians.append(out)
        return jacobians

    # -- the stacks at a point ------------------------------------------------------------

    def _at(self, x: FloatArray) -> list[SampleAt]:
        """Every sample's stack at x, built once per point."""
        if self._point is None or not np.array_equal(self._point, x):
            samples = [self.parameters.sample_at(s, x) for s in range(len(self.measured))]
            self._samples = samples
            self._point = np.array(x, dtype=np.float64)
            self._checked = set()
        return self._samples

    def _arrays(
        self, sample: int, grid: int, stack: Stack, wl: FloatArray
    ) -> tuple[FloatArray, ComplexArray]:
        """The thicknesses and the indices at `wl` of a sample's stack, checked once."""
        d = stack.thicknesses
        n = stack.cached_indices(wl)
        if (sample, grid) not in self._checked:
            check_stack(d, n, wl)
            self._checked.add((sample, grid))
        return d, n

    # -- the values -----------------------------------------------------------------------

    def _grid_values(
        self,
        sample: int,
        stack: Stack,
        d: FloatArray,
        n: ComplexArray,
        grid: _Grid,
        out: list[Any],
    ) -> None:
        measured = self.measured[sample]
        coherent = not stack.incoherent_layers
        ideal = [place for place in grid.places if place.instrument is None]
        if coherent and ideal:
            self._coherent_values(d, n, grid.wl, ideal, measured, out)
        for place in grid.places:
            if coherent and place.instrument is None:
                continue
            if place.instrument is None:
                _incoherent_values(stack, grid.wl, place, measured, out)
                continue
            powers = ObservationPlan(
                stack, grid.wl, place.theta, place.instrument, []
            ).intensities()
            for k in place.members:
                m = measured[k]
                out[k] = observe_intensities(powers, m.quantity, m.pol, m.convention).value

    @staticmethod
    def _coherent_values(
        d: FloatArray,
        n: ComplexArray,
        wl: FloatArray,
        places: list[_Place],
        measured: list[Measurement],
        out: list[Any],
    ) -> None:
        """The values at the places of an ideal instrument on a coherent stack: Psi and Delta
        of every angle from one call of the core, R, T and A of every angle from one call per
        polarisation; the same operations as `Stack.ellipsometry` and `Stack.spectrum`."""
        ellipsometric = [
            place
            for place in places
            if any(measured[k].quantity in ("psi", "delta") for k in place.members)
        ]
        if ellipsometric:
            thetas = np.array([place.theta for place in ellipsometric])
            ratios = CORE.ellipsometric_ratios(d, n, wl, thetas)
            for place, ratio in zip(ellipsometric, ratios):
                psi = None
                for k in place.members:
                    m = measured[k]
                    if m.quantity == "psi":
                        if psi is None:
                            psi = np.degrees(np.arctan(np.abs(ratio)))
                        out[k] = psi
                    elif m.quantity == "delta":
                        out[k] = delta_degrees(ratio, m.convention)
        # The places of each polarisation of R, T and A, by identity.
        by_pol: dict[Polarisation, dict[int, _Place]] = {}
        for place in places:
            for k in place.members:
                if measured[k].quantity in ("R", "T", "A"):
                    by_pol.setdefault(measured[k].pol, {})[id(place)] = place
        for pol, kept in by_pol.items():
            at = list(kept.values())
            thetas = np.array([place.theta for place in at])
            r, t = CORE.spectra(d[np.newaxis], n, wl, thetas, pol)
            for a, place in enumerate(at):
                for k in place.members:
                    m = measured[k]
                    if m.pol == pol and m.quantity in ("R", "T", "A"):
                        reflected, transmitted = r[0, a], t[0, a]
                        out[k] = (
                            reflected
                            if m.quantity == "R"
                            else transmitted
                            if m.quantity == "T"
                            else 1.0 - reflected - transmitted
                        )


def _incoherent_values(
    stack: Stack, wl: FloatArray, place: _Place, measured: list[Measurement], out: list[Any]
) -> None:
    """The values at a place of an ideal instrument on a stack with incoherent layers, from
    the stack's own spectra (Psi and Delta of one convention once)."""
    angles: dict[str, tuple[FloatArray, FloatArray]] = {}
    for k in place.members:
        m = measured[k]
        if m.quantity in ("psi", "delta"):
            if m.convention not in angles:
                angles[m.convention] = stack.ellipsometry(
                    wl, place.angle_deg, convention=m.convention
                )
            out[k] = angles[m.convention][0 if m.quantity == "psi" else 1]
        else:
            r, t = stack.spectrum(wl, place.angle_deg, m.pol)
            out[k] = r if m.quantity == "R" else t if m.quantity == "T" else 1.0 - r - t
