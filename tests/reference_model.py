"""A slow, literal model of the transfer-matrix engine, for bit-for-bit comparisons.

Everything is computed on plain Python floats. Python's + - * / on floats are single IEEE double
operations, each correctly rounded, and CPython never fuses a multiply with an add, so writing the
formulas out operation by operation in the engine's order reproduces the engine's last bits. The
transcendental functions (sin, cos, exp, hypot, atan2, sqrt) are taken from the platform C library
through ctypes: Python's own math.hypot is a separate implementation with different rounding, and
math.exp / math.sqrt raise where the C functions return an infinity or NaN.

Complex numbers are (re, im) tuples of floats. Python's float division raises ZeroDivisionError,
so quotients go through `_div`, which follows IEEE 754 for a zero divisor.
"""

import ctypes
import ctypes.util
import math

_libm = ctypes.CDLL(ctypes.util.find_library("m"))


def _c_function(name, arity):
    function = getattr(_libm, name)
    function.restype = ctypes.c_double
    function.argtypes = [ctypes.c_double] * arity
    return function


sin = _c_function("sin", 1)
cos = _c_function("cos", 1)
exp = _c_function("exp", 1)
sqrt = _c_function("sqrt", 1)
hypot = _c_function("hypot", 2)
atan2 = _c_function("atan2", 2)

TWO_PI = 6.283185307179586
S, P = 0, 1

INF = math.inf
NAN = math.nan


def _signbit(x):
    return math.copysign(1.0, x) < 0.0


def _div(a, b):
    """a / b for doubles with IEEE results for a zero divisor (x/0 = signed inf, 0/0 = NaN)."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return NAN
    return -INF if _signbit(a) != _signbit(b) else INF


# Complex arithmetic, every real operation rounded on its own.


def add(x, y):
    return (x[0] + y[0], x[1] + y[1])


def sub(x, y):
    return (x[0] - y[0], x[1] - y[1])


def mul(x, y):
    """The general product, also used where a factor has zero parts."""
    return (x[0] * y[0] - x[1] * y[1], x[0] * y[1] + x[1] * y[0])


def scale(x, s):
    return (x[0] * s, x[1] * s)


def div_real(x, s):
    return (_div(x[0], s), _div(x[1], s))


def div(x, y):
    """Textbook quotient, no rescaling."""
    w = y[0] * y[0] + y[1] * y[1]
    return (_div(x[0] * y[0] + x[1] * y[1], w), _div(x[1] * y[0] - x[0] * y[1], w))


def reciprocal(y):
    return div((1.0, 0.0), y)


def csqrt(z):
    """Principal square root by cases; a zero imaginary part's sign picks the side of the cut."""
    re, im = z
    if im == 0.0 and not _signbit(re):
        return (sqrt(re), im)
    if im == 0.0:
        root = sqrt(-re)
        return (0.0, -root if _signbit(im) else root)
    if re == 0.0:  # a NaN imaginary part is not zero, so it lands here or below
        u = sqrt(abs(im) * 0.5)
        return (u, -u if _signbit(im) else u)
    rho = hypot(re, im)
    alpha = atan2(im, re) * 0.5
    root = sqrt(rho)
    return (root * cos(alpha), root * sin(alpha))


def cexp(z):
    x, y = z
    y_finite = not (math.isinf(y) or math.isnan(y))
    if x == -INF and not y_finite:
        return (0.0, 0.0)
    if x == INF:
        if y == 0.0:
            return (INF, y)
        if not y_finite:
            return (INF, NAN)
    if math.isnan(x) and y == 0.0:
        return z
    rho = exp(x)
    return (rho * cos(y), rho * sin(y))


def modulus(x):
    return hypot(x[0], x[1])


def matmul(f, g):
    """2x2 complex product, matrices as ((f00, f01), (f10, f11)), zero entries included."""
    return tuple(
        tuple(add(mul(f[row][0], g[0][col]), mul(f[row][1], g[1][col])) for col in range(2))
        for row in range(2)
    )


# The kernel.


def _cosine(n_m, transverse_squared):
    """c_m = q_m / n_m with q_m = sqrt(n_m^2 - K), the complex cosine of the angle in medium m."""
    q = csqrt(sub(mul(n_m, n_m), transverse_squared))
    return div(q, n_m)


def interface(n_a, c_a, n_b, c_b, polarisation):
    """D(a, b) = (1/t) [[1, r], [r, 1]] of the boundary from medium a into medium b."""
    if polarisation == S:
        x, y = mul(n_a, c_a), mul(n_b, c_b)
    else:
        x, y = mul(n_b, c_a), mul(n_a, c_b)
    total = add(x, y)
    r = div(sub(x, y), total)
    t = div(mul(add(n_a, n_a), c_a), total)
    a = reciprocal(t)
    b = div(r, t)
    return ((a, b), (b, a))


def transfer_matrix(d, n, wl, theta, j, polarisation):
    """(M00, M10, M01, M11) of the stack at wavelength index j.

    `n` is a sequence of rows (media) of sequences of (re, im) pairs, `d` and `wl` sequences of
    floats. Out-of-range indices raise IndexError.
    """
    media = len(n)
    if j >= len(wl) or media < 2:
        raise IndexError("array index out of bounds")
    lam = wl[j]
    n0 = n[0][j]
    s = sin(theta)
    n1 = n[1][j]
    k = scale(n0, s)
    transverse_squared = mul(k, k)
    c = [_cosine(n0, transverse_squared), _cosine(n1, transverse_squared)]
    m = interface(n0, c[0], n1, c[1], polarisation)
    for layer in range(1, media - 1):
        h = d[layer - 1]
        n_m = n[layer][j]
        n_next = n[layer + 1][j]
        c.append(_cosine(n_next, transverse_squared))
        delta = div_real(mul(n_m, scale(c[layer], TWO_PI)), lam)
        e_plus = cexp(scale(mul(delta, (0.0, 1.0)), h))
        e_minus = cexp(scale(mul(delta, (-0.0, -1.0)), h))
        zero = (0.0, 0.0)
        propagation = ((e_minus, zero), (zero, e_plus))
        m = matmul(
            matmul(m, propagation), interface(n_m, c[layer], n_next, c[layer + 1], polarisation)
        )
    return (m[0][0], m[1][0], m[0][1], m[1][1])


# Reflectance and transmittance.


def _weights(phi):
    c, s = cos(phi), sin(phi)
    return c * c, s * s


def reflectance(m_s, m_p, phi):
    wc, ws = _weights(phi)
    rho_s = modulus(div(m_s[1], m_s[0]))
    rho_p = modulus(div(m_p[1], m_p[0]))
    return wc * (rho_s * rho_s) + ws * (rho_p * rho_p)


def flux_factor(a, b, theta):
    """Re(k / g) with k = sqrt(b^2 - sin^2(theta) a^2) and g = a cos(theta)."""
    sigma2 = sin(theta) * sin(theta)
    z = sub(mul(b, b), scale(mul(a, a), sigma2))
    k = csqrt(z)
    g = scale(a, cos(theta))
    return _div(k[0] * g[0] + k[1] * g[1], g[0] * g[0] + g[1] * g[1])


def transmittance(m_s, m_p, a, b, theta, phi):
    wc, ws = _weights(phi)
    f = flux_factor(a, b, theta)
    tau_s = modulus(reciprocal(m_s[0]))
    tau_p = modulus(reciprocal(m_p[0]))
    return f * (wc * (tau_s * tau_s) + ws * (tau_p * tau_p))


def simulate(d, n, wl, theta, phi):
    """(r, t) as lists of floats for NumPy inputs shaped like those of DataPy.

    The formulas as written, for stacks whose matrices stay inside the double range; where they
    overflow, the engine evaluates again with a scaled product (tests/test_overflow.py).
    """
    d = [float(x) for x in d]
    wl = [float(x) for x in wl]
    # A zero imaginary part is read as +0 whatever its sign (k = -0 is k = 0).
    n = [[(float(z.real), float(z.imag) if z.imag != 0.0 else 0.0) for z in row] for row in n]
    theta, phi = float(theta), float(phi)
    r, t = [], []
    for j in range(len(wl)):
        m_s = transfer_matrix(d, n, wl, theta, j, S)
        m_p = transfer_matrix(d, n, wl, theta, j, P)
        r.append(reflectance(m_s, m_p, phi))
        t.append(transmittance(m_s, m_p, n[0][j], n[-1][j], theta, phi))
    return r, t
