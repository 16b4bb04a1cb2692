"""Designing a broadband anti-reflection coating by gradient descent in PyTorch (and JAX).

    python examples/autodiff_design.py [--steps 120] [--starts 8]

A four-layer TiO2/SiO2 coating on N-BK7 for 450-850 nm, light at 0 and 30 degrees
(unpolarised): the loss is the mean reflectance over both angles, and its gradient with respect
to the four thicknesses comes from filmox_tools.torch, exact (the core's derivatives, no finite
differences). Eight random starts are optimised at once as one (8, 4) batch of stacks with
Adam, the thicknesses kept >= 0 after each step; the best one is the design. The same loop is
then written in a few lines of JAX (if it is installed) with filmox_tools.jax, from the same
starts.

Checks at the end: the design reflects less than 0.6 % on average (bare N-BK7 4.3 %; four
layers reach about 0.47 % over this band and both angles); its R from the wrapper equals
Stack.spectrum bit for bit; JAX's gradient at the design equals PyTorch's bit for bit.
Needs PyTorch (pip install "filmox[torch]"); JAX is optional (pip install "filmox[jax]").
"""

from __future__ import annotations

import argparse
import importlib.util
import os
import sys
from typing import Callable

import numpy as np
import torch

import filmox_tools.torch as ftorch
from filmox_tools import Stack, materials

# filmox_tools.jax computes in float64, which JAX allows in its 64-bit mode: turned on here by
# the variable JAX reads when it is first imported (or jax.config.update("jax_enable_x64", True)
# right after importing it).
os.environ.setdefault("JAX_ENABLE_X64", "1")

WL = np.linspace(450.0, 850.0, 81)
ANGLES = (0.0, 30.0)
LAYERS = [materials.SIO2, materials.TIO2, materials.SIO2, materials.TIO2]  # from the air side
DESIGN = Stack([(material, 100.0) for material in LAYERS], exit=materials.BK7)
N = DESIGN.indices(WL)


def mean_reflectance(thicknesses: torch.Tensor) -> torch.Tensor:
    """The loss: mean R over the wavelengths and both angles, one value per stack."""
    r = [ftorch.spectrum(thicknesses, N, WL, angle, "u").R for angle in ANGLES]
    return torch.stack(r).mean(dim=(0, -1))


def design_with_torch(starts: np.ndarray, steps: int) -> tuple[np.ndarray, np.ndarray]:
    """Adam on all starts at once; returns the final thicknesses and mean R of each."""
    thicknesses = torch.tensor(starts, requires_grad=True)
    optimiser = torch.optim.Adam([thicknesses], lr=2.0)  # nm per step, at most
    for step in range(steps):
        optimiser.zero_grad()
        loss = mean_reflectance(thicknesses)
        # The starts are independent: one backward pass for all (torch.autograd.backward is
        # Tensor.backward with type annotations).
        torch.autograd.backward(loss.sum())
        optimiser.step()
        with torch.no_grad():
            thicknesses.clamp_(min=0.0)
        if step % 100 == 0:
            print(f"  step {step:4d}: best mean R {100 * float(loss.detach().min()):.3f} %")
    final = mean_reflectance(thicknesses.detach())
    return thicknesses.detach().numpy(), final.numpy()


def design_with_jax(starts: np.ndarray, steps: int) -> tuple[np.ndarray, np.ndarray]:
    """The same loop in JAX: one jitted step (the gradient and Adam's update)."""
    import jax
    import jax.numpy as jnp

    import filmox_tools.jax as fjax

    def mean_r(d: jax.Array) -> jax.Array:
        r = jnp.stack([fjax.spectrum(d, N, WL, angle, "u").R for angle in ANGLES])
        return r.mean(axis=(0, -1))

    def update(d: jax.Array, m: jax.Array, v: jax.Array, k: jax.Array) -> tuple[jax.Array, ...]:
        g = jax.grad(lambda d: mean_r(d).sum())(d)
        m, v = 0.9 * m + 0.1 * g, 0.999 * v + 0.001 * g**2
        m_hat, v_hat = m / (1 - 0.9**k), v / (1 - 0.999**k)
        return jnp.maximum(d - 2.0 * m_hat / (jnp.sqrt(v_hat) + 1e-8), 0.0), m, v

    step: Callable[..., tuple[jax.Array, ...]] = jax.jit(update)
    d, m, v = jnp.asarray(starts), jnp.zeros(starts.shape), jnp.zeros(starts.shape)
    for k in range(1, steps + 1):
        d, m, v = step(d, m, v, jnp.float64(k))
    return np.asarray(d), np.asarray(mean_r(d))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--steps", type=int, default=120)
    parser.add_argument("--starts", type=int, default=8)
    args = parser.parse_args(argv)
    starts = np.random.default_rng(7).uniform(10.0, 200.0, (args.starts, len(LAYERS)))
    bare = Stack([], exit=materials.BK7)
    bare_r = np.mean([bare.spectrum(WL, angle, "u").R for angle in ANGLES])

    print(f"PyTorch: Adam on {args.starts} starts x {len(LAYERS)} layers, {args.steps} steps")
    thicknesses, final = design_with_torch(starts, args.steps)
    best = int(np.argmin(final))
    design = DESIGN.with_thicknesses(thicknesses[best])
    layers = ", ".join(f"{h:.1f}" for h in thicknesses[best])
    print(f"design (nm, from the air side, SiO2/TiO2/SiO2/TiO2): {layers}")
    print(
        f"mean R over 450-850 nm at 0 and 30 deg: {100 * final[best]:.3f} % (bare N-BK7: "
        f"{100 * bare_r:.2f} %)"
    )

    checks = {
        "the design reflects less than 0.6 % (bare glass: 4.3 %)": final[best] < 0.006,
        "R of the wrapper equals Stack.spectrum bit for bit": np.array_equal(
            ftorch.spectrum(torch.tensor(thicknesses[best]), N, WL, 30.0, "u").R.numpy(),
            design.spectrum(WL, 30.0, "u").R,
        ),
    }
    if importlib.util.find_spec("jax") is None:
        print("JAX is not installed: its loop is left out (pip install 'filmox[jax]')")
    else:
        print(f"JAX: the same loop, {args.steps} steps")
        jax_thicknesses, jax_final = design_with_jax(starts, args.steps)
        print(f"  best mean R {100 * jax_final.min():.3f} %")
        import jax

        import filmox_tools.jax as fjax

        def loss(d: jax.Array) -> jax.Array:
            return jax.numpy.stack(
                [fjax.spectrum(d, N, WL, angle, "u").R for angle in ANGLES]
            ).mean()

        at = torch.tensor(thicknesses[best], requires_grad=True)
        (torch_gradient,) = torch.autograd.grad(mean_reflectance(at), [at])
        jax_gradient = np.asarray(jax.grad(loss)(jax.numpy.asarray(thicknesses[best])))
        checks["JAX's gradient equals PyTorch's bit for bit"] = np.array_equal(
            jax_gradient, torch_gradient.numpy()
        )
        checks["JAX's loop reaches the same mean R within 1e-4"] = bool(
            abs(jax_final.min() - final[best]) < 1e-4
        )
    for name, passed in checks.items():
        print(f"check {name}: {'ok' if passed else 'FAILED'}")
    print("checks passed" if all(checks.values()) else "checks FAILED")
    return 0 if all(checks.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
