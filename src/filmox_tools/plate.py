"""A thick plate with coatings on both faces, as a spectrophotometer measures it.

The substrate is millimetres thick, far more than the coherence length of the light of a
spectrophotometer, so the waves reflected back and forth between its faces add in intensity,
not in amplitude. The films on each face are thin and add coherently. The plate is the stack

    incidence | front films | substrate (incoherent) | back films, reversed | incidence

evaluated as stacks with incoherent layers are (`incoherent`): with, per polarisation,

    R_f, T_f    the front films seen from the ambient (into the substrate),
    R_f'        the front films seen from inside the substrate,
    R_b, T_b    the back films seen from inside the substrate (`back` lists them as seen from
                the ambient on that face, so they are met in reverse order),
    a = exp(-4 pi Im(n_s cos th_s) h / lambda), the power left after one pass through the
                substrate of thickness h along the refracted direction,

the sum of the multiple reflections is

    R = R_f + T_f T_f' R_b a^2 / (1 - R_f' R_b a^2)
    T = T_f T_b a / (1 - R_f' R_b a^2)

and unpolarised light is the mean of the s and p results (each polarisation is summed on its
own, since the faces treat them differently). An absorbing substrate is exact in the same sense
as tmm.inc_tmm: the faces seen from inside are evaluated with its complex index, R = |r|^2 and
T with the normalisation Re(Y_out) / Re(Y_in) of the power flux.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Iterable

from ._checks import check_angle, check_polarisation, check_real, check_wavelength_grid, is_real
from ._deprecation import old_call_form
from .materials import AIR
from .stack import Stack

if TYPE_CHECKING:
    from numpy.typing import ArrayLike

    from ._checks import Polarisation
    from ._material import MaterialLike
    from .results import Spectrum

__all__ = ["coated_plate"]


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
    "u". The substrate may absorb (its k is exact, as in tmm.inc_tmm; see the module
    documentation).

    Calls written for the earlier convention, in which `back` listed its films from the
    substrate outwards, migrate by reversing that list once: `back=layers[::-1]` becomes
    `back=layers` (a single film reads the same either way).
    """
    check_wavelength_grid(wl)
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
    check_angle(angle_deg)
    check_polarisation(pol)
    # Each face checked on its own, so that messages name the layers of `front` and `back`.
    front_films = Stack(front, incidence=medium, exit=substrate)
    back_films = Stack(back, incidence=medium, exit=substrate)
    plate = Stack(
        [*front_films.layers, (front_films.exit, thickness * 1e6, "incoherent")]
        + list(back_films.layers[::-1]),
        incidence=front_films.incidence,
        exit=front_films.incidence,
    )
    return plate.spectrum(wl, angle_deg, pol)
