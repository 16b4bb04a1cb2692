"""A thick plate with coatings on both faces, as a spectrophotometer measures it.

The substrate is millimetres thick, far more than the coherence length of the light of a
spectrophotometer, so the waves reflected back and forth between its faces add in intensity,
not in amplitude. The films on each face are thin and add coherently (filmox). With, per
polarisation,

    R_f, T_f    the front films seen from the ambient (into the substrate),
    R_f', T_f'  the front films seen from inside the substrate (out into the ambient),
    R_b, T_b    the back films seen from inside the substrate (`back` lists them as seen from
                the ambient on that face, so they are evaluated in reverse order),
    a = exp(-4 pi Im(n_s cos th_s) h / lambda), the power left after one pass through the
                substrate of thickness h along the refracted direction,

the sum of the multiple reflections is

    R = R_f + T_f T_f' R_b a^2 / (1 - R_f' R_b a^2)
    T = T_f T_b a / (1 - R_f' R_b a^2)

and unpolarised light is the mean of the s and p results (each polarisation is summed on its
own, since the faces treat them differently).

The substrate must be lossless or weakly absorbing (k much smaller than n). Its k enters the
path loss `a` and the front films' coefficients exactly; seen from inside, the faces are
evaluated with the real part of its index (filmox needs a lossless incidence medium and one
angle per call), which neglects terms of order k/n in those coefficients.
"""

from __future__ import annotations

import math
from typing import TYPE_CHECKING, Iterable, Literal

import numpy as np

from ._checks import check_angle, check_polarisation, check_real, check_wavelength_grid, is_real
from ._deprecation import old_call_form
from ._evaluation import CORE, GRAZING_RADIANS, normal_indices, transverse_index
from ._media import medium_index
from .checks import check_stack, checked_stack
from .materials import AIR
from .results import Spectrum
from .stack import Stack

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Polarisation
    from ._material import MaterialLike

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]

__all__ = ["coated_plate"]


def _inside_spectra(
    films: Stack,
    n_substrate: FloatArray,
    wl: FloatArray,
    sin_inside: FloatArray,
    pol: Literal["s", "p"],
    reference: FloatArray | None,
) -> tuple[FloatArray, FloatArray, FloatArray]:
    """R, T and 1 - R of `films` for light inside the substrate (real index n_substrate) at the
    angle whose sine is sin_inside. The angle inside a dispersive substrate differs from
    wavelength to wavelength, but n_s sin(theta_s) does not: the core takes it per wavelength,
    so each face is one evaluation whatever the angle. Near grazing incidence on the plate the
    faces are lit near their critical angle, and every medium's q is formed from the ambient
    (`reference`: its index and n cos(theta)), which n_s sin(theta_s) has lost; R is then nearly
    1, and 1 - R, which the multiple reflections need, is taken as T plus what the films absorb
    (energy conservation), not as a difference."""
    n = films.indices(wl)
    n[0] = n_substrate
    d, n, wl = checked_stack(films.thicknesses, n, wl)
    beta = n_substrate * sin_inside
    r, t = CORE.face_spectra(d, n, wl, beta, pol, reference)
    passed = t.copy()
    if np.any(n[1:-1].imag != 0):
        passed += CORE.face_absorptance(d, n, wl, beta, pol, reference).sum(axis=0)
    return r, t, passed


def _plate(
    substrate: ComplexArray,
    thickness_nm: float,
    wl: FloatArray,
    front: Stack,
    back: Stack,
    theta: float,
    pol: Literal["s", "p"],
) -> tuple[FloatArray, FloatArray]:
    """R and T of the plate in one polarisation ("s" or "p"); `front` and `back` are the films
    of each face as seen from the ambient on that face."""
    n_front = front.indices(wl)
    n_front[-1] = substrate
    d_front = front.thicknesses
    check_stack(d_front, n_front, wl)
    r_front, t_front = CORE.spectra(d_front[np.newaxis], n_front, wl, np.array([theta]), pol)
    r_front, t_front = r_front[0, 0], t_front[0, 0]

    beta = transverse_index(n_front[0], theta)  # the same in every medium
    sin_inside = beta / substrate.real
    enters = sin_inside < 1.0  # else the light is totally reflected at the front face
    r = r_front.copy()
    t = np.zeros(wl.size)
    if not np.any(enters):
        return r, t
    wl_in = wl[enters]
    n_in = substrate[enters]
    # Near grazing incidence every medium's q comes from the ambient's n cos(theta), as the core
    # takes it for the front face (_evaluation; 80 degrees on, so that below the faces keep
    # their bits).
    ambient = n_front[0, enters].real
    reference = None
    if abs(theta) >= GRAZING_RADIANS:
        reference = np.array([ambient, ambient * math.cos(theta)])
    r_front_in, t_front_in, passed_front = _inside_spectra(
        front.reversed(), n_in.real, wl_in, sin_inside[enters], pol, reference
    )
    r_back, t_back, passed_back = _inside_spectra(
        back.reversed(), n_in.real, wl_in, sin_inside[enters], pol, reference
    )
    q = normal_indices(n_in, theta, ambient)  # n_s cos th_s
    # The power left after one pass, a = exp(-loss), and 1 - R_f' R_b a^2 written as
    # (1 - a^2) + a^2 (u_f + u_b (1 - u_f)) with u = 1 - R of each face, so that nothing
    # cancels where both faces reflect nearly everything.
    loss = 4.0 * math.pi * q.imag * thickness_nm / wl_in
    single_pass = np.exp(-loss)
    round_trip = single_pass**2
    denominator = -np.expm1(-2.0 * loss) + round_trip * (
        passed_front + passed_back * (1.0 - passed_front)
    )
    t_f = t_front[enters]
    r[enters] = r_front[enters] + t_f * t_front_in * r_back * round_trip / denominator
    t[enters] = t_f * t_back * single_pass / denominator
    return r, t


def _is_old_plate_form(args: tuple[object, ...], kwargs: dict[str, object]) -> bool:
    """The earlier order (substrate, thickness_mm, wl, front, back, incidence, angle_deg, pol):
    films where the angle now is."""
    return len(args) >= 4 and not is_real(args[3])


@old_call_form(
    ("substrate", "thickness_mm", "wl", "front", "back", "incidence", "angle_deg", "pol"),
    _is_old_plate_form,
    "pass coated_plate(substrate, thickness_mm, wl, angle_deg, pol, front=..., back=..., "
    "incidence=...)",
)
def coated_plate(
    substrate: MaterialLike,
    thickness_mm: float,
    wl: ArrayLike,
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
    *,
    front: Iterable[tuple[MaterialLike, float]] = (),
    back: Iterable[tuple[MaterialLike, float]] = (),
    incidence: MaterialLike | None = None,
    ambient: MaterialLike | None = None,
) -> Spectrum:
    """Reflectance and transmittance of a thick plate with coated faces: Spectrum(R, T).

    The substrate (`thickness_mm` thick) is treated incoherently: intensities, with the
    multiple reflections between its faces summed and its absorption (from its k, along the
    refracted path) included. `front` and `back` list the films on the face the light meets
    first and on the other face, each as seen from the ambient on that face (outermost film
    first, the way a coating design is written), so the same coating on both faces is
    `front=layers, back=layers`. Both faces are in the lossless `incidence` medium (AIR if not
    given; `ambient=` is its older name and still accepted). wl: 1-D float64 array in nm, or
    one wavelength as a number; angle_deg in the incidence medium, degrees; pol "s", "p" or
    "u". The substrate must be lossless or weakly absorbing (k << n) at the refracted angle;
    see the module documentation for the approximation made for its k.

    Calls written for the earlier convention, in which `back` listed its films from the
    substrate outwards, migrate by reversing that list once: `back=layers[::-1]` becomes
    `back=layers` (a single film reads the same either way).
    """
    wavelengths, shape = check_wavelength_grid(wl)
    thickness = check_real(thickness_mm, "thickness_mm", "millimetres")
    if thickness < 0:
        raise ValueError(
            f"thickness_mm must be a finite substrate thickness >= 0 in mm, got {thickness}"
        )
    if ambient is not None and incidence is not None:
        raise TypeError(
            "coated_plate got both incidence and ambient, two names of the medium around the "
            "plate: pass it once, as incidence="
        )
    medium = incidence if incidence is not None else ambient if ambient is not None else AIR
    theta = check_angle(angle_deg)
    polarisation = check_polarisation(pol)
    front_films = Stack(front, incidence=medium, exit=substrate)
    back_films = Stack(back, incidence=medium, exit=substrate)
    n_substrate = medium_index(front_films.exit, wavelengths, "the substrate")
    h_nm = thickness * 1e6
    # Each polarisation sums its own multiple reflections; unpolarised light is the mean of the
    # two plates, or the s plate alone at normal incidence, where s and p coincide.
    polarisations: tuple[Literal["s", "p"], ...] = (
        ("s", "p")
        if polarisation == "u" and theta != 0.0
        else ("p",)
        if polarisation == "p"
        else ("s",)
    )
    plates = [
        _plate(n_substrate, h_nm, wavelengths, front_films, back_films, theta, one)
        for one in polarisations
    ]
    r, t = plates[0]
    if len(plates) == 2:
        r, t = 0.5 * (r + plates[1][0]), 0.5 * (t + plates[1][1])
    return Spectrum(np.reshape(r, shape), np.reshape(t, shape))
