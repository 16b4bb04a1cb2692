// 2x2 complex matrices and the interface (Fresnel) matrix of one boundary.
#pragma once

#include "engine/complex.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox {

struct Matrix2 {
  Complex m00, m01, m10, m11;
};

// The full product (F G)[r][c] = F[r][0] G[0][c] + F[r][1] G[1][c]; zero entries take part, so
// that a non-finite entry spreads as the written-out product says.
inline Matrix2 matmul(const Matrix2& f, const Matrix2& g) {
  return {add(mul(f.m00, g.m00), mul(f.m01, g.m10)), add(mul(f.m00, g.m01), mul(f.m01, g.m11)),
          add(mul(f.m10, g.m00), mul(f.m11, g.m10)), add(mul(f.m10, g.m01), mul(f.m11, g.m11))};
}

inline TransferMatrix to_transfer_matrix(const Matrix2& m) {
  return {{m.m00, m.m10, m.m01, m.m11}};
}

// Interface matrix of a boundary from the Fresnel coefficients r = (X - Y) / (X + Y) and
// t = 2 n_a cos(theta_a) / (X + Y), where (X, Y) = (n_a cos_a, n_b cos_b) for s and
// (n_b cos_a, n_a cos_b) for p:  D = (1 / t) [[1, r], [r, 1]].
// `two_n_cos_a` is (n_a + n_a) cos_a, the numerator of t for both polarisations.
inline Matrix2 interface_matrix(Complex x, Complex y, Complex two_n_cos_a) {
  const Complex sigma = add(x, y);
  const Complex r = div(sub(x, y), sigma);
  const Complex t = div(two_n_cos_a, sigma);
  const Complex a = reciprocal(t);
  const Complex b = div(r, t);
  return {a, b, b, a};
}

// Propagation matrix of a layer, diag(e^{-i delta h}, e^{+i delta h}), the off-diagonal entries
// being the complex zero.
inline Matrix2 propagation_matrix(Complex e_minus, Complex e_plus) {
  return {e_minus, {0.0, 0.0}, {0.0, 0.0}, e_plus};
}

// Phase term delta = 2 pi n_m cos_m / lambda of a layer; delta h is its complex phase thickness.
inline Complex phase_term(Complex n_m, Complex cos_m, double lambda) {
  return divide_real(mul(n_m, scale(cos_m, TWO_PI)), lambda);
}

}  // namespace filmox
