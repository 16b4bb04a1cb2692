// The change of r and t when a thin layer (a needle) is inserted inside a stack, per unit of its
// thickness, for several candidate media at many depths: the terms of the needle function of
// needle synthesis, one stack at one angle, for every wavelength.
//
// A needle of medium c and thickness delta at depth s into layer m (of thickness h) replaces the
// factor E_m of M = D_0 E_1 D_1 ... E_L D_L by E_m(s) D(m, c) E_c(delta) D(c, m) E_m(h - s), where
// D(a, b) is the interface matrix from a into b and E(x) the propagation over a thickness x.
// D(m, c) D(c, m) = 1, so to first order in delta the product changes by E_m(s) K E_m(h - s) delta
// with K = D(m, c) diag(-i delta_c, +i delta_c) D(c, m). With the Fresnel coefficient r of the
// boundary from m into c, K = i delta_c / (1 - r^2) [[-(1 + r^2), 2r], [-2r, 1 + r^2]], that is
//     K = (i pi / lambda) [[-(alpha + beta), alpha - beta], [-(alpha - beta), alpha + beta]],
//     s: alpha = q_m,                beta = q_c^2 / q_m,
//     p: alpha = n_c^2 q_m / n_m^2,  beta = q_c^2 n_m^2 / (n_c^2 q_m),
// q = n cos(theta) = sqrt(n^2 - beta_t^2) with the transverse index beta_t. (A needle of the
// host's own medium gives K = diag(-i delta_m, +i delta_m): the thickness derivative.) Only
// q_c^2 = n_c^2 - beta_t^2 of the candidate enters, so its square root's branch never matters.
// Then
//     dM[:, 0] / d delta = P_{m-1} E_m(s) K E_m(h - s) c_m,
// from the prefix product P_{m-1} in front of layer m and the suffix column c_m behind it (the
// two passes of passes.hpp): the rows of P_{m-1} E_m(s) carry the state in front of the depth,
// E_m(h - s) c_m the field behind it. dt = -t dM00 / M00 = -t^2 dM00 follows, and dr by reciprocity
// (derivatives.hpp): with a = t E_m(h - s) c_m the amplitudes at the depth,
//     dr = (q_m / q_0) (-a1, a0) K a = (q_m / q_0) i pi / lambda (2 (alpha + beta) a0 a1 -
//          (alpha - beta) (a0^2 + a1^2)).
// Beyond the double range the passes run in Wide values, as for derivatives.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/array.hpp"
#include "engine/complex.hpp"
#include "engine/failure.hpp"
#include "tools_core/derivatives.hpp"

namespace filmox::tools {

struct Needles {
  ArrayView<Complex, 2> candidates;  // (candidates, wavelengths): the needles' indices
  ArrayView<std::int64_t, 1> layer;  // (depths): the layer, 0 .. layers - 1, of each depth
  ArrayView<double, 1> offset;       // (depths): from the front of that layer, 0 .. its thickness
};

// Outputs, s first then p:
//   r, t:    (2, wavelengths)
//   dr, dt:  (2, candidates, depths, wavelengths), per unit of needle thickness
// laid out for the stack's whole wavelength axis.
struct NeedleOutput {
  Complex* r = nullptr;
  Complex* t = nullptr;
  Complex* dr = nullptr;
  Complex* dt = nullptr;
};

// Evaluates the wavelengths of `range`, on the worker pool when there are many. Every layer index
// must lie below the stack's number of layers (the binding checks). Fails only when scratch
// memory cannot be had.
Outcome<bool> needle_terms(const SingleStack& stack, const Needles& needles,
                           const NeedleOutput& out, WavelengthRange range);

}  // namespace filmox::tools
