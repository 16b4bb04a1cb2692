// Complex numbers for the optics engine.
//
// `Complex` has the memory layout of NumPy's complex128: the real part, then the imaginary part,
// both IEEE doubles. The arithmetic below is written out operation by operation on purpose. Every
// real operation is rounded on its own (the build forbids fused multiply-add), products and
// quotients are never rescaled, and the square root and exponential are decided by fixed cases, so
// that a spectrum is reproducible to the last bit from these formulas and the C library's
// double-precision sin, cos, exp, hypot, atan2 and the correctly rounded sqrt. The operators of
// std::complex rescale quotients and recover infinities, which would change results.
#pragma once

#include <cmath>

namespace filmox {

struct Complex {
  double re;
  double im;
};

static_assert(sizeof(Complex) == 2 * sizeof(double), "Complex must match complex128");

inline Complex add(Complex x, Complex y) {
  return {x.re + y.re, x.im + y.im};
}

inline Complex sub(Complex x, Complex y) {
  return {x.re - y.re, x.im - y.im};
}

// The general product, also where a factor has zero parts: an infinite or NaN part of the other
// factor then turns into NaN instead of being simplified away.
inline Complex mul(Complex x, Complex y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}

inline Complex scale(Complex x, double s) {
  return {x.re * s, x.im * s};
}

inline Complex divide_real(Complex x, double s) {
  return {x.re / s, x.im / s};
}

// Textbook quotient without rescaling: a zero denominator gives infinities or NaN by IEEE rules.
inline Complex div(Complex x, Complex y) {
  const double w = y.re * y.re + y.im * y.im;
  return {(x.re * y.re + x.im * y.im) / w, (x.im * y.re - x.re * y.im) / w};
}

// 1 / y as the quotient of (1, 0), its products with the zero imaginary part included.
inline Complex reciprocal(Complex y) {
  return div(Complex{1.0, 0.0}, y);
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
