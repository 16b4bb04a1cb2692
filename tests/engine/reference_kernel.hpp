// The transfer matrix of a stack computed one wavelength and one polarisation at a time, as the
// textbook method reads: the oracle against which the vector kernel is checked bit for bit.
//
// It runs the formulas of optics.hpp on single complex numbers with plain IEEE division, the
// literal square-root rule and two separate exponentials per layer.
#pragma once

#include <cstdint>

#include "engine/complex.hpp"
#include "engine/division.hpp"
#include "engine/failure.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox {

enum class Polarisation : std::uint8_t { S = 0, P = 1 };

struct OracleArithmetic {
  using Real = double;
  using Division = PlainDivision<double>;
  Division division;
  static Complex principal_sqrt(const Complex& z) { return csqrt(z); }
  static void exponentials(const Complex& z_plus, const Complex& z_minus, Complex& e_plus,
                           Complex& e_minus) {
    e_plus = cexp(z_plus);
    e_minus = cexp(z_minus);
  }
};

// The transfer matrix of the stack at wavelength index j for one polarisation. Fails with an
// index-out-of-bounds failure when j is not a wavelength of both wl and n, when there are fewer
// than two media, or when d has no thickness for a layer. With `grazing` the media take the
// grazing form of the incidence (optics.hpp) from cos(theta), as the toolkit's core asks of the
// kernel near 90 degrees, referred to medium 0, or with a positive `reference` to a medium of
// that real index (the ambient of a plate whose inner face the stack is).
Outcome<TransferMatrix> transfer_matrix(const StackView& stack, std::uint64_t j,
                                        Polarisation polarisation, bool grazing = false,
                                        double reference = 0.0);

}  // namespace filmox
