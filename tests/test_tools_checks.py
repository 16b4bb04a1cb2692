"""check_stack: every stack it accepts evaluates, every one it refuses gets a message that names
the array and says what to pass; the toolkit's entry points check their inputs first."""

import multiprocessing

import filmox
import numpy as np
import pytest
from refusals import assert_refused, refusal_table

from filmox_tools import Stack, check_stack, coated_plate, materials

W = 50


def arrays(layers=1, columns=W, wavelengths=W):
    d = np.full(layers, 100.0)
    n = np.full((layers + 2, columns), 1.5 + 0j)
    n[0] = 1.0
    wl = np.linspace(400.0, 800.0, wavelengths)
    return d, n, wl


def replaced(**changes):
    d, n, wl = arrays()
    values = {"d": d, "n": n, "wl": wl}
    values.update(changes)
    return values["d"], values["n"], values["wl"]


def with_index(row, column, value):
    d, n, wl = arrays()
    n[row, column] = value
    return d, n, wl


CASES = {
    "int-wl": (
        replaced(wl=np.arange(400, 450)),
        TypeError,
        "wl must be float64, got int64: pass np.asarray(wl, dtype=float)",
    ),
    "float32-wl": (
        replaced(wl=np.linspace(400.0, 800.0, W).astype(np.float32)),
        TypeError,
        "wl must be float64, got float32: pass np.asarray(wl, dtype=float)",
    ),
    "list-d": (
        replaced(d=[100.0]),
        TypeError,
        "d must be a NumPy array, got list: pass np.asarray(d, dtype=float)",
    ),
    "float-n": (
        replaced(n=np.ones((3, W))),
        TypeError,
        "n must be complex128, got float64: pass np.asarray(n, dtype=complex)",
    ),
    "1-D-n": (
        replaced(n=np.ones(W, dtype=complex)),
        ValueError,
        "n must be 2-D (media x wavelengths), got shape (50,)",
    ),
    "one-medium": (
        replaced(n=np.ones((1, W), dtype=complex)),
        ValueError,
        "n has 1 row, but a stack needs at least 2 (the incidence medium first, the exit medium "
        "last): add the missing media as rows of n",
    ),
    "missing-thickness": (
        replaced(d=np.zeros(0)),
        ValueError,
        "n has 3 rows, so d needs at least 1 thickness, got 0",
    ),
    "extra-thickness": (
        replaced(d=np.array([100.0, 50.0])),
        ValueError,
        "n has 3 rows, so d needs 1 thickness, got 2: filmox would ignore the extra ones; drop "
        "them or add their layers to n",
    ),
    "missing-columns": (
        arrays(columns=40),
        ValueError,
        "n has 40 columns but wl has 50 wavelengths",
    ),
    "transposed-n": (
        replaced(n=np.ones((W, 3), dtype=complex)),
        ValueError,
        "n has 3 columns but wl has 50 wavelengths: n looks transposed (rows are media, columns "
        "wavelengths), pass n.T",
    ),
    "extra-columns": (
        arrays(columns=60),
        ValueError,
        "n has 60 columns but wl has 50 wavelengths: filmox would ignore the extra columns; pass "
        "one column per wavelength",
    ),
    "negative-d": (
        replaced(d=np.array([-5.0])),
        ValueError,
        "d must hold finite thicknesses >= 0 in the unit of wl, got -5.0 at index 0",
    ),
    "zero-wl": (
        replaced(wl=np.linspace(0.0, 800.0, W)),
        ValueError,
        "wl must hold positive, finite vacuum wavelengths, got 0.0 at index 0",
    ),
    "nan-index": (
        with_index(1, 7, np.nan),
        ValueError,
        "n has a NaN or infinite index at row 1, column 7 (wl = 457.143): check the material "
        "of that medium",
    ),
    "lossy-incidence": (
        with_index(0, 2, 1.0 + 0.1j),
        ValueError,
        "n[0] is the incidence medium and must be lossless (real), got (1+0.1j) at "
        "wl = 416.327: light must arrive through a transparent medium",
    ),
    "zero-real-part": (
        with_index(1, 3, 0.5j),
        ValueError,
        "n has an index with a real part <= 0 at row 1, column 3 (wl = 424.49), got 0.5j: the "
        "real part of a refractive index is positive; check the material of that medium",
    ),
    "negative-real-part": (
        with_index(2, 0, -1.5 + 0j),
        ValueError,
        "n has an index with a real part <= 0 at row 2, column 0 (wl = 400), got (-1.5+0j): the "
        "real part of a refractive index is positive; check the material of that medium",
    ),
    "gain": (
        with_index(2, 5, 1.5 - 0.01j),
        ValueError,
        "n has k < 0 (gain) at row 2, column 5 (wl = 440.816), got (1.5-0.01j): absorption is "
        "n + ik with k > 0; pass np.conj(n) if the data use n - ik, or allow_gain=True if the "
        "gain is intended",
    ),
    "masked-d": (
        replaced(d=np.ma.masked_array([-5.0], mask=[True])),
        TypeError,
        "d is a masked array, but filmox would use the values under its mask: pass "
        "d.filled(value) with the value you mean, or drop the masked entries",
    ),
    "masked-n": (
        replaced(n=np.ma.masked_invalid(arrays()[1])),
        TypeError,
        "n is a masked array, but filmox would use the values under its mask: pass "
        "n.filled(value) with the value you mean, or drop the masked entries",
    ),
}


REFUSALS = {
    name: ((lambda arrays=arrays: check_stack(*arrays)), error, message)
    for name, (arrays, error, message) in CASES.items()
}


@refusal_table(REFUSALS)
def test_check_stack_messages_are_exact(call, error, message):
    assert_refused(call, error, message)


def test_check_stack_accepts_a_valid_stack_in_any_memory_layout():
    d, n, wl = arrays(layers=2)
    assert check_stack(d, np.asfortranarray(n), wl[::-1].copy()[::-1]) is None


def test_check_stack_accepts_gain_only_when_asked_and_never_in_the_incidence_medium():
    d, n, wl = with_index(1, 5, 1.5 - 0.01j)
    assert check_stack(d, n, wl, allow_gain=True) is None
    d, n, wl = with_index(0, 5, 1.0 - 0.01j)
    with pytest.raises(ValueError, match="n\\[0\\] is the incidence medium and must be lossless"):
        check_stack(d, n, wl, allow_gain=True)


def simulate_or_failure(d, n, wl):
    try:
        filmox.DataPy(d, n, wl, 0.0, 0.0).simulate()
    except BaseException as error:  # InternalFailure derives from BaseException
        if type(error).__name__ != "InternalFailure":
            raise
        return "InternalFailure"
    return "ok"


@pytest.mark.parametrize(
    "shape",
    [
        (0, 2, 5, 5),
        (1, 3, 5, 5),
        (0, 3, 5, 5),
        (2, 3, 5, 5),
        (1, 3, 4, 5),
        (1, 3, 6, 5),
        (0, 1, 5, 5),
    ],
)
def test_stacks_check_stack_accepts_never_fail_inside_filmox(shape):
    thicknesses, rows, columns, wavelengths = shape
    d = np.full(thicknesses, 50.0)
    n = np.full((rows, columns), 1.5 + 0j)
    wl = np.linspace(400.0, 700.0, wavelengths)
    try:
        check_stack(d, n, wl)
    except ValueError:
        accepted = False
    else:
        accepted = True
    outcome = simulate_or_failure(d, n, wl)
    if accepted:
        assert outcome == "ok"
    # Every stack that fails inside filmox is refused by check_stack first.
    if outcome == "InternalFailure":
        assert not accepted


def reflectance_in_worker(stack):
    d, n, wl = stack
    check_stack(d, n, wl)
    return filmox.DataPy(d, n, wl, 0.0, 0.0).simulate().r


def test_a_bad_stack_in_a_process_pool_raises_in_the_parent_instead_of_hanging():
    good = arrays()
    bad = arrays(columns=40)
    with multiprocessing.get_context("fork").Pool(1) as pool:
        result = pool.map_async(reflectance_in_worker, [good, bad])
        with pytest.raises(ValueError, match="n has 40 columns but wl has 50 wavelengths"):
            result.get(timeout=60)


ENTRY_POINTS = {
    "int-wl": (
        lambda: Stack([(1.38, 100.0)]).spectrum(np.arange(400, 800)),
        TypeError,
        "wl must be float64, got int64: pass np.asarray(wl, dtype=float)",
    ),
    "list-wl-of-ints": (
        lambda: Stack([(1.38, 100.0)]).spectrum([500, 600]),
        TypeError,
        "wl must be float64, got int64: pass np.asarray(wl, dtype=float)",
    ),
    "angle": (
        lambda: Stack([(1.38, 100.0)]).spectrum(np.array([500.0]), 95.0),
        ValueError,
        ("angle_deg must be an angle of incidence in degrees", "got 95.0"),
    ),
    "pol": (
        lambda: Stack([(1.38, 100.0)]).spectrum(np.array([500.0]), pol="x"),
        ValueError,
        "pol must be 's', 'p' or 'u' (unpolarised), got 'x'",
    ),
    "sweep-angle": (
        lambda: Stack([(1.38, 100.0)]).sweep(np.array([500.0]), [10.0, 90.0]),
        ValueError,
        ("angles_deg[1] must be an angle", "got 90.0"),
    ),
    "sweep-angles-2-D": (
        lambda: Stack([(1.38, 100.0)]).sweep(np.array([500.0]), [[10.0]]),
        TypeError,
        ("angles_deg must be a 1-D sequence of angles in degrees", "shape (1, 1)"),
    ),
    "thickness": (
        lambda: Stack([(1.38, -1.0)]),
        ValueError,
        "the thickness of layers[0] must be a finite thickness >= 0 in nm, got -1.0",
    ),
    "pair": (
        lambda: Stack([(1.38,)]),
        TypeError,
        ("layers[0] must be a (material, thickness in nm) pair",),
    ),
    "material": (
        lambda: Stack([("MgF2", 90.0)]),
        TypeError,
        ("the material of layers[0] must be a material", "got str"),
    ),
    "lossy-incidence": (
        lambda: Stack([(1.38, 100.0)], incidence=1.0 + 0.1j).spectrum(np.array([500.0])),
        ValueError,
        ("n[0] is the incidence medium and must be lossless",),
    ),
    "material-shape": (
        lambda: Stack([(lambda wl: wl[:1] * 0 + 1.5, 10.0)]).spectrum(np.ones(3) * 500),
        ValueError,
        ("the material of layer 0 (<lambda>) returned shape (1,) for 3 wavelengths",),
    ),
    "table-range": (
        lambda: Stack([(materials.SILVER, 10.0)]).spectrum(np.array([250.0])),
        ValueError,
        ("SILVER is tabulated from",),
    ),
    "plate-thickness": (
        lambda: coated_plate(materials.BK7, -1.0, np.array([500.0])),
        ValueError,
        "thickness_mm must be a finite substrate thickness >= 0 in mm, got -1.0",
    ),
    "plate-wl": (
        lambda: coated_plate(materials.BK7, 1.0, np.array([500]), pol="s"),
        TypeError,
        ("wl must be float64, got int64",),
    ),
    "batch-rows": (
        lambda: Stack([(1.38, 100.0)]).batch(np.array([500.0]), thicknesses=[1.0, 2.0]),
        TypeError,
        ("thicknesses must be a 2-D float64 array (stacks, layers) in nm",),
    ),
}


@refusal_table(ENTRY_POINTS)
def test_entry_points_check_their_inputs_first(call, error, message):
    assert_refused(call, error, message)
