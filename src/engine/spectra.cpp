#include "engine/spectra.hpp"

#include <cmath>

#include "engine/thread_pool.hpp"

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

// Fills out[begin .. end) by entry(j), on the calling thread or in pieces on the pool.
template <class Entry>
bool fill(std::size_t count, bool on_pool, double* out, const Entry& entry) {
  auto range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t j = begin; j < end; ++j) {
      out[j] = entry(j);
    }
  };
  if (!on_pool) {
    range(0, count);
    return true;
  }
  return parallel_for(count, 1, RangeBody(range));
}

}  // namespace

Outcome<Buffer<double>> reflectance_spectrum(std::span<const MatrixPair> pairs, double phi,
                                             bool on_pool) {
  auto out = Buffer<double>::allocate(pairs.size());
  if (!out) {
    return out;
  }
  const Weights w = weights(phi);
  const bool filled = fill(pairs.size(), on_pool, out.value().data(), [&](std::size_t j) {
    const TransferMatrix& ms = pairs[j].s;
    const TransferMatrix& mp = pairs[j].p;
    const Complex rho_s = div(ms.element[1], ms.element[0]);
    const Complex rho_p = div(mp.element[1], mp.element[0]);
    return w.s * squared_modulus(rho_s) + w.p * squared_modulus(rho_p);
  });
  if (!filled) {
    return Failure::internal("the worker pool could not evaluate the spectrum");
  }
  return out;
}

Outcome<Buffer<double>> transmittance_spectrum(std::span<const MatrixPair> pairs,
                                               const ArrayView<Complex, 2>& n, double theta,
                                               double phi, bool on_pool) {
  const std::size_t media = n.shape[0];
  // Every entry needs column j of n: checked once for the whole spectrum.
  if (!pairs.empty() && (media == 0 || pairs.size() > n.shape[1])) {
    return Failure::internal(INDEX_OUT_OF_BOUNDS);
  }
  auto out = Buffer<double>::allocate(pairs.size());
  if (!out) {
    return out;
  }
  const Weights w = weights(phi);
  const double sin_theta = std::sin(theta);
  const double sin_squared = sin_theta * sin_theta;
  const double cos_theta = std::cos(theta);
  const bool filled = fill(pairs.size(), on_pool, out.value().data(), [&](std::size_t j) {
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
    return flux_ratio * (w.s * squared_modulus(tau_s) + w.p * squared_modulus(tau_p));
  });
  if (!filled) {
    return Failure::internal("the worker pool could not evaluate the spectrum");
  }
  return out;
}

}  // namespace filmox
