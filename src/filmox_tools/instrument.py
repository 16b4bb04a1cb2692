"""What an instrument does to a stack's spectrum: a finite bandwidth, a spread of angles of
incidence and a spread of film thickness across the light spot.

An `Instrument` records the three effects; `observation.observe` averages what the stack sends
back over them. Each effect is a distribution of one variable, and the average of a power over
it is an integral, computed by a Gaussian quadrature (nodes and weights below) whose number of
nodes follows from how fast the integrand can oscillate over the distribution:

- the slit function of the monochromator: the wavelength lambda + x around each nominal one,
  with x distributed as a triangle of full width at half maximum b (x in [-b, b], density
  (b - |x|) / b^2: the slit function of a grating monochromator whose entrance and exit slits
  are equal) or as a Gaussian of FWHM b (standard deviation b / (2 sqrt(2 ln 2)));
- the angle of incidence theta + y, in the plane of incidence, with y Gaussian of FWHM
  `angle_spread_deg` (a focused or not quite collimated beam; the tilt of the plane of
  incidence by rays out of it is of second order in the spread and left out);
- every thickness scaled by 1 + z, with z uniform in [-s, s], s = `thickness_spread` (a film
  whose thickness changes linearly across a uniformly lit spot: d (1 - s) at one edge and
  d (1 + s) at the other; the relative standard deviation is s / sqrt(3)).

The quadratures: Gauss-Legendre on each half of the triangle (the density is 1 - u on each
half, u = |x| / b) and on [-s, s] for the thickness; for the Gaussians, Gauss-Hermite where the
integrand varies slowly across the distribution and Gauss-Legendre over +-8 standard deviations
where it oscillates. The integrands are smooth: the powers of a stack are periodic in the phase
thicknesses 4 pi q d / lambda of its coherent layers, with harmonics for the multiple
reflections, and smooth in the exponents 4 pi Im(q) d / lambda of its incoherent layers. The
node counts follow from the span P: the largest change of those phases (or exponents) summed
over the layers, across one FWHM of the distribution (across [-s, s] for the thickness). Each
rule takes enough nodes to integrate the first four harmonics of P at full strength to 1e-13
(the counts are derived in `legendre_count` and `_gaussian`), and refuses a span that would
take more than 200: a dozen fringes or more of a thick coherent layer, which should be written as
incoherent.
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, NamedTuple

import numpy as np

from ._checks import check_real

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]

__all__ = [
    "FORMAT",
    "SLITS",
    "Instrument",
    "Nodes",
    "Slit",
    "angle_nodes",
    "legendre_count",
    "slit_nodes",
    "thickness_nodes",
]

Slit = Literal["triangular", "gaussian"]
SLITS: tuple[Slit, ...] = ("triangular", "gaussian")

# The "format" of an instrument's JSON text.
FORMAT = "filmox_tools.instrument"

# FWHM = 2 sqrt(2 ln 2) sigma for a Gaussian.
_FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))

# The most nodes a rule takes: a phase span that needs more averages over dozens of fringes of
# a coherent layer, which should be written as incoherent.
_MAX_NODES = 200
# Gauss-Legendre nodes for a Gaussian span +-8 standard deviations.
_GAUSSIAN_REACH = 8.0


@dataclass(frozen=True)
class Instrument:
    """How an instrument blurs what a stack sends back (see the module's docstring).

    bandwidth_nm: the full width at half maximum of the monochromator's slit function, nm
        (0: monochromatic).
    slit: its shape, "triangular" (equal entrance and exit slits) or "gaussian".
    angle_spread_deg: the full width at half maximum of a Gaussian spread of the angle of
        incidence in the plane of incidence, degrees (0: a collimated beam).
    thickness_spread: every thickness is d (1 + z) across the spot with z uniform in
        [-thickness_spread, thickness_spread] (0.02: d +- 2 %); below 1.

    Immutable, picklable, and written to and read from JSON text with `to_json` and
    `from_json`. Every field is checked when made.
    """

    bandwidth_nm: float = 0.0
    slit: Slit = "triangular"
    angle_spread_deg: float = 0.0
    thickness_spread: float = 0.0

    def __post_init__(self) -> None:
        bandwidth = check_real(self.bandwidth_nm, "bandwidth_nm", "nm")
        if bandwidth < 0:
            raise ValueError(
                f"bandwidth_nm is the full width at half maximum of the slit function, >= 0 nm, "
                f"got {bandwidth:g}: pass 0 for monochromatic light"
            )
        if not isinstance(self.slit, str) or self.slit not in SLITS:
            raise ValueError(
                f"slit must be 'triangular' or 'gaussian' (the shape of the slit function), "
                f"got {self.slit!r}"
            )
        spread = check_real(self.angle_spread_deg, "angle_spread_deg", "degrees")
        if not 0 <= spread < 45:
            raise ValueError(
                f"angle_spread_deg is the full width at half maximum of the angles of "
                f"incidence, from 0 to 45 degrees, got {spread:g}: pass 0 for a collimated beam"
            )
        thickness = check_real(self.thickness_spread, "thickness_spread")
        if not 0 <= thickness < 1:
            raise ValueError(
                f"thickness_spread is a fraction of each thickness, from 0 to below 1 (0.02 for "
                f"+- 2 %), got {thickness:g}: divide per cent by 100"
            )
        # Plain floats, whatever number type was given (NumPy's would not go into JSON).
        object.__setattr__(self, "bandwidth_nm", bandwidth)
        object.__setattr__(self, "angle_spread_deg", spread)
        object.__setattr__(self, "thickness_spread", thickness)

    @property
    def angle_sigma_deg(self) -> float:
        """The standard deviation of the angles of incidence, degrees: the FWHM over
        2 sqrt(2 ln 2)."""
        return self.angle_spread_deg / _FWHM_PER_SIGMA

    @property
    def ideal(self) -> bool:
        """True when the instrument changes nothing: no bandwidth and no spreads."""
        return self.bandwidth_nm == 0 and self.angle_spread_deg == 0 and self.thickness_spread == 0

    def to_json(self) -> str:
        """The instrument as JSON text, read back by `from_json` to an equal instrument."""
        return json.dumps(
            {
                "format": FORMAT,
                "bandwidth_nm": self.bandwidth_nm,
                "slit": self.slit,
                "angle_spread_deg": self.angle_spread_deg,
                "thickness_spread": self.thickness_spread,
            }
        )

    @classmethod
    def from_json(cls, text: str) -> Instrument:
        """The instrument of JSON text written by `to_json`; ValueError naming what is wrong."""
        try:
            data: Any = json.loads(text)
        except (TypeError, json.JSONDecodeError) as error:
            raise ValueError(f"instrument JSON: not valid JSON text: {error}") from None
        fields = ("bandwidth_nm", "slit", "angle_spread_deg", "thickness_spread")
        if not isinstance(data, dict) or data.get("format") != FORMAT:
            raise ValueError(
                f'instrument JSON: expected an object with "format": "{FORMAT}", got '
                f"{str(data)[:80]}"
            )
        unknown = sorted(set(data) - {"format", *fields})
        if unknown:
            raise ValueError(
                f"instrument JSON: unknown key {unknown[0]!r}; the keys are {', '.join(fields)}"
            )
        return cls(**{name: data[name] for name in fields if name in data})


class Nodes(NamedTuple):
    """Quadrature nodes (offsets of the variable, or factors for the thickness) and weights
    that sum to 1."""

    points: FloatArray
    weights: FloatArray


def legendre_count(span: float) -> int:
    """The Gauss-Legendre nodes over an interval across which the phase sweeps `span`
    radians: the smallest counts that integrate exp(i h span u) (h = 1 to 4: the first four
    harmonics at full strength) against 1 or the triangle's 1 - u to 1e-13 are 5, 6, 9, 11,
    17 and 24 for spans of 0.1, 0.3, 1, 2, 5 and 10; 7 + ceil(2.5 span) lies above them."""
    return 7 + math.ceil(2.5 * span)


def _legendre(count: int) -> Nodes:
    x, w = np.polynomial.legendre.leggauss(count)
    return Nodes(np.asarray(x, dtype=np.float64), np.asarray(w / 2.0, dtype=np.float64))


def _gaussian(span: float, what: str) -> Nodes:
    """Standard normal nodes and weights for an integrand whose phase sweeps `span` radians
    over one FWHM. Gauss-Hermite is exact for polynomials and needs few nodes where the
    integrand is one nearly (5 + ceil(10 span) reach 1e-13 for the first four harmonics up to
    a span of 2); beyond, its nodes alias the oscillation, and Gauss-Legendre over +-8
    standard deviations (beyond them lies 1.2e-15 of the weight) with 36 + ceil(7.5 span)
    nodes takes over (the counts needed are 50, 72 and 108 for spans of 2, 5 and 10)."""
    if span <= 2.0:
        x, w = np.polynomial.hermite.hermgauss(5 + math.ceil(10.0 * span))
        return Nodes(
            np.asarray(x * math.sqrt(2.0), dtype=np.float64),
            np.asarray(w / math.sqrt(math.pi), dtype=np.float64),
        )
    x, w = np.polynomial.legendre.leggauss(_bounded(36 + math.ceil(7.5 * span), span, what))
    x = x * _GAUSSIAN_REACH
    weights = w * np.exp(-0.5 * x * x)
    return Nodes(np.asarray(x, dtype=np.float64), weights / weights.sum())


def _bounded(count: int, span: float, what: str) -> int:
    if count > _MAX_NODES:
        raise ValueError(
            f"the {what} averages over {span / (2.0 * math.pi):.3g} fringes of the coherent "
            f"layers (their phase sweeps {span:.3g} rad): more than {_MAX_NODES} quadrature "
            "nodes would be needed. Fringes that fine are not resolved by the instrument: "
            "write the thick layer as incoherent, (material, thickness_nm, 'incoherent')"
        )
    return count


def slit_nodes(instrument: Instrument, span: float) -> Nodes:
    """Wavelength offsets (nm) and weights of the slit function; `span`: the phase swept
    across one FWHM of wavelength (radians)."""
    b = instrument.bandwidth_nm
    if b == 0:
        return Nodes(np.zeros(1), np.ones(1))
    if instrument.slit == "gaussian":
        points, weights = _gaussian(span, "slit function")
        return Nodes(points * (b / _FWHM_PER_SIGMA), weights)
    # Each half of the triangle, [-b, 0] and [0, b]: u in [0, 1] with the density 1 - u.
    x, w = _legendre(_bounded(legendre_count(span), span, "slit function"))
    u = 0.5 * (x + 1.0)
    half = w * (1.0 - u)  # w integrates over [0, 1] in u; each half holds 1/2
    points = np.concatenate([-u[::-1] * b, u * b])
    weights = np.concatenate([half[::-1], half])
    # The rule integrates 1 - u exactly: the weights sum to 1 up to rounding, made exact here.
    return Nodes(points, weights / weights.sum())


def angle_nodes(instrument: Instrument, span: float) -> Nodes:
    """Offsets of the angle of incidence (degrees) and weights; `span`: the phase swept over
    one FWHM of angle."""
    spread = instrument.angle_spread_deg
    if spread == 0:
        return Nodes(np.zeros(1), np.ones(1))
    points, weights = _gaussian(span, "angle spread")
    return Nodes(points * (spread / _FWHM_PER_SIGMA), weights)


def thickness_nodes(instrument: Instrument, span: float) -> Nodes:
    """Factors 1 + z of every thickness and weights; `span`: the phase swept from d (1 - s)
    to d (1 + s)."""
    s = instrument.thickness_spread
    if s == 0:
        return Nodes(np.ones(1), np.ones(1))
    x, w = _legendre(_bounded(legendre_count(span), span, "thickness spread"))
    return Nodes(1.0 + s * x, w)
