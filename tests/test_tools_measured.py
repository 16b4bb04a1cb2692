"""filmox_tools.measured.load_spectrum: column files of measured spectra, as instruments and
NumPy write them, read into wavelengths in nm with their values and sigmas."""

import numpy as np
import pytest

from filmox_tools.measured import MeasuredSpectrum, load_spectrum

# h c in eV nm (exact in the SI): E = 1239.8419843320026 / lambda.
HC = 1239.8419843320026


def write(tmp_path, text, name="spectrum.csv", encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding))
    return path


LAYOUTS = {
    # text, value=, expected (wl_nm, value, sigma or None, quantity)
    "csv-nm-sigma": (
        "wavelength_nm, R, sigma\n400, 0.041, 0.002\n500, 0.043, 0.001\n600, 0.05, 0.003\n",
        None,
        ([400.0, 500.0, 600.0], [0.041, 0.043, 0.05], [0.002, 0.001, 0.003], "R"),
    ),
    "preamble-tabs-falling": (
        "Lambda 950\nsample 12, 2024-05-01\nnm\tT\n800.5\t0.91\n700\t0.92\n600\t0.90\n",
        None,
        ([600.0, 700.0, 800.5], [0.90, 0.92, 0.91], None, "T"),
    ),
    "blanks-and-units-in-brackets": (
        "# measured at 8 deg\nwavelength (um)   T (abs. fraction)\n0.5876 0.9\n1.0642 0.91\n",
        None,
        ([587.6, 1064.2], [0.9, 0.91], None, "T"),
    ),
    "energy-several-values": (
        "energy_eV, psi (deg), delta (deg), sigma_psi\n1.5, 20, 100, 0.1\n3.0, 22, 120, 0.2\n",
        "psi",
        ([HC / 3.0, HC / 1.5], [22.0, 20.0], [0.2, 0.1], "psi"),
    ),
    "energy-the-other-value-has-no-sigma": (
        "energy_eV, psi (deg), delta (deg), sigma_psi\n1.5, 20, 100, 0.1\n3.0, 22, 120, 0.2\n",
        "DELTA (deg)",
        ([HC / 3.0, HC / 1.5], [120.0, 100.0], None, "delta"),
    ),
    "wavenumbers": (
        "wavenumber_cm-1;R\n4000;0,2\n8000;0,25\n",
        None,
        ([1e7 / 8000, 1e7 / 4000], [0.25, 0.2], None, "R"),
    ),
    "wavelength-and-energy-columns": (
        "lambda/nm,E/eV,A,A_err\n400,3.0996,0.1,0.01\n410,3.024,0.2,0.02\n",
        None,
        ([400.0, 410.0], [0.1, 0.2], [0.01, 0.02], "A"),
    ),
    "trailing-comments-and-separator": (
        "wl_nm,R,\n400,0.5, # start\n\n500,0.6,\n",
        None,
        ([400.0, 500.0], [0.5, 0.6], None, "R"),
    ),
}


@pytest.mark.parametrize("text, value, expected", LAYOUTS.values(), ids=LAYOUTS)
def test_layouts_are_read_into_increasing_nm(tmp_path, text, value, expected):
    spectrum = load_spectrum(write(tmp_path, text), value)
    wl, values, sigma, quantity = expected
    assert isinstance(spectrum, MeasuredSpectrum)
    np.testing.assert_array_equal(spectrum.wl_nm, wl)
    np.testing.assert_array_equal(spectrum.value, values)
    if sigma is None:
        assert spectrum.sigma is None
    else:
        np.testing.assert_array_equal(spectrum.sigma, sigma)
    assert spectrum.quantity == quantity
    for array in (spectrum.wl_nm, spectrum.value):
        assert array.dtype == np.float64 and not array.flags.writeable


def test_numpy_savetxt_with_a_header_comment_is_read_back(tmp_path):
    wl = np.linspace(380.0, 780.0, 41)
    r = 0.04 + 0.01 * np.cos(wl / 50.0)
    sigma = np.full_like(wl, 5e-4)
    path = tmp_path / "saved.txt"
    np.savetxt(path, np.column_stack([wl, r, sigma]), header="wavelength_nm R sigma_R")
    spectrum = load_spectrum(path)
    np.testing.assert_array_equal(spectrum.wl_nm, wl)
    np.testing.assert_array_equal(spectrum.value, r)
    np.testing.assert_array_equal(spectrum.sigma, sigma)


def test_micrometres_written_in_a_windows_code_page_are_read(tmp_path):
    path = write(tmp_path, "Wavelength (µm),R\n0.55,0.3\n0.65,0.4\n", encoding="cp1252")
    assert list(load_spectrum(path).wl_nm) == [550.0, 650.0]


PERCENT = {
    "unit-in-brackets": "wavelength_nm, R (%)\n400, 4.1\n500, 4.3\n",
    "percent-sign-first": "wavelength_nm, %T\n400, 91.2\n500, 92.0\n",
    "percent-sign-last": "wavelength_nm, R%\n400, 4.1\n500, 4.3\n",
    "fractions-above-one": "wavelength_nm, T\n400, 91.2\n500, 92.0\n",
}


@pytest.mark.parametrize("text", PERCENT.values(), ids=PERCENT)
def test_per_cent_is_refused_unless_a_scale_is_given(tmp_path, text):
    path = write(tmp_path, text)
    with pytest.raises(ValueError, match="divide by 100 by passing scale=0.01"):
        load_spectrum(path)
    scaled = load_spectrum(path, scale=0.01)
    lines = text.splitlines()[1:]
    np.testing.assert_allclose(scaled.value, [float(line.split(",")[1]) / 100 for line in lines])


def test_a_scale_multiplies_values_and_sigmas_and_angles_are_not_taken_for_per_cent(tmp_path):
    path = write(tmp_path, "wavelength_nm,R (%),sigma\n400,4,0.5\n500,5,0.25\n")
    spectrum = load_spectrum(path, scale=0.01)
    np.testing.assert_array_equal(spectrum.value, [0.04, 0.05])
    np.testing.assert_array_equal(spectrum.sigma, [0.005, 0.0025])
    angles = load_spectrum(write(tmp_path, "wavelength_nm,psi\n400,35.2\n500,36.1\n"))
    np.testing.assert_array_equal(angles.value, [35.2, 36.1])
    # "A" is also the absorbance (-log10 T) of spectrophotometers, which exceeds 1.
    absorbance = load_spectrum(write(tmp_path, "wavelength_nm,A\n400,2.5\n500,1.7\n"))
    np.testing.assert_array_equal(absorbance.value, [2.5, 1.7])


ERRORS = {
    "empty": (b"\n\n", "spectrum.csv is empty"),
    "binary": (b"\x00\x01\x02wavelength_nm", "spectrum.csv is not a text file"),
    "text-only": (b"Notes\nsee the lab book\n", "spectrum.csv has no rows of numbers"),
    "header-only": (b"wavelength_nm, R\n", r"has a header \(line 1: 'wavelength_nm, R'\) but no"),
    "title-and-header-only": (b"Sample 12\nwavelength_nm R\n", r"has a header \(line 2: 'wave"),
    "no-header": (b"400, 0.1\n500, 0.2\n", "no header line naming the columns before .*line 1"),
    "too-few": (
        b"wavelength_nm,R,sigma\n400,0.1,0.01\n500,0.2\n",
        r"spectrum.csv, line 3: only 2 numbers, but the header \(line 1\) names 3 columns",
    ),
    "too-many": (b"wavelength_nm,R\n400,0.1,0.3\n", "line 2: 3 numbers, but the header"),
    "nan": (
        b"wavelength_nm,R\n400,0.1\n500,nan\n",
        "line 3: 'nan' in column 'R' is not a finite number",
    ),
    "not-a-number": (b"wavelength_nm,R\n400,0.1\n500,high\n", "line 3: 'high' in column 'R'"),
    "inf-wavelength": (b"wavelength_nm,R\ninf,0.1\n500,0.2\n", "line 2: 'inf' in column"),
    "zero-energy": (b"energy_eV,R\n0,0.1\n1,0.2\n", "line 2: the wavelength column holds '0'"),
    "duplicate": (
        b"wavelength_nm,R\n400,0.1\n500,0.2\n500,0.2\n",
        "line 4: the wavelength 500 repeats after line 3",
    ),
    "goes-back": (
        b"wavelength_nm,R\n400,0.1\n500,0.2\n450,0.2\n",
        r"line 4: the wavelength 450 goes back \(the rows before increase\) after line 3",
    ),
    "sigma-zero": (b"wavelength_nm,R,sigma\n400,0.1,0\n", "line 2: sigma 0 in column 'sigma'"),
    "no-unit": (b"wavelength,R\n400,0.1\n", "column 'wavelength' gives no unit; name"),
    "no-wavelength": (b"R,T\n0.1,0.9\n", "no column names a wavelength"),
    "several-values": (
        b"wavelength_nm,R,T\n400,0.1,0.9\n",
        r"several value columns \('R', 'T'\); pass the one you mean, as value='R'",
    ),
    "no-value": (b"wavelength_nm,sigma\n400,0.1\n", "no value column beside the wavelength"),
    "text-after-data": (
        b"wavelength_nm,R\n400,0.1\nwavelength_nm,T\n400,0.9\n",
        "line 3: 'wavelength_nm,T' after the rows of numbers; a file holds one table",
    ),
}


@pytest.mark.parametrize("content, message", ERRORS.values(), ids=ERRORS)
def test_faulty_files_are_refused_naming_the_file_the_line_and_the_fix(tmp_path, content, message):
    path = tmp_path / "spectrum.csv"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        load_spectrum(path)


def test_a_sigma_column_that_could_belong_to_several_values_is_refused(tmp_path):
    path = write(tmp_path, "wavelength_nm,R,T,sigma\n400,0.1,0.9,0.01\n")
    with pytest.raises(ValueError, match="'sigma' could be the sigma of any of 'R', 'T': name"):
        load_spectrum(path, "R")


ARGUMENTS = {
    "unknown-value": (
        {"value": "Rs"},
        ValueError,
        r"no value column is called 'Rs' \(value columns: 'R', 'T'\)",
    ),
    "value-not-str": ({"value": 1}, TypeError, "value must be a column name"),
    "scale-negative": ({"scale": -0.01}, ValueError, "scale must be positive"),
    "scale-text": ({"scale": "1%"}, TypeError, "scale must be a real number"),
}


@pytest.mark.parametrize("arguments, error, message", ARGUMENTS.values(), ids=ARGUMENTS)
def test_arguments_are_checked(tmp_path, arguments, error, message):
    path = write(tmp_path, "wavelength_nm,R,T\n400,0.1,0.9\n")
    with pytest.raises(error, match=message):
        load_spectrum(path, **arguments)
