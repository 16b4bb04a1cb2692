#include "engine/spectra.hpp"

#include <cmath>

#include "engine/division.hpp"

namespace filmox {

namespace {

// The reductions divide plainly: their few quotients per wavelength do not pay for the fused
// sequence.
constexpr PlainDivision<double> DIVISION;

}  // namespace

double squared_modulus(Complex x) {
  const double m = modulus(x);
  return m * m;
}

Illumination illumination(double theta, double phi) {
  const double c = std::cos(phi);
  const double s = std::sin(phi);
  const double sin_theta = std::sin(theta);
  return {c * c, s * s, sin_theta * sin_theta, std::cos(theta)};
}

double reflectance(const MatrixPair& pair, const Illumination& light) {
  const Complex rho_s = div(DIVISION, pair.s.element[1], pair.s.element[0]);
  const Complex rho_p = div(DIVISION, pair.p.element[1], pair.p.element[0]);
  return reflectance(PairPowers{squared_modulus(rho_s), squared_modulus(rho_p), 0.0, 0.0, 0.0},
                     light);
}

double flux_ratio(Complex incidence, Complex exit, const Illumination& light) {
  // n_exit cos(theta_exit) from Snell's law, and n_0 cos(theta). This z squares n_0 before
  // multiplying by sin^2(theta), unlike the transverse term of the kernel, and rounds
  // accordingly.
  const Complex z = sub(mul(exit, exit), scale(mul(incidence, incidence), light.sin_squared));
  const Complex k = csqrt(z);
  const Complex g = scale(incidence, light.cos_theta);
  return (k.re * g.re + k.im * g.im) / (g.re * g.re + g.im * g.im);
}

double transmittance(const MatrixPair& pair, Complex incidence, Complex exit,
                     const Illumination& light) {
  const Complex tau_s = reciprocal(DIVISION, pair.s.element[0]);
  const Complex tau_p = reciprocal(DIVISION, pair.p.element[0]);
  return transmittance(PairPowers{0.0, 0.0, squared_modulus(tau_s), squared_modulus(tau_p),
                                  flux_ratio(incidence, exit, light)},
                       light);
}

PairPowers pair_powers(const MatrixPair& pair, Complex incidence, Complex exit,
                       const Illumination& light) {
  const Complex rho_s = div(DIVISION, pair.s.element[1], pair.s.element[0]);
  const Complex rho_p = div(DIVISION, pair.p.element[1], pair.p.element[0]);
  const Complex tau_s = reciprocal(DIVISION, pair.s.element[0]);
  const Complex tau_p = reciprocal(DIVISION, pair.p.element[0]);
  return {squared_modulus(rho_s), squared_modulus(rho_p), squared_modulus(tau_s),
          squared_modulus(tau_p), flux_ratio(incidence, exit, light)};
}

}  // namespace filmox
