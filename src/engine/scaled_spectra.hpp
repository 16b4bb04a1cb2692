// Reflectance and transmittance of one wavelength whose transfer matrices leave the double range.
//
// The product of the interface and propagation matrices grows with every absorbing or evanescent
// layer (e^{Im(delta) h} per layer) and with every high-contrast pair of a mirror, and
// |M00|^2, the denominator of r = M10 / M00 and of |t|^2 = 1 / |M00|^2, overflows once |M00|
// passes about 1.3e154: a 9 um silver film, a mirror of a thousand pairs, an evanescent gap of
// tens of micrometres. The formulas of the engine then give NaN, or R = 0 where |M00|^2 alone
// overflowed, although r and t are ordinary numbers. Such a wavelength is evaluated once more
// here with the running product kept in range:
// - each propagation matrix diag(e^{z-}, e^{z+}) is written e^{s} diag(e^{z- - s}, e^{z+ - s})
//   with s = max(Re z-, Re z+), and the factors e^{s} are summed as a natural logarithm;
// - after every layer the running product is divided by the power of two of its largest part
//   (exact), and the exponents are summed;
// - r is the quotient of the scaled entries, where every scale cancels, and |t|^2 is
//   1 / |M00|^2 of the scaled entry with the scales applied at the end through ldexp, so that a
//   transmittance below the double range comes out as a subnormal number or 0.
// The formulas of optics.hpp are used unchanged for the media, interfaces and phase terms.
#pragma once

#include <cstddef>

#include "engine/optics.hpp"
#include "engine/spectra.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox {

// Whether R and T of one wavelength, computed from its matrices by `reflectance` and
// `transmittance`, may have lost their value to overflow: R or T not finite, or |M00|^2 of either
// polarisation beyond the double range. Cheap enough to ask of every wavelength.
bool overflow_suspected(const MatrixPair& pair, double r, double t);

// The s and p transfer matrices of one wavelength kept in range: the true matrix of s is
// s 2^exponent_s e^log_scale, that of p likewise.
struct ScaledMatrices {
  Matrix2<double> s;
  Matrix2<double> p;
  long exponent_s = 0;
  long exponent_p = 0;
  double log_scale = 0.0;
};

// Evaluates the matrices of wavelength j of `stack` with the scaled product (above);
// `transverse` is the squared transverse term (n_0 sin theta)^2 that the kernel used. Returns
// false when an input of that wavelength (its wavelength, indices, the thicknesses or the
// transverse term) is NaN or infinite.
bool scaled_matrices(const StackView& stack, std::size_t j, Complex transverse,
                     ScaledMatrices& out);

// The same with the incidence in either form of optics.hpp (the toolkit's core near grazing).
bool scaled_matrices(const StackView& stack, std::size_t j, const Incidence<double>& incidence,
                     ScaledMatrices& out);

// r = M10 / M00 of a scaled matrix, where the scales cancel.
Complex scaled_reflection(const Matrix2<double>& m);

// t = 1 / M00 of the true matrix m 2^exponent e^log_scale; parts below the double range come
// out as subnormal numbers or 0.
Complex scaled_transmission(const Matrix2<double>& m, long exponent, double log_scale);

// R and T of wavelength j from `scaled_matrices`, stored in r and t. Returns false, storing
// nothing, when an input is not finite or the values are not finite either: the caller then
// keeps what the plain formulas gave.
bool scaled_spectra(const StackView& stack, std::size_t j, Complex transverse,
                    const Illumination& light, double& r, double& t);

// The same with the incidence in either form; in the grazing form the flux ratio of T is
// `grazing_flux_ratio`.
bool scaled_spectra(const StackView& stack, std::size_t j, const Incidence<double>& incidence,
                    const Illumination& light, double& r, double& t);

}  // namespace filmox
