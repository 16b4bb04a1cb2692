#include "engine/transfer_matrix.hpp"

#include <cmath>

#include "engine/matrix2.hpp"

namespace filmox {

namespace {

struct Medium {
  Complex n;    // refractive index
  Complex cos;  // complex cosine of the propagation angle, q / n with q = n cos(theta_m)
};

// Snell's law in the form n_m cos(theta_m) = sqrt(n_m^2 - (n_0 sin(theta_0))^2), principal root.
Medium medium(Complex n, Complex transverse_squared) {
  const Complex q = csqrt(sub(mul(n, n), transverse_squared));
  return {n, div(q, n)};
}

Matrix2 interface(const Medium& a, const Medium& b, Polarisation polarisation) {
  const Complex two_n_cos_a = mul(add(a.n, a.n), a.cos);
  if (polarisation == Polarisation::S) {
    return interface_matrix(mul(a.n, a.cos), mul(b.n, b.cos), two_n_cos_a);
  }
  return interface_matrix(mul(b.n, a.cos), mul(a.n, b.cos), two_n_cos_a);
}

}  // namespace

bool stack_covers(const StackView& stack, std::size_t count) {
  if (count == 0) {
    return true;
  }
  const std::size_t media = stack.n.shape[0];
  return count <= stack.wl.shape[0] && media >= 2 && count <= stack.n.shape[1] &&
         stack.d.shape[0] >= media - 2;
}

Outcome<TransferMatrix> transfer_matrix(const StackView& stack, std::uint64_t j,
                                        Polarisation polarisation) {
  const std::size_t media = stack.n.shape[0];
  if (j >= stack.wl.shape[0] || media < 2 || j >= stack.n.shape[1]) {
    return Failure::internal(INDEX_OUT_OF_BOUNDS);
  }
  const double lambda = stack.wl[j];
  const double s = std::sin(stack.theta);
  const Complex n0 = stack.n(0, j);
  const Complex n1 = stack.n(1, j);
  const Complex k = scale(n0, s);
  const Complex transverse_squared = mul(k, k);

  Medium a = medium(n0, transverse_squared);
  Medium b = medium(n1, transverse_squared);
  Matrix2 m = interface(a, b, polarisation);
  for (std::size_t layer = 1; layer + 1 < media; ++layer) {
    if (layer - 1 >= stack.d.shape[0]) {
      return Failure::internal(INDEX_OUT_OF_BOUNDS);
    }
    const double h = stack.d[layer - 1];
    a = b;
    b = medium(stack.n(layer + 1, j), transverse_squared);
    const Complex delta = phase_term(a.n, a.cos, lambda);
    const Complex e_plus = cexp(scale(mul(delta, PLUS_I), h));
    const Complex e_minus = cexp(scale(mul(delta, MINUS_I), h));
    m = matmul(matmul(m, propagation_matrix(e_minus, e_plus)), interface(a, b, polarisation));
  }
  return to_transfer_matrix(m);
}

}  // namespace filmox
