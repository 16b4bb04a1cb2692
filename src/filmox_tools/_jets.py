"""Forward-mode derivatives of the dispersion formulas: values that carry their derivatives.

A `Jet` is a value v (a number, or a float or complex 1-D NumPy array over the wavelengths)
together with its first derivatives d1 along K directions and, optionally, its second
derivatives d2 along each of those directions (the diagonal of the Hessian, which is all the
group-delay dispersion needs). The derivative arrays carry the direction first: d1 has the
shape (K, W) for a value over W wavelengths, and (K, 1) for a number (a parameter seeded as
direction k of K has d1 = e_k as a column), so that a value broadcasts against the
derivatives as it is and NumPy's inner loops run along the wavelengths.

Arithmetic and the elementary functions below propagate the derivatives by the chain rule, so a
formula written once over jets gives its value, its derivatives with respect to each parameter
(first order, one direction per parameter) and its first and second derivatives with respect
to the wavelength (one direction, second order). The derivatives are those of the formula
itself, exact up to rounding: the rules are the textbook ones,

    (a b)' = a' b + a b',          (a b)'' = a'' b + 2 a' b' + a b'',
    (a / b)' = (a' - q b') / b,    (a / b)'' = (a'' - 2 q' b' - q b'') / b,   q = a / b,
    f(a)' = f'(a) a',              f(a)'' = f'(a) a'' + f''(a) a'^2.

A jet without derivatives (d1 None) is a constant. d2 is None when no second derivatives are
tracked (parameter directions); it is then never computed.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any, Callable, Union

import numpy as np

if TYPE_CHECKING:
    from numpy.typing import NDArray

    Array = NDArray[Any]

__all__ = [
    "Jet",
    "Real",
    "arctan",
    "dawson",
    "exp",
    "log",
    "log_abs",
    "lift",
    "real",
    "scaled_ei",
    "sqrt",
    "square_log_abs",
    "value",
    "where",
    "with_value",
]

Operand = Union["Jet", float, complex, "Array"]
# What the formulas compute with: a Jet, or a plain number or NumPy array, which stands for a
# jet without derivatives (the elementary functions below then reduce to NumPy's, so that an
# evaluation without derivatives costs what the plain formula costs).
Real = Any


def _sum(*terms: Array | None) -> Array | None:
    """The sum of the terms that are present (None: a zero derivative)."""
    total: Array | None = None
    for term in terms:
        if term is not None:
            total = term if total is None else total + term
    return total


def _neg(derivative: Array | None) -> Array | None:
    return None if derivative is None else -derivative


def _scaled(factor: Any, derivative: Array | None) -> Array | None:
    return None if derivative is None else factor * derivative


class Jet:
    """A value with its derivatives along K directions (see the module's docstring).

    v is a NumPy array or a number (the parameters' values stay Python numbers, so that the
    parts of a formula that hold only parameters cost what plain arithmetic costs). A
    constant operand (a number or an array) has no derivatives: the operators take it as it
    is, without making a jet of it.
    """

    __slots__ = ("d1", "d2", "v")
    # NumPy defers to Jet's reflected operators (array + jet is Jet.__radd__), instead of
    # making an object array of jets.
    __array_ufunc__ = None

    def __init__(self, v: Any, d1: Array | None = None, d2: Array | None = None) -> None:
        self.v: Any = v
        self.d1 = d1
        self.d2 = d2

    # Each operator first takes the cheap case of a constant (no derivatives on either side).

    def __add__(self, other: Operand) -> Jet:
        if not isinstance(other, Jet):
            return Jet(self.v + other, self.d1, self.d2)
        if other.d1 is None:
            return Jet(self.v + other.v, self.d1, self.d2)
        return Jet(self.v + other.v, _sum(self.d1, other.d1), _sum(self.d2, other.d2))

    def __radd__(self, other: Operand) -> Jet:
        return Jet(other + self.v, self.d1, self.d2)

    def __sub__(self, other: Operand) -> Jet:
        if not isinstance(other, Jet):
            return Jet(self.v - other, self.d1, self.d2)
        if other.d1 is None:
            return Jet(self.v - other.v, self.d1, self.d2)
        d1 = _sum(self.d1, -other.d1)
        return Jet(self.v - other.v, d1, _sum(self.d2, _neg(other.d2)))

    def __rsub__(self, other: Operand) -> Jet:
        if self.d1 is None:
            return Jet(other - self.v)
        return Jet(other - self.v, -self.d1, _neg(self.d2))

    def __neg__(self) -> Jet:
        if self.d1 is None:
            return Jet(-self.v)
        return Jet(-self.v, -self.d1, _neg(self.d2))

    def __mul__(self, other: Operand) -> Jet:
        a = self
        if not isinstance(other, Jet):
            if a.d1 is None:
                return Jet(a.v * other)
            return Jet(a.v * other, _scaled(other, a.d1), _scaled(other, a.d2))
        b = other
        if a.d1 is None and b.d1 is None:
            return Jet(a.v * b.v)
        d2 = None
        if a.d2 is not None or b.d2 is not None:
            cross = None
            if a.d1 is not None and b.d1 is not None:
                cross = 2.0 * a.d1 * b.d1
            d2 = _sum(_scaled(b.v, a.d2), cross, _scaled(a.v, b.d2))
        return Jet(a.v * b.v, _sum(_scaled(b.v, a.d1), _scaled(a.v, b.d1)), d2)

    def __rmul__(self, other: Operand) -> Jet:
        if self.d1 is None:
            return Jet(other * self.v)
        return Jet(other * self.v, _scaled(other, self.d1), _scaled(other, self.d2))

    def __truediv__(self, other: Operand) -> Jet:
        a = self
        if not isinstance(other, Jet):
            if a.d1 is None:
                return Jet(a.v / other)
            return Jet(a.v / other, _divided(a.d1, other), _divided(a.d2, other))
        b = other
        q = a.v / b.v
        if a.d1 is None and b.d1 is None:
            return Jet(q)
        d1 = _sum(a.d1, _neg(_scaled(q, b.d1)))
        d1 = None if d1 is None else d1 / b.v
        d2 = None
        if a.d2 is not None or b.d2 is not None:
            cross = None
            if d1 is not None and b.d1 is not None:
                cross = -2.0 * d1 * b.d1
            d2 = _sum(a.d2, cross, _neg(_scaled(q, b.d2)))
            d2 = None if d2 is None else d2 / b.v
        return Jet(q, d1, d2)

    def __rtruediv__(self, other: Operand) -> Jet:
        if self.d1 is None:
            return Jet(other / self.v)
        return Jet(other) / self

    def __repr__(self) -> str:
        return f"Jet(v={self.v!r}, d1={self.d1!r}, d2={self.d2!r})"


def _divided(derivative: Array | None, divisor: Any) -> Array | None:
    return None if derivative is None else derivative / divisor


def lift(value: Operand) -> Jet:
    """`value` as a jet: itself if it is one, else a constant."""
    return value if isinstance(value, Jet) else Jet(value)


def value(x: Real) -> Any:
    """The value of a jet, or x itself (a plain number or array)."""
    return x.v if isinstance(x, Jet) else x


def with_value(x: Real, new: Any) -> Real:
    """x with its value replaced by `new` and its derivatives kept."""
    return Jet(new, x.d1, x.d2) if isinstance(x, Jet) else new


def _chain(x: Jet, value: Any, first: Any, second: Callable[[], Any]) -> Jet:
    """f(x) from f(x.v) = value, f'(x.v) = first and f''(x.v) = second() (computed only when
    second derivatives are tracked)."""
    d1 = _scaled(first, x.d1)
    d2 = None
    if x.d2 is not None:
        assert x.d1 is not None
        d2 = _sum(_scaled(first, x.d2), second() * x.d1 * x.d1)
    return Jet(value, d1, d2)


# The elementary functions take a jet or a plain value (then they are NumPy's).


def sqrt(x: Real) -> Real:
    """The principal square root (branch cut on the negative real axis, Re >= 0)."""
    if not isinstance(x, Jet):
        return np.sqrt(x)
    root = np.sqrt(x.v)
    first = 0.5 / root
    return _chain(x, root, first, lambda: -first / (2.0 * x.v))


def log(x: Real) -> Real:
    """The principal logarithm (branch cut on the negative real axis)."""
    if not isinstance(x, Jet):
        return np.log(x)
    return _chain(x, np.log(x.v), 1.0 / x.v, lambda: -1.0 / (x.v * x.v))


def log_abs(x: Real) -> Real:
    """ln|x| of a real x: the principal value of the integral of dx / x across 0."""
    if not isinstance(x, Jet):
        return np.log(np.abs(x))
    return _chain(x, np.log(np.abs(x.v)), 1.0 / x.v, lambda: -1.0 / (x.v * x.v))


def square_log_abs(x: Real) -> Real:
    """x^2 ln|x| of a real x, continued by its limit 0 at x = 0.

    f' = 2 x ln|x| + x (0 at 0) and f'' = 2 ln|x| + 3 (-inf at 0: a true singularity).
    """
    v = value(x)
    with np.errstate(divide="ignore", invalid="ignore"):
        logarithm = np.log(np.abs(v))
        result = np.where(v == 0, 0.0, v * v * logarithm)
        if not isinstance(x, Jet):
            return result
        first = np.where(v == 0, 0.0, 2.0 * v * logarithm + v)
    return _chain(x, result, first, lambda: 2.0 * logarithm + 3.0)


def exp(x: Real) -> Real:
    if not isinstance(x, Jet):
        return np.exp(x)
    result = np.exp(x.v)
    return _chain(x, result, result, lambda: result)


def arctan(x: Real) -> Real:
    """The arctangent of a real x, in (-pi/2, pi/2)."""
    if not isinstance(x, Jet):
        return np.arctan(x)
    v = x.v
    denominator = 1.0 + v * v
    return _chain(x, np.arctan(v), 1.0 / denominator, lambda: -2.0 * v / denominator**2)


def dawson(x: Real) -> Real:
    """Dawson's integral D(x) = exp(-x^2) int_0^x exp(t^2) dt of a real x (SciPy's `dawsn`):
    D' = 1 - 2 x D, D'' = -2 D - 2 x D'."""
    v = value(x)
    result = _special("dawsn", "Dawson's function of the Gaussian model")(v)
    if not isinstance(x, Jet):
        return result
    first = 1.0 - 2.0 * v * result
    return _chain(x, result, first, lambda: -2.0 * result - 2.0 * v * first)


def _special(name: str, what: str) -> Callable[[Array], Array]:
    """scipy.special.<name>, or ImportError saying that `what` needs SciPy."""
    try:
        special = importlib.import_module("scipy.special")
    except ImportError:
        raise ImportError(f"{what} needs SciPy: pip install filmox[fit] (or scipy)") from None
    function: Callable[[Array], Array] = getattr(special, name)
    return function


# Below this |x|, S(x) = exp(-x) Ei(x) is the product of SciPy's exp and Ei, both accurate to a
# few units in the last place there (Ei(-600) = -2e-264 is still a normal number); from it on,
# the asymptotic series sum_k k! / x^(k+1), whose 16 terms leave less than 16! / 600^17 = 1e-34
# of 1/x.
_EI_SERIES_FROM = 600.0
_EI_SERIES_TERMS = 16


def _scaled_ei_value(v: Array) -> Array:
    expi = _special("expi", "the exponential integral of the Cody-Lorentz model")
    v = np.asarray(v, dtype=np.float64)
    large = np.abs(v) >= _EI_SERIES_FROM
    if not np.any(large):
        return np.asarray(np.exp(-v) * expi(v))
    value = np.exp(-np.where(large, 0.0, v)) * expi(np.where(large, 0.0, v))
    x = v[large]
    series = np.zeros_like(x)
    term = 1.0 / x
    for k in range(_EI_SERIES_TERMS):
        series = series + term
        term = term * ((k + 1) / x)
    value[large] = series
    return value


def scaled_ei(x: Real) -> Real:
    """S(x) = exp(-x) Ei(x) of a real x != 0, Ei the exponential integral (the principal value
    of int_-inf^x exp(t) / t dt). S is bounded away from 0 (S ~ 1/x for large |x|) where Ei
    itself overflows or underflows. S' = 1/x - S, S'' = -1/x^2 - S'."""
    v = value(x)
    result = _scaled_ei_value(v)
    if not isinstance(x, Jet):
        return result
    first = 1.0 / v - result
    return _chain(x, result, first, lambda: -1.0 / (v * v) - first)


def real(x: Real) -> Real:
    """The real part (of the value and of every derivative: the directions are real)."""
    if not isinstance(x, Jet):
        return np.real(x)
    return Jet(
        np.real(x.v),
        None if x.d1 is None else x.d1.real,
        None if x.d2 is None else x.d2.real,
    )


def where(condition: Array, a: Real, b: Real) -> Real:
    """a where `condition` holds, else b, element by element (values and derivatives)."""
    if not isinstance(a, Jet) and not isinstance(b, Jet):
        return np.where(condition, a, b)
    ja, jb = lift(a), lift(b)
    mask = np.asarray(condition)
    d1 = _select(mask, ja.d1, jb.d1)
    d2 = _select(mask, ja.d2, jb.d2)
    return Jet(np.where(mask, ja.v, jb.v), d1, d2)


def _select(mask: Array, a: Array | None, b: Array | None) -> Array | None:
    if a is None and b is None:
        return None
    return np.where(mask, 0.0 if a is None else a, 0.0 if b is None else b)
