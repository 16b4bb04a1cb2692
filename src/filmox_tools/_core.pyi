"""Types of the native core (src/tools_core), which filmox_tools._evaluation alone calls; the
checked interface is filmox_tools.optics."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

_F = NDArray[np.float64]
_C = NDArray[np.complex128]
_I = NDArray[np.int64]

def amplitudes(
    d: _F,
    n: _C,
    wl: _F,
    angles: _F | None,
    transverse: _F | None,
    with_amplitudes: bool,
    powers: str,
) -> tuple[_C | None, _C | None, _C | None, _C | None, _F, _F, _F | None, _F | None]: ...
def analyse(
    d: _F,
    n: _C,
    wl: _F,
    theta: float | None,
    jacobian: bool,
    fields: bool,
    *,
    transverse: _F | None = None,
) -> tuple[_C, _C, _C | None, _C | None, _C | None, _C | None]: ...
def index_derivatives(
    d: _F,
    n: _C,
    wl: _F,
    theta: float | None,
    *,
    transverse: _F | None = None,
    jacobian: bool = False,
) -> tuple[_C, _C, _C, _C, _C | None, _C | None]: ...
def needle_terms(
    d: _F,
    n: _C,
    wl: _F,
    theta: float | None,
    candidates: _C,
    layer: _I,
    offset: _F,
    *,
    transverse: _F | None = None,
) -> tuple[_C, _C, _C, _C]: ...
def frequency(
    d: _F, n: _C, dn: _C, d2n: _C, wl: _F, theta: float, speed_of_light: float
) -> tuple[_C, _C]: ...
