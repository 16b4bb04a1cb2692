"""Other thin-film packages from PyPI, wrapped to one call signature.

Each peer turns filmox's arguments (d, n, wl, theta, phi) into its own API, computes the s and
p spectra and mixes them with filmox's weights cos^2(phi) and sin^2(phi), so that its
(R, T) can be compared value by value with filmox's. A peer whose package is not installed
reports why and is skipped.

``budget`` is the largest number of (wavelength x interior layer) cells a peer is given in one
timed call; a larger spectrum is timed on an evenly strided subset of its wavelengths and the
time is scaled linearly to the full W (each of these peers costs the same per wavelength, so
the scaling is fair). It keeps slow pure-Python loops and memory-hungry vectorised peers
inside the run's time and memory limits.
"""

from __future__ import annotations

import importlib

import numpy as np
import numpy_tmm


class Peer:
    name = ""
    package = ""  # PyPI name
    kind = ""
    budget: int | None = None  # cells per timed call, None = always the full spectrum
    min_wavelengths = 8
    compiles = False  # True: the first call of a shape compiles, never count it

    def __init__(self, threads: int):
        self.threads = threads
        self.error: str | None = None
        try:
            self.setup()
        except Exception as exc:  # noqa: BLE001 - any import or set-up failure skips the peer
            self.error = f"{type(exc).__name__}: {exc}".splitlines()[0]

    @property
    def available(self) -> bool:
        return self.error is None

    def setup(self) -> None:
        pass

    def thread_note(self) -> str:
        return "1"

    def spectrum(self, d, n, wl, theta, phi):
        raise NotImplementedError


def _weights(phi):
    return np.cos(phi) ** 2, np.sin(phi) ** 2


class NumpyPeer(Peer):
    name = "numpy"
    package = "(benchmarks/numpy_tmm.py)"
    kind = "NumPy, vectorised over wavelengths and s/p, loop over layers"

    def thread_note(self):
        return "1 (element-wise NumPy)"

    def spectrum(self, d, n, wl, theta, phi):
        return numpy_tmm.spectrum(d, n, wl, theta, phi)


class TmmPeer(Peer):
    """tmm.coh_tmm, one call per wavelength and polarisation."""

    name = "tmm"
    package = "tmm"
    kind = "pure Python, loop over wavelengths"
    budget = 12_000

    def setup(self):
        self.tmm = importlib.import_module("tmm")

    def spectrum(self, d, n, wl, theta, phi):
        coh_tmm = self.tmm.coh_tmm
        wc, ws = _weights(phi)
        d_list = [np.inf] + [float(x) for x in d[: n.shape[0] - 2]] + [np.inf]
        reflectance = np.empty(wl.size)
        transmittance = np.empty(wl.size)
        for j, lam in enumerate(wl):
            n_list = n[:, j]
            s = coh_tmm("s", n_list, d_list, theta, lam)
            p = coh_tmm("p", n_list, d_list, theta, lam)
            reflectance[j] = wc * s["R"] + ws * p["R"]
            transmittance[j] = wc * s["T"] + ws * p["T"]
        return reflectance, transmittance


class PyctmmPeer(Peer):
    """pyctmm (C library ctmm, 4x4 matrices, both polarisations), one stack per wavelength."""

    name = "pyctmm"
    package = "pyctmm"
    kind = "C core, Python loop over wavelengths"
    budget = 100_000

    def setup(self):
        self.ct = importlib.import_module("pyctmm")

    def spectrum(self, d, n, wl, theta, phi):
        ct = self.ct
        wc, ws = _weights(phi)
        media = n.shape[0]
        thickness = [float(x) for x in d[: media - 2]]
        reflectance = np.empty(wl.size)
        transmittance = np.empty(wl.size)
        for j, lam in enumerate(wl):
            stack = ct.create_stack(media, float(lam), float(theta))
            column = n[:, j]
            for i in range(media):
                ct.set_ind(stack, i, column[i].real, column[i].imag)
            # the outer media's thicknesses start uninitialised in ctmm; they must be set
            ct.set_d(stack, 0, 0.0)
            ct.set_d(stack, media - 1, 0.0)
            for i, h in enumerate(thickness, start=1):
                ct.set_d(stack, i, h)
            ct.evaluate(stack)
            r_p, t_p, r_s, t_s = ct.get_power(stack)
            reflectance[j] = wc * r_s + ws * r_p
            transmittance[j] = wc * t_s + ws * t_p
        return reflectance, transmittance


class TmmFastPeer(Peer):
    """tmm_fast.coh_tmm (PyTorch), vectorised over wavelengths, one call per polarisation."""

    name = "tmm-fast"
    package = "tmm-fast"
    kind = "PyTorch tensors, vectorised over wavelengths and layers"
    budget = 1_000_000
    min_wavelengths = 1000

    def setup(self):
        self.torch = importlib.import_module("torch")
        self.torch.set_num_threads(self.threads)
        self.coh_tmm = importlib.import_module("tmm_fast").coh_tmm

    def thread_note(self):
        return f"{self.torch.get_num_threads()} (torch)"

    def spectrum(self, d, n, wl, theta, phi):
        import warnings

        wc, ws = _weights(phi)
        media = n.shape[0]
        thickness = np.concatenate(([np.inf], d[: media - 2], [np.inf]))
        angles = np.array([theta])
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            s = self.coh_tmm("s", n[:, : wl.size], thickness, angles, wl)
            p = self.coh_tmm("p", n[:, : wl.size], thickness, angles, wl)
        reflectance = wc * np.asarray(s["R"]).real.ravel() + ws * np.asarray(p["R"]).real.ravel()
        transmittance = wc * np.asarray(s["T"]).real.ravel() + ws * np.asarray(p["T"]).real.ravel()
        return reflectance, transmittance


PEERS = {cls.name: cls for cls in (NumpyPeer, TmmPeer, PyctmmPeer, TmmFastPeer)}

# Packages that were tried and are not run, with the reason (kept here so that the report
# and the README say the same thing).
NOT_RUN = {
    "tmm-faster": "not installed: its PyPI summary (a C++-core library for fast reflection "
    "and transmission spectra of thin-film stacks) describes the same system as filmox, "
    "so it is left out rather than inspected",
    "vtmm": "installs (TensorFlow), but takes one real index per layer for all wavelengths "
    "(no dispersion) and builds exp(i kz d) from a real kz (no absorption): it cannot "
    "express these stacks",
    "tfsolver": "installs (PyTorch), but is a 4x4 anisotropic solver with 3x3 index tensors "
    "and matrix exponentials per layer; a different, far heavier method",
    "refloxide": "no wheel for Python 3.11 (every release requires Python >= 3.12)",
    "tmmax": "installs (JAX) and runs, but version 1.1.4 returns wrong spectra for stacks of "
    "two or more layers (two 50 nm layers of one material differ from one 100 nm layer; tmm "
    "and filmox agree), and fails with float64 enabled",
}
