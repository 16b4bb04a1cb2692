"""The dispersion models of filmox_tools against pyElli's implementations of the same formulas.

    python benchmarks/models.py [--wavelengths 1000] [--quick]

For each model on W wavelengths from 190 to 2500 nm (pyElli 0.23.1 in the same process):

- agreement: the largest relative difference of eps = eps1 + i eps2 (of n + ik for
  Cauchy-Urbach) between filmox_tools and pyElli. pyElli converts wavelengths to energies with
  h rounded to 4.135667696e-15 eV/Hz (hc 2.2e-10 below the exact value filmox_tools uses), so
  it is given the wavelengths at which its energies equal ours. Cody-Lorentz: pyElli's eps2 is
  the formula, its eps1 a numerical transform on a fixed grid; both programs' eps1 are compared
  with the Kramers-Kronig integral by mpmath's adaptive quadrature at 30 digits.
- time of eps at W wavelengths (median of repeated calls, with the spread), for both; the
  model's computation (`material.model.epsilon`), without the checks a material's call makes
  of the wavelengths and indices (about 15 us at W = 1000), as pyElli makes none;
- time of the Jacobian, eps and d eps/dp for every parameter: filmox_tools' analytic
  `parameter_derivatives` (dn/dp, from which d eps/dp = 2 n dn/dp) against pyElli by forward
  differences (the model rebuilt with each parameter stepped and evaluated again, as an lmfit
  fit of pyElli's does).

Times are wall times on whatever the machine is doing (the load average is printed); nothing
is asserted.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import timeit
from typing import Any, Callable

import elli
import mpmath as mp
import numpy as np
import scipy.constants as constants

from filmox_tools import materials

HC = 1239.8419843320026  # exact h c in eV nm
HC_ELLI = constants.speed_of_light * constants.value("Planck constant in eV/Hz") * 1e9


def timed(call: Callable[[], object], seconds: float) -> tuple[float, float]:
    """Median and standard deviation of one call's time (s), from repeated runs."""
    timer = timeit.Timer(call)
    number, _ = timer.autorange()
    repeats = max(3, int(seconds / max(timer.timeit(number) / number * number, 1e-9)))
    runs = [t / number for t in timer.repeat(repeat=min(repeats, 15), number=number)]
    return statistics.median(runs), statistics.pstdev(runs)


def relative(a: np.ndarray, b: np.ndarray) -> float:
    return float(np.max(np.abs(a - b) / np.abs(b)))


# Each case: filmox_tools' material, pyElli's dispersion built from the same parameter dict,
# the parameters, and how pyElli's value compares (eps, conjugated eps, or the index).
def tauc_lorentz(p: dict[str, float]) -> Any:
    return elli.TaucLorentz(Eg=p["eg"]).add(A=p["A_0"], E=p["E0_0"], C=p["C_0"]) + p["eps_inf"]


def cody_lorentz(p: dict[str, float]) -> Any:
    keys = ("A", "E0", "gamma", "Ep", "Et", "Eu")
    return elli.CodyLorentz(Eg=p["eg"], **{k: p[k] for k in keys}) + p["eps_inf"]


def gaussian(p: dict[str, float]) -> Any:
    dispersion = elli.Gaussian()
    for j in range(2):
        dispersion = dispersion.add(A=p[f"A_{j}"], E=p[f"E0_{j}"], sigma=p[f"fwhm_{j}"])
    return dispersion + p["eps_inf"]


def lorentz(p: dict[str, float]) -> Any:
    dispersion = elli.LorentzEnergy()  # 1 + sum
    for j in range(2):
        dispersion = dispersion.add(A=p[f"A_{j}"], E=p[f"E0_{j}"], gamma=p[f"gamma_{j}"])
    return dispersion + (p["eps_inf"] - 1.0)


def cauchy_urbach(p: dict[str, float]) -> Any:
    return elli.CauchyUrbach(n0=p["n0"], B=p["B"], C=p["C"], D=p["D"], Eg=p["eg"], Eu=p["eu"])


def drude(p: dict[str, float]) -> Any:
    # pyElli's DrudeEnergy is A / (E^2 - i gamma E): with A = -plasma^2 it is the complex
    # conjugate of eps_inf - plasma^2 / (E^2 + i gamma E) less eps_inf (its eps2 < 0).
    return elli.DrudeEnergy(A=-(p["plasma_ev"] ** 2), gamma=p["gamma_ev"]) + p["eps_inf"]


FILM = dict(eg=1.2, eps_inf=1.15, oscillators=[(122.0, 3.45, 2.54)])
VOID_ELLI = elli.IsotropicMaterial(elli.ConstantRefractiveIndex(n=1.0))


def film_elli(p: dict[str, float], prefix: str) -> Any:
    """The Tauc-Lorentz film of a mixture, from its parameters under `prefix`."""
    own = {k[len(prefix) :]: v for k, v in p.items() if k.startswith(prefix)}
    return elli.IsotropicMaterial(tauc_lorentz(own))


def bruggeman(p: dict[str, float]) -> Any:
    return elli.BruggemanEMA(film_elli(p, "a."), VOID_ELLI, p["fraction_b"])


def maxwell_garnett(p: dict[str, float]) -> Any:
    return elli.MaxwellGarnettEMA(film_elli(p, "host."), VOID_ELLI, p["fraction"])


def cases() -> list[tuple[str, Any, Callable[[dict[str, float]], Any], str]]:
    film = materials.tauc_lorentz(**FILM)
    void = materials.AIR
    return [
        ("Tauc-Lorentz (1 oscillator)", film, tauc_lorentz, "eps"),
        (
            "Cody-Lorentz",
            materials.cody_lorentz(1.6, 1.0, 100.0, 3.6, 2.4, 0.8, 1.8, 0.05),
            cody_lorentz,
            "eps2",
        ),
        (
            "Gaussian (2 bands)",
            materials.gaussian(1.5, [(2.0, 4.0, 1.0), (0.5, 6.5, 0.4)]),
            gaussian,
            "eps",
        ),
        (
            "Lorentz (2 oscillators)",
            materials.lorentz(1.2, [(20.0, 5.0, 0.3), (4.0, 8.0, 1.5)]),
            lorentz,
            "eps",
        ),
        (
            "Cauchy-Urbach",
            materials.cauchy_urbach(1.45, 0.003, 1e-5, 1e-4, 3.5, 0.3),
            cauchy_urbach,
            "index",
        ),
        ("Drude", materials.drude(3.8, 1.9, 0.12), drude, "conjugate"),
        ("Bruggeman (TL film + void)", materials.bruggeman(film, void, 0.35), bruggeman, "mix"),
        (
            "Maxwell Garnett (void in TL film)",
            materials.maxwell_garnett(film, void, 0.2),
            maxwell_garnett,
            "mix",
        ),
    ]


def elli_values(dispersion: Any, how: str, wl: np.ndarray) -> np.ndarray:
    if how == "mix":
        return np.asarray(dispersion.get_tensor(wl)[:, 0, 0])
    if how == "index":
        return np.asarray(dispersion.get_refractive_index(wl))
    return np.asarray(dispersion.get_dielectric(wl))


def quadrature_eps1(material: Any, wl: np.ndarray) -> np.ndarray:
    """Cody-Lorentz eps1 by the Kramers-Kronig integral at 30 digits (mpmath)."""
    mp.mp.dps = 30
    p = {k: mp.mpf(repr(v)) for k, v in material.parameters.items()}

    def band(x: Any) -> Any:
        gap = (x - p["eg"]) ** 2 / ((x - p["eg"]) ** 2 + p["Ep"] ** 2)
        return (
            gap
            * p["A"]
            * p["E0"]
            * p["gamma"]
            * x
            / ((x**2 - p["E0"] ** 2) ** 2 + p["gamma"] ** 2 * x**2)
        )

    def g(x: Any) -> Any:  # xi eps2(xi)
        if x > p["Et"]:
            return x * band(x)
        return p["Et"] * band(p["Et"]) * mp.exp((x - p["Et"]) / p["Eu"])

    hc = mp.mpf("6.62607015e-34") * 299792458 / mp.mpf("1.602176634e-19") * 10**9
    values = []
    for w in wl:
        e = hc / mp.mpf(repr(float(w)))
        g_e = g(e)
        points = sorted({mp.mpf(0), p["eg"], p["Et"], p["E0"], e})
        integral = mp.quad(
            lambda x, e=e, g_e=g_e: (g(x) - g_e) / (x * x - e * e) if x != e else 0,
            [*points, mp.inf],
        )
        values.append(float(p["eps_inf"] + 2 / mp.pi * integral))
    return np.array(values)


def row(
    label: str,
    material: Any,
    build: Callable[[dict[str, float]], Any],
    how: str,
    wl: np.ndarray,
    seconds: float,
    quadratures: int,
) -> tuple[str, str | None]:
    """One table row, and a note (Cody-Lorentz's eps1 against the quadrature)."""
    wl_elli = HC_ELLI / (HC / wl)
    params = material.parameters
    peer = build(params)
    ours = material(wl) if how == "index" else material.epsilon(wl)
    theirs = elli_values(peer, how, wl_elli)
    if how == "conjugate":
        theirs = np.conj(theirs)
    note = None
    if how == "eps2":
        agreement = f"eps2 {relative(ours.imag, theirs.imag):.1e}"
        sample = wl[:: max(1, wl.size // quadratures)]
        exact = quadrature_eps1(material, sample)
        ours_eps1 = material.epsilon(sample).real
        theirs_eps1 = elli_values(peer, how, HC_ELLI / (HC / sample)).real
        note = (
            f"Cody-Lorentz eps1 against the 30-digit quadrature at {sample.size} wavelengths: "
            f"filmox_tools {relative(ours_eps1, exact):.1e}, "
            f"pyElli {relative(theirs_eps1, exact):.1e}"
        )
    else:
        agreement = f"{relative(ours, theirs):.1e}"

    model = material.model  # the computation, without the material's checks of wl and n

    def jacobian() -> object:
        return model(wl), model.parameter_derivatives(wl)

    def differences() -> object:
        base = elli_values(build(params), how, wl_elli)
        return [
            elli_values(build({**params, k: v + 1e-7 * max(abs(v), 1.0)}), how, wl_elli) - base
            for k, v in params.items()
        ]

    t_ours, s_ours = timed(lambda: model.epsilon(wl), seconds)
    t_peer, s_peer = timed(lambda: elli_values(peer, how, wl_elli), seconds)
    t_jac, s_jac = timed(jacobian, seconds)
    t_fd, s_fd = timed(differences, seconds)
    line = (
        f"| {label} | {len(params)} | {agreement} "
        f"| {t_ours * 1e3:.3f} ± {s_ours * 1e3:.3f} ms "
        f"| {t_peer * 1e3:.3f} ± {s_peer * 1e3:.3f} ms ({t_peer / t_ours:.2f}x) "
        f"| {t_jac * 1e3:.3f} ± {s_jac * 1e3:.3f} ms "
        f"| {t_fd * 1e3:.3f} ± {s_fd * 1e3:.3f} ms ({t_fd / t_jac:.2f}x) |"
    )
    return line, note


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--wavelengths", type=int, default=1000)
    parser.add_argument("--quick", action="store_true", help="short timings, 10 quadratures")
    args = parser.parse_args()
    seconds = 0.2 if args.quick else 1.0
    wl = np.linspace(190.0, 2500.0, args.wavelengths)
    load = os.getloadavg()[0]
    print(f"# Dispersion models: filmox_tools against pyElli, {wl.size} wavelengths 190-2500 nm")
    print(f"\nload average {load:.2f}; Python {sys.version.split()[0]}, NumPy {np.__version__}\n")
    print(
        "| model | parameters | agreement with pyElli | eps: filmox_tools | eps: pyElli "
        "| Jacobian: filmox_tools (analytic) | Jacobian: pyElli (forward differences) |"
    )
    print("|---|---|---|---|---|---|---|")
    notes = []
    for case in cases():
        line, note = row(*case, wl, seconds, 10 if args.quick else 40)
        print(line, flush=True)
        if note:
            notes.append(note)
    print()
    for note in notes:
        print(f"- {note}")


if __name__ == "__main__":
    main()
