"""Reflectance and transmittance of four real coatings, computed with filmox.

    python examples/coatings.py [--plot-dir DIR] [--no-plots]

1. A single-layer MgF2 anti-reflection coating on N-BK7 glass, a quarter wave thick at 550 nm.
2. A four-layer broadband anti-reflection coating on N-BK7 (MgF2 / TiO2 / SiO2 / TiO2).
3. A TiO2/SiO2 Bragg mirror for 1064 nm at 45 degrees incidence, in s, p and unpolarised light.
4. A 40 nm silver film on N-BK7 (Drude model of silver).

For each coating the script prints R and T at a few wavelengths and checks the physics: energy
conservation R + T = 1 for lossless stacks, agreement with closed-form results where they exist,
low reflectance of the anti-reflection coatings, R > 0.99 in the mirror's stop band, absorption
R + T < 1 in the metal. It exits with status 1 if any check fails. When matplotlib is installed
it also writes one PNG plot per coating into the plot directory (default ./plots).

Lengths are in nanometres throughout; filmox only needs thicknesses and wavelengths in the same
unit. Angles are in radians. Row 0 of the index matrix is the incidence medium (air here), the
last row the substrate, which is treated as a semi-infinite exit medium (no back-side reflection).
"""

from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path
from typing import TYPE_CHECKING

import filmox
import materials
import numpy as np

if TYPE_CHECKING:
    from collections.abc import Mapping, Sequence

    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

# Polarisation mixing angles: filmox weights s by cos(phi)**2 and p by sin(phi)**2.
S_POLARISED = 0.0
P_POLARISED = math.pi / 2
UNPOLARISED = math.pi / 4

# Round-off bound for energy conservation in a lossless stack.
CONSERVATION_TOLERANCE = 1e-12


def spectra(
    thicknesses: Sequence[float],
    media: Sequence[ComplexArray],
    wl: FloatArray,
    theta: float = 0.0,
    phi: float = S_POLARISED,
) -> tuple[FloatArray, FloatArray]:
    """R and T of a stack: `media` lists the index of every medium, incidence medium first."""
    n = np.vstack(media).astype(np.complex128)
    d = np.asarray(thicknesses, dtype=np.float64)
    simulation = filmox.DataPy(d, n, wl, theta, phi).simulate()
    return simulation.r, simulation.t


def air(wl: FloatArray) -> ComplexArray:
    return np.ones(wl.shape, dtype=np.complex128)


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


def print_table(wl: FloatArray, at_nm: Sequence[float], columns: Mapping[str, FloatArray]) -> None:
    """Prints the columns at the wavelengths `at_nm`, which must lie on the grid `wl`."""
    print("  " + f"{'wl/nm':>8}" + "".join(f"{name:>12}" for name in columns))
    for target in at_nm:
        j = int(np.argmin(np.abs(wl - target)))
        values = "".join(f"{column[j]:12.6f}" for column in columns.values())
        print(f"  {wl[j]:8.1f}{values}")


class Plotter:
    """Writes PNG plots with matplotlib, or does nothing when matplotlib is missing."""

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
        wl: FloatArray,
        curves: Mapping[str, FloatArray],
        ylabel: str = "reflectance",
    ) -> None:
        if self.directory is None:
            return
        import matplotlib.pyplot as plt

        figure, axes = plt.subplots(figsize=(6.4, 4.0), layout="constrained")
        for label, values in curves.items():
            axes.plot(wl, values, label=label)
        axes.set_xlabel("wavelength (nm)")
        axes.set_ylabel(ylabel)
        axes.set_title(title)
        axes.grid(True, alpha=0.3)
        axes.legend()
        path = self.directory / f"{name}.png"
        figure.savefig(path, dpi=120)
        plt.close(figure)
        self.written.append(path)


def quarter_wave_mgf2(checks: Checks, plotter: Plotter) -> None:
    design = 550.0
    wl = np.arange(400.0, 801.0, 1.0)
    glass, mgf2 = materials.bk7(wl), materials.magnesium_fluoride(wl)
    n_film = float(materials.magnesium_fluoride(design).real)
    n_glass = float(materials.bk7(design).real)
    thickness = design / (4 * n_film)  # optical thickness n*h = lambda/4

    r, t = spectra([thickness], [air(wl), mgf2, glass], wl)
    r_bare, _ = spectra([], [air(wl), glass], wl)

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
        "MgF2 quarter wave on N-BK7",
        wl,
        {"uncoated N-BK7": r_bare, "MgF2 coated": r},
    )


def broadband_ar(checks: Checks, plotter: Plotter) -> None:
    # Layer thicknesses (nm) from the air side, optimised for the lowest mean reflectance from
    # 420 to 680 nm at normal incidence with the dispersion formulas of materials.py.
    design = [("MgF2", 117.5), ("TiO2", 13.7), ("SiO2", 56.7), ("TiO2", 9.5)]
    wl = np.arange(400.0, 801.0, 1.0)
    index = {
        "MgF2": materials.magnesium_fluoride(wl),
        "TiO2": materials.titanium_dioxide(wl),
        "SiO2": materials.fused_silica(wl),
    }
    glass = materials.bk7(wl)
    media = [air(wl)] + [index[name] for name, _ in design] + [glass]
    r, t = spectra([h for _, h in design], media, wl)
    r_single, _ = spectra(
        [550.0 / (4 * float(materials.magnesium_fluoride(550.0).real))],
        [air(wl), index["MgF2"], glass],
        wl,
    )

    layers = " / ".join(f"{name} {h:.1f}" for name, h in design)
    print("\n2. Broadband four-layer anti-reflection coating on N-BK7, normal incidence")
    print(f"   air / {layers} nm / N-BK7")
    print_table(wl, [420, 450, 500, 550, 600, 650, 680], {"R": r, "T": t, "R 1-layer": r_single})

    checks.energy_conserved(r, t)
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
        "Four-layer broadband AR coating on N-BK7",
        wl,
        {"single MgF2 layer": r_single, "four layers": r},
    )


def bragg_mirror(checks: Checks, plotter: Plotter) -> None:
    design, theta, pairs = 1064.0, math.radians(45.0), 8
    wl = np.arange(800.0, 1401.0, 1.0)
    tio2, sio2 = materials.titanium_dioxide(wl), materials.fused_silica(wl)
    substrate = materials.fused_silica(wl)
    n_h = float(materials.titanium_dioxide(design).real)
    n_l = float(materials.fused_silica(design).real)
    sin2 = math.sin(theta) ** 2  # the incidence medium is air, n0 = 1
    # Quarter waves at the design wavelength along the tilted path: n cos(theta_m) h = lambda/4.
    h_h = design / (4 * math.sqrt(n_h**2 - sin2))
    h_l = design / (4 * math.sqrt(n_l**2 - sin2))
    media = [air(wl)] + [tio2, sio2] * pairs + [tio2, substrate]
    thicknesses = [h_h, h_l] * pairs + [h_h]

    curves, transmitted = {}, {}
    for name, phi in (("R s", S_POLARISED), ("R p", P_POLARISED), ("R unpol.", UNPOLARISED)):
        curves[name], transmitted[name] = spectra(thicknesses, media, wl, theta, phi)
    r_s, r_p, r_u = curves["R s"], curves["R p"], curves["R unpol."]

    print(
        f"\n3. Bragg mirror (TiO2/SiO2)^{pairs} TiO2 on fused silica at 45 degrees, {design:.0f} nm"
    )
    print(f"   TiO2 {h_h:.2f} nm, SiO2 {h_l:.2f} nm (quarter waves at 45 degrees)")
    print_table(wl, [900, 1000, 1040, 1064, 1090, 1130, 1250], curves)

    for name in curves:
        checks.energy_conserved(curves[name], transmitted[name], name)
    # phi = pi/4 weights s and p equally, up to the rounding of cos^2 and sin^2.
    mixing = float(np.max(np.abs(r_u - (r_s + r_p) / 2)))
    checks.expect(mixing <= 1e-12, "unpolarised R = (R_s + R_p) / 2", f"max error {mixing:.1e}")
    # A quarter-wave stack (HL)^N H on a substrate has at the design wavelength the admittance
    # Y = eta_H^(2N+2) / (eta_L^(2N) eta_sub), so R = ((eta_0 - Y) / (eta_0 + Y))^2, with the
    # tilted admittances eta = n cos(theta_m) for s and n / cos(theta_m) for p.
    n_sub = float(materials.fused_silica(design).real)
    j = int(np.flatnonzero(wl == design)[0])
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
    stop_band = (wl >= 1000) & (wl <= 1130)
    lowest = {name: float(np.min(values[stop_band])) for name, values in curves.items()}
    checks.expect(
        min(lowest.values()) > 0.99,
        "R > 0.99 from 1000 to 1130 nm in s, p and unpolarised light",
        ", ".join(f"min {name} = {value:.5f}" for name, value in lowest.items()),
    )
    plotter.plot("bragg_mirror", "TiO2/SiO2 Bragg mirror, 45 degrees", wl, curves)


def silver_film(checks: Checks, plotter: Plotter) -> None:
    thickness = 40.0
    wl = np.arange(450.0, 1001.0, 1.0)
    silver, glass = materials.silver_drude(wl), materials.bk7(wl)
    r, t = spectra([thickness], [air(wl), silver, glass], wl)
    absorbed = 1.0 - r - t

    print(f"\n4. Silver film, {thickness:.0f} nm, on N-BK7 at normal incidence (Drude model)")
    print_table(wl, [450, 500, 600, 700, 800, 900, 1000], {"R": r, "T": t, "A = 1-R-T": absorbed})

    checks.expect(
        bool(np.all(absorbed > 0)) and bool(np.all((r > 0) & (t > 0))),
        "R + T < 1 (the metal absorbs) with R, T > 0",
        f"absorption between {absorbed.min():.4f} and {absorbed.max():.4f}",
    )
    r_airy, t_airy = single_film_normal_incidence(air(wl), silver, glass, thickness, wl)
    error = float(max(np.max(np.abs(r - r_airy)), np.max(np.abs(t - t_airy))))
    checks.expect(error <= 1e-12, "R and T equal the Airy formula", f"max difference {error:.1e}")
    plotter.plot(
        "silver_film",
        f"{thickness:.0f} nm silver on N-BK7",
        wl,
        {"R": r, "T": t, "A": absorbed},
        ylabel="fraction of the incident power",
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
