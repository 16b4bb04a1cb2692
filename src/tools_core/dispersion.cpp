#include "tools_core/dispersion.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>

#include "engine/float_environment.hpp"
#include "engine/lanes.hpp"
#include "engine/layer_product.hpp"
#include "engine/optics.hpp"
#include "engine/stack_evaluator.hpp"
#include "engine/thread_pool.hpp"
#include "tools_core/incidence.hpp"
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
  Incidence<Jet> incidence;
  JetArithmetic::Division::Divisor lambda;

  ComplexJet index(std::size_t m) const {
    return complex_jet(medium_index(stack.n(m, j)), dispersion.dn(m, j), dispersion.d2n(m, j));
  }
  Jet thickness(std::size_t layer) const { return splat<Jet>(stack.d[layer - 1]); }
  const JetArithmetic::Division::Divisor& wavelength() const { return lambda; }
  const Incidence<Jet>& transverse() const { return incidence; }
};

// ln 2 as the nearest double, and in two parts (Cody and Waite) whose first has its last 11 bits
// zero, so that k LN2_HIGH is exact for |k| < 2^11; beyond, in three parts whose first two have
// 21 significant bits, exact for |k| < 2^32 (as the engine's scaled product takes its scales).
constexpr double LN2 = 0x1.62e42fefa39efp-1;
constexpr double LN2_HIGH = 0x1.62e42fefa3800p-1;
constexpr double LN2_LOW = 0x1.ef35793c76730p-45;
constexpr double LN2_21 = 0x1.62e42p-1;
constexpr double LN2_21_MID = 0x1.fdf47p-22;

// x - k ln 2 for an integer k near x / ln 2: exact in its reduction where the parts say.
double minus_powers_of_two(double x, double k) {
  if (std::fabs(k) < 0x1p11) {
    return (x - k * LN2_HIGH) - k * LN2_LOW;
  }
  return ((x - k * LN2_21) - k * LN2_21_MID) - k * LN2_LOW;
}

// Divides every part of a matrix of jets, values and derivatives alike, by the power of two of
// its largest value part, which brings that part into [1, 2), and adds the power to `exponent`.
// Exact for every part that stays a normal number; a derivative so far below the values that it
// would leave the normal range is smaller than they are by 2^1021, far below what GD and GDD
// resolve.
void normalise(Matrix2<Jet>& m, double& exponent) {
  Jet* parts[] = {&m.m00.re, &m.m00.im, &m.m01.re, &m.m01.im,
                  &m.m10.re, &m.m10.im, &m.m11.re, &m.m11.im};
  double largest = 0.0;
  for (const Jet* part : parts) {
    largest = std::max(largest, std::fabs(part->v));
  }
  if (!(largest > 0.0) || !std::isfinite(largest)) {
    return;  // zero, or beyond help: the result's finiteness check catches the latter
  }
  const int shift = std::ilogb(largest);
  for (Jet* part : parts) {
    *part = {std::ldexp(part->v, -shift), std::ldexp(part->d1, -shift),
             std::ldexp(part->d2, -shift)};
  }
  exponent += shift;
}

// The same product with the running matrices kept in the double range, for the wavelengths whose
// plain product leaves it (micrometres of metal, mirrors of a thousand pairs, wide evanescent
// gaps): each layer's exponentials e^{z} are taken as 2^k e^{z - k ln 2} with k the nearest
// integer to max(Re z+, Re z-) / ln 2 (a constant factor, so the derivatives in omega of
// e^{z - k ln 2} are those of e^{z} divided by 2^k), and after every product the matrices are
// divided by a power of two (`normalise`). The true matrix of s is the loop's times
// 2^(exponent_s + taken), that of p likewise: r = M10 / M00 and the logarithmic derivatives r'/r,
// t'/t (all that GD and GDD take) do not see the scales, and t is the loop's t times
// 2^-(exponent + taken).
struct ScaledJetSteps : JetSteps {
  double exponent_s = 0.0;
  double exponent_p = 0.0;
  double taken = 0.0;

  Matrix2<Jet> propagation(JetArithmetic& k, const Medium<Jet>& a, std::size_t layer) {
    ComplexJet z_plus;
    ComplexJet z_minus;
    phase_exponents(k.division, a, lambda, thickness(layer), z_plus, z_minus);
    const double shift = std::max(z_plus.re.v, z_minus.re.v);
    // Not finite only where the media themselves are: the product then carries NaN.
    const double power = std::isfinite(shift) ? std::nearbyint(shift / LN2) : 0.0;
    z_plus.re.v = minus_powers_of_two(z_plus.re.v, power);
    z_minus.re.v = minus_powers_of_two(z_minus.re.v, power);
    taken += power;
    ComplexJet e_plus;
    ComplexJet e_minus;
    JetArithmetic::exponentials(z_plus, z_minus, e_plus, e_minus);
    return propagation_matrix(e_minus, e_plus);
  }

  void settle(Matrix2<Jet>& ms, Matrix2<Jet>& mp) {
    normalise(ms, exponent_s);
    normalise(mp, exponent_p);
  }
};

bool finite(const Complex& x) {
  return std::isfinite(x.re) && std::isfinite(x.im);
}

bool finite(const ComplexJet& z) {
  return finite(value(z)) && finite(first(z)) && finite(second(z));
}

// x / y with both brought near 1 by the power of two of y's larger part first (exact), so that
// |y|^2 of the quotient rule neither overflows nor underflows.
Complex scaled_quotient(const Complex& x, const Complex& y) {
  const double largest = std::fmax(std::fabs(y.re), std::fabs(y.im));
  const int shift = largest > 0.0 && std::isfinite(largest) ? std::ilogb(largest) : 0;
  const PlainDivision<double> division;
  return div(division, Complex{std::ldexp(x.re, -shift), std::ldexp(x.im, -shift)},
             Complex{std::ldexp(y.re, -shift), std::ldexp(y.im, -shift)});
}

// A jet times 2^power, part by part (ldexp's shift clamped far beyond the double range).
ComplexJet times_power_of_two(const ComplexJet& z, double power) {
  const int by = static_cast<int>(std::clamp(power, -4096.0, 4096.0));
  auto part = [by](const Jet& x) {
    return Jet{std::ldexp(x.v, by), std::ldexp(x.d1, by), std::ldexp(x.d2, by)};
  };
  return {part(z.re), part(z.im)};
}

class FrequencyDerivatives {
 public:
  FrequencyDerivatives(const SingleStack& stack, const Dispersion& dispersion,
                       const FrequencyOutput& out)
      : stack_(stack),
        dispersion_(dispersion),
        out_(out),
        wavelengths_(stack.wl.shape[0]),
        sin_theta_(std::sin(stack.theta)),
        cos_theta_(std::cos(stack.theta)) {
    for (std::size_t layer = 0; layer + 2 < stack.n.shape[0]; ++layer) {
      thicknesses_finite_ = thicknesses_finite_ && std::isfinite(stack.d[layer]);
    }
  }

  void evaluate(std::size_t j) const {
    JetArithmetic k;
    // lambda = 2 pi c / omega: dlambda/domega = -lambda / omega, d2lambda/domega2 =
    // 2 lambda / omega^2.
    const double lambda = stack_.wl[j];
    const double omega = TWO_PI * dispersion_.speed_of_light / lambda;
    const auto wavelength =
        k.division.divisor(Jet{lambda, -lambda / omega, 2.0 * lambda / (omega * omega)});
    JetSteps steps{{}, stack_, dispersion_, j, {}, wavelength};
    steps.incidence = incidence_at(steps.index(0), stack_.theta, sin_theta_, cos_theta_);
    // The product of optics.hpp, left to right, as the kernel forms it.
    Matrix2<Jet> ms;
    Matrix2<Jet> mp;
    stack_product(k, steps, stack_.n.shape[0], ms, mp);
    ComplexJet r[POLARISATIONS] = {div(k.division, ms.m10, ms.m00),
                                   div(k.division, mp.m10, mp.m00)};
    ComplexJet t[POLARISATIONS] = {reciprocal(k.division, ms.m00), reciprocal(k.division, mp.m00)};
    const bool within = in_range(ms.m00, r[0], t[0]) && in_range(mp.m00, r[1], t[1]);
    if (!within && inputs_finite(j)) [[unlikely]] {
      // Beyond the double range: the same product kept in range.
      ScaledJetSteps scaled{steps};
      stack_product(k, scaled, stack_.n.shape[0], ms, mp);
      r[0] = div(k.division, ms.m10, ms.m00);
      r[1] = div(k.division, mp.m10, mp.m00);
      t[0] = reciprocal(k.division, ms.m00);
      t[1] = reciprocal(k.division, mp.m00);
      store_ratios(0, j, r[0], t[0]);
      store_ratios(1, j, r[1], t[1]);
      store(0, j, r[0], times_power_of_two(t[0], -(scaled.exponent_s + scaled.taken)));
      store(1, j, r[1], times_power_of_two(t[1], -(scaled.exponent_p + scaled.taken)));
      return;
    }
    for (std::size_t pol = 0; pol < POLARISATIONS; ++pol) {
      store_ratios(pol, j, r[pol], t[pol]);
      store(pol, j, r[pol], t[pol]);
    }
  }

 private:
  // Whether a polarisation's plain product is usable: |M00|^2 within the double range and every
  // part of r and t finite.
  static bool in_range(const ComplexJet& m00, const ComplexJet& r, const ComplexJet& t) {
    const Complex m = value(m00);
    return m.re * m.re + m.im * m.im <= DBL_MAX && finite(r) && finite(t);
  }

  // Whether wavelength j's inputs are finite: its wavelength, its indices with their
  // derivatives, the thicknesses and the angle's terms. Otherwise the plain result stands.
  bool inputs_finite(std::size_t j) const {
    bool all = thicknesses_finite_ && std::isfinite(stack_.wl[j]) && std::isfinite(sin_theta_) &&
               std::isfinite(cos_theta_);
    for (std::size_t m = 0; m < stack_.n.shape[0]; ++m) {
      all = all && finite(stack_.n(m, j)) && finite(dispersion_.dn(m, j)) &&
            finite(dispersion_.d2n(m, j));
    }
    return all;
  }

  void store(std::size_t pol, std::size_t j, const ComplexJet& r, const ComplexJet& t) const {
    if (out_.r == nullptr) {
      return;
    }
    Complex* r_out = out_.r + 3 * pol * wavelengths_ + j;
    Complex* t_out = out_.t + 3 * pol * wavelengths_ + j;
    r_out[0] = value(r);
    r_out[wavelengths_] = first(r);
    r_out[2 * wavelengths_] = second(r);
    t_out[0] = value(t);
    t_out[wavelengths_] = first(t);
    t_out[2 * wavelengths_] = second(t);
  }

  // c'/c and c''/c of r and of t.
  void store_ratios(std::size_t pol, std::size_t j, const ComplexJet& r,
                    const ComplexJet& t) const {
    if (out_.r_ratios == nullptr) {
      return;
    }
    Complex* r_out = out_.r_ratios + 2 * pol * wavelengths_ + j;
    Complex* t_out = out_.t_ratios + 2 * pol * wavelengths_ + j;
    r_out[0] = scaled_quotient(first(r), value(r));
    r_out[wavelengths_] = scaled_quotient(second(r), value(r));
    t_out[0] = scaled_quotient(first(t), value(t));
    t_out[wavelengths_] = scaled_quotient(second(t), value(t));
  }

  SingleStack stack_;
  Dispersion dispersion_;
  FrequencyOutput out_;
  std::size_t wavelengths_;
  double sin_theta_;
  double cos_theta_;
  bool thicknesses_finite_ = true;
};

}  // namespace

Outcome<bool> frequency_derivatives(const SingleStack& stack, const Dispersion& dispersion,
                                    const FrequencyOutput& out) {
  const std::size_t wavelengths = stack.wl.shape[0];
  if (wavelengths == 0) {
    return true;
  }
  const IeeeEnvironment ieee;
  const FrequencyDerivatives derivatives(stack, dispersion, out);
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

Outcome<bool> frequency_derivatives(const SingleStack& stack, const Dispersion& dispersion,
                                    Complex* r, Complex* t) {
  return frequency_derivatives(stack, dispersion, FrequencyOutput{r, t});
}

}  // namespace filmox::tools
