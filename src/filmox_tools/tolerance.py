"""Monte Carlo tolerancing of a design: spectra of many coatings deposited with random errors.

Each sample is the design with every layer thickness off by a normal error (absolute in nm,
relative to the thickness, or both added in quadrature; optionally truncated at a number of
standard deviations; a thickness never goes below 0), and optionally every material's real
index off by a normal shift shared by all layers of that material in that sample (one
deposition run). The errors come from a NumPy Generator seeded with `seed`, drawn in a fixed
order (thickness errors, samples x layers, then index shifts, samples x materials), so the
same seed gives the same samples and, filmox being exact, the same spectra to the last bit, in
one process or spread over the workers of a Dask cluster.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any, Mapping, NamedTuple, Sequence

import numpy as np

from ._checks import check_angle, check_polarisation, check_real, check_wavelengths, is_real
from ._deprecation import old_call_form
from ._evaluation import CORE, Evaluator
from .checks import check_stack
from .design import check_design_stack, check_evaluator
from .results import Spectrum
from .targets import QUANTITIES, Target, check_targets

if TYPE_CHECKING:
    from numpy.typing import ArrayLike, NDArray

    from ._checks import Polarisation
    from ._material import MaterialLike
    from .stack import Stack

    FloatArray = NDArray[np.float64]
    ComplexArray = NDArray[np.complex128]
    BoolArray = NDArray[np.bool_]

__all__ = ["LayerSensitivity", "ToleranceResult", "plot_bands", "tolerance"]

# A relative error above this is taken for per cent.
MAX_RELATIVE_SIGMA = 0.5


class LayerSensitivity(NamedTuple):
    """How strongly each layer's thickness moves the spectrum: for each layer, the root mean
    square over the wavelengths of dR/dd (and dT/dd), per nm."""

    R: FloatArray
    T: FloatArray


class ToleranceResult(NamedTuple):
    """The result of `tolerance`.

    wl: the wavelengths (nm). thicknesses: the sampled thicknesses, (samples, layers), nm.
    index_shifts: the sampled shift of each material's real index, (samples, materials), in the
    order of `index_sigma` (no columns without it). R, T: the samples' spectra, (samples,
    wavelengths). nominal: Spectrum(R, T) of the design itself. sigma_nm: the standard
    deviation of each layer's thickness error, nm. sensitivity: per layer, see
    `LayerSensitivity`. passed: for each sample, whether it meets every target (None without
    targets); yield_fraction: the fraction of samples that do (None without targets)."""

    wl: FloatArray
    thicknesses: FloatArray
    index_shifts: FloatArray
    R: FloatArray
    T: FloatArray
    nominal: Spectrum
    sigma_nm: FloatArray
    sensitivity: LayerSensitivity
    passed: BoolArray | None
    yield_fraction: float | None

    def bands(
        self, quantity: str = "R", percentiles: Sequence[float] = (5.0, 50.0, 95.0)
    ) -> FloatArray:
        """The percentiles (0-100) of R or T over the samples at each wavelength: an array of
        shape (len(percentiles), wavelengths)."""
        values = _quantity_of(self, quantity)
        levels = np.asarray(percentiles, dtype=np.float64)
        if levels.ndim != 1 or levels.size == 0 or np.any((levels < 0) | (levels > 100)):
            raise ValueError(
                f"percentiles must be a sequence of numbers from 0 to 100, got {percentiles!r}: "
                "pass for example (5.0, 50.0, 95.0)"
            )
        return np.percentile(values, levels, axis=0)


def _quantity_of(result: ToleranceResult, quantity: object) -> FloatArray:
    if quantity == "R":
        return result.R
    if quantity == "T":
        return result.T
    if quantity == "A":
        return 1.0 - result.R - result.T
    raise ValueError(f"quantity must be 'R', 'T' or 'A', got {quantity!r}")


def _per_layer(value: object, name: str, layers: int, unit: str) -> FloatArray:
    """None as zeros, a number for every layer, or one number >= 0 per layer."""
    if value is None:
        return np.zeros(layers)
    if is_real(value):
        values = np.full(layers, check_real(value, name, unit))
    else:
        array = np.asarray(value)
        if array.ndim != 1 or array.dtype.kind not in "iuf":
            raise TypeError(
                f"{name} must be a number of {unit} or a sequence of one per layer, got "
                f"{type(value).__name__}: pass a float, or a list of {layers} floats"
            )
        if array.size != layers:
            raise ValueError(
                f"{name} has {array.size} values but the stack has {layers} layers: pass one "
                "number for all layers, or one per layer"
            )
        values = array.astype(np.float64)
    if not np.all(np.isfinite(values)) or np.any(values < 0):
        j = int(np.flatnonzero(~np.isfinite(values) | (values < 0))[0])
        raise ValueError(
            f"{name} must hold finite standard deviations >= 0 ({unit}), got {values[j]:g} for "
            f"layer {j}"
        )
    return values


def _normal(rng: np.random.Generator, shape: tuple[int, int], truncate: float | None) -> FloatArray:
    """Standard normal values; with `truncate`, those beyond +-truncate are drawn again."""
    values = rng.standard_normal(shape)
    if truncate is not None:
        outside = np.abs(values) > truncate
        while np.any(outside):
            values[outside] = rng.standard_normal(int(outside.sum()))
            outside = np.abs(values) > truncate
    return values


def _evaluate_chunk(
    thicknesses: FloatArray,
    shifts: FloatArray,
    n: ComplexArray,
    membership: FloatArray,
    wl: FloatArray,
    theta: float,
    pol: Polarisation,
    evaluator: Evaluator = CORE,
) -> tuple[FloatArray, FloatArray]:
    """R and T (rows, W) of rows of sampled thicknesses and index shifts: the unit of work of
    a Dask task (module level, so that workers import it). membership (materials, media) puts
    each material's shift on the rows of n of its layers."""
    if membership.shape[0]:
        per_medium = shifts @ membership  # (rows, media)
        n = n[None] + per_medium[:, :, None]
    rows = np.ascontiguousarray(thicknesses, dtype=np.float64)
    r, t = evaluator.spectra(rows, np.ascontiguousarray(n), wl, np.array([theta]), pol)
    return r[:, 0], t[:, 0]


def _index_errors(
    stack: Stack, index_sigma: object
) -> tuple[list[MaterialLike], FloatArray, FloatArray]:
    """The materials of `index_sigma`, their standard deviations and the (materials, media)
    matrix with 1 where a row of the index matrix is a layer of that material."""
    layers = [layer[0] for layer in stack.layers]
    media = len(layers) + 2
    if index_sigma is None:
        return [], np.zeros(0), np.zeros((0, media))
    if not isinstance(index_sigma, Mapping):
        raise TypeError(
            f"index_sigma must be a mapping from materials of the stack to the standard "
            f"deviation of their real index, got {type(index_sigma).__name__}: pass for example "
            "{materials.TIO2: 0.01}"
        )
    materials = list(index_sigma)
    sigmas = np.empty(len(materials))
    membership = np.zeros((len(materials), media))
    for i, material in enumerate(materials):
        rows = [row + 1 for row, layer in enumerate(layers) if layer is material]
        if not rows:
            name = getattr(material, "name", repr(material))
            raise ValueError(
                f"index_sigma has an entry for {name}, which is the material of no layer of the "
                "stack: give the very material objects of stack.layers"
            )
        sigma = check_real(index_sigma[material], f"index_sigma[{getattr(material, 'name', i)}]")
        if sigma < 0:
            raise ValueError(
                f"index_sigma must hold standard deviations >= 0, got {sigma:g}: pass the spread "
                "of the real index"
            )
        sigmas[i] = sigma
        membership[i, rows] = 1.0
    return materials, sigmas, membership


def _check_client(client: object) -> None:
    if client is not None and not (hasattr(client, "map") and hasattr(client, "gather")):
        raise TypeError(
            f"client must be a distributed.Client, got {type(client).__name__}: pass None to "
            "compute in this process"
        )


def _sampled_spectra(
    stack: Stack,
    wl: FloatArray,
    theta: float,
    pol: Polarisation,
    thicknesses: FloatArray,
    shifts: FloatArray,
    membership: FloatArray,
    client: Any,
    evaluator: Evaluator,
) -> tuple[FloatArray, FloatArray]:
    """R and T of every sample at `wl`, in this process or split over the client's workers."""
    n = stack.indices(wl)
    check_stack(stack.thicknesses, n, wl)
    if membership.shape[0]:
        lowest = n.real[None] + (shifts @ membership)[:, :, None]
        if np.any(lowest <= 0):
            raise ValueError(
                "index_sigma drew an index with a real part <= 0: a spread that large is no "
                "deposition error; lower index_sigma"
            )
    if client is None:
        return _evaluate_chunk(thicknesses, shifts, n, membership, wl, theta, pol, evaluator)
    workers = max(1, sum(client.nthreads().values()))
    parts = np.array_split(np.arange(thicknesses.shape[0]), min(workers, thicknesses.shape[0]))
    futures = client.map(
        _evaluate_chunk,
        [thicknesses[part] for part in parts],
        [shifts[part] for part in parts],
        n=n,
        membership=membership,
        wl=wl,
        theta=theta,
        pol=pol,
        evaluator=evaluator,
        pure=False,
    )
    chunks: list[tuple[FloatArray, FloatArray]] = client.gather(futures)
    return (
        np.concatenate([r for r, _ in chunks]),
        np.concatenate([t for _, t in chunks]),
    )


_ERROR_OPTIONS = ("sigma_nm", "sigma_rel", "index_sigma")


def _is_old_tolerance_form(args: tuple[object, ...], kwargs: dict[str, object]) -> bool:
    """The earlier order (stack, wl, sigma_nm, sigma_rel, samples, seed, angle_deg, pol): more
    positional arguments than now, or a third one without which no errors would be given (the
    angle of the new order needs sigma_nm, sigma_rel or index_sigma by keyword), or a fourth
    that is not a polarisation."""
    if len(args) > 4:
        return True
    if len(args) == 4 and not isinstance(args[3], str):
        return True
    return len(args) == 3 and not any(name in kwargs for name in _ERROR_OPTIONS)


@old_call_form(
    ("stack", "wl", "sigma_nm", "sigma_rel", "samples", "seed", "angle_deg", "pol"),
    _is_old_tolerance_form,
    "pass tolerance(stack, wl, angle_deg, pol, sigma_nm=..., sigma_rel=..., samples=..., seed=...)",
)
def tolerance(
    stack: Stack,
    wl: ArrayLike,
    angle_deg: float = 0.0,
    pol: Polarisation = "u",
    *,
    sigma_nm: float | Sequence[float] | None = None,
    sigma_rel: float | Sequence[float] | None = None,
    samples: int = 1000,
    seed: int = 0,
    truncate: float | None = None,
    index_sigma: Mapping[MaterialLike, float] | None = None,
    targets: Target | Sequence[Target] | None = None,
    client: Any = None,
    evaluator: Evaluator | None = None,
) -> ToleranceResult:
    """Monte Carlo of deposition errors of `stack`: spectra of `samples` coatings.

    sigma_nm: standard deviation of the thickness errors in nm, one number or one per layer;
    sigma_rel: relative to each thickness (0.01 for 1 %), one number or one per layer; given
    both, they add in quadrature. truncate: draw the errors from a normal distribution cut at
    +-truncate standard deviations (None: not cut). index_sigma: {material: standard deviation
    of its real index}, a shift drawn per sample and material. seed: the samples, and so the
    spectra, depend on it alone. angle_deg, pol: the incidence of the spectra R and T at `wl`.
    targets: "below" or "above" targets each sample is checked against, for the yield.
    client: a dask.distributed Client; the samples are then split over its workers, with the
    same result as without. evaluator: how the spectra are computed (None: the native core;
    `optics.DataPyEvaluator()` for a loop of `filmox.DataPy` calls, to compare). Returns a
    `ToleranceResult`.
    """
    design = check_design_stack(stack, "tolerance")
    wavelengths = check_wavelengths(wl)
    if wavelengths.size == 0:
        raise ValueError("wl is empty: pass the wavelengths (nm) of the spectra to sample")
    theta = check_angle(angle_deg)
    polarisation = check_polarisation(pol)
    if isinstance(samples, bool) or not isinstance(samples, (int, np.integer)) or samples < 1:
        raise ValueError(
            f"samples must be a whole number >= 1, got {samples!r}: pass how many coatings to "
            "simulate, such as 1000"
        )
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
        raise ValueError(
            f"seed must be a whole number >= 0, got {seed!r}: the same seed gives the same samples"
        )
    nominal_d = design.thicknesses
    layers = nominal_d.size
    absolute = _per_layer(sigma_nm, "sigma_nm", layers, "nm")
    relative = _per_layer(sigma_rel, "sigma_rel", layers, "a fraction of the thickness")
    if np.any(relative > MAX_RELATIVE_SIGMA):
        j = int(np.argmax(relative))
        raise ValueError(
            f"sigma_rel is a fraction of each thickness (0.01 for 1 %), got {relative[j]:g} for "
            f"layer {j}: divide per cent by 100"
        )
    if truncate is not None:
        cut = check_real(truncate, "truncate", "standard deviations")
        if cut <= 0:
            raise ValueError(
                f"truncate must be a number of standard deviations > 0, got {cut:g}: pass None "
                "for errors without a cut"
            )
        truncate = cut
    materials, index_sigmas, membership = _index_errors(design, index_sigma)
    sigma = np.sqrt(absolute**2 + (relative * nominal_d) ** 2)
    if sigma_nm is None and sigma_rel is None and not materials:
        raise ValueError(
            "tolerance needs errors to sample: pass sigma_nm (nm), sigma_rel (a fraction of "
            "each thickness) or index_sigma"
        )
    checked_targets = [] if targets is None else check_targets(targets)
    for i, target in enumerate(checked_targets):
        if QUANTITIES[target.quantity].of_spectra is None:
            raise ValueError(
                f"targets[{i}] asks for {target.quantity!r}; the yield is counted from the "
                "samples' R and T: give limits on R, T, A or the colour"
            )
        if target.kind == "equal":
            raise ValueError(
                f"targets[{i}] is an 'equal' target, which no sample meets exactly: the yield "
                "counts samples within limits, so give each limit as a 'below' or 'above' target"
            )
    _check_client(client)
    evaluating = check_evaluator(evaluator)

    rng = np.random.default_rng(int(seed))
    thicknesses = np.maximum(nominal_d + sigma * _normal(rng, (samples, layers), truncate), 0.0)
    shifts = index_sigmas * _normal(rng, (samples, len(materials)), truncate)

    r, t = _sampled_spectra(
        design,
        wavelengths,
        theta,
        polarisation,
        thicknesses,
        shifts,
        membership,
        client,
        evaluating,
    )
    n = design.cached_indices(wavelengths)
    nominal_r, nominal_t = evaluating.spectra(
        nominal_d[None, :], n, wavelengths, np.array([theta]), polarisation
    )
    nominal = Spectrum(nominal_r[0, 0], nominal_t[0, 0])
    d_r, d_t = evaluating.power_jacobians(nominal_d, n, wavelengths, theta, polarisation)
    sensitivity = LayerSensitivity(
        np.sqrt(np.mean(d_r**2, axis=1)), np.sqrt(np.mean(d_t**2, axis=1))
    )

    passed: BoolArray | None = None
    if checked_targets:
        passed = np.ones(samples, dtype=bool)
        for target in checked_targets:
            theta_t = check_angle(target.angle_deg)
            r_t, t_t = _sampled_spectra(
                design,
                target.wl,
                theta_t,
                target.pol,
                thicknesses,
                shifts,
                membership,
                client,
                evaluating,
            )
            of_spectra = QUANTITIES[target.quantity].of_spectra
            assert of_spectra is not None  # checked above
            values = of_spectra(r_t, t_t, target)
            passed &= np.all(target.deviations(values) == 0.0, axis=1)
    return ToleranceResult(
        wl=wavelengths,
        thicknesses=thicknesses,
        index_shifts=shifts,
        R=r,
        T=t,
        nominal=nominal,
        sigma_nm=sigma,
        sensitivity=sensitivity,
        passed=passed,
        yield_fraction=None if passed is None else float(np.mean(passed)),
    )


def plot_bands(
    result: ToleranceResult,
    quantity: str = "R",
    percentiles: tuple[float, float] = (5.0, 95.0),
    ax: Any = None,
) -> Any:
    """Plots the nominal spectrum, the median and the band between two percentiles of R, T or A
    over the samples, in per cent, on `ax` (a matplotlib Axes; None: a new figure). Returns the
    Axes. Needs matplotlib (filmox[plot])."""
    low, median, high = result.bands(quantity, (percentiles[0], 50.0, percentiles[1]))
    nominal = {"R": result.nominal.R, "T": result.nominal.T}.get(
        quantity, 1.0 - result.nominal.R - result.nominal.T
    )
    if ax is None:
        try:
            pyplot = importlib.import_module("matplotlib.pyplot")
        except ImportError:
            raise ImportError("plot_bands needs matplotlib: pip install 'filmox[plot]'") from None
        _, ax = pyplot.subplots(figsize=(7.0, 4.0))
    ax.fill_between(
        result.wl,
        100 * low,
        100 * high,
        alpha=0.3,
        label=f"{percentiles[0]:g}-{percentiles[1]:g} percentile ({result.R.shape[0]} samples)",
    )
    ax.plot(result.wl, 100 * median, label="median")
    ax.plot(result.wl, 100 * nominal, "k--", label="design")
    ax.set_xlabel("wavelength (nm)")
    ax.set_ylabel(f"{quantity} (%)")
    ax.legend()
    return ax
