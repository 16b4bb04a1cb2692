// The optics of one boundary and one layer, written once for a single wavelength and for a block
// of wavelengths in vector lanes.
//
// The formulas are templates over the value type and take the kernel's arithmetic, an object
// `k` of a type K that names
//   K::Real          double, or `Lanes`;
//   k.division       the division policy object (division.hpp);
//   K::principal_sqrt(z)                       the principal square root rule of `csqrt`;
//   K::exponentials(z_plus, z_minus, e+, e-)   e^{z+} and e^{z-} by the rule of `cexp`.
// Conventions, stated once for the whole engine:
// - Stack order: medium 0 is the incidence medium, medium N-1 the exit medium, media 1 .. N-2 are
//   the layers; d[m-1] is the thickness of layer m. Column j of n belongs to wavelength wl[j].
// - Thicknesses and wavelengths share one length unit; angles are in radians.
// - An absorbing medium has a positive imaginary part of its index: the layer's propagation
//   matrix diag(e^{-i delta h}, e^{+i delta h}) then makes the transmitted amplitude decay.
// - s polarisation (TE) has the electric field perpendicular to the plane of incidence, p (TM) in
//   it.
// With D(a, b) the interface matrix of the boundary from medium a into medium b and E_m the
// propagation matrix of layer m, the stack's matrix is
//     M = D(0, 1) E_1 D(1, 2) E_2 ... E_{N-2} D(N-2, N-1),
// multiplied from left to right, and for light incident from medium 0 the stack's amplitude
// coefficients are r = M10 / M00 and t = 1 / M00.
#pragma once

#include "engine/complex.hpp"

namespace filmox {

// 2 pi, the phase of one wavelength of path.
inline constexpr double TWO_PI = 6.283185307179586;

// The factors i and -i of the propagation exponents i delta h and -i delta h, the latter with its
// signed zero, so that the general product gives the written-out bits.
inline constexpr Complex PLUS_I{0.0, 1.0};
inline constexpr Complex MINUS_I{-0.0, -1.0};

template <class T>
struct Matrix2 {
  BasicComplex<T> m00, m01, m10, m11;
};

// The full product (F G)[r][c] = F[r][0] G[0][c] + F[r][1] G[1][c]; zero entries take part, so
// that a non-finite entry spreads as the written-out product says.
template <class T>
FILMOX_INLINE Matrix2<T> matmul(const Matrix2<T>& f, const Matrix2<T>& g) {
  return {add(mul(f.m00, g.m00), mul(f.m01, g.m10)), add(mul(f.m00, g.m01), mul(f.m01, g.m11)),
          add(mul(f.m10, g.m00), mul(f.m11, g.m10)), add(mul(f.m10, g.m01), mul(f.m11, g.m11))};
}

// A medium as the boundaries on both of its sides see it.
template <class T>
struct Medium {
  BasicComplex<T> n;          // refractive index
  BasicComplex<T> cos;        // complex cosine of the propagation angle
  BasicComplex<T> n_cos;      // n cos, the s admittance term
  BasicComplex<T> two_n_cos;  // (n + n) cos, numerator of t for a boundary leaving this medium
};

// The square of the transverse term n_0 sin(theta), conserved through the stack.
template <class T>
FILMOX_INLINE BasicComplex<T> transverse_squared(const BasicComplex<T>& n0, const T& sin_theta) {
  const BasicComplex<T> k = scale(n0, sin_theta);
  return mul(k, k);
}

// Snell's law in the form n_m cos(theta_m) = sqrt(n_m^2 - (n_0 sin(theta_0))^2), principal root;
// the cosine is that root divided by n_m.
template <class K>
FILMOX_INLINE Medium<typename K::Real> medium(K& k, const BasicComplex<typename K::Real>& n,
                                              const BasicComplex<typename K::Real>& transverse) {
  const auto cos = div(k.division, K::principal_sqrt(sub(mul(n, n), transverse)), n);
  return {n, cos, mul(n, cos), mul(add(n, n), cos)};
}

// Interface matrix of a boundary from the Fresnel coefficients r = (X - Y) / (X + Y) and
// t = 2 n_a cos(theta_a) / (X + Y):  D = (1 / t) [[1, r], [r, 1]], that is A = 1 / t on the
// diagonal and B = r / t off it. r and t share the denominator X + Y, A and B the denominator t.
template <class Division, class T>
FILMOX_INLINE Matrix2<T> interface_matrix(Division& division, const BasicComplex<T>& x,
                                          const BasicComplex<T>& y,
                                          const BasicComplex<T>& two_n_cos_a) {
  const auto by_sigma = complex_divisor(division, add(x, y));
  const BasicComplex<T> r = divide(division, sub(x, y), by_sigma);
  const BasicComplex<T> t = divide(division, two_n_cos_a, by_sigma);
  const auto by_t = complex_divisor(division, t);
  const BasicComplex<T> a = divide(division, BasicComplex<T>{splat<T>(1.0), splat<T>(0.0)}, by_t);
  const BasicComplex<T> b = divide(division, r, by_t);
  return {a, b, b, a};
}

// s polarisation: X = n_a cos_a, Y = n_b cos_b.
template <class Division, class T>
FILMOX_INLINE Matrix2<T> interface_s(Division& division, const Medium<T>& a, const Medium<T>& b) {
  return interface_matrix(division, a.n_cos, b.n_cos, a.two_n_cos);
}

// p polarisation: X = n_b cos_a, Y = n_a cos_b.
template <class Division, class T>
FILMOX_INLINE Matrix2<T> interface_p(Division& division, const Medium<T>& a, const Medium<T>& b) {
  return interface_matrix(division, mul(b.n, a.cos), mul(a.n, b.cos), a.two_n_cos);
}

// The phase term delta = 2 pi n cos / lambda of medium `a`, so that delta h is the complex phase
// thickness of a layer of it, thickness h. `lambda` is the wavelength prepared as a divisor.
template <class Division, class T>
FILMOX_INLINE BasicComplex<T> phase_term(Division& division, const Medium<T>& a,
                                         const typename Division::Divisor& lambda) {
  return divide_real(division, mul(a.n, scale(a.cos, splat<T>(TWO_PI))), lambda);
}

// The exponents +i delta h and -i delta h of a layer of phase term delta, thickness h.
template <class T>
FILMOX_INLINE void phase_exponents(const BasicComplex<T>& delta, const T& h,
                                   BasicComplex<T>& z_plus, BasicComplex<T>& z_minus) {
  z_plus = scale(mul(delta, splat<T>(PLUS_I)), h);
  z_minus = scale(mul(delta, splat<T>(MINUS_I)), h);
}

// Both steps for a layer of medium `a`, thickness h.
template <class Division, class T>
FILMOX_INLINE void phase_exponents(Division& division, const Medium<T>& a,
                                   const typename Division::Divisor& lambda, const T& h,
                                   BasicComplex<T>& z_plus, BasicComplex<T>& z_minus) {
  phase_exponents(phase_term(division, a, lambda), h, z_plus, z_minus);
}

// Propagation matrix of a layer, diag(e^{-i delta h}, e^{+i delta h}), the off-diagonal entries
// being the complex zero.
template <class T>
FILMOX_INLINE Matrix2<T> propagation_matrix(const BasicComplex<T>& e_minus,
                                            const BasicComplex<T>& e_plus) {
  const BasicComplex<T> zero{splat<T>(0.0), splat<T>(0.0)};
  return {e_minus, zero, zero, e_plus};
}

}  // namespace filmox
