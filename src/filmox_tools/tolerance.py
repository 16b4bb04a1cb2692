"""Monte Carlo tolerancing of a design: spectra of many coatings deposited with random errors.

Each sample is the design with every layer thickness off by a normal error (absolute in nm,
relative to the thickness, or both added in quadrature; optionally truncated at a number of
standard deviations; a thickness never goes below 0), and optionally every material's real
index off by a normal shift shared by all layers of that material in that sample (one
deposition run). The errors come from a NumPy Generator seeded with `seed`, drawn in a fixed
order (thickness errors, samples x layers, then index shifts, samples x materials), so the
same seed gives the same samples and, filmox being exact, the same spectra to the last bit, in
one process or spread over the workers of a Dask cluster.

Truncated errors are drawn by inversion: a uniform number u in [Phi(-a), Phi(a)] (Phi the
standard normal distribution function, a the truncation) gives the error Phi^-1(u), so every
draw is used, however narrow the cut (a cut at 1e-9 standard deviations keeps 8e-10 of the
normal draws, and drawing again until they fall inside would not end).
"""

from __future__ import annotations

import contextlib
import importlib
import math
from typing import TYPE_CHECKING, Any, Mapping, NamedTuple, Sequence

import numpy as np

from ._checks import (
    INDEX_RANGE,
    check_angle,
    check_polarisation,
    check_real,
    check_wavelengths,
    index_range_problem,
    is_real,
)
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

# The largest standard deviation of a thickness (nm) or of an index that is sampled: their squares
# are summed (sigma_nm and sigma_rel in quadrature) and the samples' spectra squared, and must stay
# far inside the double range.
LARGEST_SIGMA = 1e150

# Arrays larger than this (bytes) go to a Dask cluster once, by `client.scatter`, and the tasks
# refer to them: a large array written into every task makes the scheduler's messages too large.
_SCATTER_BYTES = 1 << 16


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


# Wichura's algorithm AS 241 (PPND16) for the quantile function of the standard normal
# distribution, relative accuracy about 1e-16: M. J. Wichura, "Algorithm AS 241: The percentage
# points of the normal distribution", Applied Statistics 37(3), 477-484 (1988). Coefficients of
# the numerators and denominators, lowest power first.
_CENTRAL = (
    (
        3.3871328727963666080e0,
        1.3314166789178437745e2,
        1.9715909503065514427e3,
        1.3731693765509461125e4,
        4.5921953931549871457e4,
        6.7265770927008700853e4,
        3.3430575583588128105e4,
        2.5090809287301226727e3,
    ),
    (
        1.0,
        4.2313330701600911252e1,
        6.8718700749205790830e2,
        5.3941960214247511077e3,
        2.1213794301586595867e4,
        3.9307895800092710610e4,
        2.8729085735721942674e4,
        5.2264952788528545610e3,
    ),
)
_INTERMEDIATE = (
    (
        1.42343711074968357734e0,
        4.63033784615654529590e0,
        5.76949722146069140550e0,
        3.64784832476320460504e0,
        1.27045825245236838258e0,
        2.41780725177450611770e-1,
        2.27238449892691845833e-2,
        7.74545014278341407640e-4,
    ),
    (
        1.0,
        2.05319162663775882187e0,
        1.67638483018380384940e0,
        6.89767334985100004550e-1,
        1.48103976427480074590e-1,
        1.51986665636164571966e-2,
        5.47593808499534494600e-4,
        1.05075007164441684324e-9,
    ),
)
_TAIL = (
    (
        6.65790464350110377720e0,
        5.46378491116411436990e0,
        1.78482653991729133580e0,
        2.96560571828504891230e-1,
        2.65321895265761230930e-2,
        1.24266094738807843860e-3,
        2.71155556874348757815e-5,
        2.01033439929228813265e-7,
    ),
    (
        1.0,
        5.99832206555887937690e-1,
        1.36929880922735805310e-1,
        1.48753612908506148525e-2,
        7.86869131145613259100e-4,
        1.84631831751005468180e-5,
        1.42151175831644588870e-7,
        2.04426310338993978564e-15,
    ),
)


def _rational(
    coefficients: tuple[tuple[float, ...], tuple[float, ...]], x: FloatArray
) -> FloatArray:
    numerator, denominator = (np.polynomial.polynomial.polyval(x, c) for c in coefficients)
    return np.asarray(numerator / denominator, dtype=np.float64)


def _quantile(q: FloatArray, tail: FloatArray) -> FloatArray:
    """Phi^-1(p) from q = p - 1/2 and the tail probability min(p, 1 - p), each given as
    accurately as the caller has it (AS 241, above)."""
    central = np.abs(q) <= 0.425
    values = np.empty_like(q)
    values[central] = q[central] * _rational(_CENTRAL, 0.180625 - q[central] ** 2)
    r = np.sqrt(-np.log(tail[~central]))
    magnitude = np.where(r > 5.0, _rational(_TAIL, r - 5.0), _rational(_INTERMEDIATE, r - 1.6))
    values[~central] = np.where(q[~central] < 0, -magnitude, magnitude)
    return values


def normal_quantile(p: FloatArray) -> FloatArray:
    """Phi^-1(p) for probabilities 0 < p < 1, by AS 241 (above)."""
    return _quantile(p - 0.5, np.minimum(p, 1.0 - p))


def _normal(rng: np.random.Generator, shape: tuple[int, int], truncate: float | None) -> FloatArray:
    """Standard normal values; with `truncate`, normal values within +-truncate, drawn by
    inversion: u uniform in [Phi(-a), Phi(a)], Phi^-1(u) (see the module's docstring)."""
    if truncate is None:
        return rng.standard_normal(shape)
    # With Phi(-a) = erfc(a / sqrt(2)) / 2 and Phi(a) - Phi(-a) = erf(a / sqrt(2)), a uniform u
    # in [0, 1) is the probability p = Phi(-a) + u (Phi(a) - Phi(-a)); p - 1/2 and the tail
    # probability min(p, 1 - p) are formed without cancellation.
    low = 0.5 * math.erfc(truncate / math.sqrt(2.0))
    width = math.erf(truncate / math.sqrt(2.0))
    u = rng.random(shape)
    # The far tails below a probability of 1e-300 (37 standard deviations) are not sampled.
    tail = np.maximum(low + np.minimum(u, 1.0 - u) * width, 1e-300)
    return _quantile((u - 0.5) * width, tail)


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
        if not 0 <= sigma <= LARGEST_SIGMA:
            raise ValueError(
                f"index_sigma must hold standard deviations from 0 to {LARGEST_SIGMA:g}, got "
                f"{sigma:g}: pass the spread of the real index"
            )
        sigmas[i] = sigma
        membership[i, rows] = 1.0
    return materials, sigmas, membership


def _check_client(client: object) -> None:
    if client is None:
        return
    if not (hasattr(client, "map") and hasattr(client, "gather") and hasattr(client, "scatter")):
        raise TypeError(
            f"client must be a distributed.Client, got {type(client).__name__}: pass None to "
            "compute in this process"
        )
    status = getattr(client, "status", "running")
    if status in ("closing", "closed"):
        raise ValueError(
            f"client is {status}: it has no cluster to compute on any more; pass an open "
            "distributed.Client, or None to compute in this process"
        )


def _on_cluster(
    client: Any,
    chunks: list[tuple[FloatArray, FloatArray]],
    shared: dict[str, Any],
) -> list[tuple[FloatArray, FloatArray]]:
    """`_evaluate_chunk` of every (thicknesses, shifts) chunk on the client's cluster, with the
    keyword arguments `shared`. Arrays go to the cluster once each (`client.scatter`), so that no
    task carries a large array in its message, and every future is cancelled when anything
    fails (Ctrl-C included), so that the cluster keeps no orphaned work and stays usable."""
    futures: list[Any] = []
    try:
        # hash=False: keys of their own. Keys from the data's hash would be shared with an
        # earlier call that scattered the same arrays (the yield's targets do), and that call's
        # releasing them would take the data from under this one ("lost dependencies").
        parts = client.scatter([part for chunk in chunks for part in chunk], hash=False)
        futures.extend(parts)
        keywords = {}
        for name, value in shared.items():
            if isinstance(value, np.ndarray) and value.nbytes > _SCATTER_BYTES:
                value = client.scatter(value, broadcast=True, hash=False)
                futures.append(value)
            keywords[name] = value
        tasks = client.map(_evaluate_chunk, parts[0::2], parts[1::2], pure=False, **keywords)
        futures.extend(tasks)
        results: list[tuple[FloatArray, FloatArray]] = client.gather(tasks)
    except BaseException:
        with contextlib.suppress(Exception):  # a client that failed may fail to cancel too
            client.cancel(futures)
        raise
    return results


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
        shifted = n[None] + (shifts @ membership)[:, :, None]
        if np.any(shifted.real <= 0):
            raise ValueError(
                "index_sigma drew an index with a real part <= 0: a spread that large is no "
                "deposition error; lower index_sigma"
            )
        if np.any(index_range_problem(shifted)):
            raise ValueError(
                f"index_sigma drew an index outside the modulus range of the toolkit: "
                f"{INDEX_RANGE}; a spread that large is no deposition error, lower index_sigma"
            )
    if client is None:
        return _evaluate_chunk(thicknesses, shifts, n, membership, wl, theta, pol, evaluator)
    workers = max(1, sum(client.nthreads().values()))
    parts = np.array_split(np.arange(thicknesses.shape[0]), min(workers, thicknesses.shape[0]))
    shared = {"n": n, "membership": membership, "wl": wl, "theta": theta, "pol": pol}
    shared["evaluator"] = evaluator
    chunks = _on_cluster(client, [(thicknesses[part], shifts[part]) for part in parts], shared)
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
    # In quadrature, without overflow: hypot.
    sigma = np.hypot(absolute, relative * nominal_d)
    if np.any(sigma > LARGEST_SIGMA):
        j = int(np.argmax(sigma))
        raise ValueError(
            f"the thickness error of layer {j} has a standard deviation of {sigma[j]:g} nm "
            f"(sigma_nm and sigma_rel in quadrature), too large to sample: give standard "
            f"deviations below {LARGEST_SIGMA:g} nm, the scale of real deposition errors is nm"
        )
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
