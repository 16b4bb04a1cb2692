// Reflectance and transmittance spectra from the stack's transfer matrices.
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

#include <span>

#include "engine/array.hpp"
#include "engine/failure.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox {

// Entry j of each spectrum depends on pair j (and column j of n) only; with `on_pool` the entries
// are computed in pieces on the worker pool, with the same values.
Outcome<Buffer<double>> reflectance_spectrum(std::span<const MatrixPair> pairs, double phi,
                                             bool on_pool = false);

// Entry j uses column j of n (incidence medium in row 0, exit medium in the last row). Fails with
// an index-out-of-bounds failure when n has no row or fewer columns than there are pairs.
Outcome<Buffer<double>> transmittance_spectrum(std::span<const MatrixPair> pairs,
                                               const ArrayView<Complex, 2>& n, double theta,
                                               double phi, bool on_pool = false);

}  // namespace filmox
