"""Reflectance and transmittance of real coatings, computed with filmox through filmox_tools.

    python examples/coatings.py [--plot-dir DIR] [--no-plots]

1. A single-layer MgF2 anti-reflection coating on N-BK7 glass, a quarter wave thick at 550 nm.
2. A four-layer broadband anti-reflection coating on N-BK7 (MgF2 / TiO2 / SiO2 / TiO2 films).
3. A TiO2/SiO2 Bragg mirror for 1064 nm at 45 degrees incidence, in s, p and unpolarised light.
4. A 40 nm silver film on N-BK7 (measured optical constants of silver).
5. A 2 mm N-BK7 window, bare and anti-reflection coated on both faces, as a spectrophotometer
   measures it (both faces and the multiple reflections between them).
6. Reflectance of bare N-BK7 against the angle of incidence, with Brewster's angle.
7. A 1064 nm laser mirror, (TiO2/SiO2)^12 TiO2 on N-BK7 at normal incidence, and its stop band.

For each coating the script prints R and T at a few wavelengths and checks the physics: energy
conservation R + T = 1 for lossless stacks, agreement with closed-form results where they exist,
low reflectance of the anti-reflection coatings, R > 0.99 in the mirror's stop band, the width
of the stop band, absorption in the metal. It exits with status 1 if any check fails. When
matplotlib is installed it also writes one PNG plot per coating into the plot directory (default
./plots), in per cent: on the full 0-100 % axis where the curves span it, next to a zoom on the
range where the detail lives, and only the zoom where the curves stay close to 0 or 100 %. The
design wavelength, the design band or the stop-band edges are marked.

filmox_tools works in nanometres and degrees; the stacks are listed from the incidence side, and
the exit medium (the substrate) is semi-infinite except for the window of example 5.
"""

from __future__ import annotations

import argparse
import math
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Literal

import numpy as np

from filmox_tools import Stack, coated_plate, materials

if TYPE_CHECKING:
    from collections.abc import Callable, Mapping, Sequence

    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

# Round-off bound for energy conservation in a lossless stack.
CONSERVATION_TOLERANCE = 1e-12

HC_EV_NM = materials.HC_EV_NM  # photon energy in eV = HC_EV_NM / wavelength in nm

# The photon energies (eV) at which Johnson and Christy measured silver (materials.SILVER).
JOHNSON_CHRISTY_EV = (
    *(1.14, 1.26, 1.39, 1.51, 1.64, 1.76, 1.88, 2.01, 2.13, 2.26, 2.38, 2.50, 2.63),
    *(2.75, 2.88, 3.00, 3.12, 3.25, 3.37, 3.50, 3.62, 3.74, 3.87, 3.99, 4.12, 4.24),
)


def index_at(material: materials.MaterialLike, wavelength: float) -> complex:
    """The index of a material at one wavelength (nm)."""
    if callable(material):
        return complex(material(np.array([wavelength]))[0])
    return complex(material)


def single_film_normal_incidence(
    n0: ComplexArray, n1: ComplexArray, n2: ComplexArray, thickness: float, wl: FloatArray
) -> tuple[FloatArray, FloatArray]:
    """R and T of one film between two media at normal incidence, by the Airy summation.

    r = (r01 + r12 e^{2i beta}) / (1 + r01 r12 e^{2i beta}), t = t01 t12 e^{i beta} / (same),
    beta = 2 pi n1 h / lambda, T = Re(n2) / Re(n0) |t|^2 (lossless n0).
    """
    r01 = (n0 - n1) / (n0 + n1)
    r12 = (n1 - n2) / (n1 + n2)
    t01 = 2 * n0 / (n0 + n1)
    t12 = 2 * n1 / (n1 + n2)
    phase = np.exp(2j * np.pi * n1 * thickness / wl)
    denominator = 1 + r01 * r12 * phase**2
    r = (r01 + r12 * phase**2) / denominator
    t = t01 * t12 * phase / denominator
    return (np.abs(r) ** 2).astype(np.float64), (n2.real / n0.real * np.abs(t) ** 2).astype(
        np.float64
    )


def monotone_cubic(x: FloatArray, y: FloatArray, at: FloatArray) -> FloatArray:
    """The monotone cubic (Fritsch-Carlson) interpolant of the points (x, y) at `at`.

    x increasing. Between two points it never leaves the range of their values, so it adds no
    wiggle that the data do not have; its slope is continuous, so it has no corners.
    """
    h = np.diff(x)
    secant = np.diff(y) / h
    slope = np.empty_like(y)
    slope[0], slope[-1] = secant[0], secant[-1]
    w1, w2 = 2 * h[1:] + h[:-1], h[1:] + 2 * h[:-1]
    same_sign = secant[:-1] * secant[1:] > 0
    with np.errstate(divide="ignore", invalid="ignore"):
        mean = (w1 + w2) / (w1 / secant[:-1] + w2 / secant[1:])
    slope[1:-1] = np.where(same_sign, mean, 0.0)
    i = np.clip(np.searchsorted(x, at) - 1, 0, len(x) - 2)
    u = (at - x[i]) / h[i]
    return (
        (2 * u**3 - 3 * u**2 + 1) * y[i]
        + (u**3 - 2 * u**2 + u) * h[i] * slope[i]
        + (-2 * u**3 + 3 * u**2) * y[i + 1]
        + (u**3 - u**2) * h[i] * slope[i + 1]
    ).astype(np.float64)


def smooth_table(
    material: materials.Material, energies_ev: Sequence[float]
) -> Callable[[FloatArray], ComplexArray]:
    """`material` through its values at the photon energies `energies_ev`, interpolated in
    energy with a monotone cubic for n and for k instead of linearly."""
    energy = np.sort(np.asarray(energies_ev, dtype=np.float64))
    index = material(HC_EV_NM / energy)

    def smooth(wl: FloatArray) -> ComplexArray:
        at = HC_EV_NM / wl
        n = monotone_cubic(energy, index.real.copy(), at)
        k = monotone_cubic(energy, index.imag.copy(), at)
        return (n + 1j * k).astype(np.complex128)

    return smooth


def stop_band_edges(design: float, eta_h: float, eta_l: float) -> tuple[float, float]:
    """The edges (nm) of the first stop band of a quarter-wave stack designed for `design`.

    In an infinite stack of quarter waves of admittances eta_h and eta_l, light does not
    propagate where |cos| of the Bloch phase exceeds 1: for g = design / wavelength within
    1 +- (2 / pi) asin((eta_h - eta_l) / (eta_h + eta_l)) (dispersion neglected).
    """
    half_width = 2.0 / math.pi * math.asin((eta_h - eta_l) / (eta_h + eta_l))
    return design / (1.0 + half_width), design / (1.0 - half_width)


class Checks:
    """Collects the physics checks of all examples and reports each one."""

    def __init__(self) -> None:
        self.passed = 0
        self.failed: list[str] = []

    def expect(self, ok: bool | np.bool_, what: str, detail: str) -> None:
        if ok:
            self.passed += 1
            print(f"  check {what}: ok ({detail})")
        else:
            self.failed.append(what)
            print(f"  check {what}: FAILED ({detail})")

    def energy_conserved(self, r: FloatArray, t: FloatArray, label: str = "") -> None:
        error = float(np.max(np.abs(r + t - 1.0)))
        suffix = f" [{label}]" if label else ""
        self.expect(
            error <= CONSERVATION_TOLERANCE,
            f"R + T = 1 for a lossless stack{suffix}",
            f"max |R + T - 1| = {error:.1e}",
        )

    def energy_balanced(
        self, stack: Stack, wl: FloatArray, r: FloatArray, t: FloatArray, label: str = ""
    ) -> None:
        """R + T = 1 where every medium of `stack` is lossless; elsewhere a weak absorption.

        The film data carry their measured absorption: TiO2 below 737 nm, the SiO2 film beyond
        1250 nm (k below 5e-5, its infrared tail).
        """
        lossless = np.all(stack.indices(wl).imag == 0, axis=0)
        if not lossless.any():
            self.expect(False, "R + T = 1 for a lossless stack", "no wavelength is lossless")
            return
        span = f"{wl[lossless].min():.0f}-{wl[lossless].max():.0f} nm"
        self.energy_conserved(r[lossless], t[lossless], f"{label}, {span}" if label else span)
        if lossless.all():
            return
        absorbed = 1.0 - r[~lossless] - t[~lossless]
        self.expect(
            bool(np.all(absorbed > -CONSERVATION_TOLERANCE)) and float(absorbed.max()) < 1e-4,
            f"beyond, the weakly absorbing films take less than 1e-4 [{label or 'R'}]",
            f"1 - R - T up to {absorbed.max():.1e}",
        )


def print_table(wl: FloatArray, at_nm: Sequence[float], columns: Mapping[str, FloatArray]) -> None:
    """Prints the columns at the wavelengths `at_nm`, which must lie on the grid `wl`."""
    print("  " + f"{'wl/nm':>8}" + "".join(f"{name:>12}" for name in columns))
    for target in at_nm:
        j = int(np.argmin(np.abs(wl - target)))
        values = "".join(f"{column[j]:12.6f}" for column in columns.values())
        print(f"  {wl[j]:8.1f}{values}")


@dataclass(frozen=True)
class Mark:
    """Vertical lines at `at` (x values), or with `band` a shaded band from at[0] to at[1]."""

    at: tuple[float, ...]
    label: str
    color: str = "0.35"
    style: str = "--"
    band: bool = False


class Plotter:
    """Writes PNG plots with matplotlib, or does nothing when matplotlib is missing.

    The curves are drawn in per cent, in one panel per y range of `panels`: the full 0-100 %
    scale, so that no reader mistakes a small effect for a large one, wherever the curves span
    it, and a zoom on the range where the detail lives. Each panel has its own legend, below
    the plotting area so that it never hides a curve, listing the curves visible in it and the
    marks (design wavelength, design band, stop-band edges).
    """

    def __init__(self, directory: Path | None) -> None:
        self.directory = directory
        self.written: list[Path] = []
        if directory is None:
            return
        try:
            import matplotlib

            matplotlib.use("Agg")  # files only, no display needed
        except ImportError:
            print("matplotlib is not installed: no plots are written (pip install filmox[plot])")
            self.directory = None
            return
        directory.mkdir(parents=True, exist_ok=True)

    def plot(
        self,
        name: str,
        title: str,
        x: FloatArray,
        curves: Mapping[str, FloatArray],
        panels: Sequence[tuple[float, float]],
        ylabel: str = "reflectance (%)",
        xlabel: str = "wavelength (nm)",
        marks: Sequence[Mark] = (),
        points: tuple[str, FloatArray, Mapping[str, FloatArray]] | None = None,
    ) -> None:
        """Curves (fractions) in per cent, one panel per (low, high) y range in % of `panels`.

        `points` = (label, x, {curve: values}) adds markers in the colour of each curve, for
        example at the wavelengths where a material was measured.
        """
        if self.directory is None:
            return
        import matplotlib.pyplot as plt

        figure, axes_row = plt.subplots(
            1,
            len(panels),
            figsize=(1.6 + 5.6 * len(panels), 5.0),
            layout="constrained",
            squeeze=False,
        )
        colors = {curve: f"C{i}" for i, curve in enumerate(curves)}
        for axes, (low, high) in zip(axes_row[0], panels):
            for curve, values in curves.items():
                shown = 100.0 * values
                if np.any((shown >= low) & (shown <= high)):  # list only what the panel shows
                    axes.plot(x, shown, color=colors[curve], label=curve)
            if points is not None:
                label, at, values_at = points
                axes.plot([], [], "o", color="0.3", markersize=4, label=label)  # legend only
                for curve, values in values_at.items():
                    axes.plot(at, 100.0 * values, "o", color=colors[curve], markersize=4)
            for mark in marks:
                if mark.band:
                    axes.axvspan(*mark.at[:2], color=mark.color, alpha=0.12, label=mark.label)
                    continue
                label = mark.label
                for at_x in mark.at:
                    axes.axvline(
                        at_x, color=mark.color, linestyle=mark.style, linewidth=1.0, label=label
                    )
                    label = "_nolegend_"
            axes.set_xlim(float(x[0]), float(x[-1]))
            axes.set_ylim(low, high)
            axes.set_xlabel(xlabel)
            axes.set_ylabel(ylabel)
            if len(panels) > 1:
                scale = "full scale" if (low, high) == (0.0, 100.0) else "detail"
                axes.set_title(f"{scale}: {low:g} to {high:g} %", fontsize="medium")
            axes.grid(True, alpha=0.3)
            axes.legend(
                loc="upper center",
                bbox_to_anchor=(0.5, -0.15),
                ncol=2,
                fontsize="small",
                frameon=False,
            )
        figure.suptitle(title)
        path = self.directory / f"{name}.png"
        figure.savefig(path, dpi=110)
        plt.close(figure)
        self.written.append(path)


def quarter_wave_mgf2(checks: Checks, plotter: Plotter) -> None:
    design = 550.0
    wl = np.arange(400.0, 801.0, 1.0)
    n_film = index_at(materials.MGF2, design).real
    n_glass = index_at(materials.BK7, design).real
    thickness = design / (4 * n_film)  # optical thickness n*h = lambda/4

    r, t = Stack([(materials.MGF2, thickness)], exit=materials.BK7).spectrum(wl, pol="s")
    r_bare, _ = Stack([], exit=materials.BK7).spectrum(wl, pol="s")

    print("\n1. Single-layer MgF2 anti-reflection coating on N-BK7, normal incidence")
    print(f"   MgF2 {thickness:.2f} nm = quarter wave at {design:.0f} nm (n = {n_film:.4f})")
    print_table(wl, [450, 500, 550, 600, 650, 700], {"R": r, "T": t, "R uncoated": r_bare})

    checks.energy_conserved(r, t)
    # At the design wavelength a quarter-wave film of index n1 between n0 and ns reflects
    # R = ((n0 ns - n1^2) / (n0 ns + n1^2))^2.
    j = int(np.flatnonzero(wl == design)[0])
    expected = ((n_glass - n_film**2) / (n_glass + n_film**2)) ** 2
    checks.expect(
        abs(r[j] - expected) <= 1e-12,
        "R at 550 nm equals the quarter-wave formula",
        f"R = {r[j]:.12f}, formula {expected:.12f}",
    )
    checks.expect(
        r[j] < r_bare[j] / 3,
        "the coating cuts the reflection at 550 nm at least threefold",
        f"{r_bare[j]:.4f} -> {r[j]:.4f}",
    )
    plotter.plot(
        "mgf2_single_layer",
        "MgF2 quarter wave on N-BK7: R at normal incidence (0 deg, s = p)",
        wl,
        {"uncoated N-BK7": r_bare, "MgF2 coated": r},
        panels=[(0.0, 5.0)],
        marks=[Mark((design,), f"design wavelength {design:.0f} nm")],
    )


# Layer thicknesses (nm) from the air side, optimised for the lowest mean reflectance from 420
# to 680 nm at normal incidence with the film data of filmox_tools.materials.
BROADBAND_AR = [("MGF2", 115.9), ("TIO2", 18.0), ("SIO2", 54.7), ("TIO2", 12.3)]
DESIGN_BAND = (420.0, 680.0)


def broadband_design() -> list[tuple[materials.MaterialLike, float]]:
    """The broadband coating's layers, with the materials looked up when the example runs."""
    return [(getattr(materials, name), thickness) for name, thickness in BROADBAND_AR]


def broadband_ar(checks: Checks, plotter: Plotter) -> None:
    wl = np.arange(400.0, 801.0, 1.0)
    r, t = Stack(broadband_design(), exit=materials.BK7).spectrum(wl)
    single = [(materials.MGF2, 550.0 / (4 * index_at(materials.MGF2, 550.0).real))]
    r_single, _ = Stack(single, exit=materials.BK7).spectrum(wl)

    layers = " / ".join(f"{name} {h:.1f}" for name, h in BROADBAND_AR)
    print("\n2. Broadband four-layer anti-reflection coating on N-BK7, normal incidence")
    print(f"   air / {layers} nm / N-BK7")
    print_table(wl, [420, 450, 500, 550, 600, 650, 680], {"R": r, "T": t, "R 1-layer": r_single})

    # The TiO2 and SiO2 films absorb a little in the blue (k of TiO2 is 6e-4 at 400 nm).
    absorbed = 1.0 - r - t
    checks.expect(
        bool(np.all(absorbed > -CONSERVATION_TOLERANCE)) and float(absorbed.max()) < 0.002,
        "the films absorb less than 0.2 % and never amplify",
        f"1 - R - T between {absorbed.min():.1e} and {absorbed.max():.1e}",
    )
    band = (wl >= 420) & (wl <= 680)
    mean_r, mean_single = float(np.mean(r[band])), float(np.mean(r_single[band]))
    j = int(np.flatnonzero(wl == 550.0)[0])
    checks.expect(r[j] < 0.005, "R < 0.5 % at 550 nm", f"R = {r[j]:.5f}")
    checks.expect(
        mean_r < 0.005 and mean_r < mean_single / 2,
        "mean R over 420-680 nm below 0.5 % and half that of one MgF2 layer",
        f"{mean_r:.5f} vs {mean_single:.5f}",
    )
    plotter.plot(
        "broadband_ar",
        "Four-layer broadband AR coating on N-BK7: R at normal incidence (0 deg, s = p)",
        wl,
        {"single MgF2 layer": r_single, "four layers": r},
        panels=[(0.0, 6.0)],
        marks=[Mark(DESIGN_BAND, "design band 420-680 nm", band=True)],
    )


def bragg_mirror(checks: Checks, plotter: Plotter) -> None:
    design, angle, pairs = 1064.0, 45.0, 8
    wl = np.arange(750.0, 1501.0, 1.0)
    n_h = index_at(materials.TIO2, design).real
    n_l = index_at(materials.SIO2, design).real
    sin2 = math.sin(math.radians(angle)) ** 2  # the incidence medium is air, n0 = 1
    # Quarter waves at the design wavelength along the tilted path: n cos(theta_m) h = lambda/4.
    h_h = design / (4 * math.sqrt(n_h**2 - sin2))
    h_l = design / (4 * math.sqrt(n_l**2 - sin2))
    layers = [(materials.TIO2, h_h), (materials.SIO2, h_l)] * pairs + [(materials.TIO2, h_h)]
    mirror = Stack(layers, exit=materials.FUSED_SILICA)

    curves, transmitted = {}, {}
    polarisations: tuple[tuple[str, Literal["s", "p", "u"]], ...] = (
        ("R s", "s"),
        ("R p", "p"),
        ("R unpol.", "u"),
    )
    for name, pol in polarisations:
        curves[name], transmitted[name] = mirror.spectrum(wl, angle, pol)
    r_s, r_p, r_u = curves["R s"], curves["R p"], curves["R unpol."]

    print(
        f"\n3. Bragg mirror (TiO2/SiO2)^{pairs} TiO2 on fused silica at 45 degrees, {design:.0f} nm"
    )
    print(f"   TiO2 {h_h:.2f} nm, SiO2 {h_l:.2f} nm (quarter waves at 45 degrees)")
    print_table(wl, [900, 1000, 1040, 1064, 1090, 1130, 1250], curves)

    for name in curves:
        checks.energy_balanced(mirror, wl, curves[name], transmitted[name], name)
    mixing = float(np.max(np.abs(r_u - (r_s + r_p) / 2)))
    checks.expect(mixing <= 1e-12, "unpolarised R = (R_s + R_p) / 2", f"max error {mixing:.1e}")
    # A quarter-wave stack (HL)^N H on a substrate has at the design wavelength the admittance
    # Y = eta_H^(2N+2) / (eta_L^(2N) eta_sub), so R = ((eta_0 - Y) / (eta_0 + Y))^2, with the
    # tilted admittances eta = n cos(theta_m) for s and n / cos(theta_m) for p.
    n_sub = index_at(materials.FUSED_SILICA, design).real
    j = int(np.flatnonzero(wl == design)[0])
    edges: dict[str, tuple[float, float]] = {}
    for name, r in (("s", r_s), ("p", r_p)):
        etas = []
        for n_m in (1.0, n_h, n_l, n_sub):
            cos_m = math.sqrt(n_m**2 - sin2) / n_m
            etas.append(n_m * cos_m if name == "s" else n_m / cos_m)
        eta_0, eta_h, eta_l, eta_s = etas
        y = eta_h ** (2 * pairs + 2) / (eta_l ** (2 * pairs) * eta_s)
        expected = ((eta_0 - y) / (eta_0 + y)) ** 2
        checks.expect(
            abs(r[j] - expected) <= 1e-12,
            f"R_{name} at {design:.0f} nm equals the quarter-wave stack formula",
            f"R = {r[j]:.12f}, formula {expected:.12f}",
        )
        edges[name] = stop_band_edges(design, eta_h, eta_l)
    stop_band = (wl >= 1000) & (wl <= 1130)
    lowest = {name: float(np.min(values[stop_band])) for name, values in curves.items()}
    checks.expect(
        min(lowest.values()) > 0.99,
        "R > 0.99 from 1000 to 1130 nm in s, p and unpolarised light",
        ", ".join(f"min {name} = {value:.5f}" for name, value in lowest.items()),
    )
    plotter.plot(
        "bragg_mirror",
        "TiO2/SiO2 Bragg mirror at 45 deg incidence: R in s, p and unpolarised light",
        wl,
        curves,
        panels=[(0.0, 100.0), (95.0, 100.0)],
        marks=[
            Mark((design,), f"design wavelength {design:.0f} nm"),
            Mark(edges["s"], "stop-band edges, s (theory)", color="C0", style=":"),
            Mark(edges["p"], "stop-band edges, p (theory)", color="C1", style=":"),
        ],
    )


def silver_film(checks: Checks, plotter: Plotter) -> None:
    thickness = 40.0
    wl = np.arange(450.0, 1001.0, 1.0)
    film = Stack([(materials.SILVER, thickness)], exit=materials.BK7)
    r, t = film.spectrum(wl, pol="s")
    absorbed = 1.0 - r - t

    print(f"\n4. Silver film, {thickness:.0f} nm, on N-BK7 at normal incidence")
    print("   optical constants measured by Johnson and Christy (1972)")
    print_table(wl, [450, 500, 600, 700, 800, 900, 1000], {"R": r, "T": t, "A = 1-R-T": absorbed})

    checks.expect(
        bool(np.all(absorbed > 1e-3)) and bool(np.all((r > 0) & (t > 0))),
        "R + T < 1 (the metal absorbs) with R, T > 0",
        f"absorption between {absorbed.min():.4f} and {absorbed.max():.4f}",
    )
    n_film = film.indices(wl)
    r_airy, t_airy = single_film_normal_incidence(n_film[0], n_film[1], n_film[2], thickness, wl)
    error = float(max(np.max(np.abs(r - r_airy)), np.max(np.abs(t - t_airy))))
    checks.expect(error <= 1e-12, "R and T equal the Airy formula", f"max difference {error:.1e}")
    # For the plot, n and k of silver between the measured photon energies follow a smooth
    # (monotone cubic) interpolant instead of straight lines, whose corners would show as kinks
    # in R, T and A; the markers are the spectra at the measured energies themselves.
    measured = HC_EV_NM / np.array(
        [e for e in JOHNSON_CHRISTY_EV if wl[0] <= HC_EV_NM / e <= wl[-1]]
    )
    smooth = Stack(
        [(smooth_table(materials.SILVER, JOHNSON_CHRISTY_EV), thickness)], exit=materials.BK7
    )
    r_smooth, t_smooth = smooth.spectrum(wl, pol="s")
    r_at, t_at = film.spectrum(measured, pol="s")
    plotter.plot(
        "silver_film",
        f"{thickness:.0f} nm silver on N-BK7 at normal incidence (0 deg, s = p)",
        wl,
        {"R": r_smooth, "T": t_smooth, "A = 1 - R - T": 1.0 - r_smooth - t_smooth},
        panels=[(0.0, 100.0), (0.0, 12.0)],
        ylabel="fraction of the incident power (%)",
        points=(
            "at the energies Johnson and Christy measured",
            measured,
            {"R": r_at, "T": t_at, "A = 1 - R - T": 1.0 - r_at - t_at},
        ),
    )


def coated_window(checks: Checks, plotter: Plotter) -> None:
    thickness_mm = 2.0
    wl = np.arange(400.0, 801.0, 1.0)
    ar = broadband_design()
    r_bare, t_bare = coated_plate(materials.BK7, thickness_mm, wl)
    r_one, t_one = coated_plate(materials.BK7, thickness_mm, wl, front=ar)
    # Each face's films are listed from the air on that face: the same coating on both.
    r_both, t_both = coated_plate(materials.BK7, thickness_mm, wl, front=ar, back=ar)

    print(f"\n5. N-BK7 window, {thickness_mm:.0f} mm, bare and AR coated, normal incidence")
    print("   both faces and the multiple reflections between them, added in intensity")
    columns = {"T bare": t_bare, "T 1 face": t_one, "T 2 faces": t_both, "R 2 faces": r_both}
    print_table(wl, [420, 450, 500, 550, 600, 650, 680], columns)

    checks.energy_conserved(r_bare, t_bare, "bare window")
    # A bare lossless plate transmits T = (1 - R0) / (1 + R0) = 2n / (n^2 + 1).
    n_glass = materials.BK7(wl).real
    closed_form = 2 * n_glass / (n_glass**2 + 1)
    error = float(np.max(np.abs(t_bare - closed_form)))
    checks.expect(
        error <= 1e-12, "bare window T equals 2n / (n^2 + 1)", f"max difference {error:.1e}"
    )
    band = (wl >= 420) & (wl <= 680)
    gain = float(np.min(t_both[band] - t_bare[band]))
    checks.expect(
        gain > 0.06 and bool(np.all(t_both[band] > t_one[band])),
        "coating both faces gains over 6 % transmission from 420 to 680 nm",
        f"lowest gain {100 * gain:.2f} %",
    )
    plotter.plot(
        "coated_window",
        f"{thickness_mm:.0f} mm N-BK7 window: T at normal incidence (0 deg, unpolarised)",
        wl,
        {"bare": t_bare, "AR on the front face": t_one, "AR on both faces": t_both},
        panels=[(88.0, 100.0)],
        ylabel="transmittance (%)",
        marks=[Mark(DESIGN_BAND, "AR design band 420-680 nm", band=True)],
    )


def brewster_sweep(checks: Checks, plotter: Plotter) -> None:
    wavelength = 587.6
    n_glass = index_at(materials.BK7, wavelength).real
    brewster = math.degrees(math.atan(n_glass))  # from air, tan(theta_B) = n2 / n1
    angles = np.union1d(np.linspace(0.0, 89.0, 179), [brewster])
    surface = Stack([], exit=materials.BK7)
    wl = np.array([wavelength])
    curves = {f"R {pol}": surface.sweep(wl, angles, pol)[0][:, 0] for pol in ("s", "p", "u")}

    print(f"\n6. Bare N-BK7 surface against the angle of incidence at {wavelength} nm")
    print(f"   Brewster's angle atan(n) = {brewster:.3f} degrees (n = {n_glass:.5f})")
    print("  " + f"{'angle':>8}" + "".join(f"{name:>12}" for name in curves))
    for target in (0.0, 30.0, 45.0, brewster, 70.0, 85.0):
        i = int(np.argmin(np.abs(angles - target)))
        values = "".join(f"{column[i]:12.6f}" for column in curves.values())
        print(f"  {angles[i]:8.3f}{values}")

    i = int(np.flatnonzero(angles == brewster)[0])
    checks.expect(
        curves["R p"][i] < 1e-12,
        "R_p vanishes at Brewster's angle",
        f"R_p = {curves['R p'][i]:.1e} at {brewster:.3f} degrees",
    )
    checks.expect(
        int(np.argmin(curves["R p"])) == i and bool(np.all(np.diff(curves["R s"]) > 0)),
        "R_p is smallest there and R_s grows with the angle",
        f"R_s at Brewster's angle = {curves['R s'][i]:.4f}",
    )
    plotter.plot(
        "brewster_sweep",
        f"Bare N-BK7 at {wavelength} nm: R against the angle of incidence in s, p, unpolarised",
        angles,
        curves,
        panels=[(0.0, 100.0), (0.0, 20.0)],
        xlabel="angle of incidence (degrees)",
        marks=[Mark((brewster,), f"Brewster's angle {brewster:.1f} deg")],
    )


def laser_mirror(checks: Checks, plotter: Plotter) -> None:
    design, pairs = 1064.0, 12
    wl = np.arange(700.0, 1601.0, 1.0)
    n_h = index_at(materials.TIO2, design).real
    n_l = index_at(materials.SIO2, design).real
    n_sub = index_at(materials.BK7, design).real
    layers = [(materials.TIO2, design / (4 * n_h)), (materials.SIO2, design / (4 * n_l))] * pairs
    mirror = Stack([*layers, (materials.TIO2, design / (4 * n_h))], exit=materials.BK7)
    r, t = mirror.spectrum(wl, pol="s")  # normal incidence: s = p

    print(
        f"\n7. Laser mirror (TiO2/SiO2)^{pairs} TiO2 on N-BK7 for {design:.0f} nm, normal incidence"
    )
    h_h, h_l = design / (4 * n_h), design / (4 * n_l)
    print(f"   TiO2 {h_h:.2f} nm (n = {n_h:.4f}), SiO2 {h_l:.2f} nm (n = {n_l:.4f})")
    print_table(wl, [900, 950, 1000, 1064, 1150, 1250, 1300], {"R": r, "T": t})

    checks.energy_balanced(mirror, wl, r, t)
    # At the design wavelength the stack has the admittance Y = n_H^(2N+2) / (n_L^(2N) n_sub).
    j = int(np.flatnonzero(wl == design)[0])
    y = n_h ** (2 * pairs + 2) / (n_l ** (2 * pairs) * n_sub)
    expected = ((1 - y) / (1 + y)) ** 2
    checks.expect(
        abs(r[j] - expected) <= 1e-12,
        f"R at {design:.0f} nm equals the quarter-wave stack formula",
        f"R = {r[j]:.12f}, formula {expected:.12f}",
    )
    near = np.abs(wl - design) <= 0.05 * design
    checks.expect(
        float(np.min(r[near])) > 0.999,
        "R > 99.9 % within 5 % of 1064 nm",
        f"min R = {np.min(r[near]):.6f}",
    )
    # With 25 layers the reflectance falls from near 1 to the side lobes close to the edges of
    # the infinite stack's stop band: R = 90 % there within 1 % of the theoretical edges.
    low, high = stop_band_edges(design, n_h, n_l)
    above = r >= 0.9
    first, last = j, j
    while first > 0 and above[first - 1]:
        first -= 1
    while last < wl.size - 1 and above[last + 1]:
        last += 1
    off = max(abs(wl[first] / low - 1), abs(wl[last] / high - 1))
    checks.expect(
        off < 0.01,
        "R > 90 % from edge to edge of the theoretical stop band (within 1 %)",
        f"{wl[first]:.0f} to {wl[last]:.0f} nm, theory {low:.1f} to {high:.1f} nm",
    )
    plotter.plot(
        "laser_mirror",
        f"{design:.0f} nm laser mirror, {2 * pairs + 1} quarter waves TiO2/SiO2 on N-BK7 (0 deg)",
        wl,
        {"R": r},
        panels=[(0.0, 100.0), (99.0, 100.0)],
        marks=[
            Mark((design,), f"design wavelength {design:.0f} nm"),
            Mark((low, high), "stop-band edges (theory)", style=":"),
        ],
    )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--plot-dir", type=Path, default=Path("plots"), help="where PNG plots go (./plots)"
    )
    parser.add_argument("--no-plots", action="store_true", help="write no plots")
    options = parser.parse_args(argv)

    checks = Checks()
    plotter = Plotter(None if options.no_plots else options.plot_dir)
    quarter_wave_mgf2(checks, plotter)
    broadband_ar(checks, plotter)
    bragg_mirror(checks, plotter)
    silver_film(checks, plotter)
    coated_window(checks, plotter)
    brewster_sweep(checks, plotter)
    laser_mirror(checks, plotter)

    print()
    for path in plotter.written:
        print(f"wrote {path}")
    if checks.failed:
        print(f"{len(checks.failed)} of {checks.passed + len(checks.failed)} checks FAILED:")
        for what in checks.failed:
            print(f"  {what}")
        return 1
    print(f"all {checks.passed} checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
