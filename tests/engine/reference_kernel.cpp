#include "reference_kernel.hpp"

#include <cmath>

#include "engine/optics.hpp"

namespace filmox {

namespace {

Matrix2<double> interface(OracleArithmetic& k, const Medium<double>& a, const Medium<double>& b,
                          Polarisation polarisation) {
  return polarisation == Polarisation::S ? interface_s(k.division, a, b)
                                         : interface_p(k.division, a, b);
}

}  // namespace

Outcome<TransferMatrix> transfer_matrix(const StackView& stack, std::uint64_t j,
                                        Polarisation polarisation, bool grazing, double reference) {
  const std::size_t media = stack.n.shape[0];
  if (j >= stack.wl.shape[0] || media < 2 || j >= stack.n.shape[1]) {
    return Failure::internal(INDEX_OUT_OF_BOUNDS);
  }
  OracleArithmetic k;
  const auto lambda = k.division.divisor(stack.wl[j]);
  const double s = std::sin(stack.theta);
  Incidence<double> transverse;
  if (grazing && reference > 0.0) {
    transverse = grazing_incidence(Complex{reference, 0.0}, std::cos(stack.theta));
  } else if (grazing) {
    transverse = grazing_incidence(medium_index(stack, 0, j), std::cos(stack.theta));
  } else {
    transverse.transverse = transverse_squared(medium_index(stack, 0, j), s);
  }

  Medium<double> a = medium(k, medium_index(stack, 0, j), transverse);
  Medium<double> b = medium(k, medium_index(stack, 1, j), transverse);
  Matrix2<double> m = interface(k, a, b, polarisation);
  for (std::size_t layer = 1; layer + 1 < media; ++layer) {
    if (layer - 1 >= stack.d.shape[0]) {
      return Failure::internal(INDEX_OUT_OF_BOUNDS);
    }
    const double h = stack.d[layer - 1];
    a = b;
    b = medium(k, medium_index(stack, layer + 1, j), transverse);
    Complex z_plus;
    Complex z_minus;
    phase_exponents(k.division, a, lambda, h, z_plus, z_minus);
    Complex e_plus;
    Complex e_minus;
    OracleArithmetic::exponentials(z_plus, z_minus, e_plus, e_minus);
    m = matmul(matmul(m, propagation_matrix(e_minus, e_plus)), interface(k, a, b, polarisation));
  }
  return TransferMatrix{{m.m00, m.m10, m.m01, m.m11}};
}

}  // namespace filmox
