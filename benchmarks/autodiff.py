"""filmox inside PyTorch and JAX against tmm-fast's autograd, side by side in one run.

    python benchmarks/autodiff.py [--quick] [--json out.json]

The quantity of an inverse-design step: a loss on R and T (sum of g_R R + g_T T with fixed
random weights, unpolarised light) and its gradient with respect to every layer thickness,
forward plus backward:

1. One stack of 40 layers (dispersive, weakly absorbing) x 1000 wavelengths, at 0 degrees
   (s and p coincide: one polarisation for every method) and at 30 degrees (s and p).
2. S = 100 stacks of 40 layers at once (thicknesses (100, 40)) x 200 wavelengths, at 30
   degrees (tmm-fast's autograd keeps every (stack, wavelength, layer) matrix of the forward for
   the backward: some GB at 1000 wavelengths).

Methods, each timed the same way:
- `filmox_tools.torch.spectrum` (forward: the core's batch; backward: the core's exact
  thickness derivatives contracted with the incoming gradient),
- `filmox_tools.jax.spectrum` under `jax.jit(jax.value_and_grad(loss))` (pure_callback and
  custom_vjp around the same core calls),
- tmm-fast 0.3.0 (`tmm_fast.coh_tmm`, PyTorch, complex128 on the CPU) with PyTorch's autograd,
  one call per polarisation, `torch.set_num_threads` equal to filmox's thread count,
and each forward alone. Rounds take turns (every method once per round), so that a change of the
machine's load touches all of them alike; the figures are the fastest round (wall time), the
median round, and the least processor time of a round (summed over threads: the steadier figure
on a machine that others share). The gradients of
filmox and tmm-fast are compared (largest difference relative to the largest gradient).
Nothing is asserted. tmm-fast and JAX are optional: a missing one is reported and left out.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import statistics
import time
import warnings

import numpy as np
import torch

import filmox_tools.torch as ftorch


def problem(stacks, layers, wavelengths, seed=3):
    """Thicknesses (stacks, layers) nm, indices (layers + 2, W) and wl (W): alternating
    dispersive films of 1.38-2.4 with k = 0.002, between air and glass (BK7-like 1.52)."""
    rng = np.random.default_rng(seed)
    wl = np.linspace(400.0, 1000.0, wavelengths)
    n = np.empty((layers + 2, wavelengths), dtype=np.complex128)
    n[0] = 1.0
    n[1:-1] = rng.uniform(1.38, 2.4, (layers, 1)) + 0.01 * (600.0 / wl) ** 2 + 0.002j
    n[-1] = 1.52
    d = rng.uniform(50.0, 200.0, (stacks, layers))
    g_r, g_t = rng.normal(size=(2, stacks, wavelengths))
    return d, n, wl, g_r, g_t


def filmox_torch(d, n, wl, g_r, g_t, angle_deg, backward=True):
    g_r_t, g_t_t = torch.from_numpy(g_r), torch.from_numpy(g_t)

    def step():
        layers = torch.tensor(d, requires_grad=backward)
        r, t = ftorch.spectrum(layers, n, wl, angle_deg, "u")
        loss = (g_r_t * r + g_t_t * t).sum()
        if not backward:
            return None
        loss.backward()
        return layers.grad.numpy()

    return step


def filmox_jax(d, n, wl, g_r, g_t, angle_deg):
    import jax

    jax.config.update("jax_enable_x64", True)
    import filmox_tools.jax as fjax

    def loss(layers):
        r, t = fjax.spectrum(layers, n, wl, angle_deg, "u")
        return (g_r * r + g_t * t).sum()

    gradient = jax.jit(jax.value_and_grad(loss))
    d_jax = jax.numpy.asarray(d)

    def step():
        value, grad = gradient(d_jax)
        return np.asarray(grad)

    return step


def tmm_fast(d, n, wl, g_r, g_t, angle_deg, backward=True):
    from tmm_fast import coh_tmm

    theta = math.radians(angle_deg)
    polarisations = ("s",) if angle_deg == 0.0 else ("s", "p")
    stacks = d.shape[0]
    n_t = torch.from_numpy(np.broadcast_to(n, (stacks, *n.shape)).copy())
    wl_t = torch.from_numpy(wl)
    angles = torch.tensor([theta], dtype=torch.float64)
    ends = torch.full((stacks, 1), math.inf, dtype=torch.float64)
    g_r_t, g_t_t = torch.from_numpy(g_r), torch.from_numpy(g_t)

    def step():
        layers = torch.tensor(d, requires_grad=backward)
        thickness = torch.cat([ends, layers, ends], dim=1)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            loss = 0.0
            for pol in polarisations:
                out = coh_tmm(pol, n_t, thickness, angles, wl_t)
                r, t = out["R"][:, 0].real, out["T"][:, 0].real
                loss = loss + (g_r_t * r + g_t_t * t).sum() / len(polarisations)
        if not backward:
            return None
        loss.backward()
        return layers.grad.numpy()

    return step


def timed_rounds(methods, rounds):
    """{name: (wall times, processor times)}, every method once per round, in turns."""
    times = {name: ([], []) for name in methods}
    for step in methods.values():  # warm-up (JAX compiles here)
        step()
    for _ in range(rounds):
        for name, step in methods.items():
            wall, cpu = time.perf_counter(), time.process_time()
            step()
            times[name][0].append(time.perf_counter() - wall)
            times[name][1].append(time.process_time() - cpu)
    return times


def section(title, stacks, layers, wavelengths, angle_deg, rounds, peers):
    d, n, wl, g_r, g_t = problem(stacks, layers, wavelengths)
    rows = d if stacks > 1 else d[0]
    weights_r, weights_t = (g_r, g_t) if stacks > 1 else (g_r[0], g_t[0])
    methods = {
        "filmox_tools.torch, forward + backward": filmox_torch(
            rows, n, wl, weights_r, weights_t, angle_deg
        ),
        "filmox_tools.torch, forward": filmox_torch(
            rows, n, wl, weights_r, weights_t, angle_deg, backward=False
        ),
    }
    if "jax" in peers:
        methods["filmox_tools.jax, jit(value_and_grad)"] = filmox_jax(
            rows, n, wl, weights_r, weights_t, angle_deg
        )
    if "tmm-fast" in peers:
        methods["tmm-fast autograd, forward + backward"] = tmm_fast(d, n, wl, g_r, g_t, angle_deg)
        methods["tmm-fast, forward"] = tmm_fast(d, n, wl, g_r, g_t, angle_deg, backward=False)
    times = timed_rounds(methods, rounds)
    ours_wall, ours_cpu = times["filmox_tools.torch, forward + backward"]
    ours, ours_least_cpu = min(ours_wall), min(ours_cpu)
    result = {"title": title, "rounds": rounds, "methods": {}}
    print(f"\n## {title}\n")
    print(
        "| method | fastest (s) | median (s) | least CPU (s) | fastest / ours | "
        "least CPU / ours |\n|---|---|---|---|---|---|"
    )
    for name, (wall, cpu) in times.items():
        fastest, median, least_cpu = min(wall), statistics.median(wall), min(cpu)
        result["methods"][name] = {"fastest_s": fastest, "median_s": median, "cpu_s": least_cpu}
        print(
            f"| {name} | {fastest:.4f} | {median:.4f} | {least_cpu:.4f} | "
            f"{fastest / ours:.1f} | {least_cpu / ours_least_cpu:.1f} |"
        )
    ours_gradient = methods["filmox_tools.torch, forward + backward"]()
    if "jax" in peers:
        jax_gradient = methods["filmox_tools.jax, jit(value_and_grad)"]()
        result["jax_equals_torch"] = bool(np.array_equal(jax_gradient, ours_gradient))
        same = result["jax_equals_torch"]
        print(f"\nJAX gradient equal to the PyTorch wrapper's bit for bit: {same}")
    if "tmm-fast" in peers:
        peer = methods["tmm-fast autograd, forward + backward"]().reshape(ours_gradient.shape)
        difference = np.max(np.abs(peer - ours_gradient)) / np.max(np.abs(ours_gradient))
        result["tmm_fast_gradient_difference"] = float(difference)
        timing = result["methods"]["tmm-fast autograd, forward + backward"]
        result["speedup_over_tmm_fast"] = timing["fastest_s"] / ours
        result["cpu_speedup_over_tmm_fast"] = timing["cpu_s"] / ours_least_cpu
        print(
            f"\ntmm-fast's gradient against filmox's: largest difference {difference:.1e} of the "
            f"largest gradient; filmox_tools.torch is {timing['fastest_s'] / ours:.0f}x faster "
            f"(wall), {timing['cpu_s'] / ours_least_cpu:.0f}x (processor time)"
        )
    return result


def available_peers(requested):
    peers = set()
    for name, module in (("tmm-fast", "tmm_fast"), ("jax", "jax")):
        if name not in requested:
            continue
        try:
            __import__(module)
        except ImportError:
            print(f"{name}: not installed, left out")
        else:
            peers.add(name)
    return peers


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds")
    parser.add_argument("--peers", default="tmm-fast,jax")
    parser.add_argument("--json")
    args = parser.parse_args()
    threads = int(os.environ.get("FILMOX_NUM_THREADS", os.cpu_count() or 1))
    torch.set_num_threads(threads)
    peers = available_peers(args.peers.split(","))
    print(
        f"threads: {threads} (filmox and torch); load average {os.getloadavg()[0]:.2f}; "
        f"torch {torch.__version__}"
    )
    rounds = 3 if args.quick else 10
    results = [
        section("40 layers x 1000 wavelengths, 0 degrees", 1, 40, 1000, 0.0, rounds, peers),
        section(
            "40 layers x 1000 wavelengths, 30 degrees, s and p", 1, 40, 1000, 30.0, rounds, peers
        ),
        section(
            "100 stacks x 40 layers x 200 wavelengths, 30 degrees",
            100,
            40,
            200,
            30.0,
            2 if args.quick else 5,
            peers,
        ),
    ]
    print(f"\nload average at the end: {os.getloadavg()[0]:.2f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
