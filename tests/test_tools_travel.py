"""Materials and stacks that travel: pickled, copied, sent to spawned processes and to a Dask
worker they give the same bits, and the named materials arrive as the receiving process's own
objects. The index functions the materials were made of before they had index models are
written out here as the oracle of their bits."""

import copy
import multiprocessing
import pickle

import numpy as np
import pytest

from filmox_tools import Material, Stack, _tables, materials, tolerance
from filmox_tools._index_formulas import LorentzDrudeIndex
from filmox_tools.dispersion import index_derivatives

HC_EV_NM = 1239.841984
NAMED = [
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


def bits(values):
    """The bytes of an array: equal bytes are equal bits (NaN, -0 and all)."""
    return np.ascontiguousarray(values).tobytes()


def grids(material):
    """Wavelengths over the material's range: even, random and its two ends."""
    low, high = material.range_nm or (250.0, 3000.0)
    rng = np.random.default_rng(len(material.name))
    return [
        np.linspace(low, high, 401),
        np.sort(rng.uniform(low, high, 257)),
        np.array([low, high]),
    ]


# The index functions as the closures of the constructors computed them before index models.


def sellmeier_closure(b, c):
    def index(wl):
        lam2 = (wl / 1000.0) ** 2
        n2 = np.ones_like(lam2)
        for b_i, c_i in zip(b, c):
            n2 = n2 + b_i * lam2 / (lam2 - c_i)
        return np.sqrt(n2.astype(np.complex128))

    return index


def table_closure(rows, energy=False):
    x, n, k = np.array(rows, dtype=np.float64).T
    wl = HC_EV_NM / x if energy else x
    order = np.argsort(wl, kind="stable")
    wl, n, k = wl[order], n[order], k[order]
    return lambda at: np.interp(at, wl, n) + 1j * np.interp(at, wl, k)


def lorentz_drude_closure(plasma_ev, oscillators):
    (f0, gamma0, _), *bound = oscillators

    def index(wl):
        energy = HC_EV_NM / wl
        eps = 1.0 - f0 * plasma_ev**2 / (energy * (energy + 1j * gamma0))
        for strength, damping, resonance in bound:
            eps = eps + strength * plasma_ev**2 / (resonance**2 - energy**2 - 1j * energy * damping)
        return np.sqrt(eps)

    return index


CLOSURES = {
    "AIR": lambda wl: np.full(wl.shape, 1.0 + 0j),
    # SCHOTT N-BK7 data sheet; Malitson (1965); Dodge (1984).
    "BK7": sellmeier_closure(
        (1.03961212, 0.231792344, 1.01046945), (0.00600069867, 0.0200179144, 103.560653)
    ),
    "FUSED_SILICA": sellmeier_closure(
        (0.6961663, 0.4079426, 0.8974794), (0.0684043**2, 0.1162414**2, 9.896161**2)
    ),
    "MGF2": sellmeier_closure(
        (0.48755108, 0.39875031, 2.3120353), (0.04338408**2, 0.09461442**2, 23.793604**2)
    ),
    "SIO2": table_closure(_tables.continued(_tables.SIO2_GAO_2013, _tables.SIO2_FRANTA_2016)),
    "TIO2": table_closure(_tables.TIO2_SIEFKE_2016),
    "TA2O5": table_closure(_tables.continued(_tables.TA2O5_GAO_2012, _tables.TA2O5_FRANTA_2015)),
    "SILICON": table_closure(_tables.SILICON_GREEN_2008),
    "SILVER": table_closure(_tables.SILVER_JOHNSON_CHRISTY_1972, energy=True),
    "GOLD": table_closure(_tables.GOLD_JOHNSON_CHRISTY_1972, energy=True),
    # Rakic et al. (1998): plasma energy and (f, Gamma, omega) in eV.
    "ALUMINIUM": lorentz_drude_closure(
        14.98,
        [
            (0.523, 0.047, 0.0),
            (0.227, 0.333, 0.162),
            (0.050, 0.312, 1.544),
            (0.166, 1.351, 1.808),
            (0.030, 3.382, 3.473),
        ],
    ),
}


@pytest.mark.parametrize("name", NAMED)
def test_named_materials_give_the_bits_of_their_former_closures(name):
    material = getattr(materials, name)
    for wl in grids(material):
        assert bits(material(wl)) == bits(CLOSURES[name](wl))


@pytest.mark.parametrize(
    ("made", "closure"),
    [
        (materials.sellmeier(1.2, 0.01), sellmeier_closure([1.2], [0.01])),
        (
            materials.cauchy(1.45, 0.004, 0.0001),
            lambda wl: (1.45 + (0.004 / (wl / 1e3) ** 2 + 0.0001 / ((wl / 1e3) ** 2) ** 2)) + 0j,
        ),
        (
            materials.tabulated([700.0, 500.0, 610.0], [1.7, 1.5, 1.55], [0.2, 0.0, 0.01]),
            table_closure([(700.0, 1.7, 0.2), (500.0, 1.5, 0.0), (610.0, 1.55, 0.01)]),
        ),
    ],
    ids=["sellmeier", "cauchy", "table"],
)
def test_constructed_materials_give_the_bits_of_their_former_closures(made, closure):
    wl = np.linspace(500.0, 700.0, 333)
    assert bits(made(wl)) == bits(closure(wl))


# ---------------------------------------------------------------------------------------------
# Processes that receive materials and stacks (functions run in spawned workers).


def named_in_worker(name, material, wl):
    """Whether `material` arrived as this process's own named material, and its bits at wl."""
    return material is getattr(materials, name), bits(material(wl))


def spectra_in_worker(stack, wl):
    """What a worker sees of a stack: its spectra and group delay, which media are the named
    materials of its process, and which layers share a material object (for each layer, the
    first layer of the same object)."""
    media = [stack.incidence, *(m for m, _ in stack.layers), stack.exit]
    named = [m.is_built_in() for m in media]
    layers = [m for m, _ in stack.layers]
    shared = [next(j for j, other in enumerate(layers) if other is m) for m in layers]
    values = [*stack.spectrum(wl, 40.0, "s"), *stack.spectrum(wl, 40.0, "p"), stack.group_delay(wl)]
    return [bits(v) for v in values], named, shared


def tolerance_in_worker(stack, wl):
    """A Monte Carlo keyed by the named material TIO2: works only if TIO2 arrived as itself."""
    run = tolerance(stack, wl, sigma_nm=0.5, samples=24, seed=7, index_sigma={materials.TIO2: 0.02})
    return bits(run.R)


# Index functions that pickle cannot send: a lambda and a nested function.
UNPICKLABLE = {"lambda": lambda wl: 1.5 + 0 * wl}


def module_level_index(wl):  # pickles by reference: a material of it travels
    return 1.6 + 0.001 * (600.0 / wl) ** 2 + 0j


def make_nested_index():
    def index(wl):
        return 1.6 + 0 * wl + 0j

    return index


@pytest.fixture(scope="module")
def spawned():
    with multiprocessing.get_context("spawn").Pool(2) as pool:
        yield pool


@pytest.fixture(scope="module")
def dask_client():
    # The release wheels' tests run without the test extras: Dask's tests skip there.
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0"
    ) as cluster, distributed.Client(cluster) as client:
        yield client


@pytest.fixture
def design(tmp_path):
    """A stack of every kind of material; TIO2 in three layers, a Cauchy film in two."""
    nk = tmp_path / "film.csv"
    nk.write_text("wl,n,k\n0.40,1.71,0.02\n0.55,1.65,0.004\n0.70,1.62,0.0\n0.90,1.60,0.0\n")
    film = materials.cauchy(1.46, 0.0038, name="film", range_nm=(400.0, 900.0))
    drude = Material(
        LorentzDrudeIndex(9.0, [(0.8, 0.05, 0.0), (0.1, 0.6, 2.5)]), "drude", "A metal."
    )
    layers = [
        (materials.TIO2, 57.0),
        (film, 94.0),
        (materials.TIO2, 60.0),
        (materials.load_nk(nk), 80.0),
        (materials.sellmeier((1.1, 0.3), (0.008, 90.0)), 40.0),
        (2.1 + 0.01j, 15.0),
        (drude, 4.0),
        (Material(module_level_index, "functional"), 30.0),
        (materials.ALUMINIUM.extrapolated(), 2.0),
        (film, 20.0),
        (materials.TIO2, 57.0),
    ]
    return Stack(layers, incidence=materials.AIR, exit=materials.BK7.extrapolated())


WL = np.linspace(420.0, 880.0, 40)


@pytest.mark.parametrize("name", NAMED)
def test_every_named_material_travels_as_the_receivers_own_object(name, spawned):
    material = getattr(materials, name)
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(material, protocol)) is material
    assert copy.copy(material) is material and copy.deepcopy([material])[0] is material
    wl = grids(material)[0]
    same_object, arrived = spawned.apply(named_in_worker, (name, material, wl))
    assert same_object and arrived == bits(material(wl))


def test_stacks_in_a_spawned_pool_give_the_same_bits(design, spawned):
    # The design's shared film and its named materials are part of what must arrive.
    assert spectra_in_worker(design, WL)[2] == [0, 1, 0, 3, 4, 5, 6, 7, 8, 1, 0]
    assert sum(spectra_in_worker(design, WL)[1]) == 4  # AIR and TIO2 three times
    mirror = Stack.from_formula("(HL)^4 H", {"H": materials.TA2O5, "L": materials.SIO2}, 700.0)
    stacks = [design, mirror, design.reversed().reversed()]
    for stack, arrived in zip(
        stacks, spawned.starmap(spectra_in_worker, [(s, WL) for s in stacks])
    ):
        assert arrived == spectra_in_worker(stack, WL)
    assert spawned.apply(tolerance_in_worker, (design, WL)) == tolerance_in_worker(design, WL)


def test_stacks_on_a_dask_worker_give_the_same_bits(design, dask_client):
    arrived = dask_client.submit(spectra_in_worker, design, WL).result()
    assert arrived == spectra_in_worker(design, WL)
    by_worker = dask_client.submit(tolerance_in_worker, design, WL).result()
    assert by_worker == tolerance_in_worker(design, WL)


# ---------------------------------------------------------------------------------------------
# Copies in this process


MADE = {
    "constant": lambda: materials.constant(1.7 + 0.02j),
    "sellmeier": lambda: materials.sellmeier((1.1, 0.3), (0.008, 90.0), range_nm=(400.0, 900.0)),
    "cauchy": lambda: materials.cauchy(1.45, 0.004, 1e-5, name="film"),
    "table": lambda: materials.tabulated([500.0, 700.0, 600.0], [1.5, 1.7, 1.6], [0.1, 0.0, 0.0]),
    "extrapolated-formula": lambda: materials.BK7.extrapolated(),
    "extrapolated-model": lambda: materials.ALUMINIUM.extrapolated(),
    "model-with-doc": lambda: Material(
        LorentzDrudeIndex(9.0, [(0.8, 0.05, 0.0)]), "drude", "Free electrons only."
    ),
    "module-function": lambda: Material(module_level_index, "functional", range_nm=(400.0, 900.0)),
}
COPIES = {
    "pickle": lambda m: pickle.loads(pickle.dumps(m)),
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("how", COPIES.values(), ids=COPIES.keys())
@pytest.mark.parametrize("make", MADE.values(), ids=MADE.keys())
def test_made_materials_copy_to_the_same_bits(make, how):
    material = make()
    twin = how(material)
    assert twin is not material
    assert (twin.name, twin.range_nm, twin.extrapolate, twin.__doc__) == (
        material.name,
        material.range_nm,
        material.extrapolate,
        material.__doc__,
    )
    low, high = material.range_nm or (400.0, 900.0)
    if material.extrapolate:
        low, high = low / 2, high * 2
    wl = np.linspace(low, high, 97)
    assert bits(twin(wl)) == bits(material(wl))
    assert [bits(d) for d in index_derivatives(twin, wl)] == [
        bits(d) for d in index_derivatives(material, wl)
    ]
    if material.range_nm is not None and not material.extrapolate:
        with pytest.raises(ValueError, match=r"from \d+ to \d+ nm, but a wavelength of 1000 nm"):
            twin(np.array([1000.0]))


def test_a_stack_copies_to_the_same_bits_keeping_shared_and_named_materials(design):
    wl = np.linspace(420.0, 880.0, 25)
    expected = spectra_in_worker(design, wl)[0]
    for how in COPIES.values():
        twin = how(design)
        assert twin is not design
        assert spectra_in_worker(twin, wl)[0] == expected
        media = [m for m, _ in twin.layers]
        assert media[0] is media[2] is media[-1] is materials.TIO2
        assert media[1] is media[9] and twin.exit.name == "BK7" and twin.exit.extrapolate


def test_a_stack_leaves_its_kept_indices_behind(design):
    before = len(pickle.dumps(design))
    design.spectrum(np.linspace(420.0, 880.0, 20000))  # kept: 13 media x 20000 complex indices
    assert len(pickle.dumps(design)) == before
    assert len(pickle.dumps(copy.deepcopy(design))) == before


PLAIN_FUNCTION = {
    "lambda-material": (
        lambda: Material(UNPICKLABLE["lambda"], "film"),
        "Material 'film' cannot be pickled: it is computed by the Python function <lambda>, "
        "which pickle cannot send to another process or save (a lambda or a function defined "
        "inside another cannot be pickled): make it a table of its values, "
        "materials.tabulated(wl, n.real, n.imag, name='film') with n = film(wl) on the "
        "wavelengths you need, or a formula (materials.constant, sellmeier, cauchy), or define "
        "the function at module level",
    ),
    "nested-function-layer": (
        lambda: Stack([(1.38, 90.0), (make_nested_index(), 20.0)]),
        "this stack cannot be pickled: the material of layer 1 (index) is computed by the Python "
        "function make_nested_index.<locals>.index, which pickle cannot send to another process "
        "or save (a lambda or a function defined inside another cannot be pickled): make it a "
        "table of its values, materials.tabulated(wl, n.real, n.imag, name='index') with n = "
        "index(wl) on the wavelengths you need, or a formula (materials.constant, sellmeier, "
        "cauchy), or define the function at module level",
    ),
    "lambda-exit": (
        lambda: Stack([(1.38, 90.0)], exit=Material(UNPICKLABLE["lambda"], "glass")),
        "this stack cannot be pickled: the material of the exit medium (glass) is computed by "
        "the Python function <lambda>, which pickle cannot send to another process or save (a "
        "lambda or a function defined inside another cannot be pickled): make it a table of its "
        "values, materials.tabulated(wl, n.real, n.imag, name='glass') with n = glass(wl) on "
        "the wavelengths you need, or a formula (materials.constant, sellmeier, cauchy), or "
        "define the function at module level",
    ),
}


@pytest.mark.parametrize(("make", "message"), PLAIN_FUNCTION.values(), ids=PLAIN_FUNCTION.keys())
def test_plain_functions_refuse_pickling_but_still_work_and_copy(make, message):
    thing = make()
    with pytest.raises(TypeError) as raised:
        pickle.dumps(thing)
    assert str(raised.value) == message
    # Evaluating and copying them needs no pickling.
    if isinstance(thing, Stack):
        assert bits(copy.deepcopy(thing).spectrum(WL).R) == bits(thing.spectrum(WL).R)
    else:
        assert bits(copy.deepcopy(thing)(WL)) == bits(np.full(WL.shape, 1.5 + 0j))


def test_an_unknown_named_material_is_refused_on_arrival():
    with pytest.raises(ValueError) as raised:
        materials.built_in("UNOBTAINIUM")
    assert str(raised.value) == (
        "there is no built-in material called 'UNOBTAINIUM': the built-in materials are AIR, "
        "BK7, FUSED_SILICA, MGF2, SIO2, TIO2, TA2O5, SILICON, SILVER, GOLD, ALUMINIUM"
    )
