"""filmox_tools.materials against published index values and closed forms of the formulas."""

import numpy as np
import pytest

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


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda: materials.constant(1.5 - 0.1j), ValueError, "k >= 0"),
        (lambda: materials.constant("1.5"), TypeError, "n must be a number, got str"),
        (lambda: materials.sellmeier((1.0, 2.0), (0.1,)), ValueError, "got 2 and 1"),
        (lambda: materials.cauchy(float("nan")), ValueError, "A must be finite"),
        (lambda: materials.tabulated([1, 2], [1.5, 1.5], [0, -1]), ValueError, "k of tabulated"),
        (lambda: materials.tabulated([1, 1], [1.5, 1.5], [0, 0]), ValueError, "two distinct"),
        (lambda: materials.tabulated([1, 2], [1.5], [0, 0]), ValueError, "same length"),
        (lambda: materials.BK7(np.array([500, 0.0])), ValueError, "positive and finite"),
        (lambda: materials.BK7(np.array([500j])), TypeError, "pass np.asarray"),
    ],
    ids=["gain", "string", "terms", "nan", "negative-k", "repeat", "lengths", "zero", "complex"],
)
def test_material_arguments_are_checked(call, error, message):
    with pytest.raises(error, match=message):
        call()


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
