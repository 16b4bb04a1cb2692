"""Derivatives by central differences of the observed values, the oracle of the exact
sensitivities: a stack with one thickness or one model parameter moved by +-h and +-2h,
evaluated again from scratch."""

import numpy as np

from filmox_tools import Stack
from filmox_tools.observation import observe


def with_material(stack, old, new):
    """`stack` with every use of the material object `old` (media and layers) made `new`."""

    def swap(medium):
        return new if medium is old else medium

    layers = [(swap(layer[0]), *layer[1:]) for layer in stack.layers]
    return Stack(layers, incidence=swap(stack.incidence), exit=swap(stack.exit))


def moved(stack, handle, step):
    """`stack` with the handle's thickness (nm) or parameter moved by `step`."""
    if handle[0] == "thickness":
        thicknesses = stack.thicknesses
        thicknesses[handle[1]] += step
        return stack.with_thicknesses(thicknesses)
    _, material, name = handle
    value = material.parameters[name]
    return with_material(stack, material, material.with_parameters({name: value + step}))


def step_of(stack, handle):
    """A step of 1e-4 of a thickness (of 1 nm at least) or 1e-3 of a parameter's value (1e-3
    for a value of 0): the five-point rule's error, O(h^4), stays below 1e-9 of the derivative,
    and its rounding, about 1e-16 |f| / h, below 1e-9 |f| for a parameter that moves f little."""
    if handle[0] == "thickness":
        return 1e-4 * max(stack.thicknesses[handle[1]], 1.0)
    value = abs(handle[1].parameters[handle[2]])
    return 1e-3 * value if value else 1e-3


def five_point(evaluate, stack, handle, step):
    """The derivative of `evaluate(stack)` along the handle to O(h^4): the central
    (-f(2h) + 8 f(h) - 8 f(-h) + f(-2h)) / 12 h, or the forward (-25 f(0) + 48 f(h) - 36 f(2h)
    + 16 f(3h) - 3 f(4h)) / 12 h for a thickness too thin to take 2h off."""
    if handle[0] == "thickness" and stack.thicknesses[handle[1]] < 2 * step:
        weights = dict(zip(range(5), (-25.0, 48.0, -36.0, 16.0, -3.0)))
    else:
        weights = {2: -1.0, 1: 8.0, -1: -8.0, -2: 1.0}
    total = sum(w * evaluate(moved(stack, handle, k * step)) for k, w in weights.items())
    return total / (12.0 * step)


def numeric_jacobian(stack, quantity, wl, angle_deg, pol, wrt, **options):
    """d observe / d handle for each handle of `wrt`, (len(wrt), W), by five-point differences
    (Delta taken on the branch of the unmoved value, across the cut at 0 / 360 degrees)."""
    centre = observe(stack, quantity, wl, angle_deg, pol, **options)

    def evaluate(changed):
        value = observe(changed, quantity, wl, angle_deg, pol, **options)
        if quantity != "delta":
            return value
        return centre + np.remainder(value - centre + 180.0, 360.0) - 180.0

    rows = [five_point(evaluate, stack, handle, step_of(stack, handle)) for handle in wrt]
    return np.array(rows).reshape(len(wrt), np.size(wl))
