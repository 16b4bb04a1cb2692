// The transfer matrices of a planar stack of media, both polarisations, for a range of
// wavelengths. The conventions and the product that defines the matrix are stated in optics.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/array.hpp"
#include "engine/complex.hpp"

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

// Whether every wavelength index below `count` can be evaluated: a wavelength of both wl and n
// (column of n), at least two media, and a thickness in d for every layer.
bool stack_covers(const StackView& stack, std::size_t count);

// Both polarisations of the wavelengths begin .. end-1, into out[begin .. end-1], for a stack that
// `stack_covers` end. `sin_theta` is sin(stack.theta). The wavelengths are evaluated in blocks
// side by side in vector lanes, with the fastest instruction set this processor has; the
// refraction, phase terms and exponentials of a medium serve s and p alike. The result does not
// depend on the instruction set, the block or the range: entry j is a function of wavelength j
// alone.
void transfer_matrix_pairs(const StackView& stack, double sin_theta, std::size_t begin,
                           std::size_t end, MatrixPair* out);

}  // namespace filmox
