"""The example scripts run as a user runs them: in a fresh interpreter, judged by exit code and
output. The coatings example checks its own physics, so it must also fail when the physics is
wrong."""

import importlib.util
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
PLOTS = [
    "mgf2_single_layer",
    "broadband_ar",
    "bragg_mirror",
    "silver_film",
    "coated_window",
    "brewster_sweep",
    "laser_mirror",
]
SECTIONS = [
    "1. Single-layer MgF2 anti-reflection coating",
    "2. Broadband four-layer anti-reflection coating",
    "3. Bragg mirror",
    "4. Silver film",
    "5. N-BK7 window, 2 mm, bare and AR coated",
    "6. Bare N-BK7 surface against the angle of incidence",
    "7. Laser mirror (TiO2/SiO2)^12 TiO2 on N-BK7 for 1064 nm",
]


def run_script(args, cwd, timeout=120):
    return subprocess.run(
        [sys.executable, *args],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )


def run_coatings_patched(prelude, args, cwd):
    """Runs coatings.main(args) after `prelude` has run in the same fresh interpreter."""
    code = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        {prelude}
        import coatings
        sys.exit(coatings.main({list(args)!r}))
        """
    )
    return run_script(["-c", code], cwd)


def has_module(name):
    return importlib.util.find_spec(name) is not None


def test_coatings_prints_tables_and_passes_its_checks(tmp_path):
    plot_dir = tmp_path / "figures"
    result = run_script([str(EXAMPLES / "coatings.py"), "--plot-dir", str(plot_dir)], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout
    for section in SECTIONS:
        assert section in out
    assert "FAILED" not in out
    assert "checks passed" in out
    # The table row of the quarter-wave design wavelength: R of MgF2 on N-BK7 is 1.25 %.
    row_550 = next(line.split() for line in out.splitlines() if line.split()[:1] == ["550.0"])
    assert abs(float(row_550[1]) - 0.012469) < 5e-6
    assert abs(float(row_550[1]) + float(row_550[2]) - 1.0) < 2e-6
    if has_module("matplotlib"):
        for name in PLOTS:
            png = plot_dir / f"{name}.png"
            assert png.read_bytes()[:8] == PNG_SIGNATURE
            assert png.stat().st_size > 10_000  # a real figure, not an empty canvas
    else:
        assert "matplotlib is not installed" in out


def test_coatings_without_matplotlib_writes_no_plots_and_succeeds(tmp_path):
    plot_dir = tmp_path / "figures"
    # A None entry in sys.modules makes `import matplotlib` raise ImportError.
    result = run_coatings_patched(
        "sys.modules['matplotlib'] = None", ["--plot-dir", str(plot_dir)], tmp_path
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert "matplotlib is not installed" in result.stdout
    assert not plot_dir.exists() or not any(plot_dir.iterdir())


def test_coatings_no_plots_option_writes_nothing(tmp_path):
    result = run_script([str(EXAMPLES / "coatings.py"), "--no-plots"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("prelude", "failed_check"),
    [
        # An absorbing MgF2 film: the lossless single-layer coating loses energy.
        (
            "from filmox_tools import materials; mgf2 = materials.MGF2; "
            "materials.MGF2 = lambda w: mgf2(w) + 1e-3j",
            "R + T = 1 for a lossless stack",
        ),
        # Silver without its measured absorption (k dropped) no longer absorbs.
        (
            "from filmox_tools import materials; ag = materials.SILVER; "
            "materials.SILVER = lambda w: ag(w).real + 0j",
            "R + T < 1 (the metal absorbs) with R, T > 0",
        ),
        # A mirror index off by 10 % in the spectra but not in the design (looked up at one
        # wavelength): R at 1064 nm leaves the quarter-wave stack formula.
        (
            "from filmox_tools import materials; ti = materials.TIO2; "
            "materials.TIO2 = lambda w: ti(w) * (1.1 if w.size > 1 else 1.0)",
            "R_s at 1064 nm equals the quarter-wave stack formula",
        ),
        # SiO2 10 % high in the spectra only: less index contrast, a narrower stop band, off
        # the theoretical edges of the design.
        (
            "from filmox_tools import materials; si = materials.SIO2; "
            "materials.SIO2 = lambda w: si(w) * (1.1 if w.size > 1 else 1.0)",
            "R > 90 % from edge to edge of the theoretical stop band (within 1 %)",
        ),
        # Glass of the wrong index: the window no longer transmits 2n / (n^2 + 1) of the data.
        (
            "import numpy; from filmox_tools import plate; cp = plate.coated_plate; "
            "plate_substrate = lambda w: numpy.full(w.shape, 1.6 + 0j); "
            "import filmox_tools; filmox_tools.coated_plate = "
            "lambda s, *a, **k: cp(plate_substrate, *a, **k)",
            "bare window T equals 2n / (n^2 + 1)",
        ),
    ],
    ids=["lossy-film", "lossless-metal", "detuned-mirror", "narrow-stop-band", "wrong-window"],
)
def test_coatings_exits_nonzero_when_a_check_fails(tmp_path, prelude, failed_check):
    result = run_coatings_patched(prelude, ["--no-plots"], tmp_path)
    assert result.returncode == 1, result.stdout + result.stderr
    assert f"check {failed_check}: FAILED" in result.stdout
    assert "checks FAILED" in result.stdout


@pytest.mark.skipif(not has_module("scipy"), reason="SciPy is not installed")
def test_fit_thickness_recovers_the_deposited_thicknesses(tmp_path):
    result = run_script([str(EXAMPLES / "fit_thickness.py")], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "all thicknesses recovered within" in result.stdout
    # Without noise the fit must land on the deposited thicknesses to far better than 0.5 nm.
    exact = run_script([str(EXAMPLES / "fit_thickness.py"), "--noise", "0"], tmp_path)
    assert "all thicknesses recovered within 0.00 nm" in exact.stdout, exact.stdout


@pytest.mark.skipif(not has_module("scipy"), reason="SciPy is not installed")
def test_design_grows_a_needle_design_tolerances_and_plots(tmp_path):
    plot_dir = tmp_path / "figures"
    args = [str(EXAMPLES / "design.py"), "--samples", "300", "--plot-dir", str(plot_dir)]
    result = run_script(args, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "design checks passed" in result.stdout
    assert "yield (R < 0.6 % over 430-670 nm)" in result.stdout
    mean_r = re.search(r"mean R at 0 deg over 420-680 nm: ([\d.]+) % -> ([\d.]+) %", result.stdout)
    assert mean_r is not None and float(mean_r[2]) < 0.5 < float(mean_r[1])
    if has_module("matplotlib"):
        for name in ("design_needle", "design_tolerance"):
            assert (plot_dir / f"{name}.png").read_bytes()[:8] == PNG_SIGNATURE


@pytest.mark.skipif(not has_module("scipy"), reason="SciPy is not installed")
def test_reverse_engineering_recovers_the_deposited_layers(tmp_path):
    plot_dir = tmp_path / "figures"
    args = [str(EXAMPLES / "reverse_engineering.py"), "--plot-dir", str(plot_dir)]
    result = run_script(args, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "all layers recovered within 1 nm" in result.stdout
    # Without noise the three spectra pin every layer to far better than 0.01 nm.
    exact = run_script([*args[:1], "--noise", "0", "--no-plots"], tmp_path)
    assert "largest error: 0.00 nm from all three spectra" in exact.stdout, exact.stdout
    if has_module("matplotlib"):
        assert (plot_dir / "reverse_engineering.png").read_bytes()[:8] == PNG_SIGNATURE


@pytest.mark.skipif(not has_module("torch"), reason="PyTorch is not installed")
def test_autodiff_design_reaches_a_broadband_ar_coating(tmp_path):
    result = run_script([str(EXAMPLES / "autodiff_design.py")], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "checks passed" in result.stdout
    # A four-layer TiO2/SiO2 coating on N-BK7 reflects well under 1 % over 450-850 nm; bare
    # glass 4.3 % (about 4.5 % with 30 degrees).
    mean_r = re.search(r"at 0 and 30 deg: ([\d.]+) % \(bare N-BK7: ([\d.]+) %\)", result.stdout)
    assert mean_r is not None and float(mean_r[1]) < 1.0 < 4.0 < float(mean_r[2])
    if has_module("jax"):
        assert "JAX's gradient equals PyTorch's bit for bit: ok" in result.stdout


@pytest.mark.skipif(not has_module("scipy"), reason="SciPy is not installed")
def test_characterise_film_recovers_the_film_with_its_limits_and_plots(tmp_path):
    plot_dir = tmp_path / "figures"
    args = [str(EXAMPLES / "characterise_film.py"), "--plot-dir", str(plot_dir)]
    result = run_script(args, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "every parameter within" in result.stdout
    assert "90 % confidence limits" in result.stdout and "correlation" in result.stdout
    mse = re.search(r"MSE ([\d.]+)", result.stdout)
    assert mse is not None and 0.9 < float(mse[1]) < 1.1  # the noise the data were made with
    if has_module("matplotlib"):
        assert (plot_dir / "characterise_film.png").read_bytes()[:8] == PNG_SIGNATURE
    # Without --plot-dir nothing is written.
    quiet = run_script([str(EXAMPLES / "characterise_film.py"), "--wavelengths", "60"], tmp_path)
    assert quiet.returncode == 0, quiet.stdout + quiet.stderr
    assert sorted(p.name for p in tmp_path.iterdir()) == ["figures"]


@pytest.mark.skipif(not has_module("scipy"), reason="SciPy is not installed")
def test_two_samples_share_the_film(tmp_path):
    result = run_script([str(EXAMPLES / "two_samples.py")], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "Characterisation of 2 samples" in result.stdout
    rows = {
        line.split()[0]: line.split()
        for line in result.stdout.splitlines()
        if line.startswith("film.")
    }
    # The shared film is known better from both samples than from either alone.
    for name in ("film.eg", "film.A_0"):
        joint, silicon, glass = (float(x) for x in rows[name][-3:])
        assert joint < silicon and joint < glass


def test_wheel_smoke_script_passes():
    result = run_script([str(EXAMPLES / "wheel_smoke.py")], EXAMPLES)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "filmox smoke test passed" in result.stdout


@pytest.mark.skipif(not has_module("distributed"), reason="dask.distributed is not installed")
def test_dask_sweep_script_matches_a_plain_loop(tmp_path):
    args = ["--thicknesses", "3", "--angles", "2", "--wavelengths", "120", "--check"]
    result = run_script([str(EXAMPLES / "dask_sweep.py"), *args], tmp_path, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "3 designs x 2 angles x 120 wavelengths on 2 worker processes" in result.stdout
    assert "bit-identical to a plain loop: ok" in result.stdout


def test_manufacturing_compares_three_monitoring_strategies(tmp_path):
    plot_dir = tmp_path / "figures"
    args = [str(EXAMPLES / "manufacturing.py"), "--runs", "60", "--plot-dir", str(plot_dir)]
    result = run_script(args, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "manufacturing checks passed" in result.stdout
    # The layers from the substrate, each with its signal at both ends of its growth.
    layers = re.findall(r"^\s+(\d+)\s+(TiO2|SiO2)\s+([\d.]+)", result.stdout, re.M)
    assert [int(layer) for layer, _, _ in layers] == list(range(14, -1, -1))
    yields = re.findall(r"^  (timer|turning points|broadband)\s+([\d.]+)%", result.stdout, re.M)
    assert [name for name, _ in yields] == ["timer", "turning points", "broadband"]
    assert all(0.0 <= float(value) <= 100.0 for _, value in yields)
    factor = re.search(r"compensation: R at 532 nm ([\d.]+) times closer", result.stdout)
    assert factor is not None and float(factor[1]) > 1.0
    # The nominal and the yield-aware design made in the same fresh runs: own merit, mean merit
    # over the refinement's runs and over the fresh ones, yield.
    rows = re.findall(
        r"^  (nominal|robust)\s+([\d.e+-]+)\s+([\d.e+-]+)\s+([\d.e+-]+)\s+([\d.]+)%",
        result.stdout,
        re.M,
    )
    assert [row[0] for row in rows] == ["nominal", "robust"]
    nominal, robust = ([float(x) for x in row[1:]] for row in rows)
    assert robust[2] < nominal[2] and robust[3] >= nominal[3]
    assert all(0.0 <= value <= 100.0 for value in (nominal[3], robust[3]))
    if has_module("matplotlib"):
        for name in ("manufacturing_monitoring", "manufacturing_runs"):
            assert (plot_dir / f"{name}.png").read_bytes()[:8] == PNG_SIGNATURE


def test_manufacturing_fails_when_the_refinement_ignores_the_runs(tmp_path):
    # A refine that drops `robust` makes the "yield-aware" design the nominal one again: no
    # better on fresh runs, which the example must report.
    code = textwrap.dedent(
        f"""
        import sys
        sys.path.insert(0, {str(EXAMPLES)!r})
        import filmox_tools
        plain = filmox_tools.refine
        filmox_tools.refine = lambda *args, robust=None, **options: plain(*args, **options)
        import manufacturing
        sys.exit(manufacturing.main(["--runs", "20", "--no-plots"]))
        """
    )
    result = run_script(["-c", code], tmp_path)
    assert result.returncode == 1, result.stdout + result.stderr
    failed = "the design refined for yield has a lower mean merit on fresh runs: FAILED"
    assert f"check {failed}" in result.stdout
