"""Characterisation against pyElli: Psi and Delta of a dispersive stack, and a whole fit.

    python benchmarks/characterise.py [--wavelengths 1000] [--fit-wavelengths 500] [--quick]

Side by side in one process (pyElli 0.23.1, lmfit 1.3; both in benchmarks/requirements.txt):

1. Psi and Delta of three dispersive layers on silicon (a Bruggeman roughness of the film and
   voids, a Tauc-Lorentz film, a Cauchy film; filmox_tools' and pyElli's own models of the same
   formulas) at 55, 65 and 75 degrees and W wavelengths from 300 to 1000 nm: filmox_tools'
   `Stack.ellipsometry` (all angles in one call; also one call per angle) against pyElli's
   `Structure.evaluate` with `Solver2x2`, the models evaluated inside the timed call on both
   sides. Agreement: pyElli's own models differ from
   ours by its rounded h (hc 2.2e-10 below the exact value), so the solvers are also compared
   with pyElli given our indices as tables (exact at the table's wavelengths).
2. The whole fit of examples/characterise_film.py: six free parameters (the Tauc-Lorentz
   film's eg, eps_inf, A, E0, C and its thickness, under a known native oxide) from Psi and
   Delta at three angles and F wavelengths, the same synthetic data and the same start and
   bounds: filmox_tools' `characterise` (exact Jacobian; its bounded Levenberg-Marquardt
   method "lm", the default, and scipy's "trf" and "dogbox") against pyElli's model fitted by
   lmfit's default `leastsq` (forward differences), as pyElli's own fitting does. Reported:
   the time, the chi^2 each reaches (the same minimum, to the rounding of h), the parameters'
   largest difference in units of filmox_tools' uncertainties.

Times are wall and processor times of the median of repeated runs on whatever the machine is
doing (the load average is printed); nothing is asserted.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
import warnings
from importlib.metadata import version
from pathlib import Path
from typing import Any, Callable

import elli
import lmfit
import numpy as np

from filmox_tools import Ellipsometry, Measurement, Stack, characterise, materials

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "examples"))
import characterise_film as example  # noqa: E402

ANGLES = (55.0, 65.0, 75.0)
SILICON = materials.SILICON.extrapolated()
FILM = {"eg": 1.7, "eps_inf": 1.3, "A": 140.0, "E0": 3.9, "C": 2.2}
CAUCHY = {"n0": 1.46, "B": 0.004}
ROUGH_FRACTION, ROUGH_NM, FILM_NM, CAUCHY_NM = 0.4, 3.0, 60.0, 120.0


def timed(call: Callable[[], Any], repeats: int) -> tuple[float, float, float]:
    """Median wall time, its spread and the median processor time of `repeats` calls (s)."""
    walls, cpus = [], []
    for _ in range(repeats):
        wall, cpu = time.perf_counter(), time.process_time()
        call()
        walls.append(time.perf_counter() - wall)
        cpus.append(time.process_time() - cpu)
    spread = statistics.pstdev(walls) if len(walls) > 1 else 0.0
    return statistics.median(walls), spread, statistics.median(cpus)


def ours_stack() -> Stack:
    film = materials.tauc_lorentz(FILM["eg"], FILM["eps_inf"], [(FILM["A"], FILM["E0"], FILM["C"])])
    rough = materials.bruggeman(film, materials.AIR, ROUGH_FRACTION)
    cauchy = materials.cauchy_urbach(CAUCHY["n0"], CAUCHY["B"])
    return Stack([(rough, ROUGH_NM), (film, FILM_NM), (cauchy, CAUCHY_NM)], exit=SILICON)


def elli_structure(wl: np.ndarray, tables: Stack | None = None) -> Any:
    """pyElli's stack: its own models, or (tables) our stack's indices as tables."""
    silicon = elli.Table(lbda=wl, n=SILICON(wl)).get_mat()
    if tables is not None:
        n = tables.indices(wl)
        layers = [
            elli.Layer(elli.Table(lbda=wl, n=n[j + 1]).get_mat(), h)
            for j, h in enumerate(tables.thicknesses)
        ]
        return elli.Structure(elli.AIR, layers, silicon)
    tl = (
        elli.TaucLorentz(Eg=FILM["eg"]).add(A=FILM["A"], E=FILM["E0"], C=FILM["C"])
        + FILM["eps_inf"]
    )
    film = elli.IsotropicMaterial(tl)
    void = elli.IsotropicMaterial(elli.ConstantRefractiveIndex(n=1.0))
    rough = elli.BruggemanEMA(film, void, ROUGH_FRACTION)
    cauchy = elli.IsotropicMaterial(
        elli.CauchyUrbach(n0=CAUCHY["n0"], B=CAUCHY["B"], C=0.0, D=0.0, Eg=0.0, Eu=1.0)
    )
    layers = [elli.Layer(rough, ROUGH_NM), elli.Layer(film, FILM_NM), elli.Layer(cauchy, CAUCHY_NM)]
    return elli.Structure(elli.AIR, layers, silicon)


def wrapped(difference: np.ndarray) -> np.ndarray:
    return (difference + 180.0) % 360.0 - 180.0


def psi_delta(wavelengths: int, repeats: int) -> None:
    wl = np.linspace(300.0, 1000.0, wavelengths)
    stack = ours_stack()

    def ours() -> list[Any]:
        # A new stack each call: the models are evaluated inside the timed call, as pyElli's.
        # All angles in one call (indices once, one pass of the core), rows per angle.
        fresh = Stack(stack.layers, incidence=stack.incidence, exit=stack.exit)
        psi, delta = fresh.ellipsometry(wl, ANGLES)
        return [Ellipsometry(psi[a], delta[a]) for a in range(len(ANGLES))]

    def ours_per_angle() -> list[Any]:
        fresh = Stack(stack.layers, incidence=stack.incidence, exit=stack.exit)
        return [fresh.ellipsometry(wl, angle) for angle in ANGLES]

    def theirs(structure: Any = None) -> list[Any]:
        built = elli_structure(wl) if structure is None else structure
        return [built.evaluate(wl, angle, solver=elli.Solver2x2) for angle in ANGLES]

    own, peer, tabled = ours(), theirs(), theirs(elli_structure(wl, stack))
    worst_models = max(
        max(np.max(np.abs(a.psi - b.psi)), np.max(np.abs(wrapped(a.delta - b.delta))))
        for a, b in zip(own, peer)
    )
    worst_solver = max(
        max(np.max(np.abs(a.psi - b.psi)), np.max(np.abs(wrapped(a.delta - b.delta))))
        for a, b in zip(own, tabled)
    )
    t_ours = timed(ours, repeats)
    t_per_angle = timed(ours_per_angle, repeats)
    t_theirs = timed(theirs, max(2, repeats // 3))
    print(
        f"\n1. Psi and Delta, 3 layers on silicon, {len(ANGLES)} angles x {wavelengths} wavelengths"
    )
    print(f"   agreement, pyElli's solver on our indices: {worst_solver:.1e} degrees")
    print(f"   agreement, pyElli's own models (its h rounded): {worst_models:.1e} degrees")
    for label, (wall, spread, cpu) in (
        ("filmox_tools", t_ours),
        ("  per angle", t_per_angle),
        ("pyElli 2x2", t_theirs),
    ):
        print(
            f"   {label:13} {wall * 1e3:8.2f} ms +- {spread * 1e3:.2f} "
            f"(processor {cpu * 1e3:.2f} ms)"
        )
    for label, own in (("", t_ours), (" (one call per angle)", t_per_angle)):
        print(
            f"   pyElli / filmox_tools{label}: {t_theirs[0] / own[0]:.1f}x wall, "
            f"{t_theirs[2] / own[2]:.1f}x processor"
        )


# -- the whole fit ------------------------------------------------------------------------

NAMES = ("film.eg", "film.eps_inf", "film.A_0", "film.E0_0", "film.C_0", "layer0.thickness")


def lmfit_parameters(start: Stack) -> Any:
    """lmfit's Parameters at the same start and bounds as the example's Free parameters."""
    film = start.layers[0][0]
    frees = [film.free[name.split(".", 1)[1]] for name in NAMES[:5]] + [start.free_thicknesses[0]]
    parameters = lmfit.Parameters()
    for name, free in zip(NAMES, frees):
        parameters.add(name.replace(".", "_"), value=free.value, min=free.lower, max=free.upper)
    return parameters


def elli_fit(data: list[Measurement], wl: np.ndarray) -> tuple[Any, Callable[[Any], np.ndarray]]:
    silicon = elli.Table(lbda=wl, n=SILICON(wl)).get_mat()
    oxide = elli.Layer(elli.Table(lbda=wl, n=materials.SIO2(wl)).get_mat(), example.OXIDE_NM)

    def residuals(parameters: Any) -> np.ndarray:
        p = [parameters[name.replace(".", "_")].value for name in NAMES]
        tl = elli.TaucLorentz(Eg=p[0]).add(A=p[2], E=p[3], C=p[4]) + p[1]
        structure = elli.Structure(
            elli.AIR, [elli.Layer(elli.IsotropicMaterial(tl), p[5]), oxide], silicon
        )
        blocks = []
        for angle in example.ANGLES_DEG:
            result = structure.evaluate(wl, angle, solver=elli.Solver2x2)
            for m in data:
                if m.angle_deg == angle:
                    value = result.psi if m.quantity == "psi" else result.delta
                    difference = value - m.value
                    if m.quantity == "delta":
                        difference = wrapped(difference)
                    blocks.append(difference / m.sigma)
        return np.concatenate(blocks)

    return residuals, residuals


def whole_fit(wavelengths: int, repeats: int) -> None:
    wl = np.linspace(300.0, 1000.0, wavelengths)
    data = example.measure(wl, 1)
    residuals, _ = elli_fit(data, wl)

    def ours(method: str) -> Callable[[], Any]:
        def fit() -> Any:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                return characterise(example.start_stack(), data, method=method)  # type: ignore[arg-type]

        return fit

    def theirs() -> Any:
        return lmfit.minimize(residuals, lmfit_parameters(example.start_stack()))

    peer = theirs()
    t_theirs = timed(theirs, 1 if repeats < 3 else 2)
    chi2_peer = float(np.sum(residuals(peer.params) ** 2))
    print(
        f"\n2. The whole fit of examples/characterise_film.py: 6 free parameters, "
        f"{len(example.ANGLES_DEG)} angles x {wavelengths} wavelengths"
    )
    print(f"   pyElli+lmfit (leastsq): chi^2 {chi2_peer:.6f}, {peer.nfev} evaluations")
    print(f"      {t_theirs[0]:.3f} s +- {t_theirs[1]:.3f} (processor {t_theirs[2]:.3f} s)")
    for method in ("lm", "trf", "dogbox"):
        own = ours(method)()
        t_ours = timed(ours(method), repeats)
        deviation = max(
            abs(own.values[name] - peer.params[name.replace(".", "_")].value)
            / own.uncertainty[name]
            for name in NAMES
        )
        print(
            f"   filmox_tools ({method}): chi^2 {own.chi2:.6f}, {own.iterations} Jacobians, "
            f"{own.evaluations} evaluations; parameters within {deviation:.1e} sigma of lmfit's"
        )
        print(
            f"      {t_ours[0]:.3f} s +- {t_ours[1]:.3f} (processor {t_ours[2]:.3f} s): "
            f"pyElli+lmfit / filmox_tools {t_theirs[0] / t_ours[0]:.1f}x wall, "
            f"{t_theirs[2] / t_ours[2]:.1f}x processor"
        )


def main() -> None:
    parser = argparse.ArgumentParser(description=(__doc__ or "").split("\n\n")[0])
    parser.add_argument("--wavelengths", type=int, default=1000)
    parser.add_argument("--fit-wavelengths", type=int, default=500)
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    options = parser.parse_args()
    repeats = 3 if options.quick else 9
    print(
        f"load average {os.getloadavg()[0]:.1f}; pyElli {version('pyElli')}, "
        f"lmfit {version('lmfit')}, NumPy {np.__version__}"
    )
    psi_delta(options.wavelengths, repeats)
    whole_fit(options.fit_wavelengths, repeats)


if __name__ == "__main__":
    main()
