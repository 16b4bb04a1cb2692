"""Every entry point of the toolkit checks the arrays it evaluates as check_stack does, with
check_stack's messages (gain, a real part <= 0, n = 0, NaN, an index modulus outside 1e-4 to 1e4,
an absorbing incidence medium, masked arrays, negative thicknesses); reads k = -0 as +0 on every
path; takes the arrays users have (columns of structured arrays, Fortran-ordered, read-only and
reversed arrays, lists, tuples, pandas Series) with the bits of a plain copy; and says what was
wrong, with which argument, where a value would overflow or a grid cannot be weighted.
"""

import math
import warnings

import numpy as np
import pytest
import tmm
from refusals import assert_refused, refusal_table
from stacks import assert_same_bits

from filmox_tools import Stack, Target, check_stack, colour, fit_thicknesses, materials, optics

WL = np.array([500.0, 600.0, 700.0])
D = np.array([100.0, 80.0])


def indices(**rows):
    """Air | 1.38 | 2.1 + 0.01i | 1.52 at WL, with rows replaced: {row: value}."""
    n = np.empty((4, WL.size), dtype=np.complex128)
    for row, value in enumerate((1.0, 1.38, 2.1 + 0.01j, 1.52)):
        n[row] = value
    for row, value in rows.items():
        n[int(row[1:])] = value
    return n


def _flat(n):
    """Indices without dispersion: dn/dlambda and d2n/dlambda2 of zero, shaped as n."""
    return np.zeros(np.shape(n), dtype=np.complex128)


def _rows(d):
    """d as the one row of a batch, in the container it came in."""
    return [d] if isinstance(d, list) else d[np.newaxis]


def _transverse(n):
    """Half the incidence medium's index at each wavelength, as n_0 sin(theta_0)."""
    return 0.5 * np.asarray(n)[0].real


def assert_same_results(got, want, label):
    """Equal bits in every value of two results (arrays, or named tuples of arrays)."""
    pairs = zip(got, want) if isinstance(want, tuple) else [(got, want)]
    for g, w in pairs:
        g, w = np.asarray(g), np.asarray(w)
        if np.iscomplexobj(w):
            g, w = g.view(np.float64), w.view(np.float64)
        assert_same_bits(g.ravel(), w.ravel(), label)


# Every function of the toolkit that evaluates arrays d, n, wl.
ENTRY_POINTS = {
    "amplitudes": lambda d, n: optics.amplitudes(d, n, WL, 30.0),
    "batch": lambda d, n: optics.batch(_rows(d), n, WL, [0.0, 30.0]),
    "jacobian": lambda d, n: optics.jacobian(d, n, WL, 30.0, quantity="A"),
    "phase": lambda d, n: optics.phase(d, n, WL, 30.0, "p"),
    "group_delay": lambda d, n: optics.group_delay(d, n, WL, dn_dwl=_flat(n), d2n_dwl2=_flat(n)),
    "gdd": lambda d, n: optics.gdd(d, n, WL, 30.0, "s", dn_dwl=_flat(n), d2n_dwl2=_flat(n)),
    "frequency_derivatives": lambda d, n: optics.frequency_derivatives(
        d, n, WL, dn_dwl=_flat(n), d2n_dwl2=_flat(n)
    ),
    "absorptance": lambda d, n: optics.absorptance(d, n, WL, 30.0),
    "field": lambda d, n: optics.field(d, n, WL, 30.0, z_nm=[-10.0, 50.0, 400.0]),
    "ellipsometry": lambda d, n: optics.ellipsometry_arrays(d, n, WL, 65.0),
    "face_spectra": lambda d, n: optics.face_spectra(d, n, WL, _transverse(n)),
}

# id: (d, n, error, message)
BAD_VALUES = {
    "gain": (
        D,
        indices(n2=1.38 - 0.5j),
        ValueError,
        "n has k < 0 (gain) at row 2, column 0 (wl = 500), got (1.38-0.5j): absorption is "
        "n + ik with k > 0; pass np.conj(n) if the data use n - ik",
    ),
    "negative-real-part": (
        D,
        indices(n1=-1.38),
        ValueError,
        "n has an index with a real part <= 0 at row 1, column 0 (wl = 500), got (-1.38+0j): "
        "the real part of a refractive index is positive; check the material of that medium",
    ),
    "zero-index": (
        D,
        indices(n3=0.0),
        ValueError,
        ("n has an index with a real part <= 0 at row 3, column 0 (wl = 500), got 0j",),
    ),
    "nan-index": (
        D,
        indices(n1=complex(1.38, math.nan)),
        ValueError,
        "n has a NaN or infinite index at row 1, column 0 (wl = 500): check the material of "
        "that medium",
    ),
    "huge-index": (
        D,
        indices(n1=1e155),
        ValueError,
        "n has an index of modulus 1e+155 at row 1, column 0 (wl = 500): indices of modulus "
        "0.0001 to 10000 are evaluated (beyond, the Fresnel coefficients of a boundary lose their "
        "precision to the contrast); check the material of that medium",
    ),
    "tiny-index": (
        D,
        indices(n2=1e-200),
        ValueError,
        ("n has an index of modulus 1e-200 at row 2, column 0 (wl = 500)",),
    ),
    "absorbing-incidence": (
        D,
        indices(n0=1.0 + 0.1j),
        ValueError,
        "n[0] is the incidence medium and must be lossless (real), got (1+0.1j) at wl = 500: "
        "light must arrive through a transparent medium",
    ),
    "negative-thickness": (
        np.array([100.0, -5.0]),
        indices(),
        ValueError,
        ("d must hold finite thicknesses >= 0 in the unit of wl, got -5.0 at index",),
    ),
    "masked-thickness": (
        np.ma.masked_array([100.0, -5.0], mask=[False, True]),
        indices(),
        TypeError,
        "d is a masked array, but filmox would use the values under its mask: pass "
        "d.filled(value) with the value you mean, or drop the masked entries",
    ),
    "masked-index": (
        D,
        np.ma.masked_array(indices(), mask=indices().real > 2.0),
        TypeError,
        ("n is a masked array, but filmox would use the values under its mask",),
    ),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS.values(), ids=ENTRY_POINTS.keys())
@pytest.mark.parametrize(("d", "n", "error", "message"), BAD_VALUES.values(), ids=BAD_VALUES.keys())
def test_every_entry_point_refuses_what_check_stack_refuses(entry, d, n, error, message):
    # (The incidence medium of face_spectra is lit at its own transverse index: its message
    # for an absorbing incidence medium is the same.)
    assert_refused(lambda: entry(d, n), error, message)


def test_check_stack_refuses_the_same_with_its_allow_gain_option():
    d, n, _, message = BAD_VALUES["gain"]
    assert_refused(
        lambda: check_stack(d, n, WL),
        ValueError,
        message + ", or allow_gain=True if the gain is intended",
    )
    check_stack(d, n, WL, allow_gain=True)
    for case in ("huge-index", "tiny-index", "zero-index"):
        d, n, error, message = BAD_VALUES[case]
        assert_refused(lambda d=d, n=n: check_stack(d, n, WL, allow_gain=True), error, message)


def test_a_batch_names_the_stack_and_layer_at_fault():
    d = np.array([[100.0, 80.0], [100.0, -3.0]])
    n = np.stack([indices(), indices(n2=1.38 - 0.5j)])
    assert_refused(
        lambda: optics.batch(d, n[0], WL),
        ValueError,
        "d must hold finite thicknesses >= 0 in the unit of wl, got -3.0 at index (1, 1) (layer 1 "
        "of stack 1)",
    )
    assert_refused(
        lambda: optics.batch(d[:1].repeat(2, axis=0), n, WL),
        ValueError,
        ("n has k < 0 (gain) at row 2, column 0 of stack 1 (wl = 500)",),
    )
    masked = np.ma.masked_array(d, mask=d < 0)
    stack = Stack([(1.38, 100.0), (2.1, 80.0)])
    assert_refused(lambda: stack.batch(WL, thicknesses=masked), TypeError, ("d is a masked",))


# Materials whose indices leave the evaluated range: named in the message, whatever evaluates.
MATERIAL_METHODS = {
    "spectrum": lambda stack: stack.spectrum(WL, 30.0),
    "jacobian": lambda stack: stack.jacobian(WL),
    "batch": lambda stack: stack.batch(WL),
    "group_delay": lambda stack: stack.group_delay(WL),
    "field": lambda stack: stack.field(WL, z_nm=[10.0]),
}


def huge(wl):
    return np.full(wl.shape, 1e155 + 0j)


def tiny(wl):
    return np.full(wl.shape, 2e-200 + 0j)


# (material, the words that name it in the message)
WILD_MATERIALS = {
    "huge-material": (materials.constant(1e155, name="wild"), "wild returned 1e+155+0j"),
    "tiny-material": (materials.constant(2e-200, name="wild"), "wild returned 2e-200+0j"),
    "huge-function": (huge, "the material of layer 0 (huge) returned 1e+155+0j"),
    "tiny-function": (tiny, "the material of layer 0 (tiny) returned 2e-200+0j"),
}


@pytest.mark.parametrize("method", MATERIAL_METHODS.values(), ids=MATERIAL_METHODS.keys())
@pytest.mark.parametrize(("material", "words"), WILD_MATERIALS.values(), ids=WILD_MATERIALS.keys())
def test_a_material_beyond_the_index_range_is_named(method, material, words):
    stack = Stack([(material, 100.0)])
    assert_refused(
        lambda: method(stack),
        ValueError,
        (f"{words} at 500 nm: indices of modulus 0.0001 to 10000 are evaluated",),
    )


def _minus_zero(n):
    """n with its zero imaginary parts written -0, as np.conj of a real index gives them."""
    return np.where(n.imag == 0, np.conj(n.real + 0j), n)


# A frustrated total reflection: glass | 300 nm of air | glass at 60 degrees, the gap's k
# written -0; and a glass prism on air beyond the critical angle, the exit medium's k -0.
GAP = (np.array([300.0]), np.array([[1.5], [1.0], [1.5]], dtype=complex) * np.ones(3))
PRISM = (np.array([100.0]), np.array([[1.5], [1.38], [1.0]], dtype=complex) * np.ones(3))
ZERO_K_CALLS = {
    **ENTRY_POINTS,
    "absorptance-p": lambda d, n: optics.absorptance(d, n, WL, 60.0, "p"),
    "field-gap": lambda d, n: optics.field(d, n, WL, 60.0, "u", z_nm=[-5.0, 150.0, 1300.0]),
    "jacobian-60": lambda d, n: optics.jacobian(d, n, WL, 60.0, quantity="T"),
}


@pytest.mark.parametrize("call", ZERO_K_CALLS.values(), ids=ZERO_K_CALLS.keys())
@pytest.mark.parametrize("stack", [GAP, PRISM], ids=["gap", "prism"])
def test_a_zero_k_written_minus_zero_is_plus_zero_everywhere(call, stack):
    d, n = stack
    minus = _minus_zero(n)
    assert np.all(np.signbit(minus.imag))
    assert_same_results(call(d, minus), call(d, n), "k = -0")


@pytest.mark.parametrize("pol", ["s", "p"])
def test_the_field_of_an_evanescent_exit_medium_decays(pol):
    # 1 um into air behind glass at 60 degrees: tmm's |E|^2 (its evanescent branch decays).
    d, n = PRISM
    z = np.array([100.0 + 1000.0])
    got = optics.field(d, _minus_zero(n), WL, 60.0, pol, z_nm=z)[0]
    structure = [np.inf, 100.0, np.inf]
    for j, wl in enumerate(WL):
        data = tmm.coh_tmm(pol, [1.5, 1.38, 1.0], structure, math.radians(60.0), wl)
        layer, depth = tmm.find_in_structure_with_inf(structure, z[0])
        fields = tmm.position_resolved(layer, depth, data)
        e2 = abs(fields["Ex"]) ** 2 + abs(fields["Ey"]) ** 2 + abs(fields["Ez"]) ** 2
        assert got[j] == pytest.approx(e2, rel=1e-9, abs=1e-300)
        assert got[j] < 1e-5


def _structured_column(values):
    """A column of a structured array whose records mix a float64 and an int32: strided by 12
    bytes, which no float64 element divides (np.genfromtxt(..., names=True) makes these)."""
    records = np.zeros(values.size, dtype=[("wl", "f8"), ("counts", "i4")])
    records["wl"] = values
    return records["wl"]


def _pandas(values):
    pandas = pytest.importorskip("pandas")
    return pandas.Series(values)


def _read_only(values):
    copy = values.copy()
    copy.flags.writeable = False
    return copy


LAYOUTS = {
    "structured-column": _structured_column,
    "reversed": lambda a: a[::-1].copy()[::-1],
    "read-only": _read_only,
    "list": lambda a: a.tolist(),
    "tuple": lambda a: tuple(a.tolist()),
    "pandas-series": _pandas,
}

STACK = Stack(
    [(materials.TIO2, 110.0), (materials.SIO2, 170.0), (materials.SILVER, 30.0)],
    exit=materials.BK7,
)
GRID = np.linspace(450.0, 850.0, 21)
LAYOUT_CALLS = {
    "spectrum": lambda wl: STACK.spectrum(wl, 20.0),
    "sweep": lambda wl: STACK.sweep(wl, [0.0, 45.0], "p"),
    "jacobian": lambda wl: STACK.jacobian(wl, 20.0),
    "batch": lambda wl: STACK.batch(wl, [10.0], thicknesses=[[100.0, 160.0, 25.0]]),
    "group_delay": lambda wl: STACK.group_delay(wl),
    "absorptance": lambda wl: STACK.absorptance(wl, 40.0),
    "ellipsometry": lambda wl: STACK.ellipsometry(wl, 65.0),
    "optics-batch": lambda wl: optics.batch(STACK.thicknesses[np.newaxis], STACK.indices(GRID), wl),
    "target": lambda wl: Target("R", wl, 0.1).wl,
    "fit": lambda wl: fit_thicknesses(STACK, wl, STACK.spectrum(GRID).R).stack.thicknesses,
    "fit-measured": lambda wl: (
        fit_thicknesses(STACK, GRID, _same_layout(wl, STACK.spectrum(GRID).R)).stack.thicknesses
    ),
}


def _same_layout(like, values):
    """`values` in the container `like` came in (list, tuple, Series, or the array itself)."""
    if isinstance(like, (list, tuple)):
        return type(like)(values.tolist())
    if not isinstance(like, np.ndarray):
        return type(like)(values)
    return values


@pytest.mark.parametrize("call", LAYOUT_CALLS.values(), ids=LAYOUT_CALLS.keys())
@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_wavelengths_in_any_layout_users_have_give_the_bits_of_a_plain_array(call, layout):
    assert_same_results(call(layout(GRID)), call(GRID.copy()), "layout")


# A batch whose stacks have their own indices names the stack in its messages (below).
EVALUATIONS = {
    **ENTRY_POINTS,
    "batch-own-indices": lambda d, n: optics.batch(_rows(d), _rows(n), WL),
}

ARRAY_LAYOUTS = {
    "fortran-n": lambda d, n: (d, np.asfortranarray(n)),
    "read-only": lambda d, n: (_read_only(d), _read_only(n)),
    "transposed-copy": lambda d, n: (d[::-1].copy()[::-1], n.T.copy().T),
    "lists": lambda d, n: (d.tolist(), n.tolist()),
    "strided-d": lambda d, n: (_structured_column(d), n),
}


@pytest.mark.parametrize("entry", EVALUATIONS.values(), ids=EVALUATIONS.keys())
@pytest.mark.parametrize("layout", ARRAY_LAYOUTS.values(), ids=ARRAY_LAYOUTS.keys())
def test_arrays_in_any_layout_give_the_bits_of_a_plain_array(entry, layout):
    d, n = D.copy(), indices()
    assert_same_results(entry(*layout(d, n)), entry(d, n), "layout")


def test_no_entry_point_shows_the_bindings_signature_message():
    # Whatever the layout, the core is reached with arrays it takes, or a message in the
    # toolkit's words is raised first: never nanobind's "incompatible function arguments".
    odd = [
        WL.astype(">f8"),
        WL.astype(np.float32),
        np.array(["500", "600", "700"]),
        [500, 600, 700],
    ]
    for wl in odd:
        with pytest.raises((TypeError, ValueError)) as raised:
            STACK.spectrum(wl)
        assert "incompatible function arguments" not in str(raised.value)
        assert str(raised.value).startswith("wl must be float64, got")


# Messages for what used to surface as someone else's error.
MESSAGES = {
    "huge-weight": (
        lambda: Target("R", WL, 0.0, weight=1e200),
        ValueError,
        "weight must be at most 1e+150, got 1e+200: the merit sums the squares of the weighted "
        "deviations, which would overflow; scale all weights down together",
    ),
    "huge-group-delay": (
        lambda: Target("GD", WL, 1e308),
        ValueError,
        "value of a 'GD' target times its weight must stay within +-1e+150, got 1e+308 with "
        "weight 1: the merit sums the squares of the weighted deviations, which would overflow; "
        "give the value in fs",
    ),
    "weighted-gdd": (
        lambda: Target("GDD", WL, np.array([10.0, 1e148, 3.0]), weight=1000.0, pol="p"),
        ValueError,
        ("got 1e+148 at index 1 (wl = 600) with weight 1000", "give the value in fs^2"),
    ),
    "colour-off-grid": (
        lambda: colour(np.arange(380.1, 781.0, 5.0), np.full(81, 0.5)),
        ValueError,
        "wl must lie on whole multiples of its step for the colour (ASTM E308 tabulates its "
        "weights there), got 380.1 nm first with steps of 5 nm: pass for example "
        "np.arange(380.0, 781.0, 5)",
    ),
    "colour-target-off-grid": (
        lambda: Target("L*", np.arange(382.5, 781.0, 10.0), 50.0),
        ValueError,
        ("wl must lie on whole multiples of its step", "got 382.5 nm first", "steps of 10 nm"),
    ),
}


@refusal_table(MESSAGES)
def test_messages_say_what_was_wrong_and_with_which_argument(call, error, message):
    assert_refused(call, error, message)


@pytest.mark.parametrize("start", [360.0, 380.0, 400.0])
def test_colour_weights_grids_on_multiples_of_their_step(start):
    # colour-science itself, on the same grid, is the oracle.
    library = pytest.importorskip("colour")
    wl = np.arange(start, 781.0, 5.0)
    spectrum = 0.3 + 0.2 * np.sin(wl / 40.0)
    cmfs = library.MSDS_CMFS["CIE 1931 2 Degree Standard Observer"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", library.utilities.ColourRuntimeWarning)
        distribution = library.SpectralDistribution(spectrum, wl)
        want = library.sd_to_XYZ(distribution, cmfs, library.SDS_ILLUMINANTS["D65"])
    np.testing.assert_allclose(colour(wl, spectrum).XYZ, want, rtol=1e-12)
