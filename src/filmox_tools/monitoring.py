"""Monitoring curves: what an optical monitor sees while the layers of a design are deposited.

A design's layers (`Stack.layers`) run from the incidence side to the substrate; the chamber
deposits them the other way, the layer next to the substrate (the last in `layers`) first. While
layer j grows from 0 to its thickness, the monitor measures R or T of the coating made so far:
the growing layer on the layers deposited before it (j + 1 to the last), lit from the incidence
medium, the substrate semi-infinite (its back face left out, as a monitor that measures it
removes it by calibration). Plotted against the deposited thickness, layer after layer, this is
the monitoring chart of Macleod, Thin-Film Optical Filters, 5th ed., chapter 12: a quarter-wave
layer runs from one extremum (turning point) of the signal to the next.

A `Witness` is a separate chip the monitor looks at instead of the part: a bare chip of its own
substrate, replaced by a fresh one before given layers, so that the monitor sees only the layers
deposited on the current chip.
"""

from __future__ import annotations

import importlib
import math
from typing import TYPE_CHECKING, Any, Literal, NamedTuple, Sequence

import numpy as np

from ._checks import (
    check_angle,
    check_polarisation,
    check_real,
    check_wavelength_grid,
)
from ._media import as_medium, label, medium_index
from .design import check_design_stack
from .stack import Stack

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Polarisation
    from ._material import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = [
    "SIGNAL_QUANTITIES",
    "MonitoringCurve",
    "SignalQuantity",
    "Witness",
    "check_layer",
    "check_signal_quantity",
    "check_step",
    "check_witness",
    "monitored_indices",
    "monitored_stack",
    "monitoring_curve",
    "plot_monitoring",
]


# What an optical monitor measures: the reflectance or the transmittance.
SignalQuantity = Literal["R", "T"]
SIGNAL_QUANTITIES: tuple[SignalQuantity, ...] = ("R", "T")


class Witness:
    """A witness chip of `substrate` that the monitor measures instead of the part.

    changes: the layers (indices in `Stack.layers`) before whose deposition a fresh, bare chip
    is put in; the first chip is in from the start. The monitor sees the layers deposited on the
    current chip so far, on the chip's substrate. `Witness(materials.BK7)` is one chip for the
    whole run; with every layer in `changes`, each layer grows on a bare chip."""

    __slots__ = ("_changes", "_substrate")

    def __init__(self, substrate: MaterialLike, changes: Sequence[int] = ()) -> None:
        self._substrate = as_medium(substrate, "the substrate of the witness")
        if isinstance(changes, (str, bytes)) or not isinstance(changes, Sequence):
            raise TypeError(
                f"changes must be a sequence of layer indices, got {type(changes).__name__}: pass "
                "for example (5, 10) to change the chip before layers 5 and 10 are deposited"
            )
        checked = []
        for i, layer in enumerate(changes):
            if isinstance(layer, bool) or not isinstance(layer, (int, np.integer)) or layer < 0:
                raise ValueError(
                    f"changes[{i}] must be the index (>= 0) of a layer in stack.layers, got "
                    f"{layer!r}"
                )
            checked.append(int(layer))
        self._changes = tuple(sorted(set(checked)))

    @property
    def substrate(self) -> MaterialLike:
        return self._substrate

    @property
    def changes(self) -> tuple[int, ...]:
        """The layers before which a fresh chip is put in, sorted."""
        return self._changes

    def chip_end(self, layer: int, layers: int) -> int:
        """The index of the first layer deposited on the chip that `layer` grows on: the chip
        was changed before it (or is the first chip, whose first layer is the last one)."""
        later = [c for c in self._changes if layer <= c < layers]
        return min(later) if later else layers - 1

    def __repr__(self) -> str:
        return f"Witness({label(self._substrate)}, changes={list(self._changes)})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Witness):
            return NotImplemented
        return self._substrate is other._substrate and self._changes == other._changes

    def __hash__(self) -> int:
        return hash((id(self._substrate), self._changes))

    def __getstate__(self) -> dict[str, object]:
        return {"substrate": self._substrate, "changes": self._changes}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self._substrate = state["substrate"]
        self._changes = state["changes"]


class MonitoringCurve(NamedTuple):
    """The monitor's signal while one layer grows: `signal` (K, W), R or T (fractions) at the
    K thicknesses `thickness_nm` (K) of the growing layer, from 0 to its design thickness
    (`signal` is (K) for one wavelength given as a number)."""

    thickness_nm: FloatArray
    signal: FloatArray


def check_layer(layer: object, layers: int) -> int:
    """The index of a layer of a stack of `layers` layers."""
    if isinstance(layer, bool) or not isinstance(layer, (int, np.integer)):
        raise TypeError(
            f"layer must be the index of a layer in stack.layers (an int), got "
            f"{type(layer).__name__}: pass for example 0 for the layer next to the incidence side"
        )
    if not 0 <= int(layer) < layers:
        raise ValueError(
            f"layer must be the index of a layer of the stack, from 0 to {layers - 1}, got "
            f"{int(layer)}"
        )
    return int(layer)


def check_signal_quantity(quantity: object) -> SignalQuantity:
    """What an optical monitor measures: "R" or "T"."""
    for option in SIGNAL_QUANTITIES:
        if isinstance(quantity, str) and quantity == option:
            return option
    raise ValueError(
        f"quantity must be 'R' or 'T', the power an optical monitor measures, got {quantity!r}"
    )


def check_step(step_nm: object) -> float:
    """The thickness between two readings of the monitor, nm (> 0)."""
    step = check_real(step_nm, "step_nm", "nm")
    if step <= 0:
        raise ValueError(
            f"step_nm must be the thickness deposited between two readings, > 0 nm, got {step:g}"
        )
    return step


def check_witness(witness: object, layers: int) -> Witness | None:
    if witness is None:
        return None
    if not isinstance(witness, Witness):
        raise TypeError(
            f"witness must be a filmox_tools.Witness or None (the part itself), got "
            f"{type(witness).__name__}: pass for example Witness(materials.BK7)"
        )
    beyond = [c for c in witness.changes if c >= layers]
    if beyond:
        raise ValueError(
            f"witness.changes names layer {beyond[0]}, but the stack has {layers} layers "
            f"(0 to {layers - 1})"
        )
    return witness


def monitored_stack(stack: Stack, layer: int, witness: Witness | None) -> Stack:
    """What the monitor sees while `layer` grows: that layer (at its design thickness) on the
    layers deposited before it, on the part or on the current witness chip."""
    layers = stack.layers
    if witness is None:
        return Stack(layers[layer:], incidence=stack.incidence, exit=stack.exit)
    end = witness.chip_end(layer, len(layers))
    return Stack(layers[layer : end + 1], incidence=stack.incidence, exit=witness.substrate)


def monitored_indices(
    stack: Stack, layer: int, witness: Witness | None, wl: FloatArray
) -> ComplexArray:
    """The index matrix of `monitored_stack(stack, layer, witness)` at `wl`, taken from the
    indices `stack` keeps for this grid (its materials are evaluated once per grid)."""
    n = stack.cached_indices(wl)
    if witness is None:
        return n[[0, *range(layer + 1, n.shape[0])]]
    end = witness.chip_end(layer, len(stack.layers))
    rows = n[[0, *range(layer + 1, end + 2)]]
    substrate = medium_index(witness.substrate, wl, "the substrate of the witness")
    return np.concatenate([rows, substrate[np.newaxis]])


def monitoring_curve(
    stack: Stack,
    layer: int,
    wl: ArrayLike,
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
    *,
    quantity: SignalQuantity = "T",
    witness: Witness | None = None,
    step_nm: float = 0.5,
) -> MonitoringCurve:
    """The monitor's signal while layer `layer` of `stack` grows from 0 to its thickness.

    layer: its index in `stack.layers` (which run from the incidence side; the layers after it
    are those deposited before it). wl: the monitoring wavelengths, nm (one as a number, or a
    1-D float64 array). angle_deg, pol: the monitor's light. quantity: "R" or "T". witness:
    None (the monitor sees the part) or a `Witness`. step_nm: the largest step between two
    thicknesses of the curve; the curve runs from 0 to the design thickness in equal steps.
    Every reading is one row of one batch of the core. Returns a `MonitoringCurve`.
    """
    design = check_design_stack(stack)
    index = check_layer(layer, len(design.layers))
    wavelengths, shape = check_wavelength_grid(wl)
    theta = check_angle(angle_deg)
    polarisation = check_polarisation(pol)
    what = check_signal_quantity(quantity)
    chip = check_witness(witness, len(design.layers))
    step = check_step(step_nm)
    seen = monitored_stack(design, index, chip)
    thickness = seen.thicknesses
    steps = max(1, math.ceil(thickness[0] / step)) if thickness[0] > 0 else 0
    grown = np.linspace(0.0, thickness[0], steps + 1)
    rows = np.repeat(thickness[np.newaxis], grown.size, axis=0)
    rows[:, 0] = grown
    r, t = seen.batch(wavelengths, (math.degrees(theta),), polarisation, thicknesses=rows)
    values = (r if what == "R" else t)[:, 0]
    return MonitoringCurve(grown, values.reshape(grown.size, *shape))


def _pyplot(caller: str) -> Any:
    try:
        return importlib.import_module("matplotlib.pyplot")
    except ImportError:
        raise ImportError(f"{caller} needs matplotlib: pip install 'filmox[plot]'") from None


def plot_monitoring(
    stack: Stack,
    wl: ArrayLike,
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
    *,
    quantity: SignalQuantity = "T",
    witness: Witness | None = None,
    step_nm: float = 0.5,
    ax: Any = None,
) -> tuple[Any, Any]:
    """The monitoring chart of `stack`: the signal (per cent) of every layer while it grows,
    in the order of deposition, against the total thickness deposited (nm), a line per
    wavelength of `wl`, a dotted line at the end of each layer, labelled with its index in
    `stack.layers`. Arguments as `monitoring_curve`; ax: a matplotlib Axes (None: a new
    figure). Returns (figure, axes). Needs matplotlib (filmox[plot])."""
    design = check_design_stack(stack)
    wavelengths, _ = check_wavelength_grid(wl)
    if ax is None:
        figure, ax = _pyplot("plot_monitoring").subplots(figsize=(9.0, 4.0))
    else:
        figure = ax.figure
    colours = [f"C{i % 10}" for i in range(wavelengths.size)]
    start = 0.0
    for layer in reversed(range(len(design.layers))):
        curve = monitoring_curve(
            design,
            layer,
            wavelengths,
            angle_deg,
            pol,
            quantity=quantity,
            witness=witness,
            step_nm=step_nm,
        )
        for w, colour in enumerate(colours):
            label_text = f"{wavelengths[w]:g} nm" if layer == len(design.layers) - 1 else None
            ax.plot(
                start + curve.thickness_nm,
                100 * curve.signal[:, w],
                color=colour,
                label=label_text,
            )
        end = start + float(curve.thickness_nm[-1])
        ax.axvline(end, color="0.6", linestyle=":", linewidth=0.8)
        ax.annotate(
            str(layer),
            ((start + end) / 2, 1.0),
            xycoords=("data", "axes fraction"),
            ha="center",
            va="bottom",
            fontsize=7,
        )
        start = end
    ax.set_xlabel("deposited thickness (nm)")
    ax.set_ylabel(f"{quantity} (%)")
    if wavelengths.size <= 10:
        ax.legend(loc="lower right", fontsize=8)
    return figure, ax
