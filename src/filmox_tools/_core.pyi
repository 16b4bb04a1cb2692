"""Types of the native core (src/tools_core), which filmox_tools._evaluation alone calls; the
checked interface is filmox_tools.optics."""

from __future__ import annotations

import numpy as np
from numpy.typing import NDArray

_F = NDArray[np.float64]
_C = NDArray[np.complex128]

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
    d: _F, n: _C, wl: _F, theta: float, jacobian: bool, fields: bool
) -> tuple[_C, _C, _C | None, _C | None, _C | None, _C | None]: ...
def frequency(
    d: _F, n: _C, dn: _C, d2n: _C, wl: _F, theta: float, speed_of_light: float
) -> tuple[_C, _C]: ...
