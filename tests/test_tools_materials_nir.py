"""The film tables in the near infrared, and crystalline silicon, against their published values."""

import numpy as np
import pytest

from filmox_tools import _tables, materials

# Beyond the end of Gao's curves (1250 nm for SiO2, 1800 nm for Ta2O5) n follows Franta's films
# raised to meet Gao's: the published Franta value plus the step stated in the docstrings.
SIO2_STEP = 0.00894
TA2O5_STEP = 0.04588


@pytest.mark.parametrize(
    ("material", "wavelength", "n", "k", "tolerance"),
    [
        # Siefke et al. (2016), TiO2 by atomic layer deposition: rows of the full curve.
        (materials.TIO2, 1064.967, 2.307740, 0.0, 5e-4),
        (materials.TIO2, 1994.510, 2.264924, 0.0, 5e-4),
        (materials.TIO2, 2482.197, 2.248371, 0.0, 5e-4),
        # Gao et al. (2012), Ta2O5, up to 1800 nm; then Franta et al. (2015) + the step.
        (materials.TA2O5, 1064.0, 2.096236, 0.0, 2e-4),
        (materials.TA2O5, 1700.0, 2.083973, 0.0, 2e-4),
        (materials.TA2O5, 2006.04, 2.032100 + TA2O5_STEP, 1.46e-11, 2e-4),
        (materials.TA2O5, 2411.79, 2.020897 + TA2O5_STEP, 1.11e-5, 2e-4),
        # Gao et al. (2013), SiO2, up to 1250 nm; then Franta et al. (2016), 300 C film + step.
        (materials.SIO2, 1064.0, 1.470253, 0.0, 2e-4),
        (materials.SIO2, 1601.03, 1.456421 + SIO2_STEP, 5.07e-8, 2e-4),
        (materials.SIO2, 2204.96, 1.448140 + SIO2_STEP, 3.56e-7, 2e-4),
        # Green (2008), crystalline silicon at 300 K, every row kept: exact at the rows ...
        (materials.SILICON, 370.0, 6.891, 2.171, 1e-12),
        (materials.SILICON, 630.0, 3.879, 0.016444, 1e-12),
        (materials.SILICON, 1000.0, 3.572, 5.093e-4, 1e-12),
        # ... and close to an independent measurement, Aspnes and Studna, Phys. Rev. B 27, 985
        # (1983): 3.906 + 0.022i at 2.00 eV (619.9 nm).
        (materials.SILICON, 619.9, 3.906, 0.022, 0.01),
    ],
    ids=lambda value: getattr(value, "name", None),
)
def test_near_infrared_films_and_silicon_match_published_values(
    material, wavelength, n, k, tolerance
):
    index = material(wavelength)
    assert abs(index.real - n) < tolerance
    assert abs(index.imag - k) < tolerance


@pytest.mark.parametrize(
    ("material", "join"), [(materials.SIO2, 1250.0), (materials.TA2O5, 1800.0)]
)
def test_joined_curves_have_no_step_where_the_second_source_takes_over(material, join):
    # The step between the sources (0.009 and 0.046) is taken out: across the join n changes
    # by no more than the dispersion of the films (below 3e-5 per nm here).
    below, at, above = material(np.array([join - 1.0, join, join + 1.0])).real
    assert abs(at - below) < 3e-5 and abs(above - at) < 3e-5


@pytest.mark.parametrize("material", [materials.SIO2, materials.TIO2, materials.TA2O5])
def test_film_tables_reach_2500_nm_for_near_infrared_designs(material):
    assert material.range_nm is not None and material.range_nm[1] >= 2500.0
    index = material(np.linspace(1000.0, 2500.0, 151))
    assert np.all(np.diff(index.real) < 0)  # normal dispersion, no kink turning back


def test_continued_refuses_a_tail_that_does_not_reach_across_the_join():
    with pytest.raises(ValueError, match="both sides of the join at 1250.0 nm"):
        _tables.continued(_tables.SIO2_GAO_2013, _tables.SIO2_FRANTA_2016[1:])
