"""Index models given by closed formulas, with their analytic derivatives in the wavelength:
a constant index, Sellmeier's and Cauchy's formulas of transparent materials, and the
Lorentz-Drude model of metals.

The formulas are differentiated in the variable they are written in, the squared wavelength
u = (lambda / 1 um)^2 for Sellmeier and Cauchy and the photon energy E = hc / lambda for
Lorentz-Drude, and then by the chain rule in lambda (nm). `derivatives(wl)` returns dn/dlambda
(per nm) and d2n/dlambda2 (per nm^2), complex128.

Each model holds its coefficients as Python floats and nothing else, so that it pickles, and
`to_json` writes them under the names of the formula (the design file's "model" entries).
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any, Mapping, Sequence, Tuple

import numpy as np

from ._model import IndexDomainError, IndexModel, json_keys, json_number, json_numbers

if TYPE_CHECKING:
    from numpy.typing import NDArray

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["CauchyIndex", "ConstantIndex", "LorentzDrudeIndex", "SellmeierIndex"]

Derivatives = Tuple["ComplexArray", "ComplexArray"]

# h*c in eV*nm (CODATA 2018, exact): photon energy in eV = HC_EV_NM / wavelength in nm.
HC_EV_NM = 1239.841984


def root_derivatives(
    square: ComplexArray, d_square: ComplexArray, d2_square: ComplexArray
) -> Derivatives:
    """n = sqrt(e) (principal root): n' = e' / (2 n), n'' = (e'' - 2 n'^2) / (2 n)."""
    n = np.sqrt(square.astype(np.complex128))
    first = d_square / (2.0 * n)
    return first, (d2_square - 2.0 * first**2) / (2.0 * n)


def in_wavelength(f_u: ComplexArray, f_uu: ComplexArray, wl: FloatArray) -> Derivatives:
    """Derivatives in u = (wl / 1000)^2 turned into derivatives in wl (nm)."""
    u_l = 2.0 * wl / 1e6
    u_ll = 2.0 / 1e6
    return f_u * u_l, f_uu * u_l**2 + f_u * u_ll


class ConstantIndex(IndexModel):
    """The same index n + ik at every wavelength; JSON {"n": real part, "k": imaginary part}."""

    kind = "constant"

    def __init__(self, n: complex) -> None:
        self.n = complex(n)

    def __call__(self, wl: FloatArray) -> ComplexArray:
        return np.full(wl.shape, self.n, dtype=np.complex128)

    def derivatives(self, wl: FloatArray) -> Derivatives:
        zero = np.zeros(wl.shape, dtype=np.complex128)
        return zero, zero.copy()

    def to_json(self) -> dict[str, Any]:
        return {"n": self.n.real, "k": self.n.imag}

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> ConstantIndex:
        json_keys(data, ("n", "k"))
        return cls(complex(json_number(data, "n"), json_number(data, "k")))


class SellmeierIndex(IndexModel):
    """n^2 = 1 + sum_i B_i u / (u - C_i), u = (lambda / 1 um)^2, C_i in um^2 (real n; between
    poles, where n^2 < 0, the principal root is imaginary and a material refuses it).

    Derivatives: d(n^2)/du = -sum B C / (u - C)^2, d2(n^2)/du2 = 2 sum B C / (u - C)^3.
    JSON {"B": [...], "C": [...]}.
    """

    kind = "sellmeier"

    def __init__(self, B: Sequence[float], C: Sequence[float]) -> None:
        if not B or len(B) != len(C):
            raise ValueError(
                f"B and C must have the same, non-zero number of terms, got {len(B)} and "
                f"{len(C)}: pass one C_i (um^2) for each B_i"
            )
        self.terms = tuple((float(b), float(c)) for b, c in zip(B, C))

    def __call__(self, wl: FloatArray) -> ComplexArray:
        lam2 = (wl / 1000.0) ** 2
        n2 = np.ones_like(lam2)
        for b_i, c_i in self.terms:
            n2 = n2 + b_i * lam2 / (lam2 - c_i)
        # Principal square root: a negative n^2 (between poles) gives n = 0 + ik, refused.
        return np.sqrt(n2.astype(np.complex128))

    def derivatives(self, wl: FloatArray) -> Derivatives:
        u = (wl / 1000.0) ** 2
        square = np.ones_like(u)
        e_u = np.zeros_like(u)
        e_uu = np.zeros_like(u)
        for b, c in self.terms:
            square = square + b * u / (u - c)
            e_u = e_u - b * c / (u - c) ** 2
            e_uu = e_uu + 2.0 * b * c / (u - c) ** 3
        e_l, e_ll = in_wavelength(e_u.astype(np.complex128), e_uu.astype(np.complex128), wl)
        return root_derivatives(square.astype(np.complex128), e_l, e_ll)

    def to_json(self) -> dict[str, Any]:
        return {"B": [b for b, _ in self.terms], "C": [c for _, c in self.terms]}

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> SellmeierIndex:
        json_keys(data, ("B", "C"))
        return cls(json_numbers(data, "B"), json_numbers(data, "C"))


class CauchyIndex(IndexModel):
    """n = A + B / u + C / u^2, u = (lambda / 1 um)^2 (B in um^2, C in um^4; real n).

    The formula describes weak, normal dispersion: where |B / u + C / u^2| exceeds |A| a call
    raises IndexDomainError (coefficients in nm^2 and nm^4 do that). JSON {"A", "B", "C"}.
    """

    kind = "cauchy"

    def __init__(self, A: float, B: float = 0.0, C: float = 0.0) -> None:
        self.A, self.B, self.C = float(A), float(B), float(C)

    def label(self) -> str:
        """The call that makes this formula, as the default name of its material."""
        given = [self.A, self.B, self.C][: 3 if self.C else 2 if self.B else 1]
        return f"cauchy({', '.join(repr(x) for x in given)})"

    def __call__(self, wl: FloatArray) -> ComplexArray:
        a, b, c = self.A, self.B, self.C
        lam2 = (wl / 1000.0) ** 2
        dispersion = b / lam2 + c / lam2**2
        strong = np.abs(dispersion) > abs(a)
        if np.any(strong):
            j = tuple(np.argwhere(strong)[0])
            raise IndexDomainError(
                self,
                f"has dispersion terms B/L^2 + C/L^4 = {dispersion[j]:g} at {wl[j]:g} nm, more "
                f"than A = {a:g}: Cauchy's formula does not hold there; B is in um^2 and C in "
                "um^4 (divide nm^2 by 1e6, nm^4 by 1e12)",
            )
        return (a + dispersion).astype(np.complex128)

    def derivatives(self, wl: FloatArray) -> Derivatives:
        b, c = self.B, self.C  # the constant term does not vary
        u = (wl / 1000.0) ** 2
        n_u = (-b / u**2 - 2.0 * c / u**3).astype(np.complex128)
        n_uu = (2.0 * b / u**3 + 6.0 * c / u**4).astype(np.complex128)
        return in_wavelength(n_u, n_uu, wl)

    def to_json(self) -> dict[str, Any]:
        return {"A": self.A, "B": self.B, "C": self.C}

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> CauchyIndex:
        json_keys(data, ("A",), ("B", "C"))
        b = json_number(data, "B") if "B" in data else 0.0
        c = json_number(data, "C") if "C" in data else 0.0
        return cls(json_number(data, "A"), b, c)


class LorentzDrudeIndex(IndexModel):
    """eps(E) = 1 - f0 Wp^2 / (E (E + i G0)) + sum_j fj Wp^2 / (wj^2 - E^2 - i E Gj), E in eV.

    `plasma_ev` is Wp; `oscillators` lists (f, G, w) with G and w in eV, the free-electron
    (Drude) term first (its w is not used). With the time dependence exp(-iwt) every loss term
    adds a positive imaginary part to eps, and the principal root n = sqrt(eps) has k > 0.
    JSON {"plasma_ev": Wp, "oscillators": [{"f", "gamma_ev", "omega_ev"}, ...]}.
    """

    kind = "lorentz_drude"

    def __init__(self, plasma_ev: float, oscillators: Sequence[tuple[float, float, float]]) -> None:
        if not oscillators:
            raise ValueError(
                "oscillators must hold at least the free-electron term (f0, Gamma0, 0): "
                "pass for example [(0.523, 0.047, 0.0)]"
            )
        self.plasma_ev = float(plasma_ev)
        self.oscillators = tuple((float(f), float(g), float(w)) for f, g, w in oscillators)

    def __call__(self, wl: FloatArray) -> ComplexArray:
        plasma_ev = self.plasma_ev
        (f0, gamma0, _), *bound = self.oscillators
        energy = HC_EV_NM / wl
        eps = 1.0 - f0 * plasma_ev**2 / (energy * (energy + 1j * gamma0))
        for strength, damping, resonance in bound:
            eps = eps + strength * plasma_ev**2 / (resonance**2 - energy**2 - 1j * energy * damping)
        return np.sqrt(eps)  # Im(eps) > 0, so the principal root has k > 0

    def derivatives(self, wl: FloatArray) -> Derivatives:
        """eps differentiated in E, then in lambda (E = hc / lambda)."""
        plasma_ev = self.plasma_ev
        (f0, gamma0, _), *bound = self.oscillators
        energy = HC_EV_NM / wl
        # A term K / D: (K / D)' = -K D' / D^2, (K / D)'' = K (2 D'^2 - D D'') / D^3.
        terms = [
            (-f0 * plasma_ev**2, energy**2 + 1j * gamma0 * energy, 2 * energy + 1j * gamma0, 2)
        ]
        terms += [
            (f * plasma_ev**2, w**2 - energy**2 - 1j * g * energy, -2 * energy - 1j * g, -2)
            for f, g, w in bound
        ]
        eps = np.ones(wl.shape, dtype=np.complex128)
        eps_e = np.zeros(wl.shape, dtype=np.complex128)
        eps_ee = np.zeros(wl.shape, dtype=np.complex128)
        for k, d, d1, d2 in terms:
            eps = eps + k / d
            eps_e = eps_e - k * d1 / d**2
            eps_ee = eps_ee + k * (2 * d1**2 - d * d2) / d**3
        e_l = -energy / wl
        e_ll = 2.0 * energy / wl**2
        return root_derivatives(eps, eps_e * e_l, eps_ee * e_l**2 + eps_e * e_ll)

    def to_json(self) -> dict[str, Any]:
        return {
            "plasma_ev": self.plasma_ev,
            "oscillators": [{"f": f, "gamma_ev": g, "omega_ev": w} for f, g, w in self.oscillators],
        }

    @classmethod
    def from_json(cls, data: Mapping[str, Any]) -> LorentzDrudeIndex:
        json_keys(data, ("plasma_ev", "oscillators"))
        terms = data["oscillators"]
        if not isinstance(terms, list):
            raise ValueError(f"oscillators must be an array of objects, got {terms!r}")
        oscillators = []
        for i, term in enumerate(terms):
            try:
                json_keys(term, ("f", "gamma_ev", "omega_ev"))
                values = [json_number(term, key) for key in ("f", "gamma_ev", "omega_ev")]
            except ValueError as error:
                raise ValueError(f"oscillators[{i}]: {error}") from None
            oscillators.append((values[0], values[1], values[2]))
        return cls(json_number(data, "plasma_ev"), oscillators)
