"""The Optiland side of benchmarks/design.py, run in a separate environment with optiland 0.6.3:

    python benchmarks/optiland_peer.py needle
    python benchmarks/optiland_peer.py montecarlo --samples 20 --layers 20 --wavelengths 300

Prints one JSON object: the wall time and what was computed (the needle design as
[[index, thickness_nm], ...] layers; for the Monte Carlo the time per sample). Optiland is
imported only here, so the toolkit's environment does not need it.
"""

from __future__ import annotations

import argparse
import importlib.metadata
import json
import time

import numpy as np

LOW, HIGH, GLASS = 1.46, 2.1, 1.52


def needle(wavelengths: int) -> dict[str, object]:
    from optiland.materials import IdealMaterial
    from optiland.thin_film import ThinFilmStack
    from optiland.thin_film.optimization.needle import NeedleSynthesis

    stack = ThinFilmStack(
        incident_material=IdealMaterial(1.0), substrate_material=IdealMaterial(GLASS)
    )
    stack.add_layer_nm(IdealMaterial(LOW), 600.0)
    synthesis = NeedleSynthesis(stack, [IdealMaterial(HIGH), IdealMaterial(LOW)])
    synthesis.add_spectral_target("R", list(np.linspace(450.0, 850.0, wavelengths)), "equal", 0.0)
    began = time.perf_counter()
    result = synthesis.run()
    seconds = time.perf_counter() - began
    layers = [
        [float(layer.material.n(0.55)), 1000.0 * float(layer.thickness_um)]
        for layer in result.stack.layers
    ]
    return {
        "seconds": seconds,
        "layers": layers,
        "initial_merit": float(result.initial_merit),
        "final_merit": float(result.final_merit),
        "needles": int(result.num_layers_added),
    }


def monte_carlo(samples: int, layers: int, wavelengths: int) -> dict[str, object]:
    from optiland.materials import IdealMaterial
    from optiland.thin_film import ThinFilmStack
    from optiland.thin_film.tolerancing.core import ThinFilmTolerancing
    from optiland.thin_film.tolerancing.monte_carlo import ThinFilmMonteCarlo
    from optiland.tolerancing.perturbation import DistributionSampler

    stack = ThinFilmStack(
        incident_material=IdealMaterial(1.0), substrate_material=IdealMaterial(GLASS)
    )
    for i in range(layers):
        index = HIGH if i % 2 == 0 else LOW
        stack.add_layer_nm(IdealMaterial(index), 550.0 / (4.0 * index))
    tolerancing = ThinFilmTolerancing(stack)
    for wl in np.linspace(400.0, 900.0, wavelengths):
        tolerancing.add_operand("R", float(wl), 0.0, "u", target=0.0)
    for i in range(layers):
        sampler = DistributionSampler("normal", seed=i, loc=0.0, scale=0.01)
        tolerancing.add_perturbation(i, "thickness", sampler, is_relative=True)
    analysis = ThinFilmMonteCarlo(tolerancing)
    began = time.perf_counter()
    analysis.run(samples)
    seconds = time.perf_counter() - began
    return {"seconds": seconds, "samples": samples, "seconds_per_sample": seconds / samples}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("job", choices=("needle", "montecarlo"))
    parser.add_argument("--samples", type=int, default=20)
    parser.add_argument("--layers", type=int, default=20)
    parser.add_argument("--wavelengths", type=int, default=300)
    parser.add_argument("--targets", type=int, default=41)
    options = parser.parse_args()
    if options.job == "needle":
        out = needle(options.targets)
    else:
        out = monte_carlo(options.samples, options.layers, options.wavelengths)
    out["optiland"] = importlib.metadata.version("optiland")
    print(json.dumps(out))


if __name__ == "__main__":
    main()
