"""filmox_tools.materials against published index values and closed forms of the formulas."""

import numpy as np
import pytest
from refusals import assert_refused, refusal_table

from filmox_tools import materials

# Photon energy to wavelength, for the tables printed against energy.
HC_EV_NM = 1239.841984


@pytest.mark.parametrize(
    ("material", "wavelength", "n_published", "tolerance"),
    [
        # SCHOTT data sheet: n_d of N-BK7 at the helium d line, 587.56 nm.
        (materials.BK7, 587.56, 1.5168, 5e-5),
        # Malitson (1965): fused silica n_d = 1.4585.
        (materials.FUSED_SILICA, 587.56, 1.4585, 5e-5),
        # Dodge (1984): MgF2 ordinary index 1.3777 at 587.6 nm.
        (materials.MGF2, 587.56, 1.3777, 1e-4),
    ],
    ids=["BK7", "fused-silica", "MgF2"],
)
def test_glasses_reproduce_their_published_d_line_index(
    material, wavelength, n_published, tolerance
):
    index = material(wavelength)
    assert index.dtype == np.complex128
    assert abs(index.real - n_published) < tolerance
    assert index.imag == 0.0


# Johnson and Christy (1972), Table I: (energy in eV, n, k).
JOHNSON_CHRISTY = {
    "SILVER": [(3.50, 0.10, 1.419), (2.50, 0.05, 3.093), (1.88, 0.05, 4.483), (1.26, 0.04, 6.992)],
    "GOLD": [(3.00, 1.46, 1.958), (2.38, 0.62, 2.081), (2.01, 0.21, 3.272), (1.51, 0.16, 5.083)],
}


@pytest.mark.parametrize("name", sorted(JOHNSON_CHRISTY))
def test_noble_metals_match_johnson_and_christy(name):
    material = getattr(materials, name)
    energies, n, k = np.array(JOHNSON_CHRISTY[name]).T
    index = material(HC_EV_NM / energies)
    np.testing.assert_allclose(index.real, n, atol=1e-9)
    np.testing.assert_allclose(index.imag, k, atol=1e-9)


@pytest.mark.parametrize("name", ["SILVER", "GOLD"])
def test_metal_tables_interpolate_between_rows_and_cover_300_to_1000_nm(name):
    material = getattr(materials, name)
    low, high = material.range_nm
    assert low < 300.0 and high > 1000.0
    # Halfway between the 1.88 and 2.01 eV rows, n and k lie between the published values.
    ends = np.array([HC_EV_NM / 1.88, HC_EV_NM / 2.01])
    between = material(ends.mean())
    index = material(ends)
    assert abs(between - index.mean()) < 1e-12


def test_metal_table_refuses_wavelengths_outside_it_naming_the_range():
    with pytest.raises(ValueError, match=r"SILVER is tabulated from 292\.4\d* to 1087\.5\d* nm"):
        materials.SILVER(np.array([500.0, 250.0]))


# A. D. Rakic, Appl. Opt. 34, 4755 (1995): measured n, k of evaporated aluminium films, which
# the Lorentz-Drude model of Rakic et al. (1998) was fitted to.
RAKIC_1995 = [(3.0, 0.5214, 5.0008), (2.0, 1.3660, 7.4051), (1.52, 2.7668, 8.2573)]


@pytest.mark.parametrize(("energy", "n", "k"), RAKIC_1995)
def test_aluminium_follows_the_measured_films_it_was_fitted_to(energy, n, k):
    index = materials.ALUMINIUM(HC_EV_NM / energy)
    # Over 300-1000 nm the 1998 fit stays within 12 % in n and 3.5 % in k of these data.
    assert abs(index.real / n - 1) < 0.12
    assert abs(index.imag / k - 1) < 0.035


def test_aluminium_is_the_published_lorentz_drude_model():
    # The model evaluated by hand from the parameters of Rakic et al. (1998) at 2 eV:
    # eps = 1 - f0 wp^2 / (E (E + i G0)) + sum_j fj wp^2 / (wj^2 - E^2 - i E Gj).
    energy, wp = 2.0, 14.98
    terms = [(0.227, 0.333, 0.162), (0.050, 0.312, 1.544), (0.166, 1.351, 1.808)]
    terms.append((0.030, 3.382, 3.473))
    eps = 1 - 0.523 * wp**2 / (energy * (energy + 0.047j))
    for f, gamma, omega in terms:
        eps += f * wp**2 / (omega**2 - energy**2 - 1j * energy * gamma)
    expected = complex(eps) ** 0.5
    assert abs(materials.ALUMINIUM(HC_EV_NM / energy) - expected) < 1e-12
    # and the value refractiveindex.info lists for this model at 620 nm
    assert abs(materials.ALUMINIUM(619.92) - (1.2803 + 7.1735j)) < 2e-3


@pytest.mark.parametrize(
    ("material", "wavelength", "n", "k"),
    [
        # Gao et al. (2013), SiO2 film; Gao et al. (2012), Ta2O5 film; Siefke et al. (2016), TiO2.
        (materials.SIO2, 500.0, 1.481613, 0.0),
        (materials.TA2O5, 400.0, 2.246896, 0.000327),
        (materials.TIO2, 501.00, 2.47961, 6.16e-7),
    ],
    ids=["SiO2", "Ta2O5", "TiO2"],
)
def test_film_tables_reproduce_their_sources_between_the_kept_rows(material, wavelength, n, k):
    # The tables keep a subset of the published rows; in between they must stay within the
    # interpolation error stated in their docstrings (5e-4).
    index = material(wavelength)
    assert abs(index.real - n) < 5e-4
    assert abs(index.imag - k) < 5e-4


ALL_NAMED = [
    "AIR",
    "BK7",
    "FUSED_SILICA",
    "MGF2",
    "SIO2",
    "TIO2",
    "TA2O5",
    "SILICON",
    "SILVER",
    "GOLD",
    "ALUMINIUM",
]


@pytest.mark.parametrize("name", ALL_NAMED)
def test_named_materials_absorb_with_positive_k_and_cite_a_source(name):
    material = getattr(materials, name)
    wl = np.linspace(350.0, 1000.0, 66)
    index = material(wl)
    assert index.shape == wl.shape and index.dtype == np.complex128
    assert np.all(index.real > 0) and np.all(index.imag >= 0)
    assert material.name == name
    doc = material.__doc__
    assert doc and doc != materials.Material.__doc__
    assert len(doc) > 100  # a source and its range, not just a name


def test_formula_constructors_match_their_formulas():
    wl = np.array([400.0, 633.0, 1550.0])
    lam = wl / 1000.0
    b, c = (1.2, 0.3), (0.01, 50.0)
    n_sellmeier = np.sqrt(1 + sum(bi * lam**2 / (lam**2 - ci) for bi, ci in zip(b, c)))
    np.testing.assert_allclose(materials.sellmeier(b, c)(wl), n_sellmeier, rtol=1e-15)
    n_cauchy = 1.45 + 0.004 / lam**2 + 0.0001 / lam**4
    np.testing.assert_allclose(materials.cauchy(1.45, 0.004, 0.0001)(wl), n_cauchy, rtol=1e-15)
    assert np.all(materials.constant(2.0 + 0.1j)(wl) == 2.0 + 0.1j)
    assert materials.constant(1.5)(600.0) == 1.5


def test_tabulated_interpolates_linearly_in_any_row_order():
    table = materials.tabulated([700.0, 500.0], [1.7, 1.5], [0.2, 0.0])
    index = table(np.array([500.0, 550.0, 700.0]))
    np.testing.assert_allclose(index, [1.5, 1.55 + 0.05j, 1.7 + 0.2j], rtol=1e-15)
    assert table.range_nm == (500.0, 700.0)
    with pytest.raises(ValueError, match=r"tabulated from 500 to 700 nm.*800 nm"):
        table(800.0)


ARGUMENTS = {
    "gain": (lambda: materials.constant(1.5 - 0.1j), ValueError, ("k >= 0",)),
    "string": (lambda: materials.constant("1.5"), TypeError, ("n must be a number, got str",)),
    "terms": (lambda: materials.sellmeier((1.0, 2.0), (0.1,)), ValueError, ("got 2 and 1",)),
    "nan": (lambda: materials.cauchy(float("nan")), ValueError, ("A must be finite",)),
    "negative-k": (
        lambda: materials.tabulated([1, 2], [1.5, 1.5], [0, -1]),
        ValueError,
        ("k of tabulated",),
    ),
    "repeat": (
        lambda: materials.tabulated([1, 1], [1.5, 1.5], [0, 0]),
        ValueError,
        ("two distinct",),
    ),
    "lengths": (
        lambda: materials.tabulated([1, 2], [1.5], [0, 0]),
        ValueError,
        ("same length",),
    ),
    "zero": (lambda: materials.BK7(np.array([500, 0.0])), ValueError, ("positive and finite",)),
    "complex": (lambda: materials.BK7(np.array([500j])), TypeError, ("pass np.asarray",)),
}


@refusal_table(ARGUMENTS)
def test_material_arguments_are_checked(call, error, message):
    assert_refused(call, error, message)


JC_SILVER_ROWS = [(1.88, 0.05, 4.483), (2.01, 0.06, 4.152), (2.13, 0.05, 3.858)]


@pytest.fixture
def silver_rows():
    wl_um = [HC_EV_NM / 1000 / e for e, _, _ in JC_SILVER_ROWS][::-1]
    n = [n for _, n, _ in JC_SILVER_ROWS][::-1]
    k = [k for _, _, k in JC_SILVER_ROWS][::-1]
    return np.array(wl_um), np.array(n), np.array(k)


def test_load_nk_reads_the_two_table_export(tmp_path, silver_rows):
    wl_um, n, k = silver_rows
    lines = ["wl,n", *(f"{w},{v}" for w, v in zip(wl_um, n))]
    lines += ["", "wl,k", *(f"{w},{v}" for w, v in zip(wl_um, k))]
    path = tmp_path / "Ag_Johnson.csv"
    path.write_text("\n".join(lines) + "\n")
    material = materials.load_nk(path)
    assert material.name == "Ag_Johnson.csv"
    np.testing.assert_allclose(material(wl_um * 1000), n + 1j * k, rtol=1e-12)


def test_load_nk_reads_the_three_column_export_and_transparent_files(tmp_path, silver_rows):
    wl_um, n, k = silver_rows
    three = tmp_path / "three.csv"
    three.write_text("wl,n,k\n" + "".join(f"{a},{b},{c}\n" for a, b, c in zip(wl_um, n, k)))
    np.testing.assert_allclose(materials.load_nk(three)(wl_um * 1000), n + 1j * k, rtol=1e-12)
    clear = tmp_path / "clear.csv"
    clear.write_text("wl,n\n0.5,1.5\n0.6,1.4\n")
    assert materials.load_nk(clear)(550.0) == pytest.approx(1.45)
    broken = tmp_path / "broken.csv"
    broken.write_text("wl,n,k\n0.5,1.5\n")
    with pytest.raises(ValueError, match="broken.csv, line 2: 2 numbers"):
        materials.load_nk(broken)


OUTSIDE_RANGE = {
    "sellmeier-pole": (
        lambda: materials.BK7(77.5),
        "BK7 is valid from 300 to 2500 nm, but a wavelength of 77.5 nm was asked for: keep wl "
        "within that range, or evaluate the formula outside it with extrapolate=True "
        "(BK7.extrapolated() in a stack)",
    ),
    "far-infrared": (
        lambda: materials.FUSED_SILICA(np.array([1000.0, 10000.0])),
        "FUSED_SILICA is valid from 210 to 3710 nm, but a wavelength of 10000 nm was asked for: "
        "keep wl within that range, or evaluate the formula outside it with extrapolate=True "
        "(FUSED_SILICA.extrapolated() in a stack)",
    ),
    "micrometres": (
        lambda: materials.MGF2(np.linspace(0.4, 0.8, 5)),
        "MGF2 is valid from 200 to 7000 nm, but a wavelength of 0.4 nm was asked for: 0.4 looks "
        "like micrometres, but wavelengths here are in nm; multiply wl (and thicknesses in um) "
        "by 1000",
    ),
    "lorentz-drude": (
        lambda: materials.ALUMINIUM(1064.0),
        "ALUMINIUM is valid from 300 to 1000 nm, but a wavelength of 1064 nm was asked for: keep "
        "wl within that range, or evaluate the formula outside it with extrapolate=True "
        "(ALUMINIUM.extrapolated() in a stack)",
    ),
    "table-edge-digits": (
        lambda: materials.GOLD(1087.59),
        "GOLD is tabulated from 292.416 to 1087.58 nm, but a wavelength of 1087.59 nm was asked "
        "for: keep wl within that range or use another material",
    ),
    "table-edge-more-digits": (
        lambda: materials.tabulated([500.0, 600.0], [1.5, 1.6], [0.0, 0.0])(600.0001),
        "tabulated is tabulated from 500 to 600 nm, but a wavelength of 600.0001 nm was asked "
        "for: keep wl within that range or use another material",
    ),
}


@refusal_table({name: (call, ValueError, text) for name, (call, text) in OUTSIDE_RANGE.items()})
def test_materials_refuse_wavelengths_outside_their_range(call, error, message):
    assert_refused(call, error, message)


def test_extrapolation_is_an_explicit_opt_in_that_evaluates_the_formula():
    wl = np.array([2400.0, 2600.0])
    lam2 = (wl / 1000) ** 2
    b, c = (1.03961212, 0.231792344, 1.01046945), (0.00600069867, 0.0200179144, 103.560653)
    expected = np.sqrt(1 + sum(bi * lam2 / (lam2 - ci) for bi, ci in zip(b, c)))
    np.testing.assert_allclose(materials.BK7(wl, extrapolate=True), expected, rtol=1e-15)
    wide = materials.BK7.extrapolated()
    assert np.array_equal(wide(wl), materials.BK7(wl, extrapolate=True))
    assert wide.name == "BK7" and wide.range_nm == (300.0, 2500.0)
    with pytest.raises(ValueError, match="BK7 is valid from 300 to 2500 nm"):
        materials.BK7(wl)  # the named material itself still refuses


BAD_INDEX = {
    "cauchy-B-in-nm2": (
        lambda: materials.cauchy(1.45, 3540.0)(550.0),
        "cauchy(1.45, 3540.0) has dispersion terms B/L^2 + C/L^4 = 11702.5 at 550 nm, more "
        "than A = 1.45: Cauchy's formula does not hold there; B is in um^2 and C in um^4 "
        "(divide nm^2 by 1e6, nm^4 by 1e12)",
    ),
    "cauchy-named": (
        lambda: materials.cauchy(1.45, 0.0, 3.0, name="film")(np.array([1000.0, 1200.0])),
        "film has dispersion terms B/L^2 + C/L^4 = 3 at 1000 nm, more than A = 1.45: Cauchy's "
        "formula does not hold there; B is in um^2 and C in um^4 (divide nm^2 by 1e6, nm^4 by "
        "1e12)",
    ),
    "sellmeier-between-poles": (
        # n^2 = 1 + 0.25 / (0.25 - 0.3) + 0.25 / (0.25 - 10) = -4.0256 just above the pole
        lambda: materials.sellmeier((1.0, 1.0), (0.3, 10.0))(500.0),
        "sellmeier((1.0, 1.0), (0.3, 10.0)) returned 2.006400016357911j at 500 nm: the real "
        "part of an index must be positive; check the material's coefficients and that wl is "
        "in nm",
    ),
    "extrapolated-into-a-band": (
        lambda: materials.BK7(10000.0, extrapolate=True),
        "BK7 returned 5.109525870595944j at 10000 nm: the real part of an index must be "
        "positive; check the material's coefficients and that wl is in nm",
    ),
    "cauchy-negative": (
        lambda: materials.cauchy(-1.5, name="film")(500.0),
        "film returned (-1.5+0j) at 500 nm: the real part of an index must be positive; check "
        "the material's coefficients and that wl is in nm",
    ),
    "material-zero": (
        lambda: materials.Material(lambda wl: 0 * wl, "zero")(np.array([400.0, 500.0])),
        "zero returned 0j at 400 nm: the real part of an index must be positive; check the "
        "material's coefficients and that wl is in nm",
    ),
    "material-nan": (
        lambda: materials.Material(lambda wl: np.log(wl - 450.0), "log")(np.array([500.0, 400])),
        "log returned (nan+0j) at 400 nm: indices must be finite; check the material's formula "
        "or data there",
    ),
    "material-gain": (
        lambda: materials.Material(lambda wl: 1.5 - 0.01j + 0 * wl, "gain")(500.0),
        "gain returned k < 0 ((1.5-0.01j) at 500 nm): absorption is n + ik with k > 0 here; if "
        "the material uses n - ik, return np.conj of it",
    ),
}


def _quietly(call):
    """`call` without NumPy's warnings of the invalid values it is about to refuse."""

    def quiet():
        with np.errstate(invalid="ignore"):
            return call()

    return quiet


@refusal_table(
    {name: (_quietly(call), ValueError, text) for name, (call, text) in BAD_INDEX.items()}
)
def test_materials_refuse_an_unphysical_index_naming_the_material(call, error, message):
    assert_refused(call, error, message)


CONSTRUCTION = {
    "no-function": (
        lambda: materials.Material(None, "film"),
        TypeError,
        "index of Material 'film' must be a function from wavelengths in nm (a float64 array) "
        "to complex indices, got NoneType: pass such a function, or use constant(n) for a "
        "fixed index",
    ),
    "name": (
        lambda: materials.Material(np.sqrt, None),
        TypeError,
        "name of a Material must be a str, got NoneType",
    ),
    "range": (
        lambda: materials.Material(np.sqrt, "film", range_nm=(800.0, 400.0)),
        ValueError,
        "range_nm of film must satisfy 0 < low < high (nm), got (800.0, 400.0)",
    ),
    "bool-coefficient": (
        lambda: materials.cauchy(1.45, True),
        TypeError,
        "B must be a real number, got bool: pass a float",
    ),
    "string-coefficients": (
        lambda: materials.sellmeier("1.0", "0.01"),
        TypeError,
        "B must be a number or a sequence of numbers, got str: pass for example (1.03961212, "
        "0.231792344, 1.01046945)",
    ),
}


@refusal_table(CONSTRUCTION)
def test_materials_refuse_bad_arguments_at_construction(call, error, message):
    assert_refused(call, error, message)


def test_sellmeier_takes_one_term_as_two_numbers():
    wl = np.array([400.0, 900.0])
    one = materials.sellmeier(1.2, 0.01)
    np.testing.assert_array_equal(one(wl), materials.sellmeier((1.2,), (0.01,))(wl))
    np.testing.assert_allclose(one(wl), np.sqrt(1 + 1.2 / (1 - 0.01 / (wl / 1000) ** 2)))
    assert one.name == "sellmeier(1.2, 0.01)"


@pytest.mark.parametrize(
    "material",
    [materials.constant(1.333 - 0j), materials.Material(lambda wl: np.conj(1.333 + 0 * wl), "w")],
    ids=["constant", "conjugated"],
)
def test_a_zero_k_written_as_minus_zero_is_read_as_plus_zero(material):
    index = material(np.array([500.0, 600.0]))
    assert np.all(index == 1.333) and not np.any(np.signbit(index.imag))
