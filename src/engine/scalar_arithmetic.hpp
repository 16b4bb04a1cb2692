// The formulas of optics.hpp for one wavelength at a time, in double precision: the arithmetic
// of the paths that need the interface and propagation matrices one by one (the scaled product
// of stacks beyond the double range, and the toolkit core's derivatives and fields), with the
// square-root and exponential rules of the vector kernel and plain IEEE division.
#pragma once

#include "engine/complex.hpp"
#include "engine/division.hpp"

namespace filmox {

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

// A medium's index as the optics reads it: a zero imaginary part is +0, whatever its sign. k = -0
// is k = 0 physically, but the square root of Snell's law takes the sign of a zero imaginary part
// as the side of its branch cut: beyond the critical angle an index written 1.333 - 0j (as
// np.conj(1.333) gives it) would otherwise select the growing evanescent wave. Every other value,
// NaN included, is read as it stands.
inline Complex medium_index(Complex n) {
  return {n.re, n.im == 0.0 ? 0.0 : n.im};
}

}  // namespace filmox
