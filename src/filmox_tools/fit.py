"""Thicknesses of a coating fitted to a measured spectrum (needs SciPy: filmox[fit])."""

from __future__ import annotations

from typing import TYPE_CHECKING, Literal, NamedTuple, Sequence

import numpy as np

from ._checks import check_angle, check_array, check_polarisation, check_wavelengths, plural
from ._deprecation import old_call_form
from .design import check_bounds, least_squares_solver, refine
from .stack import Stack
from .targets import Target, fraction_problem

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Polarisation

    FloatArray = NDArray[np.float64]

__all__ = ["FitResult", "fit_thicknesses"]


class _Fit(NamedTuple):
    stack: Stack
    rms: float


class FitResult(_Fit):
    """The result of `fit_thicknesses`: unpacks as (stack, rms) and also carries `uncertainty`.

    stack: the fitted stack. rms: the root-mean-square residual, in the unit of `measured`.
    uncertainty: the standard uncertainty of each fitted thickness in nm (float64, one per
    layer), from the Jacobian J of the residuals at the solution: the square roots of the
    diagonal of s^2 (J^T J)^-1, with s^2 the sum of squared residuals over (data points - layers)
    (`design.thickness_uncertainty`, which `refine` uses too). It is inf for a thickness the
    data do not determine (as for two adjacent layers of one material, of which only the sum
    shows) and when there are no more data points than layers. It describes the noise of the
    measurement only, not errors of the materials' indices.
    """

    uncertainty: FloatArray

    def __new__(cls, stack: Stack, rms: float, uncertainty: FloatArray) -> FitResult:
        result = super().__new__(cls, stack, rms)
        result.uncertainty = uncertainty
        return result

    def __repr__(self) -> str:
        return (
            f"FitResult(stack={self.stack!r}, rms={self.rms!r}, uncertainty={self.uncertainty!r})"
        )


def _is_old_fit_form(args: tuple[object, ...], kwargs: dict[str, object]) -> bool:
    """The earlier order (stack, wl, measured, quantity, angle_deg, pol, bounds): a quantity
    name where the angle now is, or bounds by position."""
    return len(args) > 5 or (len(args) >= 4 and isinstance(args[3], str))


@old_call_form(
    ("stack", "wl", "measured", "quantity", "angle_deg", "pol", "bounds"),
    _is_old_fit_form,
    "pass fit_thicknesses(stack, wl, measured, angle_deg, pol, quantity=..., bounds=...)",
)
def fit_thicknesses(
    stack: Stack,
    wl: ArrayLike,
    measured: ArrayLike,
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
    *,
    quantity: Literal["R", "T"] = "R",
    bounds: Sequence[tuple[float, float]] | None = None,
) -> FitResult:
    """Least-squares fit of the layer thicknesses of `stack` to a measured spectrum.

    The thicknesses of `stack` are the starting point; its materials and media stay fixed.
    `measured` holds R or T as fractions in [0, 1], give or take 0.02 of noise (`quantity`
    "R" or "T"; divide a spectrophotometer's per cent by 100) at the wavelengths `wl` (1-D
    float64, nm, at least one per layer), measured at `angle_deg` in polarisation `pol`.
    `bounds` is None (every thickness >= 0) or one (low, high) pair in nm per layer. The fit
    is local (scipy.optimize.least_squares, trust-region reflective): start it near the
    answer, for example from the design. Returns a `FitResult`, which unpacks as (fitted
    stack, root-mean-square residual in the unit of `measured`) and carries the standard
    uncertainty of each thickness as `.uncertainty`.
    """
    if not isinstance(stack, Stack):
        raise TypeError(
            f"stack must be a filmox_tools.Stack, got {type(stack).__name__}: build one with "
            "Stack([(material, thickness_nm), ...])"
        )
    stack.check_coherent("fit_thicknesses")
    wavelengths = check_wavelengths(wl)
    if wavelengths.size == 0:
        raise ValueError("wl is empty: pass the wavelengths (nm) at which measured was taken")
    target: FloatArray = check_array(
        measured, "measured", np.float64, 1, "np.asarray(measured, dtype=float)"
    )
    if target.size != wavelengths.size:
        raise ValueError(
            f"measured has {target.size} values but wl has {wavelengths.size} wavelengths: "
            "pass one measured value per wavelength"
        )
    if not np.all(np.isfinite(target)):
        raise ValueError("measured has NaN or infinite values: drop those wavelengths first")
    problem = fraction_problem(target, wavelengths, "measured", scalar=False)
    if problem is not None:
        raise ValueError(problem)
    if quantity not in ("R", "T") or not isinstance(quantity, str):
        raise ValueError(f"quantity must be 'R' or 'T', got {quantity!r}")
    check_angle(angle_deg)
    polarisation = check_polarisation(pol)
    start = stack.thicknesses
    if start.size == 0:
        raise ValueError("stack has no layers, so there is no thickness to fit")
    if wavelengths.size < start.size:
        raise ValueError(
            f"the fit has {plural(start.size, 'free thickness', 'free thicknesses')} but "
            f"{plural(wavelengths.size, 'data point')}: measure at least one wavelength per "
            "layer (many more, to average the noise)"
        )
    check_bounds(bounds, start, "fit")
    least_squares_solver("fit_thicknesses")
    # The fit is a refinement against one target, the measured spectrum; the deviations it
    # minimises are the residuals, so its merit is their root mean square.
    measurement = Target(quantity, wavelengths, target, angle_deg, polarisation)
    result = refine(stack, measurement, bounds)
    return FitResult(result.stack, result.merit, result.uncertainty)
