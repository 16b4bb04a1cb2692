"""Virtual deposition runs: a design made many times under a monitoring strategy, with the
chamber's errors, and what comes out (thicknesses, spectra, yield).

`simulate_deposition` deposits the layers in the chamber's order (from the substrate) in every
run, each layer cut by the strategy (see `strategies`) on the signal of what that run has
actually made so far: errors propagate to the layers after them, and optical monitoring partly
compensates them ("computational manufacturing", Tikhonravov, Trubetskov and Amotchkina, Appl.
Opt. 45, 7026 (2006)). The chamber's errors, their draws and the seeds are described in the
module `filmox_tools._chamber`: the rate and index errors are `tolerance`'s draws for the same
seed, so `TimeMonitoring()` makes exactly `tolerance`'s samples with sigma_rel =
rate_error_rel.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any, Mapping, Sequence

import numpy as np

from ._chamber import deposit
from ._checks import check_angle, check_polarisation, check_wavelengths
from ._evaluation import CORE
from .checks import check_stack
from .design import check_design_stack
from .results import Spectrum
from .strategies import Strategy
from .targets import QUANTITIES, Target, check_targets

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Polarisation
    from ._material import MaterialLike
    from .optics import Quantity
    from .stack import Stack

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]
    BoolArray = NDArray[np.bool_]

__all__ = ["DepositionResult", "simulate_deposition"]


class DepositionResult:
    """The coatings of `simulate_deposition`.

    design: the design stack. strategy: how its layers were cut. thicknesses: the made
    thicknesses, (runs, layers), nm, in the order of `Stack.layers` (read-only). errors: the
    same minus the design. index_materials, index_shifts: the materials of `index_error` and the
    shift of the real index of each in each run, (runs, materials). Spectra, bands and the yield
    are computed on demand, each through one core call for all runs."""

    def __init__(
        self,
        design: Stack,
        strategy: Strategy,
        thicknesses: FloatArray,
        index_materials: tuple[MaterialLike, ...],
        index_shifts: FloatArray,
    ) -> None:
        thicknesses.setflags(write=False)
        index_shifts.setflags(write=False)
        self.design = design
        self.strategy = strategy
        self.thicknesses = thicknesses
        self.index_materials = index_materials
        self.index_shifts = index_shifts

    @property
    def runs(self) -> int:
        return int(self.thicknesses.shape[0])

    @property
    def errors(self) -> FloatArray:
        """The thickness errors (runs, layers), nm: made minus design."""
        return self.thicknesses - self.design.thicknesses

    def _indices(self, wl: FloatArray) -> ComplexArray:
        """The index matrix of the design at wl, one per run where indices were off."""
        n = self.design.cached_indices(wl)
        check_stack(self.design.thicknesses, n, wl)
        if not self.index_materials:
            return n
        layers = [material for material, _ in self.design.layer_pairs]
        actual = np.repeat(n[np.newaxis], self.runs, axis=0)
        for m, material in enumerate(self.index_materials):
            for row, layer in enumerate(layers):
                if layer is material:
                    actual[:, row + 1] += self.index_shifts[:, m, np.newaxis]
        if np.any(actual.real <= 0):
            raise ValueError(
                "index_error drew an index with a real part <= 0: a spread that large is no "
                "deposition error; lower index_error"
            )
        return actual

    def spectra(self, wl: ArrayLike, angle_deg: float = 0.0, pol: Polarisation = "u") -> Spectrum:
        """Spectrum(R, T) of every run, each (runs, len(wl)), through one core batch."""
        wavelengths = check_wavelengths(wl)
        theta = check_angle(angle_deg)
        polarisation = check_polarisation(pol)
        return self._spectra(wavelengths, theta, polarisation)

    def _spectra(self, wl: FloatArray, theta: float, pol: Polarisation) -> Spectrum:
        r, t = CORE.spectra(
            np.ascontiguousarray(self.thicknesses),
            np.ascontiguousarray(self._indices(wl)),
            wl,
            np.array([theta]),
            pol,
        )
        return Spectrum(r[:, 0], t[:, 0])

    def passed(self, targets: Target | Sequence[Target]) -> BoolArray:
        """Whether each run meets every target (R, T, A or colour, "below" or "above")."""
        checked = check_targets(targets)
        for i, target in enumerate(checked):
            if QUANTITIES[target.quantity].of_spectra is None:
                raise ValueError(
                    f"targets[{i}] asks for {target.quantity!r}; the yield is counted from the "
                    "runs' R and T: give limits on R, T, A or the colour"
                )
            if target.kind == "equal":
                raise ValueError(
                    f"targets[{i}] is an 'equal' target, which no run meets exactly: the yield "
                    "counts runs within limits, so give each limit as a 'below' or 'above' target"
                )
        passed = np.ones(self.runs, dtype=bool)
        for target in checked:
            r, t = self._spectra(target.wl, check_angle(target.angle_deg), target.pol)
            of_spectra = QUANTITIES[target.quantity].of_spectra
            assert of_spectra is not None  # checked above
            passed &= np.all(target.deviations(of_spectra(r, t, target)) == 0.0, axis=1)
        return passed

    def yield_fraction(self, targets: Target | Sequence[Target]) -> float:
        """The fraction of the runs that meet every target (see `passed`)."""
        return float(np.mean(self.passed(targets)))

    def bands(
        self,
        wl: ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "u",
        *,
        quantity: Quantity = "R",
        percentiles: Sequence[float] = (5.0, 50.0, 95.0),
    ) -> FloatArray:
        """The percentiles (0-100) over the runs of R, T or A (1 - R - T) at each wavelength:
        (len(percentiles), len(wl))."""
        values = _quantity(self.spectra(wl, angle_deg, pol), quantity)
        levels = np.asarray(percentiles, dtype=np.float64)
        if levels.ndim != 1 or levels.size == 0 or np.any((levels < 0) | (levels > 100)):
            raise ValueError(
                f"percentiles must be a sequence of numbers from 0 to 100, got {percentiles!r}: "
                "pass for example (5.0, 50.0, 95.0)"
            )
        return np.percentile(values, levels, axis=0)

    def plot_runs(
        self,
        wl: ArrayLike,
        angle_deg: float = 0.0,
        pol: Polarisation = "u",
        *,
        quantity: Quantity = "R",
        percentiles: tuple[float, float] = (5.0, 95.0),
        ax: Any = None,
        label: str | None = None,
    ) -> tuple[Any, Any]:
        """Draws the band between two percentiles of R, T or A over the runs, their median and
        the design, in per cent, on `ax` (None: a new figure); `label` names the band (default:
        the strategy). Returns (figure, axes). Needs matplotlib (filmox[plot])."""
        wavelengths = check_wavelengths(wl)
        low, median, high = self.bands(
            wavelengths,
            angle_deg,
            pol,
            quantity=quantity,
            percentiles=(percentiles[0], 50.0, percentiles[1]),
        )
        nominal = _quantity(self.design.spectrum(wavelengths, angle_deg, pol), quantity)
        if ax is None:
            try:
                pyplot = importlib.import_module("matplotlib.pyplot")
            except ImportError:
                raise ImportError(
                    "plot_runs needs matplotlib: pip install 'filmox[plot]'"
                ) from None
            figure, ax = pyplot.subplots(figsize=(7.0, 4.0))
        else:
            figure = ax.figure
        name = label if label is not None else type(self.strategy).__name__
        (line,) = ax.plot(wavelengths, 100 * median, label=f"{name}: median of {self.runs} runs")
        ax.fill_between(
            wavelengths,
            100 * low,
            100 * high,
            alpha=0.25,
            color=line.get_color(),
            label=f"{name}: {percentiles[0]:g}-{percentiles[1]:g} percentile",
        )
        ax.plot(wavelengths, 100 * nominal, "k--", linewidth=0.8, label="design")
        ax.set_xlabel("wavelength (nm)")
        ax.set_ylabel(f"{quantity} (%)")
        ax.legend(fontsize=8)
        return figure, ax

    def __repr__(self) -> str:
        return (
            f"DepositionResult({self.runs} runs of {len(self.design.layers)} layers, "
            f"{self.strategy!r})"
        )


def _quantity(spectrum: Spectrum, quantity: object) -> FloatArray:
    if quantity == "R":
        return spectrum.R
    if quantity == "T":
        return spectrum.T
    if quantity == "A":
        return 1.0 - spectrum.R - spectrum.T
    raise ValueError(f"quantity must be 'R', 'T' or 'A', got {quantity!r}")


def simulate_deposition(
    stack: Stack,
    strategy: Strategy,
    *,
    runs: int,
    seed: int,
    rate_error_rel: float | Sequence[float] = 0.0,
    signal_noise: float = 0.0,
    index_error: Mapping[MaterialLike, float] | None = None,
    delay_s: float = 0.0,
    rate_nm_s: float | Sequence[float] = 0.5,
    client: Any = None,
    progress: bool = False,
) -> DepositionResult:
    """`runs` virtual deposition runs of the design `stack`, each layer cut by `strategy`.

    strategy: `TimeMonitoring()`, `TurningPoint(wl_nm)`, `LevelMonitoring(wl_nm)` or
    `BroadbandMonitoring(wl_nm)`. seed: the runs depend on it and their numbers alone.
    rate_error_rel: the standard deviation of each layer's deposition rate, relative (0.01 for
    1 %), one number or one per layer. signal_noise: the standard deviation of every reading of
    an optical monitor, absolute (0.001 for 0.1 % of R or T). index_error: {material: standard
    deviation of its real index}, one shift per run and material. delay_s: the time between the
    decision to stop and the shutter closing, s, at rate_nm_s (nm/s, one number or one per
    layer). client: a dask.distributed Client; the runs are then split over its workers, with
    the same bits as here. progress: show progress (tqdm-style) while the runs are computed.
    Returns a `DepositionResult`.
    """
    design = check_design_stack(stack)
    if not isinstance(strategy, Strategy):
        raise TypeError(
            f"strategy must be a monitoring strategy, got {type(strategy).__name__}: pass "
            "TimeMonitoring(), TurningPoint(wl_nm), LevelMonitoring(wl_nm) or "
            "BroadbandMonitoring(wl_nm)"
        )
    made = deposit(
        design,
        strategy,
        runs=runs,
        seed=seed,
        rate_error_rel=rate_error_rel,
        signal_noise=signal_noise,
        index_error=index_error,
        delay_s=delay_s,
        rate_nm_s=rate_nm_s,
        client=client,
        progress=progress,
    )
    return DepositionResult(design, strategy, made.thicknesses, made.materials, made.index_shifts)
