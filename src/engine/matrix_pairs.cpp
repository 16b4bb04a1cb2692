// Both polarisations of one wavelength in one pass.
//
// Snell's law, the layers' phase terms and their exponentials do not depend on the polarisation,
// and the per-medium products n_m cos_m serve both boundaries of a medium, so they are computed
// once here and shared. Every value is produced by the same operations, in the same order, as in
// `transfer_matrix`, so the two give identical bits.
#include <cmath>

#include "engine/matrix2.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox {

namespace {

struct Medium {
  Complex n;
  Complex cos;
  Complex n_cos;        // n cos, the s admittance term
  Complex two_n_cos;    // (n + n) cos, the numerator of t for a boundary leaving this medium
};

inline Medium medium(Complex n, Complex transverse_squared) {
  const Complex q = csqrt(sub(mul(n, n), transverse_squared));
  const Complex cos = div(q, n);
  return {n, cos, mul(n, cos), mul(add(n, n), cos)};
}

struct InterfacePair {
  Matrix2 s;
  Matrix2 p;
};

inline InterfacePair interfaces(const Medium& a, const Medium& b) {
  return {interface_matrix(a.n_cos, b.n_cos, a.two_n_cos),
          interface_matrix(mul(b.n, a.cos), mul(a.n, b.cos), a.two_n_cos)};
}

}  // namespace

MatrixPair transfer_matrix_pair(const StackView& stack, double sin_theta, std::size_t j) {
  const std::size_t media = stack.n.shape[0];
  const double lambda = stack.wl[j];
  const Complex n0 = stack.n(0, j);
  const Complex k = scale(n0, sin_theta);
  const Complex transverse_squared = mul(k, k);

  Medium a = medium(n0, transverse_squared);
  Medium b = medium(stack.n(1, j), transverse_squared);
  InterfacePair d = interfaces(a, b);
  Matrix2 ms = d.s;
  Matrix2 mp = d.p;
  for (std::size_t layer = 1; layer + 1 < media; ++layer) {
    const double h = stack.d[layer - 1];
    a = b;
    b = medium(stack.n(layer + 1, j), transverse_squared);
    const Complex delta = phase_term(a.n, a.cos, lambda);
    const Complex e_plus = cexp(scale(mul(delta, PLUS_I), h));
    const Complex e_minus = cexp(scale(mul(delta, MINUS_I), h));
    const Matrix2 e = propagation_matrix(e_minus, e_plus);
    d = interfaces(a, b);
    ms = matmul(matmul(ms, e), d.s);
    mp = matmul(matmul(mp, e), d.p);
  }
  return {to_transfer_matrix(ms), to_transfer_matrix(mp)};
}

}  // namespace filmox
