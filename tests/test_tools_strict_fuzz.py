"""Hostile input for the toolkit's evaluations, as tests/test_properties.py gives it to DataPy:
every function of `optics` and the native core's entry points themselves, with values from the
whole double range (zeros, subnormals, 1e300, infinities, NaN), any shapes, and any memory
layout (strided, reversed, transposed, unaligned, read-only, broadcast).

Through the public functions, a call either raises TypeError or ValueError with a message in the
toolkit's words, or returns finite numbers (everything it accepts is finite); called directly,
the core raises only the exceptions of its binding or returns arrays of the right shapes. Either
way nothing crashes, nothing changes the caller's arrays, and a second call gives the same bits.
"""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from filmox_tools import _core, optics

FUZZ = settings(
    max_examples=150,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)

SPECIAL = [0.0, -0.0, 5e-324, 2.2e-308, 1e-200, 1e-5, 1e5, 1e200, 1e300, 1.7e308]
SPECIAL += [-x for x in SPECIAL[2:]] + [np.inf, -np.inf, np.nan]


def values(typical_low, typical_high):
    """Mostly values a user means, now and then anything a double holds."""
    usual = st.floats(typical_low, typical_high)
    return st.integers(0, 5).flatmap(
        lambda k: usual if k else st.sampled_from(SPECIAL) | st.floats(allow_nan=True)
    )


@st.composite
def stacks(draw):
    """(d, n, wl, angle in degrees) of a stack of 0 to 3 layers at 1 to 5 wavelengths."""
    layers = draw(st.integers(0, 3))
    count = draw(st.integers(1, 5))
    d = np.array(draw(st.lists(values(0.0, 500.0), min_size=layers, max_size=layers)))
    wl = np.array(draw(st.lists(values(200.0, 2000.0), min_size=count, max_size=count)))
    n = np.empty((layers + 2, count), dtype=np.complex128)
    for m in range(layers + 2):
        real = draw(values(1.0, 4.0))
        imag = 0.0 if m == 0 and draw(st.booleans()) else draw(values(0.0, 5.0))
        n[m] = complex(real, imag) * (1.0 + 0.01 * np.arange(count))
    angle = draw(st.floats(-89.9999999, 89.9999999) | st.sampled_from([0.0, 89.99999, -80.0]))
    return d.astype(np.float64), n, wl.astype(np.float64), angle


def _results(value):
    """The arrays of a result (an array, or a named tuple of arrays)."""
    return [np.asarray(v) for v in value] if isinstance(value, tuple) else [np.asarray(value)]


def _bits(arrays):
    return [a.tobytes() for a in arrays]


CALLS = {
    "amplitudes": lambda d, n, wl, a: optics.amplitudes(d, n, wl, a),
    "batch": lambda d, n, wl, a: optics.batch(d[np.newaxis], n, wl, [a, 0.0], "u"),
    "jacobian": lambda d, n, wl, a: optics.jacobian(d, n, wl, a, "p", quantity="A"),
    "phase": lambda d, n, wl, a: optics.phase(d, n, wl, a, "s", of="t"),
    "group_delay": lambda d, n, wl, a: optics.group_delay(
        d, n, wl, a, "p", dn_dwl=1e-4 * n, d2n_dwl2=-1e-7 * n
    ),
    "gdd": lambda d, n, wl, a: optics.gdd(d, n, wl, a, "s", dn_dwl=1e-4 * n, d2n_dwl2=1e-7 * n),
    "frequency_derivatives": lambda d, n, wl, a: optics.frequency_derivatives(
        d, n, wl, a, dn_dwl=1e-4 * n, d2n_dwl2=1e-7 * n
    ),
    "absorptance": lambda d, n, wl, a: optics.absorptance(d, n, wl, a, "u"),
    "field": lambda d, n, wl, a: optics.field(d, n, wl, a, "u", z_nm=[-20.0, 0.0, 30.0, 900.0]),
    "ellipsometry": lambda d, n, wl, a: optics.ellipsometry_arrays(d, n, wl, a),
    "face_spectra": lambda d, n, wl, a: optics.face_spectra(
        d, n, wl, np.sin(np.radians(a)) * n[0].real
    ),
}


# Quantities that are undefined where an amplitude is zero, and NaN there: Psi and Delta compare
# r_p with r_s, the delays are derivatives of the phase of r.
UNDEFINED_WHERE_ZERO = {"ellipsometry": "r_s", "group_delay": "r_p", "gdd": "r_s"}


def _undefined(name, d, n, wl, angle):
    """Where `name`'s values are undefined: the wavelengths whose amplitude is exactly 0."""
    if name not in UNDEFINED_WHERE_ZERO:
        return np.zeros(wl.size, dtype=bool)
    amplitudes = optics.amplitudes(d, n, wl, angle)
    return getattr(amplitudes, UNDEFINED_WHERE_ZERO[name]) == 0


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@FUZZ
@given(stacks(), st.sampled_from(sorted(CALLS)))
def test_public_functions_refuse_clearly_or_return_finite_numbers(stack, name):
    d, n, wl, angle = stack
    before = _bits([d, n, wl])
    outcomes = []
    for _ in range(2):
        try:
            result = _results(CALLS[name](d, n, wl, angle))
        except (TypeError, ValueError) as error:
            text = str(error)
            assert text and "incompatible function arguments" not in text
            outcomes.append(text)
        else:
            undefined = _undefined(name, d, n, wl, angle)
            for array in result:
                assert np.all(np.isfinite(array) | undefined), f"{name}: {array}"
            outcomes.append(_bits(result))
        assert _bits([d, n, wl]) == before
    assert outcomes[0] == outcomes[1]


@st.composite
def layouts(draw, values_array):
    """The same values in another memory layout: reversed, strided, transposed, unaligned,
    read-only or Fortran-ordered (the core reads any of them)."""
    array = values_array
    kind = draw(st.sampled_from(["plain", "reversed", "strided", "unaligned", "fortran"]))
    if kind == "reversed" and array.ndim:
        array = array[::-1].copy()[::-1]
    elif kind == "strided":
        wider = (
            np.empty(array.shape[:-1] + (2 * array.shape[-1],), array.dtype) if array.ndim else None
        )
        if wider is not None:
            wider[..., ::2] = array
            array = wider[..., ::2]
    elif kind == "unaligned":
        raw = np.zeros(array.nbytes + 1, dtype=np.uint8)
        moved = raw[1:].view(array.dtype).reshape(array.shape)
        moved[...] = array
        array = moved
    elif kind == "fortran":
        array = np.asfortranarray(array)
    if draw(st.booleans()):
        array = array.view()
        array.flags.writeable = False
    return array


def hostile(shape, dtype):
    """An array of `shape` whose values come from the whole double range."""
    count = int(np.prod(shape)) * (2 if dtype == np.complex128 else 1)
    parts = st.lists(values(0.0, 3.0), min_size=count, max_size=count)
    return parts.map(lambda v: np.array(v, dtype=np.float64).view(dtype).reshape(shape))


@st.composite
def core_arguments(draw):
    """Arguments of the core's functions: shapes that fit or not, any values and layouts."""
    stacks_count = draw(st.integers(0, 3))
    layers = draw(st.integers(0, 3))
    count = draw(st.integers(0, 4))
    media = layers + 2 if draw(st.integers(0, 4)) else draw(st.integers(0, 5))
    columns = count if draw(st.integers(0, 4)) else draw(st.integers(0, 5))
    d = draw(layouts(draw(hostile((stacks_count, layers), np.float64))))
    n = draw(layouts(draw(hostile((media, columns), np.complex128))))
    wl = draw(layouts(draw(hostile((count,), np.float64))))
    angles = draw(layouts(draw(hostile((draw(st.integers(0, 3)),), np.float64))))
    return d, n, wl, angles


def _core_calls(d, n, wl, angles):
    theta = float(angles[0]) if angles.size else 0.3
    single = d[0] if d.shape[0] else np.zeros(d.shape[1])
    flat = np.zeros_like(n)
    return {
        "amplitudes": lambda: _core.amplitudes(d, n, wl, angles, None, True, "sp"),
        "amplitudes-transverse": lambda: _core.amplitudes(
            d, n, wl, None, np.ones((2, wl.size)), False, "u", reference=np.ones((2, 2, wl.size))
        ),
        "analyse": lambda: _core.analyse(single, n, wl, theta, True, True),
        "analyse-reference": lambda: _core.analyse(
            single, n, wl, None, False, True, transverse=wl * 0.0, reference=np.ones((2, wl.size))
        ),
        "index_derivatives": lambda: _core.index_derivatives(single, n, wl, theta, jacobian=True),
        "frequency": lambda: _core.frequency(single, n, flat, flat, wl, theta, 299.792458),
        "frequency_ratios": lambda: _core.frequency_ratios(
            single, n, flat, flat, wl, theta, 299.792458
        ),
        "needle_terms": lambda: _core.needle_terms(
            single, n, wl, theta, n[:1], np.zeros(single.size, np.int64), single * 0.0
        ),
    }


@pytest.mark.filterwarnings("ignore:invalid value encountered:RuntimeWarning")
@FUZZ
@given(
    core_arguments(),
    st.sampled_from(
        [
            "amplitudes",
            "amplitudes-transverse",
            "analyse",
            "analyse-reference",
            "index_derivatives",
            "frequency",
            "frequency_ratios",
            "needle_terms",
        ]
    ),
)
def test_the_core_called_directly_fails_cleanly_or_returns_its_shapes(arguments, name):
    before = _bits([np.ascontiguousarray(a) for a in arguments])
    outcomes = []
    for _ in range(2):
        try:
            result = _core_calls(*arguments)[name]()
        except (TypeError, ValueError) as error:
            assert str(error)
            outcomes.append(str(error))
        else:
            arrays = [r for r in result if r is not None]
            assert all(a.dtype in (np.float64, np.complex128) for a in arrays)
            # Wavelengths last, or second (per-layer and per-medium derivatives).
            count = arguments[2].size
            assert all(count in (a.shape[-1], a.shape[1]) for a in arrays)
            outcomes.append(_bits(arrays))
        assert _bits([np.ascontiguousarray(a) for a in arguments]) == before
    # NaN and infinite values keep their bits: the same outcome twice.
    assert outcomes[0] == outcomes[1]


def test_the_public_functions_fuzzed_above_cover_every_optics_evaluation():
    evaluations = {
        name
        for name in optics.__all__
        if callable(getattr(optics, name))
        and name != "ellipsometry"  # of a Stack: its arrays are the Stack's
        and not isinstance(getattr(optics, name), type)
    }
    covered = {"ellipsometry_arrays" if name == "ellipsometry" else name for name in CALLS}
    assert evaluations <= covered, evaluations - covered


@pytest.mark.parametrize("name", sorted(CALLS))
def test_a_plain_stack_evaluates_in_every_fuzzed_call(name):
    # The fuzzed calls themselves are sound: an ordinary stack gives finite numbers.
    d = np.array([100.0, 80.0])
    n = np.array([[1.0], [1.38], [2.1 + 0.01j], [1.52]]) * np.ones(3)
    result = _results(CALLS[name](d, n, np.array([450.0, 600.0, 750.0]), 30.0))
    assert all(np.all(np.isfinite(a)) for a in result)
