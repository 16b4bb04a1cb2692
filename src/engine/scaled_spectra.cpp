#include "engine/scaled_spectra.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "engine/division.hpp"
#include "engine/optics.hpp"

namespace filmox {

namespace {

// The formulas of optics.hpp on one wavelength, dividing plainly. The exponentials are taken
// by the caller in scaled form, so `exponentials` is not needed here.
struct ScalarArithmetic {
  using Real = double;
  using Division = PlainDivision<double>;
  Division division;
  static Complex principal_sqrt(const Complex& z) { return csqrt(z); }
};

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

// ln 2 in two parts, the first with its last 11 bits zero, so that k * LN2_HIGH is exact for
// |k| < 2^11 and x - k ln 2 keeps full precision over the range that matters (Cody and Waite).
constexpr double LN2_HIGH = 0x1.62e42fefa3800p-1;
constexpr double LN2_LOW = 0x1.ef35793c76730p-45;

// |t|^2 = 1 / |M00|^2 for the true M00 = m00 2^exponent e^{log_scale}: the power of two of
// |m00| and the exponent are applied last by one ldexp, so that a value below the normal range
// is rounded once to a subnormal number or to 0.
double inverse_squared_modulus(Complex m00, long exponent, double log_scale) {
  int m_exponent = 0;
  const double mantissa = std::frexp(modulus(m00), &m_exponent);  // |m00| = mantissa 2^m_exponent
  if (!(mantissa > 0.0)) {
    return std::numeric_limits<double>::infinity();
  }
  // e^{-2 log_scale} = 2^k e^{rest} with |rest| <= ln(2) / 2.
  const double x = -2.0 * log_scale;
  const double k = std::nearbyint(x / 0x1.62e42fefa39efp-1);
  const double rest = (x - k * LN2_HIGH) - k * LN2_LOW;
  const double value = std::exp(rest) / (mantissa * mantissa);
  const double power = k - 2.0 * (static_cast<double>(exponent) + m_exponent);
  // Far outside the double range either way; clamped so that the conversion is defined.
  const double clamped = std::clamp(power, -4096.0, 4096.0);
  return std::ldexp(value, static_cast<int>(clamped));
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

bool scaled_spectra(const StackView& stack, std::size_t j, double sin_theta,
                    const Illumination& light, double& r, double& t) {
  const std::size_t media = stack.n.shape[0];
  const double lambda = stack.wl[j];
  bool inputs_finite = std::isfinite(lambda) && std::isfinite(sin_theta) &&
                       std::isfinite(light.weight_s) && std::isfinite(light.weight_p) &&
                       std::isfinite(light.cos_theta);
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
  const auto wavelength = k.division.divisor(lambda);
  const Complex n0 = medium_index(stack, 0, j);
  const Complex transverse = transverse_squared(n0, sin_theta);
  Medium<double> a = medium(k, n0, transverse);
  Medium<double> b = medium(k, medium_index(stack, 1, j), transverse);
  ScaledMatrix ms{interface_s(k.division, a, b)};
  ScaledMatrix mp{interface_p(k.division, a, b)};
  normalise(ms);
  normalise(mp);
  double log_scale = 0.0;  // the product of the factors e^{shift} taken out, as a logarithm
  for (std::size_t layer = 1; layer + 1 < media; ++layer) {
    a = b;
    b = medium(k, medium_index(stack, layer + 1, j), transverse);
    Complex z_plus;
    Complex z_minus;
    phase_exponents(k.division, a, wavelength, stack.d[layer - 1], z_plus, z_minus);
    const double shift = std::max(z_plus.re, z_minus.re);
    if (!std::isfinite(shift)) {
      return false;
    }
    log_scale += shift;
    const Matrix2<double> e =
        propagation_matrix(shifted_exponential(z_minus, shift), shifted_exponential(z_plus, shift));
    ms.m = matmul(matmul(ms.m, e), interface_s(k.division, a, b));
    mp.m = matmul(matmul(mp.m, e), interface_p(k.division, a, b));
    normalise(ms);
    normalise(mp);
  }

  const PlainDivision<double> division;
  const Complex rho_s = div(division, ms.m.m10, ms.m.m00);
  const Complex rho_p = div(division, mp.m.m10, mp.m.m00);
  const double reflected =
      light.weight_s * squared_modulus(rho_s) + light.weight_p * squared_modulus(rho_p);
  const double transmitted =
      flux_ratio(n0, medium_index(stack, media - 1, j), light) *
      (light.weight_s * inverse_squared_modulus(ms.m.m00, ms.exponent, log_scale) +
       light.weight_p * inverse_squared_modulus(mp.m.m00, mp.exponent, log_scale));
  if (!std::isfinite(reflected) || !std::isfinite(transmitted)) {
    return false;
  }
  r = reflected;
  t = transmitted;
  return true;
}

}  // namespace filmox
