// Reflectance and transmittance from the stack's transfer matrices.
//
// Both spectra mix the polarisations with the weights cos^2(phi) for s and sin^2(phi) for p:
//     R = cos^2(phi) |r_s|^2 + sin^2(phi) |r_p|^2,            r = M10 / M00,
//     T = F (cos^2(phi) |t_s|^2 + sin^2(phi) |t_p|^2),        t = 1 / M00,
// where F, the ratio of the normal energy flux densities in the exit and incidence media, is
//     F = Re( sqrt(n_exit^2 - sin^2(theta) n_0^2) / (n_0 cos(theta)) ),
// the square root being n_exit cos(theta_exit) by Snell's law. The same F serves both
// polarisations; for an absorbing exit medium at oblique incidence that is the s flux ratio, not
// the power that p light carries into the exit medium.
// Nothing is clamped: values outside [0, 1], infinities and NaN are passed on as computed.
#pragma once

#include "engine/complex.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox {

// What the reductions need besides the matrices, computed once per spectrum.
struct Illumination {
  double weight_s;     // cos^2(phi)
  double weight_p;     // sin^2(phi)
  double sin_squared;  // sin^2(theta)
  double cos_theta;    // cos(theta)
};

Illumination illumination(double theta, double phi);

// R of one wavelength from its pair of transfer matrices.
double reflectance(const MatrixPair& pair, const Illumination& light);

// F, the ratio of the normal energy flux densities in the exit and incidence media (above).
double flux_ratio(Complex incidence, Complex exit, const Illumination& light);

// |x|^2 as the square of hypot, which neither overflows nor underflows in the intermediate sum.
double squared_modulus(Complex x);

// T of one wavelength from its pair of transfer matrices and the indices of the incidence medium
// (n_0) and the exit medium at that wavelength.
double transmittance(const MatrixPair& pair, Complex incidence, Complex exit,
                     const Illumination& light);

// What R and T of one wavelength are made of, computed once for several illuminations of the
// same angle (the weights of s and p differ, sin^2(theta) and cos(theta) do not): |r_s|^2,
// |r_p|^2, |t_s|^2, |t_p|^2 and F. `reflectance` and `transmittance` are these combined.
struct PairPowers {
  double r_s, r_p, t_s, t_p, flux;
};
PairPowers pair_powers(const MatrixPair& pair, Complex incidence, Complex exit,
                       const Illumination& light);

inline double reflectance(const PairPowers& powers, const Illumination& light) {
  return light.weight_s * powers.r_s + light.weight_p * powers.r_p;
}

inline double transmittance(const PairPowers& powers, const Illumination& light) {
  return powers.flux * (light.weight_s * powers.t_s + light.weight_p * powers.t_p);
}

}  // namespace filmox
