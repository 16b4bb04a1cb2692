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

// The two polarisations, in the order every output of the core keeps: s, then p.
inline constexpr std::size_t POLARISATIONS = 2;

}  // namespace filmox::tools
