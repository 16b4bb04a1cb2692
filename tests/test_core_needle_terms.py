"""The toolkit core's needle terms: the change of r and t per unit thickness of a thin layer of
each candidate index inserted at each depth, against the tangential-field formulation in NumPy
(needle_oracle.py), against a real insertion of a 1e-4 nm layer evaluated by the core, and against
the thickness derivative (a needle of the host's own medium thickens the host)."""

import math

import numpy as np
import pytest
from needle_oracle import insertion_terms

from filmox_tools import _core

WL = np.linspace(420.0, 900.0, 13)
SILVER = 0.05 + 4.0j


def _stack(kind):
    """(d, n, theta): 'lossless' dielectrics at an angle, 'absorbing' layers and exit, 'metal' (a
    silver film between dielectrics), 'evanescent' (a low-index gap past the critical angle)."""
    d = np.array([95.0, 140.0, 61.0])
    n = np.empty((5, WL.size), dtype=np.complex128)
    n[0] = 1.0
    n[1] = 2.1 + 0.05 * (600.0 / WL)
    n[2] = 1.46
    n[3] = 1.9
    n[4] = 1.52
    theta = 0.5
    if kind == "absorbing":
        n[1] += 0.04j
        n[3] += 0.3j
        n[4] = 1.7 + 0.2j
    elif kind == "metal":
        n[2] = 0.06 + 4.2j * WL / 633.0
        d[1] = 40.0
    elif kind == "evanescent":
        n[0] = 1.8
        n[2] = 1.0
        d[1] = 300.0
        theta = 0.9  # 1.8 sin(0.9) = 1.41 > 1: the gap is evanescent, the others not
    return d, n, theta


CANDIDATES = np.array(
    [np.full(WL.size, 1.38), np.full(WL.size, 2.35 + 0.01j), 0.1 + 3.0j * WL / 600]
)
LAYER = np.array([0, 0, 1, 1, 1, 2, 2], dtype=np.int64)
OFFSET = np.array([0.0, 30.0, 0.0, 17.5, -1.0, 61.0, 60.0])  # -1: the layer's end


def _depths(d):
    offset = OFFSET.copy()
    offset[offset < 0] = d[LAYER[offset < 0]]
    return LAYER, offset


def _call(d, n, theta, incidence):
    layer, offset = _depths(d)
    if incidence == "angle":
        return _core.needle_terms(d, n, WL, theta, CANDIDATES, layer, offset)
    beta = n[0].real * math.sin(theta)
    return _core.needle_terms(
        d, n, WL, None, CANDIDATES, layer, offset, transverse=np.full(WL.size, beta)
    )


@pytest.mark.parametrize("incidence", ["angle", "transverse"])
@pytest.mark.parametrize("kind", ["lossless", "absorbing", "metal", "evanescent"])
def test_needle_terms_equal_the_tangential_field_formulation(kind, incidence):
    d, n, theta = _stack(kind)
    r, t, dr, dt = _call(d, n, theta, incidence)
    assert dr.shape == dt.shape == (2, 3, LAYER.size, WL.size)
    layer, offset = _depths(d)
    for row in (0, 1):
        # tmm's r_p is the negative of the tangential one; t differs by a constant factor, so
        # dD/D = -dt/t.
        sign = 1 if row == 0 else -1
        r_o, dd_o, dr_o = insertion_terms(
            d, n, CANDIDATES, WL, n[0].real * math.sin(theta), row, layer, offset
        )
        np.testing.assert_allclose(r[row], sign * r_o, rtol=1e-12, atol=1e-14)
        scale = np.max(np.abs(dr_o))
        np.testing.assert_allclose(dr[row], sign * dr_o, rtol=1e-9, atol=1e-12 * scale)
        relative = -dt[row] / t[row]
        np.testing.assert_allclose(relative, dd_o, rtol=1e-9, atol=1e-12 * np.max(np.abs(dd_o)))


def _inserted(d, n, candidate, layer, offset, thickness):
    """The stack with a layer of the candidate's indices and `thickness` inside `layer`."""
    d_new = np.concatenate([d[:layer], [offset, thickness, d[layer] - offset], d[layer + 1 :]])
    n_new = np.concatenate([n[: layer + 2], candidate[np.newaxis], n[layer + 1 :]])
    return d_new, n_new


@pytest.mark.parametrize("kind", ["absorbing", "metal", "evanescent"])
def test_needle_terms_are_the_change_from_a_thin_layer(kind):
    d, n, theta = _stack(kind)
    r, t, dr, dt = _call(d, n, theta, "angle")
    h = 1e-4
    layer, offset = _depths(d)
    for c in range(len(CANDIDATES)):
        for k in range(LAYER.size):

            def change(thickness, c=c, k=k):
                moved = _inserted(d, n, CANDIDATES[c], layer[k], offset[k], thickness)
                r_new, t_new, *_ = _core.analyse(*moved, WL, theta, False, False)
                return (np.array([r_new, t_new]) - np.array([r, t])) / thickness

            # The change per nm, with its term of first order in the thickness taken out
            # (Richardson): what remains is the derivative to about 1e-8 of its scale.
            want = 2 * change(h) - change(2 * h)
            for got, name, index in ((dr, "dr", 0), (dt, "dt", 1)):
                np.testing.assert_allclose(
                    got[:, c, k],
                    want[index],
                    rtol=1e-6,
                    atol=1e-7 * np.max(np.abs(want[index])),
                    err_msg=f"{name}, candidate {c}, depth {k}",
                )


@pytest.mark.parametrize("kind", ["lossless", "absorbing", "metal", "evanescent"])
def test_a_needle_of_the_host_medium_is_the_thickness_derivative(kind):
    """Thickening a layer anywhere inside it changes r and t as thickening it at its end."""
    d, n, theta = _stack(kind)
    layer, offset = _depths(d)
    hosts = n[layer + 1]  # (Z, W): each depth's own medium as a candidate
    _, _, dr, dt = _core.needle_terms(d, n, WL, theta, hosts, layer, offset)
    _, _, dr_dh, dt_dh, _, _ = _core.analyse(d, n, WL, theta, True, False)
    for k, host in enumerate(layer):
        for got, want in ((dr[:, k, k], dr_dh[:, :, host]), (dt[:, k, k], dt_dh[:, :, host])):
            np.testing.assert_allclose(got, want, rtol=1e-11, atol=1e-14 * np.max(np.abs(want)))


def test_needle_terms_of_many_wavelengths_equal_those_of_one_at_a_time():
    """On the worker pool and on the calling thread alike, each wavelength's terms are its own."""
    d, n, theta = _stack("absorbing")
    wl = np.linspace(400.0, 1000.0, 701)
    n_many = np.repeat(n[:, :1], wl.size, axis=1) * (1 + 1e-4 * np.arange(wl.size))
    candidates = np.repeat(CANDIDATES[:, :1], wl.size, axis=1)
    layer, offset = _depths(d)
    many = _core.needle_terms(d, n_many, wl, theta, candidates, layer, offset)
    for j in (0, 350, 700):
        one = _core.needle_terms(
            d, n_many[:, j : j + 1], wl[j : j + 1], theta, candidates[:, j : j + 1], layer, offset
        )
        for a, b in zip(many, one):
            np.testing.assert_array_equal(a[..., j : j + 1], b)


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"layer": np.array([3], dtype=np.int64)}, r"layer\[0\] is 3 but the stack has 3 layers"),
        ({"layer": np.array([-1], dtype=np.int64)}, r"layer\[0\] is -1"),
        ({"offset": np.array([-0.5])}, r"offset\[0\] is -0.5.* from 0 to its thickness"),
        ({"offset": np.array([95.5])}, r"offset\[0\] is 95.5.* layer 0 is 95"),
        ({"offset": np.array([math.nan])}, r"offset\[0\] is nan"),
        ({"offset": np.array([1.0, 2.0])}, "layer has 1 depths but offset has 2"),
        ({"candidates": CANDIDATES[:, :5]}, "candidates has 5 columns but wl has 13"),
    ],
)
def test_bad_depths_and_candidates_are_refused(changes, message):
    d, n, theta = _stack("lossless")
    arguments = {
        "candidates": CANDIDATES,
        "layer": np.array([0], dtype=np.int64),
        "offset": np.array([10.0]),
        **changes,
    }
    with pytest.raises(ValueError, match=message):
        _core.needle_terms(
            d, n, WL, theta, arguments["candidates"], arguments["layer"], arguments["offset"]
        )
