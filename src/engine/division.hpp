// How the engine divides: policies that turn a real numerator and a real denominator into the
// IEEE quotient. `PlainDivision` divides. The fused policies give the same quotient, bit for bit,
// from one shared reciprocal per denominator and two fused multiply-adds per quotient, which is
// several times cheaper than the divider on processors that have the fused operation.
//
// A policy object has a `Divisor` prepared once per denominator by `divisor(b)` and
// `divide(a, d, q)`, which sets q to the quotient a / b. (The quotient is handed back through a
// reference, not returned: the vector policies are compiled for other instruction sets than the
// generic formulas that call them, and a vector returned by value across that boundary would
// change its calling convention.) Complex quotients (complex.hpp) prepare the
// denominator |y|^2 once for both parts, the interface matrices prepare one for two complex
// quotients, and the phase terms prepare the wavelength once for every layer. `proven()` tells
// whether every quotient since the policy object was made is the IEEE quotient; when it is false
// the caller computes the same values again with `PlainDivision`.
#pragma once

#include <cstdint>

#include "engine/complex.hpp"
#include "engine/lanes.hpp"

namespace filmox {

template <class T>
struct PlainDivision {
  struct Divisor {
    T b;
  };
  FILMOX_INLINE Divisor divisor(const T& b) const { return {b}; }
  FILMOX_INLINE void divide(const T& a, const Divisor& d, T& q) const { q = a / d.b; }
  static constexpr bool proven() { return true; }
};

// Correctly rounded quotients from a shared reciprocal and a fused multiply-add
// ------------------------------------------------------------------------------
// For a denominator b, y = RN(1/b) is computed once by an IEEE division. Each numerator a then
// takes
//     q0 = RN(a y),    r = RN(a - b q0),    q = RN(q0 + r y),
// the last two each one fused multiply-add (one rounding). RN is rounding to nearest, ties to
// even, the only mode the engine computes in (float_environment.hpp). Claim: q = RN(a/b), the
// IEEE quotient, whenever b is positive and b and a nonzero a lie within the range below (a zero
// a is treated further down). Every denominator of the engine but the wavelength is a sum of
// squares.
//
// Argument. (1) Scaling a or b by a power of two scales every step exactly while nothing
// overflows or underflows, and so does flipping the sign of a; inside the range every intermediate
// stays normal (|q| >= 2^-1000, a nonzero residual above 2^-610), so take a, b in [1, 2). Write u =
// 2^-53, q* = a/b and y = 1/b + e with |e| <= u/2. Expanding b y = 1 + b e gives, for the exact
// residual r* = a - b q0,
//     q0 + r* y = q* + e r*.
// (2) Markstein's theorem: if y is within half an ulp of 1/b and q0 within one ulp of a/b, then
// r* is a floating-point number (so r = r*) and q = RN(a/b). P. W. Markstein, "Computation of
// elementary functions on the IBM RISC System/6000 processor", IBM J. Res. Develop. 34(1),
// 111-119, 1990; J.-M. Muller et al., Handbook of Floating-Point Arithmetic, 2nd ed., Birkhauser,
// 2018, section 4.9 (Newton-Raphson-based division with an FMA).
// (3) When a >= b, q* lies in [1, 2) and |a y - q*| = a|e| < u, half an ulp there: q0 is one of
// the two floats around q*, and (2) applies. When a < b, q* lies in (1/2, 1), where an ulp is u,
// and |a y - q*| < a u/2 may exceed half an ulp: q0 can be the float one step beyond those two.
// Then |r*| < 3u and r may differ from r* by d, |d| <= 2u^2. Let m be the midpoint between
// floats nearest to q*; D = a - b m is a nonzero multiple of u^2 (a quotient of two 53-bit
// numbers is never a 54-bit midpoint), and with (1)
//     q0 + r y - m = D y + b e (m - q0) + d y,    |m - q0| = 3u/2,
// whose sign decides whether q = RN(q*). The overshoot of q0 needs a|e| > u - |D|/b; bounding
// the other two terms by |b e| <= b u/2 and |d| <= 2u^2 shows the sign can flip only if
// a|e| > u - 3.5 u^2, that is only when the significands of a and b both lie within 8 ulps of 2
// (a q* just above 1/2 needs a = 1, b = 2 - 2u). tests/engine/division_check.cpp runs the
// sequence against IEEE division on every pair of significands within 4096 ulps of 1 or of 2, on
// random operands across the whole range and its edges, and on every special class;
// benchmarks/validate_division.py runs 10^9 random pairs more. In binary precisions 5 to 14,
// where all pairs can be tried, the sequence never differs from the correctly rounded quotient.
//
// Zero numerators and signs: the residual is formed with the opposite sign, r' = RN(q0 b - a) =
// -r, and q = RN(q0 - r' y), the same value since rounding to nearest is symmetric; it keeps the
// sign of a zero a: q0 = a y is a zero of the sign of a, r' = +0, and q0 - (+0) y = q0 as y > 0.
// (A negative b would make that -(+0) y = +0 and lose a negative zero, hence positive b only.)
//
// Checking the range costs more than the quotient, so it is not made per quotient: the policy
// keeps the largest magnitude of every operand and the smallest value of every denominator and
// magnitude of every nonzero numerator, lane by lane, and `proven()` compares them with the range
// once for a whole block of work; outside it the block is computed again by plain division. A NaN
// operand needs no check, it gives a NaN quotient either way: the running extremes skip NaN
// (every comparison with it is false), so a NaN never hides an operand outside the range.
namespace division_range {

// Every denominator inside [2^-500, 2^500], every nonzero numerator inside it in magnitude: then
// y, q0, r and q stay far from overflow and from the subnormal range.
inline constexpr double LOW = 0x1p-500;
inline constexpr double HIGH = 0x1p500;

}  // namespace division_range

// The fused sequence and its range bookkeeping, written once for every instruction set; `Fma`
// supplies the two fused operations: Fma::correct(a, b, y, q0, q) sets q = RN(q0 - r' y) with
// r' = RN(q0 b - a) (fused_division.hpp, per instruction set). In the running extremes a NaN
// compares false and leaves them as they were.
template <class Fma>
struct FusedDivision {
  struct Divisor {
    Lanes b;
    Lanes y;  // RN(1 / b)
  };

  Lanes largest = splat<Lanes>(0.0);
  Lanes smallest = splat<Lanes>(division_range::HIGH);

  FILMOX_INLINE Divisor divisor(const Lanes& b) {
    largest = b > largest ? b : largest;
    smallest = b < smallest ? b : smallest;
    return {b, 1.0 / b};
  }

  FILMOX_INLINE void divide(const Lanes& a, const Divisor& d, Lanes& q) {
    const LaneMask bits = reinterpret_cast<LaneMask>(a) & INT64_MAX;  // |a|
    const Lanes size = reinterpret_cast<Lanes>(bits);
    largest = size > largest ? size : largest;
    // One step below |a|; for a zero the bits wrap to a NaN, which the comparison skips.
    const Lanes below = reinterpret_cast<Lanes>(bits - 1);
    smallest = below < smallest ? below : smallest;
    const Lanes q0 = a * d.y;
    Fma::correct(a, d.b, d.y, q0, q);
  }

  FILMOX_INLINE bool proven() const {
    return lanes::all((largest <= division_range::HIGH) & (smallest >= division_range::LOW));
  }
};

}  // namespace filmox
