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

The quadratures: Gauss-Legendre on each half of the triangle (its density is a polynomial of
degree 1 on each half, so m nodes integrate the powers times it exactly up to degree 2m - 2);
Gauss-Hermite for the Gaussians (exact for polynomials of degree 2m - 1 times the Gaussian);
Gauss-Legendre on [-s, s] for the thickness. The integrands are smooth: powers of a stack are
trigonometric polynomials, at most, in the phase thicknesses 2 pi n d / lambda, whose period in
the variable sets the node count. With the phase span P (radians of the largest round-trip
phase 4 pi sum |n_j| d_j / lambda, or of the attenuation, swept across the distribution) each
rule takes `nodes_for_span(P)` nodes, enough for an error far below 1e-10 of the power (the
tests compare with adaptive quadrature).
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
    "nodes_for_span",
    "slit_nodes",
    "thickness_nodes",
]

Slit = Literal["triangular", "gaussian"]
SLITS: tuple[Slit, ...] = ("triangular", "gaussian")

# The "format" of an instrument's JSON text.
FORMAT = "filmox_tools.instrument"

# FWHM = 2 sqrt(2 ln 2) sigma for a Gaussian.
_FWHM_PER_SIGMA = 2.0 * math.sqrt(2.0 * math.log(2.0))

# Nodes of a rule: at least this many, and at most this many (a phase span that would need more
# is an average over very many fringes, which these many nodes still resolve to about 1e-6).
_MIN_NODES = 8
_MAX_NODES = 400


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


def nodes_for_span(span: float) -> int:
    """How many nodes a rule takes over a distribution across which the integrand's phase
    sweeps `span` radians (see the module's docstring): a Gauss rule of m nodes integrates
    exp(i k x) over [-1, 1] to rounding once m exceeds about k / 2 + 8; the products of
    such terms in a power reach twice the span."""
    if not math.isfinite(span):
        return _MAX_NODES
    return int(min(_MAX_NODES, _MIN_NODES + math.ceil(abs(span))))


def _legendre(count: int) -> Nodes:
    x, w = np.polynomial.legendre.leggauss(count)
    return Nodes(np.asarray(x, dtype=np.float64), np.asarray(w / 2.0, dtype=np.float64))


def _hermite(count: int) -> Nodes:
    """Standard normal nodes: x sqrt(2) of the physicists' rule, weights over sqrt(pi)."""
    x, w = np.polynomial.hermite.hermgauss(count)
    return Nodes(
        np.asarray(x * math.sqrt(2.0), dtype=np.float64),
        np.asarray(w / math.sqrt(math.pi), dtype=np.float64),
    )


def slit_nodes(instrument: Instrument, span: float) -> Nodes:
    """Wavelength offsets (nm) and weights of the slit function; `span`: the phase swept
    across the bandwidth (radians, over one FWHM)."""
    b = instrument.bandwidth_nm
    if b == 0:
        return Nodes(np.zeros(1), np.ones(1))
    if instrument.slit == "gaussian":
        # The Gaussian's nodes reach a few standard deviations: a span of the FWHM grows
        # by the nodes' reach over it.
        count = nodes_for_span(2.0 * span)
        points, weights = _hermite(count)
        return Nodes(points * (b / _FWHM_PER_SIGMA), weights)
    # Each half of the triangle, [-b, 0] and [0, b]: u in [0, 1] with density 2 (1 - u).
    count = nodes_for_span(span)
    x, w = _legendre(count)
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
    points, weights = _hermite(nodes_for_span(2.0 * span))
    return Nodes(points * (spread / _FWHM_PER_SIGMA), weights)


def thickness_nodes(instrument: Instrument, span: float) -> Nodes:
    """Factors 1 + z of every thickness and weights; `span`: the phase swept from d (1 - s)
    to d (1 + s)."""
    s = instrument.thickness_spread
    if s == 0:
        return Nodes(np.ones(1), np.ones(1))
    x, w = _legendre(nodes_for_span(span))
    return Nodes(1.0 + s * x, w)
