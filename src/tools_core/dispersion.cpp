#include "tools_core/dispersion.hpp"

#include <atomic>
#include <cmath>

#include "engine/float_environment.hpp"
#include "engine/lanes.hpp"
#include "engine/layer_product.hpp"
#include "engine/optics.hpp"
#include "engine/stack_evaluator.hpp"
#include "engine/thread_pool.hpp"
#include "tools_core/jet.hpp"
#include "tools_core/scalar_arithmetic.hpp"

namespace filmox::tools {

namespace {

// The layer product of one wavelength in second-order jets: each index with its first and second
// derivative with respect to omega.
struct JetSteps : GeneralSteps<JetSteps, JetArithmetic> {
  const SingleStack& stack;
  const Dispersion& dispersion;
  std::size_t j;
  ComplexJet transverse_term;
  JetArithmetic::Division::Divisor lambda;

  ComplexJet index(std::size_t m) const {
    return complex_jet(medium_index(stack.n(m, j)), dispersion.dn(m, j), dispersion.d2n(m, j));
  }
  Jet thickness(std::size_t layer) const { return splat<Jet>(stack.d[layer - 1]); }
  const JetArithmetic::Division::Divisor& wavelength() const { return lambda; }
  const ComplexJet& transverse() const { return transverse_term; }
};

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
    JetSteps steps{{}, stack_, dispersion_, j, {}, wavelength};
    steps.transverse_term = transverse_squared(steps.index(0), splat<Jet>(sin_theta_));
    // The product of optics.hpp, left to right, as the kernel forms it.
    Matrix2<Jet> ms;
    Matrix2<Jet> mp;
    stack_product(k, steps, stack_.n.shape[0], ms, mp);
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
