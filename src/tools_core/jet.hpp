// Second-order jets: a real function's value with its first and second derivative with respect to
// one variable, through + - * and /. A complex jet is a BasicComplex<Jet> (real and imaginary
// parts each a jet), so the complex formulas of complex.hpp and optics.hpp carry derivatives
// unchanged; only the square root and the exponential, which the kernel takes from the C
// library, are differentiated here.
#pragma once

#include "engine/complex.hpp"
#include "engine/division.hpp"

namespace filmox::tools {

struct Jet {
  double v;   // value
  double d1;  // first derivative
  double d2;  // second derivative
};

inline Jet operator+(const Jet& a, const Jet& b) {
  return {a.v + b.v, a.d1 + b.d1, a.d2 + b.d2};
}
inline Jet operator-(const Jet& a, const Jet& b) {
  return {a.v - b.v, a.d1 - b.d1, a.d2 - b.d2};
}
inline Jet operator-(const Jet& a) {
  return {-a.v, -a.d1, -a.d2};
}
inline Jet operator*(const Jet& a, const Jet& b) {
  return {a.v * b.v, a.d1 * b.v + a.v * b.d1, a.d2 * b.v + 2.0 * a.d1 * b.d1 + a.v * b.d2};
}
// q = a / b from a = q b: q' = (a' - q b') / b, q'' = (a'' - 2 q' b' - q b'') / b.
inline Jet operator/(const Jet& a, const Jet& b) {
  const double q = a.v / b.v;
  const double q1 = (a.d1 - q * b.d1) / b.v;
  return {q, q1, (a.d2 - 2.0 * q1 * b.d1 - q * b.d2) / b.v};
}

using ComplexJet = BasicComplex<Jet>;

inline Complex value(const ComplexJet& z) {
  return {z.re.v, z.im.v};
}
inline Complex first(const ComplexJet& z) {
  return {z.re.d1, z.im.d1};
}
inline Complex second(const ComplexJet& z) {
  return {z.re.d2, z.im.d2};
}
inline ComplexJet complex_jet(Complex v, Complex d1, Complex d2) {
  return {{v.re, d1.re, d2.re}, {v.im, d1.im, d2.im}};
}

// The arithmetic K of optics.hpp on complex jets.
struct JetArithmetic {
  using Real = Jet;
  using Division = PlainDivision<Jet>;
  Division division;

  // q = sqrt(z): 2 q q' = z', 2 q'^2 + 2 q q'' = z''.
  static ComplexJet principal_sqrt(const ComplexJet& z) {
    constexpr PlainDivision<double> plain;
    const Complex q = csqrt(value(z));
    const Complex two_q = add(q, q);
    const Complex q1 = div(plain, first(z), two_q);
    const Complex q2 = div(plain, sub(second(z), scale(mul(q1, q1), 2.0)), two_q);
    return complex_jet(q, q1, q2);
  }

  // e = exp(z): e' = z' e, e'' = (z'' + z'^2) e.
  static void exponentials(const ComplexJet& z_plus, const ComplexJet& z_minus, ComplexJet& e_plus,
                           ComplexJet& e_minus) {
    Complex ep;
    Complex em;
    cexp_pair(value(z_plus), value(z_minus), ep, em);
    auto jet = [](const ComplexJet& z, Complex e) {
      const Complex z1 = first(z);
      return complex_jet(e, mul(z1, e), mul(add(second(z), mul(z1, z1)), e));
    };
    e_plus = jet(z_plus, ep);
    e_minus = jet(z_minus, em);
  }
};

}  // namespace filmox::tools

namespace filmox {

// A constant as a jet: its derivatives are zero.
template <>
inline tools::Jet splat<tools::Jet>(double x) {
  return {x, 0.0, 0.0};
}

}  // namespace filmox
