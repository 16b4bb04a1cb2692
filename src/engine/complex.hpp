// Complex numbers for the optics engine.
//
// `BasicComplex<T>` holds a real part and an imaginary part of type T: a double (`Complex`, with
// the memory layout of NumPy's complex128), or a vector of doubles that holds one complex number
// per lane (lanes.hpp). The arithmetic below is written once for both and operation by operation
// on purpose: every real operation is rounded on its own (the build forbids the compiler to fuse
// a multiply and an add), products and quotients are never rescaled, and the square root and the
// exponential are decided by fixed cases. A spectrum is therefore reproducible to the last bit
// from these formulas and the C library's double-precision sin, cos, exp, hypot, atan2 and the
// correctly rounded sqrt. The operators of std::complex rescale quotients and recover
// infinities, which would change results.
//
// Quotients divide by a real denominator through a division policy (division.hpp): plain IEEE
// division, or a sequence that gives the same correctly rounded quotient faster. Whatever the
// policy, every quotient is the IEEE quotient of the numerator and denominator written here.
#pragma once

#include <cmath>

#define FILMOX_INLINE [[gnu::always_inline]] inline

// Vector values are passed between inlined helpers only, never across a call that crosses
// instruction sets, so the note that their calling convention depends on the instruction set does
// not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace filmox {

template <class T>
struct BasicComplex {
  T re;
  T im;
};

using Complex = BasicComplex<double>;

static_assert(sizeof(Complex) == 2 * sizeof(double), "Complex must match complex128");

// A real constant as a value of type T: every lane set to x for a vector (signed zeros and NaN
// included, so no arithmetic is involved).
template <class T>
FILMOX_INLINE T splat(double x) {
  if constexpr (sizeof(T) == sizeof(double)) {
    return x;
  } else {
    T v;
    for (unsigned l = 0; l < sizeof(T) / sizeof(double); ++l) {
      v[l] = x;
    }
    return v;
  }
}

template <class T>
FILMOX_INLINE BasicComplex<T> splat(Complex x) {
  return {splat<T>(x.re), splat<T>(x.im)};
}

template <class T>
FILMOX_INLINE BasicComplex<T> add(const BasicComplex<T>& x, const BasicComplex<T>& y) {
  return {x.re + y.re, x.im + y.im};
}

template <class T>
FILMOX_INLINE BasicComplex<T> sub(const BasicComplex<T>& x, const BasicComplex<T>& y) {
  return {x.re - y.re, x.im - y.im};
}

// The general product, also where a factor has zero parts: an infinite or NaN part of the other
// factor then turns into NaN instead of being simplified away.
template <class T>
FILMOX_INLINE BasicComplex<T> mul(const BasicComplex<T>& x, const BasicComplex<T>& y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}

// A complex value times a real: both parts multiplied by it.
template <class T>
FILMOX_INLINE BasicComplex<T> scale(const BasicComplex<T>& x, const T& s) {
  return {x.re * s, x.im * s};
}

// A complex value divided by a real: both parts divided by it. `divisor` is the real prepared
// by the division policy, so that one real divisor serves many quotients.
template <class Division, class T>
FILMOX_INLINE BasicComplex<T> divide_real(Division& division, const BasicComplex<T>& x,
                                          const typename Division::Divisor& divisor) {
  BasicComplex<T> q;
  division.divide(x.re, divisor, q.re);
  division.divide(x.im, divisor, q.im);
  return q;
}

// A complex denominator y prepared for quotients by it: w = |y|^2 = y_re y_re + y_im y_im is the
// real denominator of both parts of every quotient x / y.
template <class Division, class T>
struct ComplexDivisor {
  BasicComplex<T> y;
  typename Division::Divisor w;
};

template <class Division, class T>
FILMOX_INLINE ComplexDivisor<Division, T> complex_divisor(Division& division,
                                                          const BasicComplex<T>& y) {
  return {y, division.divisor(y.re * y.re + y.im * y.im)};
}

// Textbook quotient without rescaling: a zero w gives infinities or NaN by the IEEE rules.
template <class Division, class T>
FILMOX_INLINE BasicComplex<T> divide(Division& division, const BasicComplex<T>& x,
                                     const ComplexDivisor<Division, T>& by) {
  BasicComplex<T> q;
  division.divide(x.re * by.y.re + x.im * by.y.im, by.w, q.re);
  division.divide(x.im * by.y.re - x.re * by.y.im, by.w, q.im);
  return q;
}

template <class Division, class T>
FILMOX_INLINE BasicComplex<T> div(Division& division, const BasicComplex<T>& x,
                                  const BasicComplex<T>& y) {
  return divide(division, x, complex_divisor(division, y));
}

// 1 / y as the quotient of (1, 0), its products with the zero imaginary part included.
template <class Division, class T>
FILMOX_INLINE BasicComplex<T> reciprocal(Division& division, const BasicComplex<T>& y) {
  return div(division, BasicComplex<T>{splat<T>(1.0), splat<T>(0.0)}, y);
}

// Principal square root, branch cut along the negative real axis, the sign of a zero imaginary
// part choosing the side of the cut. A NaN imaginary part never counts as zero.
inline Complex csqrt(Complex z) {
  if (z.im == 0.0) {
    if (!std::signbit(z.re)) {
      return {std::sqrt(z.re), z.im};
    }
    const double root = std::sqrt(-z.re);
    return {0.0, std::signbit(z.im) ? -root : root};
  }
  if (z.re == 0.0) {
    const double u = std::sqrt(std::fabs(z.im) * 0.5);
    return {u, std::signbit(z.im) ? -u : u};
  }
  const double rho = std::hypot(z.re, z.im);
  const double alpha = std::atan2(z.im, z.re) * 0.5;
  const double root = std::sqrt(rho);
  return {root * std::cos(alpha), root * std::sin(alpha)};
}

// e^z for z = x + iy, with the infinite and NaN cases decided before the general formula.
inline Complex cexp(Complex z) {
  const double x = z.re;
  const double y = z.im;
  if (std::isinf(x)) {
    const bool y_finite = std::isfinite(y);
    if (x < 0.0) {
      if (!y_finite) {
        return {0.0, 0.0};
      }
    } else {
      if (y == 0.0) {
        return {x, y};
      }
      if (!y_finite) {
        return {x, std::nan("")};
      }
    }
  } else if (std::isnan(x) && y == 0.0) {
    return z;
  }
  const double rho = std::exp(x);
  return {rho * std::cos(y), rho * std::sin(y)};
}

// The pair e^{z+}, e^{z-} of a layer's propagation matrix, where z- is z+ with its imaginary part
// negated: the two share one sine and cosine, since cos(-y) = cos(y) and sin(-y) = -sin(y) hold
// exactly in the C library. Whenever that shortcut could differ from evaluating both by `cexp`
// (non-finite parts, y = 0 with its signed zeros, z- not the mirror of z+), both are evaluated
// by `cexp`.
inline void cexp_pair(Complex z_plus, Complex z_minus, Complex& e_plus, Complex& e_minus) {
  const double y = z_plus.im;
  if (std::isfinite(z_plus.re) && std::isfinite(z_minus.re) && std::isfinite(y) && y != 0.0 &&
      z_minus.im == -y) {
    const double c = std::cos(y);
    const double s = std::sin(y);
    // exp(+-0) is exactly 1 (C99 Annex F), which saves both calls for a lossless layer.
    const double rho_plus = z_plus.re == 0.0 ? 1.0 : std::exp(z_plus.re);
    const double rho_minus = z_minus.re == 0.0 ? 1.0 : std::exp(z_minus.re);
    e_plus = {rho_plus * c, rho_plus * s};
    e_minus = {rho_minus * c, rho_minus * -s};
    return;
  }
  e_plus = cexp(z_plus);
  e_minus = cexp(z_minus);
}

// Modulus as hypot, never the square root of a sum of squares.
inline double modulus(Complex x) {
  return std::hypot(x.re, x.im);
}

}  // namespace filmox
