"""filmox_tools: a coating engineer's toolkit on top of filmox.DataPy.

Wavelengths and thicknesses in nm, angles of incidence in degrees, polarisation ``pol`` "s",
"p" or "u" (unpolarised: the mean of s and p); R and T are fractions of the incident power.

- `materials`: refractive indices as functions of wavelength (formulas, tables, named
  materials with their sources and validity ranges, refractiveindex.info pages and its
  catalogue).
- `load_spectrum`: a measured spectrum from a file of columns, as `MeasuredSpectrum`.
- `Stack`: films between two media; spectra at one angle or a sweep over angles, returned as
  `Spectrum(R, T)` pairs, and as methods amplitudes, batches, thickness derivatives, fields,
  group delay and `ellipsometry`, returned as `Ellipsometry(psi, delta)`.
- `coated_plate`: a thick substrate (incoherent) with coherent films on both faces.
- `fit_thicknesses`: least-squares fit of layer thicknesses to a measured spectrum (SciPy),
  returned as a `FitResult` with the uncertainty of each thickness.
- `Target`, `merit`, `refine`: design targets (R, T, A, GD, GDD, psi, delta, colour; equal,
  below or above) and
  local optimisation of the thicknesses against them (SciPy), also from several measurements.
- `needle`, `needle_function`: needle synthesis, growing a design layer by layer where a thin
  new layer lowers the merit most.
- `Perturbation`, `Monitored`, `mean_merit`: the thickness errors of deposition, for
  yield-aware refinement (`refine(..., robust=...)`); `global_search`: many starts of
  differential evolution, quasi-Newton polish and gradual evolution, locally or on Dask.
- `tolerance`: Monte Carlo of thickness and index errors, percentile bands and yield, locally
  or on a Dask cluster; `plot_bands` draws the bands (matplotlib).
- `colour`: XYZ, xy and L*a*b* of a spectrum through colour-science (filmox[colour]).
- `Free`, `Measurement`, `characterise`, `fit_nk`: characterisation, the thicknesses and
  dispersion-model parameters of real films fitted to measured R, T, A, Psi and Delta (one
  sample or several sharing parameters), with uncertainties, confidence limits and
  correlations, and n and k wavelength by wavelength (SciPy).
- `observe`, `observe_sensitivities`, `Instrument`: R, T, A, Psi and Delta as an instrument
  records them (bandwidth, angle and thickness spreads), with exact derivatives with respect
  to thicknesses and dispersion-model parameters, returned as `Sensitivities`.
- `monitoring_curve`, `plot_monitoring`, `simulate_deposition`: what an optical monitor sees
  while a design is deposited, and virtual deposition runs cut by `TimeMonitoring`,
  `TurningPoint`, `LevelMonitoring` or `BroadbandMonitoring`, with their yield.
- `check_stack`: checks the arrays of a `filmox.DataPy` before they reach it.
- `optics`: the same quantities of the arrays `filmox.DataPy` takes, from the native core.

Every method or function that evaluates a stack takes `wl` first (after the stack or its
arrays), then `angle_deg`, then `pol`, then keyword-only options; results put the wavelengths
on their last axis.
"""

import sys
from pkgutil import extend_path

if sys.version_info < (3, 9):
    # Built on 3.8 the wheel carries filmox alone: nanobind, which binds the core, starts at 3.9.
    raise ImportError(
        "filmox_tools needs CPython 3.9 or later (its native core is bound with nanobind); this "
        f"is CPython {sys.version.split()[0]}, where only the filmox module is available"
    )

# The compiled core (_core) is built into the installed package. A source checkout put first on
# sys.path (PYTHONPATH=src, for working on the Python modules) has none, so the package also
# looks for its modules in the other `filmox_tools` directories on the path.
__path__ = extend_path(__path__, __name__)

from . import materials, optics
from .characterisation import Characterisation
from .characterise import characterise
from .checks import check_stack
from .colorimetry import Colour, colour
from .deposition import DepositionResult, simulate_deposition
from .design import RefineResult, refine
from .fit import FitResult, fit_thicknesses
from .fit_nk import NkFit, fit_nk
from .free import Free
from .global_search import SearchResult, SearchStep, global_search
from .materials import Material
from .measured import MeasuredSpectrum, load_spectrum
from .measurement import Measurement
from .monitoring import MonitoringCurve, Witness, monitoring_curve, plot_monitoring
from .needle import NeedleResult, NeedleStep, needle, needle_function
from .observation import Instrument, Sensitivities, observe, observe_sensitivities
from .optics import ellipsometry
from .plate import coated_plate
from .results import Ellipsometry, Spectrum
from .robust import Monitored, Perturbation, mean_merit
from .stack import Stack
from .strategies import (
    BroadbandMonitoring,
    LevelMonitoring,
    Strategy,
    TimeMonitoring,
    TurningPoint,
)
from .targets import Target, merit
from .tolerance import LayerSensitivity, ToleranceResult, plot_bands, tolerance

__all__ = [
    "Characterisation",
    "Colour",
    "Ellipsometry",
    "FitResult",
    "Free",
    "Instrument",
    "LayerSensitivity",
    "Material",
    "MeasuredSpectrum",
    "Measurement",
    "NeedleResult",
    "NkFit",
    "NeedleStep",
    "RefineResult",
    "Sensitivities",
    "Spectrum",
    "Stack",
    "Target",
    "ToleranceResult",
    "characterise",
    "check_stack",
    "coated_plate",
    "colour",
    "ellipsometry",
    "fit_nk",
    "fit_thicknesses",
    "load_spectrum",
    "materials",
    "merit",
    "needle",
    "needle_function",
    "observe",
    "observe_sensitivities",
    "optics",
    "plot_bands",
    "refine",
    "tolerance",
    # Design under limits, for yield and by global search.
    "Monitored",
    "Perturbation",
    "SearchResult",
    "SearchStep",
    "global_search",
    "mean_merit",
    # Manufacturing
    "BroadbandMonitoring",
    "DepositionResult",
    "LevelMonitoring",
    "MonitoringCurve",
    "Strategy",
    "TimeMonitoring",
    "TurningPoint",
    "Witness",
    "monitoring_curve",
    "plot_monitoring",
    "simulate_deposition",
]

# The names this module used while it was set up are not its API.
del sys, extend_path


def __dir__() -> list[str]:
    """The toolkit's API, for dir() and completion: the names of __all__."""
    return sorted(__all__)
