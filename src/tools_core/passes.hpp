// The two passes over one wavelength of one stack that give the derivatives and fields of
// derivatives.hpp and needle_terms.hpp: the media, boundaries and layer exponentials, then, for
// each polarisation, the suffix columns backwards and the prefix products forwards.
//
// With D_m the interface matrix from medium m into m+1 and E_m the propagation matrix of layer m,
// M = D_0 E_1 D_1 ... E_L D_L. The backward pass gives the first columns c_m of the suffix
// products D_m E_{m+1} ... D_L, and beside them x_m = E_{m+1} c_{m+1} (x_L = (1, 0)), the first
// column of what follows D_m, so that c_m = D_m x_m. The forward pass multiplies the prefix
// products P_m = D_0 E_1 ... E_m D_m; any change of one factor F of M changes its first column by
// (the product in front of F) dF (the column behind F).
//
// Both passes are written once over the value type V: `Complex` for the ordinary path, whose
// operations are those of complex.hpp and optics.hpp one by one, and `Wide` (wide.hpp) for a
// wavelength whose products leave the double range, where the same operations carry their own
// binary exponents. `Values<V>` names what differs between the two.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <type_traits>

#include "engine/array.hpp"
#include "engine/complex.hpp"
#include "engine/division.hpp"
#include "engine/optics.hpp"
#include "engine/scaled_spectra.hpp"
#include "engine/transfer_matrix.hpp"
#include "tools_core/derivatives.hpp"
#include "tools_core/scalar_arithmetic.hpp"
#include "tools_core/wide.hpp"

namespace filmox::tools {

// What the passes read of medium m at one wavelength, for both polarisations.
struct MediumTerms {
  Medium<double> medium;
  Matrix2<double> boundary[POLARISATIONS];  // D_m, into medium m+1
  Complex z_plus;                           // +i delta h, the exponent of layer m
  Complex z_minus;                          // -i delta h
  Complex e_plus;                           // e^{z_plus}
  Complex e_minus;                          // e^{z_minus}
  Complex i_delta_plus;                     // +i delta, d z_plus / d h
  Complex i_delta_minus;                    // -i delta
};

// One wavelength of a stack prepared for the passes.
struct Wavelength {
  PlainDivision<double>::Divisor lambda;
  Complex transverse;  // (n_0 sin theta_0)^2
  bool inputs_finite;  // its wavelength, indices, transverse term and every thickness
};

// The stack as the passes read it, and the preparation of one wavelength.
class StackReader {
 public:
  explicit StackReader(const SingleStack& stack)
      : stack_(stack),
        media_(stack.n.shape[0]),
        layers_(media_ - 2),
        wavelengths_(stack.wl.shape[0]),
        sin_theta_(std::sin(stack.theta)),
        by_angle_(stack.transverse.origin == nullptr) {
    for (std::size_t layer = 0; layer < layers_; ++layer) {
      thicknesses_finite_ = thicknesses_finite_ && std::isfinite(stack.d[layer]);
    }
  }

  const SingleStack& stack() const { return stack_; }
  std::size_t media() const { return media_; }
  std::size_t layers() const { return layers_; }
  std::size_t wavelengths() const { return wavelengths_; }
  bool by_angle() const { return by_angle_; }
  double sin_theta() const { return sin_theta_; }

  // The medium index as the optics reads it (k = -0 as +0).
  Complex index(std::size_t m, std::size_t j) const { return medium_index(stack_.n(m, j)); }

  // Fills terms[0 .. media-1] for wavelength j, with the formulas of optics.hpp.
  Wavelength prepare(std::size_t j, MediumTerms* terms) const {
    ScalarArithmetic k;
    auto& division = k.division;
    const double lambda = stack_.wl[j];
    Wavelength w{division.divisor(lambda), {}, std::isfinite(lambda) && thicknesses_finite_};
    if (by_angle_) {
      w.transverse = transverse_squared(index(0, j), sin_theta_);
    } else {
      const double beta = stack_.transverse[j];
      w.transverse = {beta * beta, 0.0};
    }
    w.inputs_finite = w.inputs_finite && finite(w.transverse);
    for (std::size_t m = 0; m < media_; ++m) {
      const Complex n = index(m, j);
      w.inputs_finite = w.inputs_finite && finite(n);
      terms[m].medium = medium(k, n, w.transverse);
    }
    for (std::size_t m = 0; m + 1 < media_; ++m) {
      terms[m].boundary[0] = interface_s(division, terms[m].medium, terms[m + 1].medium);
      terms[m].boundary[1] = interface_p(division, terms[m].medium, terms[m + 1].medium);
    }
    for (std::size_t m = 1; m <= layers_; ++m) {
      MediumTerms& t = terms[m];
      phase_exponents(division, t.medium, w.lambda, stack_.d[m - 1], t.z_plus, t.z_minus);
      ScalarArithmetic::exponentials(t.z_plus, t.z_minus, t.e_plus, t.e_minus);
      // The exponents of unit thickness are +i delta and -i delta themselves.
      phase_exponents(division, t.medium, w.lambda, 1.0, t.i_delta_plus, t.i_delta_minus);
    }
    return w;
  }

  static bool finite(const Complex& x) { return std::isfinite(x.re) && std::isfinite(x.im); }

 private:
  SingleStack stack_;
  std::size_t media_;
  std::size_t layers_;
  std::size_t wavelengths_;
  double sin_theta_;
  bool by_angle_;
  bool thicknesses_finite_ = true;
};

// A 2x2 matrix of Wide values, laid out as Matrix2.
struct WideMatrix {
  Wide m00, m01, m10, m11;
};

inline WideMatrix matmul(const WideMatrix& f, const WideMatrix& g) {
  return {add(mul(f.m00, g.m00), mul(f.m01, g.m10)), add(mul(f.m00, g.m01), mul(f.m01, g.m11)),
          add(mul(f.m10, g.m00), mul(f.m11, g.m10)), add(mul(f.m10, g.m01), mul(f.m11, g.m11))};
}

// What differs between the two value types.
template <class V>
struct Values;

template <>
struct Values<Complex> {
  using Matrix = Matrix2<double>;
  using Divisor = ComplexDivisor<const PlainDivision<double>, double>;

  static Complex lift(const Complex& x) { return x; }
  static Matrix lift(const Matrix2<double>& m) { return m; }
  static Complex lower(const Complex& x) { return x; }
  static Matrix propagation(const Complex& e_minus, const Complex& e_plus) {
    return propagation_matrix(e_minus, e_plus);
  }
  static void exponentials(const Complex& z_plus, const Complex& z_minus, Complex& e_plus,
                           Complex& e_minus) {
    ScalarArithmetic::exponentials(z_plus, z_minus, e_plus, e_minus);
  }
  static Divisor divisor(const Complex& y) {
    const PlainDivision<double> division;
    return complex_divisor(division, y);
  }
  static Complex over(const Complex& x, const Divisor& by) {
    const PlainDivision<double> division;
    return divide(division, x, by);
  }
  static Complex ratio(const Complex& x, const Complex& y) {
    const PlainDivision<double> division;
    return div(division, x, y);
  }
  static Complex inverse(const Complex& y) {
    const PlainDivision<double> division;
    return reciprocal(division, y);
  }
  static Complex negated(const Complex& x) { return {-x.re, -x.im}; }
};

template <>
struct Values<Wide> {
  using Matrix = WideMatrix;
  using Divisor = Wide;

  static Wide lift(const Complex& x) { return widen(x); }
  static Matrix lift(const Matrix2<double>& m) {
    return {widen(m.m00), widen(m.m01), widen(m.m10), widen(m.m11)};
  }
  static Complex lower(const Wide& x) { return narrow(x); }
  static Matrix propagation(const Wide& e_minus, const Wide& e_plus) {
    const Wide zero = widen({0.0, 0.0});
    return {e_minus, zero, zero, e_plus};
  }
  static void exponentials(const Complex& z_plus, const Complex& z_minus, Wide& e_plus,
                           Wide& e_minus) {
    e_plus = wide_exp(z_plus);
    e_minus = wide_exp(z_minus);
  }
  static Divisor divisor(const Wide& y) { return y; }
  static Wide over(const Wide& x, const Divisor& by) { return quotient(x, by); }
  static Wide ratio(const Wide& x, const Wide& y) { return quotient(x, y); }
  static Wide inverse(const Wide& y) { return quotient(widen({1.0, 0.0}), y); }
  static Wide negated(const Wide& x) { return tools::negated(x); }
};

// The backward pass's results at medium m for one polarisation.
template <class V>
struct Suffix {
  V e_plus;     // e^{z_plus} of layer m
  V e_minus;    // e^{z_minus}
  V column[2];  // c_m, the first column of D_m E_{m+1} ... D_L
  V next[2];    // x_m = E_{m+1} c_{m+1}, or (1, 0) for m = L
};

// The backward pass: c_L is the first column of D_L, c_m = D_m E_{m+1} c_{m+1}. Fills suffix[0 ..
// layers]; c_0 is the first column of M.
template <class V>
void suffix_pass(const MediumTerms* terms, std::size_t layers, std::size_t pol, Suffix<V>* suffix) {
  using Ops = Values<V>;
  for (std::size_t m = 1; m <= layers; ++m) {
    if constexpr (std::is_same_v<V, Complex>) {
      suffix[m].e_plus = terms[m].e_plus;
      suffix[m].e_minus = terms[m].e_minus;
    } else {
      Ops::exponentials(terms[m].z_plus, terms[m].z_minus, suffix[m].e_plus, suffix[m].e_minus);
    }
  }
  const Matrix2<double>& last = terms[layers].boundary[pol];
  suffix[layers].column[0] = Ops::lift(last.m00);
  suffix[layers].column[1] = Ops::lift(last.m10);
  suffix[layers].next[0] = Ops::lift(Complex{1.0, 0.0});
  suffix[layers].next[1] = Ops::lift(Complex{0.0, 0.0});
  for (std::size_t m = layers; m-- > 0;) {
    const V x0 = mul(suffix[m + 1].e_minus, suffix[m + 1].column[0]);
    const V x1 = mul(suffix[m + 1].e_plus, suffix[m + 1].column[1]);
    const Matrix2<double>& b = terms[m].boundary[pol];
    suffix[m].column[0] = add(mul(b.m00, x0), mul(b.m01, x1));
    suffix[m].column[1] = add(mul(b.m10, x0), mul(b.m11, x1));
    suffix[m].next[0] = x0;
    suffix[m].next[1] = x1;
  }
}

// Whether the ordinary path's M00 of one polarisation is usable: |M00|^2 and M10 within the
// double range. Beyond it, r and t come from the engine's scaled product and everything else from
// the Wide passes.
inline bool within_range(const Complex& m00, const Complex& m10) {
  return m00.re * m00.re + m00.im * m00.im <= DBL_MAX && StackReader::finite(m10);
}

// Where a pass writes a value: the ordinary pass writes every output and notes whether all are
// finite; the Wide pass either writes every output (the wavelength is beyond the double range) or
// only mends those that the ordinary pass left infinite or NaN (an intermediate product left the
// range although M00 did not).
class Writer {
 public:
  enum class Mode { all, mend };

  explicit Writer(Mode mode) : mode_(mode) {}

  void operator()(Complex* out, const Complex& value) {
    if (mode_ == Mode::all) {
      *out = value;
      finite_ = finite_ && StackReader::finite(value);
    } else if (!StackReader::finite(*out)) {
      *out = value;
    }
  }

  bool all_finite() const { return finite_; }

 private:
  Mode mode_;
  bool finite_ = true;
};

// r and t of one polarisation beyond the double range, exactly as filmox has them: from the
// engine's scaled product. False, leaving r and t alone, when that fails too.
inline bool scaled_amplitudes(const SingleStack& stack, std::size_t j, const Complex& transverse,
                              std::size_t pol, Complex& r, Complex& t) {
  const StackView view{stack.d, stack.n, stack.wl, stack.theta};
  ScaledMatrices matrices;
  if (!scaled_matrices(view, j, transverse, matrices)) {
    return false;
  }
  const Matrix2<double>& m = pol == 0 ? matrices.s : matrices.p;
  const long exponent = pol == 0 ? matrices.exponent_s : matrices.exponent_p;
  const Complex r_scaled = scaled_reflection(m);
  const Complex t_scaled = scaled_transmission(m, exponent, matrices.log_scale);
  if (!StackReader::finite(r_scaled) || !StackReader::finite(t_scaled)) {
    return false;
  }
  r = r_scaled;
  t = t_scaled;
  return true;
}

// One polarisation of one wavelength of prepared `terms`: the backward pass, r and t into
// r_out and t_out, then `forward(suffix, r, t, write)`, the caller's use of the suffix columns
// (a generic callable over the value type), in ordinary values and, where those fail, in Wide
// values:
// - M00 within the range: everything in ordinary values; the outputs that come out infinite or
//   NaN from finite inputs (an intermediate product left the range) are mended in Wide values;
// - beyond it: r and t from the scaled product, everything else in Wide values. With inputs that
//   are not finite, the ordinary values stand.
template <class Forward>
void evaluate_polarisation(const StackReader& reader, std::size_t j, std::size_t pol,
                           const Wavelength& w, const MediumTerms* terms, Suffix<Complex>* plain,
                           Suffix<Wide>* wide, Complex* r_out, Complex* t_out, Forward&& forward) {
  using Ops = Values<Complex>;
  suffix_pass(terms, reader.layers(), pol, plain);
  const Complex m00 = plain[0].column[0];
  const Complex m10 = plain[0].column[1];
  const Complex r = Ops::ratio(m10, m00);
  const Complex t = Ops::inverse(m00);
  const bool within = within_range(m00, m10);
  *r_out = r;
  *t_out = t;
  if (within || !w.inputs_finite) {
    Writer write(Writer::Mode::all);
    forward(static_cast<const Suffix<Complex>*>(plain), r, t, write);
    if (write.all_finite() || !w.inputs_finite) [[likely]] {
      return;
    }
  }
  suffix_pass(terms, reader.layers(), pol, wide);
  const Wide wide_r = Values<Wide>::ratio(wide[0].column[1], wide[0].column[0]);
  const Wide wide_t = Values<Wide>::inverse(wide[0].column[0]);
  if (!within && !scaled_amplitudes(reader.stack(), j, w.transverse, pol, *r_out, *t_out)) {
    *r_out = narrow(wide_r);
    *t_out = narrow(wide_t);
  }
  Writer write(within ? Writer::Mode::mend : Writer::Mode::all);
  forward(static_cast<const Suffix<Wide>*>(wide), wide_r, wide_t, write);
}

}  // namespace filmox::tools
