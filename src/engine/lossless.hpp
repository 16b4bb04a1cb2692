// Lossless media in real arithmetic: the medium, boundary and phase formulas of optics.hpp for a
// block of wavelengths whose indices are real and below the critical angle, computed on the real
// parts alone, with the same bits as the complex rules.
//
// Why the bits are the same. For such a medium every imaginary part that the complex formulas
// produce before the exponentials is an exact +0, and every real part is the complex rule's own
// real part, operation for operation, because each product with a zero operand is a signed zero
// whose sign is known and each sum with such a zero leaves the other term unchanged. The facts of
// IEEE arithmetic (rounding to nearest, the only mode the engine computes in) used below:
//   (Z1) x * (+0) is +0 for finite x >= +0 and -0 for finite x < 0 (and for x = -0);
//        x * (-0) is the opposite; (+0) * (+0) = +0.
//   (Z2) x - (+0) = x and x + (-0) = x for every x; x + (+0) = x for every x but -0
//        (-0 + +0 = +0): a sum with +0 may be dropped only where x >= +0 is known.
//   (Z3) +0 - (+0) = +0, +0 - (-0) = +0, +0 + (+0) = +0.
//   (Z4) (+0) / w = +0 for w > 0 (an infinite w included).
// Values named a, c, q, t, X, Y, T, S below are real parts; "0" written alone is the imaginary
// part +0.
//
// The conditions, checked per block (every lane must meet them):
//   - the transverse term K = (n_0 sin theta)^2 is real: Im K = +-0 and Re K >= 0 (a real
//     incidence medium, or a real beta^2 handed in with the tile);
//   - the medium's index is n = a + 0i with 2^-32 <= a <= 2^32, and u = a*a - Re K > 0 (below the
//     critical angle).
// Within them every value formed below is a finite normal number, far from overflow and from the
// subnormal range, so no product underflows to a zero (the bounds: u >= 2^-116, the smallest
// positive difference of doubles of that size; then q >= 2^-58, c >= 2^-90, n cos >= 2^-122,
// the boundary sums S in [2^-122, 2^34], |t| in [2^-154, 2^65]): the zeros are exactly those the
// argument names. A block that misses a condition in one lane takes the complex formulas for that
// medium, and a boundary takes them unless both of its media are lossless.
#pragma once

#include <cmath>
#include <cstddef>

#include "engine/complex.hpp"
#include "engine/lanes.hpp"
#include "engine/optics.hpp"

namespace filmox::lossless {

inline constexpr double LOWEST = 0x1p-32;
inline constexpr double HIGHEST = 0x1p32;

// Whether the transverse term lets lossless media be taken in real arithmetic.
FILMOX_INLINE bool real_transverse(const ComplexLanes& transverse) {
  return lanes::all((transverse.im == 0.0) & (transverse.re >= 0.0));
}

// Whether index n is lossless below the critical angle in every lane (see the conditions above),
// given a real transverse term.
FILMOX_INLINE bool below_critical(const ComplexLanes& n, const ComplexLanes& transverse) {
  const Lanes u = n.re * n.re - transverse.re;
  return lanes::all((n.im == 0.0) & (n.re >= LOWEST) & (n.re <= HIGHEST) & (u > 0.0));
}

// medium() of optics.hpp for a lossless n = a + 0i:
//   n*n         = (a*a - 0*0, a*0 + 0*a) = (a*a, +0)                      (Z1, Z2, Z3)
//   n*n - K     = (a*a - Re K, +0 - Im K) = (u, +0)                       (Z3: Im K = +-0)
//   sqrt        = (sqrt(u), +0) = (q, +0): the rule's real case (zero imaginary part, u > 0)
//   cos = q / n: w = a*a + 0*0 = a*a (Z2, a*a > 0),
//                re = (q*a + 0*0) / w = (q*a) / w = c (Z2, q*a > 0),
//                im = (0*a - q*0) / w = (+0 - +0) / w = +0                (Z1, Z3, Z4)
//   n cos       = (a*c - 0*0, a*0 + 0*c) = (a*c, +0)                      (Z1, Z2, Z3)
//   (n + n) cos = ((a+a)*c - 0*0, (a+a)*0 + 0*c) = ((a+a)*c, +0), as n + n = (a+a, +0 + +0).
template <class Division>
FILMOX_INLINE Medium<Lanes> medium(Division& division, const Lanes& a, const Lanes& k_re) {
  const Lanes zero = splat<Lanes>(0.0);
  const Lanes w = a * a;
  const Lanes u = w - k_re;
  Lanes q;
  for (std::size_t l = 0; l < lanes::WIDTH; ++l) {
    q[l] = std::sqrt(u[l]);
  }
  Lanes c;
  division.divide(q * a, division.divisor(w), c);
  return {{a, zero}, {c, zero}, {a * c, zero}, {(a + a) * c, zero}};
}

// The boundary of optics.hpp's interface_matrix for X = (X, +0), Y = (Y, +0) and
// two n_a cos_a = (T, +0), all >= +0 (lossless media on both sides):
//   sigma = X + Y = (S, +0 + +0) = (S, +0);  w = S*S + 0*0 = S*S           (Z2, Z3)
//   r = (X - Y) / sigma, numerator (X - Y, +0 - +0) = (X - Y, +0):
//       re = ((X-Y)*S + 0*0) / w, the sum with +0 kept (X - Y may be negative);
//       im = (0*S - (X-Y)*0) / w = (+0 - (+-0)) / w = +0                    (Z1, Z3, Z4)
//   t = (T, +0) / sigma: re = (T*S + 0*0) / w = (T*S) / w                    (Z2, T*S >= +0)
//                        im = (0*S - T*0) / w = +0                           (Z1, Z3, Z4)
//   1/t: w_t = t*t + 0*0 = t*t; A = (1*t + 0*0) / w_t = t / w_t (1*t = t, Z2);
//        im = (0*t - 1*0) / w_t = +0                                         (Z1, Z3, Z4)
//   r/t: B = (r*t + 0*0) / w_t, the sum with +0 kept;
//        im = (0*t - r*0) / w_t = +0                                         (Z1, Z3, Z4)
// D = [[A, B], [B, A]] with imaginary parts +0.
template <class Division>
FILMOX_INLINE Matrix2<Lanes> interface_matrix(Division& division, const Lanes& x, const Lanes& y,
                                              const Lanes& two_n_cos_a) {
  const Lanes zero = splat<Lanes>(0.0);
  const Lanes sigma = x + y;
  const auto by_sigma = division.divisor(sigma * sigma);
  Lanes r;
  Lanes t;
  division.divide((x - y) * sigma + zero, by_sigma, r);
  division.divide(two_n_cos_a * sigma, by_sigma, t);
  const auto by_t = division.divisor(t * t);
  Lanes a;
  Lanes b;
  division.divide(t, by_t, a);
  division.divide(r * t + zero, by_t, b);
  return {{a, zero}, {b, zero}, {b, zero}, {a, zero}};
}

// interface_s: X = n_a cos_a, Y = n_b cos_b (real parts of the media's own terms).
template <class Division>
FILMOX_INLINE Matrix2<Lanes> interface_s(Division& division, const Medium<Lanes>& a,
                                         const Medium<Lanes>& b) {
  return interface_matrix(division, a.n_cos.re, b.n_cos.re, a.two_n_cos.re);
}

// interface_p: X = n_b cos_a = (nb*ca - 0*0, nb*0 + 0*ca) = (nb*ca, +0), Y likewise (Z1-Z3).
template <class Division>
FILMOX_INLINE Matrix2<Lanes> interface_p(Division& division, const Medium<Lanes>& a,
                                         const Medium<Lanes>& b) {
  return interface_matrix(division, b.n.re * a.cos.re, a.n.re * b.cos.re, a.two_n_cos.re);
}

// The real phase thickness y of a lossless layer of medium `a` and thickness h, the wavelength
// lambda > 0 (phase_exponents of optics.hpp):
//   cos * 2 pi       = (c*2pi, 0*2pi) = (c*2pi, +0)                          (Z1)
//   n (cos 2 pi)     = (a*(c*2pi) - 0*0, a*0 + 0*(c*2pi)) = (a*(c*2pi), +0)  (Z1, Z2, Z3)
//   delta = / lambda = (a*(c*2pi) / lambda, +0 / lambda) = (D, +0)           (Z4, lambda > 0)
//   delta * i        = (D*0 - 0*1, D*1 + 0*0) = (+0 - +0, D + +0) = (+0, D)  (Z1-Z3, D >= +0)
//   delta * (-i)     = (D*(-0) - 0*(-1), D*(-1) + 0*(-0)) = (-0 - (-0), -D + (-0)) = (+0, -D)
//   z+ = (+0*h, D*h) = (+-0, y),  z- = (+0*h, (-D)*h) = (+-0, -y)            (Z1; (-D)*h = -(D*h))
// The caller checks y finite and nonzero in every lane; then the exponentials of the kernel take
// their shared path with exp(+-0) = 1: e+ = (1*cos y, 1*sin y) = (cos y, sin y) and
// e- = (cos y, 1*(-sin y)) = (cos y, -sin y).
// The real phase term D of a lossless medium `a`, so that y = D*h for a layer of thickness h.
template <class Division>
FILMOX_INLINE Lanes phase_term(Division& division, const Medium<Lanes>& a,
                               const typename Division::Divisor& lambda) {
  Lanes delta;
  division.divide(a.n.re * (a.cos.re * splat<Lanes>(TWO_PI)), lambda, delta);
  return delta;
}

}  // namespace filmox::lossless
