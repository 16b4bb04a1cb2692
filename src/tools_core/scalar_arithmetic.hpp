// The formulas of optics.hpp for one wavelength at a time, in double precision.
//
// The batch evaluation runs the engine's vector kernel; the derivatives and the fields need the
// interface and propagation matrices one by one, which this arithmetic gives from the same
// formulas, with the same square-root and exponential rules and plain IEEE division.
#pragma once

#include "engine/complex.hpp"
#include "engine/division.hpp"
#include "engine/optics.hpp"

namespace filmox::tools {

struct ScalarArithmetic {
  using Real = double;
  using Division = PlainDivision<double>;
  Division division;

  static Complex principal_sqrt(const Complex& z) { return csqrt(z); }
  static void exponentials(const Complex& z_plus, const Complex& z_minus, Complex& e_plus,
                           Complex& e_minus) {
    cexp_pair(z_plus, z_minus, e_plus, e_minus);
  }
};

// A medium's index as the optics reads it: a zero imaginary part is +0 (a lossless medium), also
// when it was written -0 (np.conj of a real index), which would otherwise put a square root of
// Snell's law on the other side of its branch cut beyond the critical angle.
inline Complex medium_index(Complex n) {
  return {n.re, n.im == 0.0 ? 0.0 : n.im};
}

// The two polarisations, in the order every output of the core keeps: s, then p.
inline constexpr std::size_t POLARISATIONS = 2;

}  // namespace filmox::tools
