"""The toolkit core's refusal of an index array of the wrong rank writes its shape as Python
does."""

import re

import numpy as np
import pytest

from filmox_tools import _core


@pytest.mark.parametrize(
    ("shape", "text"),
    [
        ((), "()"),
        ((6,), "(6,)"),
        ((1, 1, 6, 4), "(1, 1, 6, 4)"),
        ((2, 1, 1, 6, 4), "(2, 1, 1, 6, 4)"),
    ],
)
def test_the_shape_message_writes_every_dimension(shape, text):
    d = np.ones((1, 4))
    n = np.ones(shape, dtype=np.complex128)
    message = "n must be (media, wavelengths) or (stacks, media, wavelengths), got shape " + text
    with pytest.raises(ValueError, match=re.escape(message) + "$"):
        _core.amplitudes(d, n, np.linspace(400.0, 700.0, 4), np.zeros(1), None, False, "s")
