// The transfer matrix of a planar stack of media for one wavelength and one polarisation.
//
// Conventions, stated once for the whole engine:
// - Stack order: medium 0 is the incidence medium, medium N-1 the exit medium, media 1 .. N-2 are
//   the layers; d[m-1] is the thickness of layer m. Column j of n belongs to wavelength wl[j].
// - Thicknesses and wavelengths share one length unit; angles are in radians.
// - An absorbing medium has a positive imaginary part of its index: the layer's propagation
//   matrix diag(e^{-i delta h}, e^{+i delta h}) then makes the transmitted amplitude decay.
// - s polarisation (TE) has the electric field perpendicular to the plane of incidence, p (TM) in
//   it.
//
// With D(a, b) the interface matrix of the boundary from medium a into medium b and E_m the
// propagation matrix of layer m, the stack's matrix is
//     M = D(0, 1) E_1 D(1, 2) E_2 ... E_{N-2} D(N-2, N-1),
// multiplied from left to right, and for light incident from medium 0 the stack's amplitude
// coefficients are r = M10 / M00 and t = 1 / M00.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/array.hpp"
#include "engine/complex.hpp"
#include "engine/failure.hpp"

namespace filmox {

enum class Polarisation : std::uint8_t { S = 0, P = 1 };

// The 2x2 matrix held column by column: M00, M10, M01, M11.
struct TransferMatrix {
  Complex element[4];
};

struct MatrixPair {
  TransferMatrix s;
  TransferMatrix p;
};

static_assert(sizeof(MatrixPair) == 128, "a matrix pair is eight complex numbers");

// Read-only description of a stack: thicknesses, indices (media x wavelengths), wavelengths and
// the angle of incidence in medium 0.
struct StackView {
  ArrayView<double, 1> d;
  ArrayView<Complex, 2> n;
  ArrayView<double, 1> wl;
  double theta;
};

// 2 pi, the phase of one wavelength of path.
inline constexpr double TWO_PI = 6.283185307179586;

// The factors i and -i of the propagation exponents i delta h and -i delta h, the latter with its
// signed zero, so that the general product gives the written-out bits.
inline constexpr Complex PLUS_I{0.0, 1.0};
inline constexpr Complex MINUS_I{-0.0, -1.0};

// The transfer matrix of the stack at wavelength index j for one polarisation, computed step by
// step as the textbook method reads: the running product is multiplied by each layer's
// propagation matrix and each interface matrix in turn. Fails with an index-out-of-bounds failure
// when j is not a wavelength of both wl and n, when there are fewer than two media, or when d has
// no thickness for a layer.
Outcome<TransferMatrix> transfer_matrix(const StackView& stack, std::uint64_t j,
                                        Polarisation polarisation);

// Whether every wavelength index below `count` can be evaluated: the same bounds that
// `transfer_matrix` demands of each index, checked once for the whole range.
bool stack_covers(const StackView& stack, std::size_t count);

// The kernel below evaluates up to this many wavelengths side by side; ranges of whole blocks use
// it best.
inline constexpr std::size_t WAVELENGTHS_PER_BLOCK = 4;

// Both polarisations of the wavelengths begin .. end-1 at once, into out[begin .. end-1], for a
// stack that `stack_covers` end. Several wavelengths are evaluated side by side in vector lanes,
// and the per-medium values (refraction, phase terms and exponentials) are the same for s and p
// and are computed once. Entry j equals {transfer_matrix(.., j, S), transfer_matrix(.., j, P)}
// bit for bit. `sin_theta` is sin(stack.theta).
void transfer_matrix_pairs(const StackView& stack, double sin_theta, std::size_t begin,
                           std::size_t end, MatrixPair* out);

}  // namespace filmox
