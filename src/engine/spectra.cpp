#include "engine/spectra.hpp"

#include <cmath>

namespace filmox {

namespace {

struct Weights {
  double s;  // cos^2(phi)
  double p;  // sin^2(phi)
};

Weights weights(double phi) {
  const double c = std::cos(phi);
  const double s = std::sin(phi);
  return {c * c, s * s};
}

// |x|^2 as the square of hypot, which neither overflows nor underflows in the intermediate sum.
inline double squared_modulus(Complex x) {
  const double m = modulus(x);
  return m * m;
}

}  // namespace

Outcome<Buffer<double>> reflectance_spectrum(std::span<const MatrixPair> pairs, double phi) {
  auto out = Buffer<double>::allocate(pairs.size());
  if (!out) {
    return out;
  }
  const Weights w = weights(phi);
  double* r = out.value().data();
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    const TransferMatrix& ms = pairs[j].s;
    const TransferMatrix& mp = pairs[j].p;
    const Complex rho_s = div(ms.element[1], ms.element[0]);
    const Complex rho_p = div(mp.element[1], mp.element[0]);
    r[j] = w.s * squared_modulus(rho_s) + w.p * squared_modulus(rho_p);
  }
  return out;
}

Outcome<Buffer<double>> transmittance_spectrum(std::span<const MatrixPair> pairs,
                                               const ArrayView<Complex, 2>& n, double theta,
                                               double phi) {
  auto out = Buffer<double>::allocate(pairs.size());
  if (!out) {
    return out;
  }
  const Weights w = weights(phi);
  const double sin_theta = std::sin(theta);
  const double sin_squared = sin_theta * sin_theta;
  const double cos_theta = std::cos(theta);
  const std::size_t media = n.shape[0];
  double* t = out.value().data();
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    if (media == 0 || j >= n.shape[1]) {
      return Failure::internal(INDEX_OUT_OF_BOUNDS);
    }
    const Complex a = n(0, j);
    const Complex b = n(media - 1, j);
    // n_exit cos(theta_exit) from Snell's law, and n_0 cos(theta).
    const Complex z = sub(mul(b, b), scale(mul(a, a), sin_squared));
    const Complex k = csqrt(z);
    const Complex g = scale(a, cos_theta);
    const double flux_ratio = (k.re * g.re + k.im * g.im) / (g.re * g.re + g.im * g.im);
    const TransferMatrix& ms = pairs[j].s;
    const TransferMatrix& mp = pairs[j].p;
    const Complex tau_s = reciprocal(ms.element[0]);
    const Complex tau_p = reciprocal(mp.element[0]);
    t[j] = flux_ratio * (w.s * squared_modulus(tau_s) + w.p * squared_modulus(tau_p));
  }
  return out;
}

}  // namespace filmox
