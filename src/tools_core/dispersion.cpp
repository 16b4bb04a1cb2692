#include "tools_core/dispersion.hpp"

#include <atomic>
#include <cmath>

#include "engine/float_environment.hpp"
#include "engine/lanes.hpp"
#include "engine/optics.hpp"
#include "engine/stack_evaluator.hpp"
#include "engine/thread_pool.hpp"
#include "tools_core/jet.hpp"
#include "tools_core/scalar_arithmetic.hpp"

namespace filmox::tools {

namespace {

class FrequencyDerivatives {
 public:
  FrequencyDerivatives(const SingleStack& stack, const Dispersion& dispersion, Complex* r,
                       Complex* t)
      : stack_(stack),
        dispersion_(dispersion),
        r_(r),
        t_(t),
        wavelengths_(stack.wl.shape[0]),
        sin_theta_(std::sin(stack.theta)) {}

  void evaluate(std::size_t j) const {
    JetArithmetic k;
    // lambda = 2 pi c / omega: dlambda/domega = -lambda / omega, d2lambda/domega2 =
    // 2 lambda / omega^2.
    const double lambda = stack_.wl[j];
    const double omega = TWO_PI * dispersion_.speed_of_light / lambda;
    const auto wavelength =
        k.division.divisor(Jet{lambda, -lambda / omega, 2.0 * lambda / (omega * omega)});
    auto index = [&](std::size_t m) {
      return complex_jet(medium_index(stack_.n(m, j)), dispersion_.dn(m, j), dispersion_.d2n(m, j));
    };
    const std::size_t media = stack_.n.shape[0];
    const ComplexJet n0 = index(0);
    const ComplexJet transverse = transverse_squared(n0, splat<Jet>(sin_theta_));

    // The product of optics.hpp, left to right, as the kernel forms it.
    Medium<Jet> a = medium(k, n0, transverse);
    Medium<Jet> b = medium(k, index(1), transverse);
    Matrix2<Jet> ms = interface_s(k.division, a, b);
    Matrix2<Jet> mp = interface_p(k.division, a, b);
    for (std::size_t layer = 1; layer + 1 < media; ++layer) {
      a = b;
      b = medium(k, index(layer + 1), transverse);
      ComplexJet z_plus;
      ComplexJet z_minus;
      phase_exponents(k.division, a, wavelength, splat<Jet>(stack_.d[layer - 1]), z_plus, z_minus);
      ComplexJet e_plus;
      ComplexJet e_minus;
      JetArithmetic::exponentials(z_plus, z_minus, e_plus, e_minus);
      const Matrix2<Jet> e = propagation_matrix(e_minus, e_plus);
      ms = matmul(matmul(ms, e), interface_s(k.division, a, b));
      mp = matmul(matmul(mp, e), interface_p(k.division, a, b));
    }
    store(0, j, div(k.division, ms.m10, ms.m00), reciprocal(k.division, ms.m00));
    store(1, j, div(k.division, mp.m10, mp.m00), reciprocal(k.division, mp.m00));
  }

 private:
  void store(std::size_t pol, std::size_t j, const ComplexJet& r, const ComplexJet& t) const {
    Complex* r_out = r_ + 3 * pol * wavelengths_ + j;
    Complex* t_out = t_ + 3 * pol * wavelengths_ + j;
    r_out[0] = value(r);
    r_out[wavelengths_] = first(r);
    r_out[2 * wavelengths_] = second(r);
    t_out[0] = value(t);
    t_out[wavelengths_] = first(t);
    t_out[2 * wavelengths_] = second(t);
  }

  SingleStack stack_;
  Dispersion dispersion_;
  Complex* r_;
  Complex* t_;
  std::size_t wavelengths_;
  double sin_theta_;
};

}  // namespace

Outcome<bool> frequency_derivatives(const SingleStack& stack, const Dispersion& dispersion,
                                    Complex* r, Complex* t) {
  const std::size_t wavelengths = stack.wl.shape[0];
  if (wavelengths == 0) {
    return true;
  }
  const IeeeEnvironment ieee;
  const FrequencyDerivatives derivatives(stack, dispersion, r, t);
  auto piece = [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      derivatives.evaluate(j);
    }
  };
  if (wavelengths <= SEQUENTIAL_LIMIT) {
    piece(0, wavelengths);
  } else {
    parallel_for(wavelengths, WAVELENGTHS_PER_BLOCK, RangeBody(piece));
  }
  return true;
}

}  // namespace filmox::tools
