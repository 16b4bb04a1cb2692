#include "tools_core/derivatives.hpp"

#include <atomic>
#include <cfloat>
#include <cmath>

#include "engine/float_environment.hpp"
#include "engine/lanes.hpp"
#include "engine/optics.hpp"
#include "engine/scaled_spectra.hpp"
#include "engine/stack_evaluator.hpp"
#include "engine/thread_pool.hpp"
#include "tools_core/scalar_arithmetic.hpp"

namespace filmox::tools {

namespace {

// What one wavelength keeps of each medium m: the medium, the boundary into m+1, the layer's
// propagation factors and exponent derivatives, and the first suffix columns.
struct Slot {
  Medium<double> medium;
  Matrix2<double> boundary[POLARISATIONS];
  Complex e_plus;         // e^{+i delta h}
  Complex e_minus;        // e^{-i delta h}
  Complex i_delta_plus;   // +i delta, the derivative of the exponent of e_plus with respect to h
  Complex i_delta_minus;  // -i delta
  Complex column[POLARISATIONS][2];
};

class Analyser {
 public:
  Analyser(const SingleStack& stack, const StackAnalysis& out)
      : stack_(stack),
        out_(out),
        media_(stack.n.shape[0]),
        layers_(media_ - 2),
        wavelengths_(stack.wl.shape[0]),
        sin_theta_(std::sin(stack.theta)) {}

  std::size_t media() const { return media_; }

  void evaluate(std::size_t j, Slot* slot) const {
    ScalarArithmetic k;
    auto& division = k.division;
    const auto lambda = division.divisor(stack_.wl[j]);
    const Complex transverse = transverse_squared(medium_index(stack_.n(0, j)), sin_theta_);
    for (std::size_t m = 0; m < media_; ++m) {
      slot[m].medium = medium(k, medium_index(stack_.n(m, j)), transverse);
    }
    for (std::size_t m = 0; m + 1 < media_; ++m) {
      slot[m].boundary[0] = interface_s(division, slot[m].medium, slot[m + 1].medium);
      slot[m].boundary[1] = interface_p(division, slot[m].medium, slot[m + 1].medium);
    }
    for (std::size_t m = 1; m <= layers_; ++m) {
      Complex z_plus;
      Complex z_minus;
      phase_exponents(division, slot[m].medium, lambda, stack_.d[m - 1], z_plus, z_minus);
      ScalarArithmetic::exponentials(z_plus, z_minus, slot[m].e_plus, slot[m].e_minus);
      // The exponents of unit thickness are +i delta and -i delta themselves.
      phase_exponents(division, slot[m].medium, lambda, 1.0, slot[m].i_delta_plus,
                      slot[m].i_delta_minus);
    }
    for (std::size_t pol = 0; pol < POLARISATIONS; ++pol) {
      evaluate_polarisation(j, pol, slot);
    }
  }

 private:
  void evaluate_polarisation(std::size_t j, std::size_t pol, Slot* slot) const {
    const PlainDivision<double> division;
    // Backwards: c_L is the first column of D_L, c_m = D_m E_{m+1} c_{m+1}.
    const Matrix2<double>& last = slot[layers_].boundary[pol];
    slot[layers_].column[pol][0] = last.m00;
    slot[layers_].column[pol][1] = last.m10;
    for (std::size_t m = layers_; m-- > 0;) {
      const Complex x0 = mul(slot[m + 1].e_minus, slot[m + 1].column[pol][0]);
      const Complex x1 = mul(slot[m + 1].e_plus, slot[m + 1].column[pol][1]);
      const Matrix2<double>& b = slot[m].boundary[pol];
      slot[m].column[pol][0] = add(mul(b.m00, x0), mul(b.m01, x1));
      slot[m].column[pol][1] = add(mul(b.m10, x0), mul(b.m11, x1));
    }
    const Complex m00 = slot[0].column[pol][0];
    const Complex m10 = slot[0].column[pol][1];
    Complex r = div(division, m10, m00);
    Complex t = reciprocal(division, m00);
    // Beyond the double range (|M00|^2 or an entry not finite: micrometres of metal, an evanescent
    // gap of tens of micrometres), r and t come from the scaled product as in filmox, and the
    // fields and derivatives, which these passes cannot give there, are NaN rather than a wrong
    // number such as t = 0.
    if (!(m00.re * m00.re + m00.im * m00.im <= DBL_MAX) || !is_finite(m10)) [[unlikely]] {
      beyond_range(j, pol, r, t);
      return;
    }
    if (out_.r != nullptr) {
      out_.r[pol * wavelengths_ + j] = r;
    }
    if (out_.t != nullptr) {
      out_.t[pol * wavelengths_ + j] = t;
    }

    if (out_.v != nullptr) {
      Complex* v = out_.v + pol * media_ * wavelengths_ + j;
      Complex* w = out_.w + pol * media_ * wavelengths_ + j;
      v[0] = {1.0, 0.0};
      w[0] = r;
      for (std::size_t m = 1; m <= layers_; ++m) {
        v[m * wavelengths_] = mul(t, mul(slot[m].e_minus, slot[m].column[pol][0]));
        w[m * wavelengths_] = mul(t, mul(slot[m].e_plus, slot[m].column[pol][1]));
      }
      v[(media_ - 1) * wavelengths_] = t;
      w[(media_ - 1) * wavelengths_] = {0.0, 0.0};
    }

    if (out_.dr != nullptr && layers_ > 0) {
      // Forwards: P_{m-1} E_m diag(-i delta, +i delta) c_m, then P_m = P_{m-1} E_m D_m.
      Complex* dr = out_.dr + (pol * wavelengths_ + j) * layers_;
      Complex* dt = out_.dt + (pol * wavelengths_ + j) * layers_;
      const auto by_m00 = complex_divisor(division, m00);
      Matrix2<double> prefix = slot[0].boundary[pol];
      for (std::size_t m = 1; m <= layers_; ++m) {
        const Slot& s = slot[m];
        const Complex g0 = mul(s.i_delta_minus, mul(s.e_minus, s.column[pol][0]));
        const Complex g1 = mul(s.i_delta_plus, mul(s.e_plus, s.column[pol][1]));
        const Complex dm00 = add(mul(prefix.m00, g0), mul(prefix.m01, g1));
        const Complex dm10 = add(mul(prefix.m10, g0), mul(prefix.m11, g1));
        dr[m - 1] = divide(division, sub(dm10, mul(r, dm00)), by_m00);
        const Complex minus_t_dm00 = mul(t, dm00);
        dt[m - 1] = divide(division, Complex{-minus_t_dm00.re, -minus_t_dm00.im}, by_m00);
        if (m < layers_) {
          prefix = matmul(matmul(prefix, propagation_matrix(s.e_minus, s.e_plus)), s.boundary[pol]);
        }
      }
    }
  }

  static bool is_finite(Complex x) { return std::isfinite(x.re) && std::isfinite(x.im); }

  void beyond_range(std::size_t j, std::size_t pol, Complex r, Complex t) const {
    const StackView view{stack_.d, stack_.n, stack_.wl, stack_.theta};
    const Complex transverse = transverse_squared(medium_index(stack_.n(0, j)), sin_theta_);
    ScaledMatrices scaled;
    if (scaled_matrices(view, j, transverse, scaled)) {
      const Matrix2<double>& m = pol == 0 ? scaled.s : scaled.p;
      const long exponent = pol == 0 ? scaled.exponent_s : scaled.exponent_p;
      const Complex r_scaled = scaled_reflection(m);
      const Complex t_scaled = scaled_transmission(m, exponent, scaled.log_scale);
      if (is_finite(r_scaled) && is_finite(t_scaled)) {
        r = r_scaled;
        t = t_scaled;
      }
    }
    if (out_.r != nullptr) {
      out_.r[pol * wavelengths_ + j] = r;
    }
    if (out_.t != nullptr) {
      out_.t[pol * wavelengths_ + j] = t;
    }
    const Complex nan{std::nan(""), std::nan("")};
    if (out_.v != nullptr) {
      for (std::size_t m = 0; m < media_; ++m) {
        out_.v[(pol * media_ + m) * wavelengths_ + j] = nan;
        out_.w[(pol * media_ + m) * wavelengths_ + j] = nan;
      }
    }
    if (out_.dr != nullptr) {
      for (std::size_t m = 0; m < layers_; ++m) {
        out_.dr[(pol * wavelengths_ + j) * layers_ + m] = nan;
        out_.dt[(pol * wavelengths_ + j) * layers_ + m] = nan;
      }
    }
  }

  SingleStack stack_;
  StackAnalysis out_;
  std::size_t media_;
  std::size_t layers_;
  std::size_t wavelengths_;
  double sin_theta_;
};

}  // namespace

Outcome<bool> analyse_stack(const SingleStack& stack, const StackAnalysis& out) {
  const std::size_t wavelengths = stack.wl.shape[0];
  if (wavelengths == 0) {
    return true;
  }
  const IeeeEnvironment ieee;
  const Analyser analyser(stack, out);
  std::atomic<bool> out_of_memory{false};
  auto piece = [&](std::size_t begin, std::size_t end) {
    auto slots = Buffer<Slot>::allocate(analyser.media());
    if (!slots) {
      out_of_memory.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t j = begin; j < end; ++j) {
      analyser.evaluate(j, slots.value().data());
    }
  };
  if (wavelengths <= SEQUENTIAL_LIMIT) {
    piece(0, wavelengths);
  } else {
    parallel_for(wavelengths, WAVELENGTHS_PER_BLOCK, RangeBody(piece));
  }
  if (out_of_memory.load(std::memory_order_relaxed)) {
    return Failure::out_of_memory();
  }
  return true;
}

}  // namespace filmox::tools
