#include "engine/scaled_spectra.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/division.hpp"
#include "engine/layer_product.hpp"
#include "engine/optics.hpp"
#include "engine/scalar_arithmetic.hpp"

namespace filmox {

namespace {

// A running product divided by a power of two: the true matrix is m 2^exponent.
struct ScaledMatrix {
  Matrix2<double> m;
  long exponent = 0;
};

// Divides the matrix by the power of two of its largest part, which brings that part into
// [1, 2): exact for every part that stays a normal number, and the parts that would fall below
// the normal range are smaller than the largest by more than 2^1021, far below what the entries
// of r and t can resolve.
void normalise(ScaledMatrix& scaled) {
  Matrix2<double>& m = scaled.m;
  double* parts[] = {&m.m00.re, &m.m00.im, &m.m01.re, &m.m01.im,
                     &m.m10.re, &m.m10.im, &m.m11.re, &m.m11.im};
  double largest = 0.0;
  for (const double* part : parts) {
    largest = std::max(largest, std::fabs(*part));
  }
  if (!(largest > 0.0) || !std::isfinite(largest)) {
    return;  // zero, or beyond help: the result's finiteness check catches the latter
  }
  const int shift = std::ilogb(largest);
  for (double* part : parts) {
    *part = std::ldexp(*part, -shift);
  }
  scaled.exponent += shift;
}

// e^{z - shift}: the exponential with a real factor e^{shift} taken out.
Complex shifted_exponential(Complex z, double shift) {
  return cexp({z.re - shift, z.im});
}

bool finite(Complex x) {
  return std::isfinite(x.re) && std::isfinite(x.im);
}

// The layer product of one wavelength with the product kept in range: each propagation matrix
// diag(e^{z-}, e^{z+}) is taken as e^{shift} diag(e^{z- - shift}, e^{z+ - shift}) with
// shift = max(Re z-, Re z+), the factors e^{shift} summed in `log_scale`, and after every product
// the running matrices are divided by the power of two of their largest part. The exponents are
// kept here; the matrices the loop holds are the scaled ones.
struct ScaledSteps : GeneralSteps<ScaledSteps, ScalarArithmetic> {
  const StackView& stack;
  std::size_t j;
  Complex transverse_term;
  PlainDivision<double>::Divisor lambda;
  ScaledMatrix s{};
  ScaledMatrix p{};
  double log_scale = 0.0;  // the product of the factors e^{shift} taken out, as a logarithm

  Complex index(std::size_t m) const { return medium_index(stack, m, j); }
  double thickness(std::size_t layer) const { return stack.d[layer - 1]; }
  const PlainDivision<double>::Divisor& wavelength() const { return lambda; }
  const Complex& transverse() const { return transverse_term; }

  Matrix2<double> propagation(ScalarArithmetic& k, const Medium<double>& a, std::size_t layer) {
    Complex z_plus;
    Complex z_minus;
    phase_exponents(k.division, a, lambda, thickness(layer), z_plus, z_minus);
    // Non-finite only where the media themselves are (a zero index, say): the product then
    // carries NaN, and the caller keeps the plain result.
    const double shift = std::max(z_plus.re, z_minus.re);
    const double taken = std::isfinite(shift) ? shift : 0.0;
    log_scale += taken;
    return propagation_matrix(shifted_exponential(z_minus, taken),
                              shifted_exponential(z_plus, taken));
  }

  // The loop's matrices are the scaled ones: normalised in place, their exponents summed here.
  void settle(Matrix2<double>& ms, Matrix2<double>& mp) {
    s.m = ms;
    p.m = mp;
    normalise(s);
    normalise(p);
    ms = s.m;
    mp = p.m;
  }
};

// ln 2 in two parts, the first with its last 11 bits zero, so that k * LN2_HIGH is exact for
// |k| < 2^11 and x - k ln 2 keeps full precision over the range that matters (Cody and Waite).
constexpr double LN2_HIGH = 0x1.62e42fefa3800p-1;
constexpr double LN2_LOW = 0x1.ef35793c76730p-45;
// ln 2 in three parts for larger k, the first two of 21 significant bits, so that k * LN2_21 and
// k * LN2_21_MID are exact for |k| < 2^32; their sum with LN2_LOW is ln 2 within 2e-31.
constexpr double LN2_21 = 0x1.62e42p-1;
constexpr double LN2_21_MID = 0x1.fdf47p-22;

// x 2^power e^exponent, with the power of two applied last by one ldexp, so that a value below
// the normal range is rounded once to a subnormal number or to 0. e^exponent = 2^k e^rest with
// |rest| <= ln(2) / 2. Exact in its argument reduction for every finite exponent: a total power
// of two beyond +-4096 gives 0 or an infinity whatever e^rest is (x is a normalised value near 1),
// and below that k stays under 2^32 unless `power` itself is beyond 2^32 - 4096 (a product
// normalised more than a million times), where k is still reduced with three parts of ln 2.
double scaled_value(double x, double power, double exponent) {
  const double k = std::nearbyint(exponent / 0x1.62e42fefa39efp-1);
  // Far outside the double range either way; clamped so that the conversion is defined.
  const double total = std::clamp(k + power, -4096.0, 4096.0);
  if (std::fabs(total) == 4096.0) {
    return std::ldexp(x, static_cast<int>(total));
  }
  // exponent - k * LN2_HIGH (and - k * LN2_21) is exact: k * ln 2 is within ln(2) / 2 of the
  // exponent (Sterbenz).
  const double rest = std::fabs(k) < 0x1p11
                          ? (exponent - k * LN2_HIGH) - k * LN2_LOW
                          : ((exponent - k * LN2_21) - k * LN2_21_MID) - k * LN2_LOW;
  return std::ldexp(x * std::exp(rest), static_cast<int>(total));
}

// |t|^2 = 1 / |M00|^2 for the true M00 = m00 2^exponent e^log_scale.
double inverse_squared_modulus(Complex m00, long exponent, double log_scale) {
  int m_exponent = 0;
  const double mantissa = std::frexp(modulus(m00), &m_exponent);  // |m00| = mantissa 2^m_exponent
  if (!(mantissa > 0.0)) {
    return std::numeric_limits<double>::infinity();
  }
  const double power = -2.0 * (static_cast<double>(exponent) + m_exponent);
  return scaled_value(1.0 / (mantissa * mantissa), power, -2.0 * log_scale);
}

}  // namespace

bool overflow_suspected(const MatrixPair& pair, double r, double t) {
  const Complex s = pair.s.element[0];
  const Complex p = pair.p.element[0];
  const double w_s = s.re * s.re + s.im * s.im;
  const double w_p = p.re * p.re + p.im * p.im;
  // A NaN compares false and counts as suspect too.
  return !(std::isfinite(r) && std::isfinite(t) && w_s <= DBL_MAX && w_p <= DBL_MAX);
}

bool scaled_matrices(const StackView& stack, std::size_t j, Complex transverse,
                     ScaledMatrices& out) {
  const std::size_t media = stack.n.shape[0];
  const double lambda = stack.wl[j];
  bool inputs_finite = std::isfinite(lambda) && finite(transverse);
  for (std::size_t m = 0; m < media; ++m) {
    inputs_finite = inputs_finite && finite(stack.n(m, j));
  }
  for (std::size_t layer = 0; layer + 2 < media; ++layer) {
    inputs_finite = inputs_finite && std::isfinite(stack.d[layer]);
  }
  if (!inputs_finite) {
    return false;
  }

  ScalarArithmetic k;
  ScaledSteps steps{{}, stack, j, transverse, k.division.divisor(lambda)};
  Matrix2<double> s;
  Matrix2<double> p;
  stack_product(k, steps, media, s, p);
  out = {s, p, steps.s.exponent, steps.p.exponent, steps.log_scale};
  return true;
}

Complex scaled_reflection(const Matrix2<double>& m) {
  const PlainDivision<double> division;
  return div(division, m.m10, m.m00);
}

Complex scaled_transmission(const Matrix2<double>& m, long exponent, double log_scale) {
  // 1 / m00 of m00 brought near 1 by its own power of two, then every scale at once.
  int m_exponent = 0;
  std::frexp(modulus(m.m00), &m_exponent);
  const Complex near_one{std::ldexp(m.m00.re, -m_exponent), std::ldexp(m.m00.im, -m_exponent)};
  const PlainDivision<double> division;
  const Complex inverse = reciprocal(division, near_one);
  const double power = -(static_cast<double>(exponent) + m_exponent);
  return {scaled_value(inverse.re, power, -log_scale), scaled_value(inverse.im, power, -log_scale)};
}

bool scaled_spectra(const StackView& stack, std::size_t j, Complex transverse,
                    const Illumination& light, double& r, double& t) {
  ScaledMatrices m;
  if (!scaled_matrices(stack, j, transverse, m)) {
    return false;
  }
  const std::size_t media = stack.n.shape[0];
  const double reflected = light.weight_s * squared_modulus(scaled_reflection(m.s)) +
                           light.weight_p * squared_modulus(scaled_reflection(m.p));
  const double transmitted =
      flux_ratio(medium_index(stack, 0, j), medium_index(stack, media - 1, j), light) *
      (light.weight_s * inverse_squared_modulus(m.s.m00, m.exponent_s, m.log_scale) +
       light.weight_p * inverse_squared_modulus(m.p.m00, m.exponent_p, m.log_scale));
  if (!std::isfinite(reflected) || !std::isfinite(transmitted)) {
    return false;
  }
  r = reflected;
  t = transmitted;
  return true;
}

}  // namespace filmox
