// How the engine divides: policies that turn a real numerator and a real denominator into the
// IEEE quotient. `PlainDivision` divides. The fused policies give the same quotient, bit for bit,
// from one shared reciprocal per denominator and two fused multiply-adds per quotient, which is
// several times cheaper than the divider on processors that have the fused operation.
//
// A policy has a `Divisor` prepared once per denominator by `divisor(b)` and `divide(a, d)`,
// which returns the quotient a / b. Complex quotients (complex.hpp) prepare the denominator
// |y|^2 once for both parts, the interface matrices prepare one for two complex quotients, and
// the phase terms prepare the wavelength once for every layer.
#pragma once

#include <cstdint>

#include "engine/complex.hpp"
#include "engine/lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace filmox {

template <class T>
struct PlainDivision {
  struct Divisor {
    T b;
  };
  FILMOX_INLINE static Divisor divisor(const T& b) { return {b}; }
  FILMOX_INLINE static T divide(const T& a, const Divisor& d) { return a / d.b; }
};

// Correctly rounded quotients from a shared reciprocal and a fused multiply-add
// ------------------------------------------------------------------------------
// For a denominator b, y = RN(1/b) is computed once by an IEEE division. Each numerator a then
// takes
//     q0 = RN(a * y),    r = RN(a - b * q0),    q = RN(q0 + r * y),
// the last two each one fused multiply-add (one rounding). RN is rounding to nearest, ties to
// even, the only mode the engine runs in (float_environment.hpp). Claim: q = RN(a / b), the IEEE
// quotient, whenever a and b pass `in_range` (below); any other lane takes the IEEE division.
//
// Argument. (1) Scaling a or b by a power of two scales every step exactly while nothing
// overflows or underflows, and so does flipping a sign; the range test keeps every intermediate
// normal (|q| >= 2^-1000, |r| = 0 or >= 2^-604), so take a, b in [1, 2). Write u = 2^-53,
// q* = a / b and y = 1/b + e with |e| <= u/2. A short calculation (b y = 1 + b e) gives, for the
// exact residual r* = a - b q0,
//     q0 + r* y = q* + e r*.
// (2) Markstein's theorem: if y is within half an ulp of 1/b and q0 within one ulp of a/b, then
// r* is a floating-point number (so r = r*) and q = RN(a/b). P. W. Markstein, "Computation of
// elementary functions on the IBM RISC System/6000 processor", IBM J. Res. Develop. 34(1),
// 111-119, 1990; J.-M. Muller et al., Handbook of Floating-Point Arithmetic, 2nd ed., Birkhauser
// 2018, section 4.9 (division with a fused multiply-add).
// (3) q0 is within one ulp when a >= b: then |a y - q*| = a |e| < u, half an ulp of q* in
// [1, 2). When a < b, q* lies in (1/2, 1), where an ulp is u, and |a y - q*| < a u/2 can exceed
// half an ulp: q0 may be the float one step beyond the two that enclose q*. Then |r*| < 3u and r
// may differ from r* by d, |d| <= 2u^2. Let m be the midpoint between floats nearest to q*;
// D = a - b m is a nonzero multiple of u^2 (a quotient of two 53-bit numbers is never a 54-bit
// midpoint). From (1), q0 + r y - m = D y + e b (m - q0) + d y with m - q0 = -+3u/2, and q comes
// out wrong only if this has the other sign than D. Bounding both directions with
// |b e| <= b u/2 and the condition that made RN(a y) overshoot leaves a e > u - 3.5 u^2: the
// significands of a and of b must both lie within 8 ulps of 2 (and q* within an ulp of 1/2 needs
// a = 1, b = 2 - 2u). tests/engine/division_check.cpp runs the sequence on every pair of
// significands within 4096 ulps of 1 or of 2, against IEEE division, and on random operands
// across the whole range and its edges; benchmarks/validate_division.py runs 10^9 more. The same
// sequence in binary precisions 5 to 14, where every pair can be tried, never differs from the
// correctly rounded quotient.
//
// Zero numerators: r = fma(-q0, b, -0) would be +0 and q = +0 for a = -0, so a zero a returns
// q0 = a * y, which carries the IEEE sign.
namespace division_range {

// Both operands inside [2^-500, 2^500] in magnitude (the numerator may also be zero): then y, q0,
// r and q stay far from overflow and from the subnormal range.
inline constexpr double LOW = 0x1p-500;
inline constexpr double HIGH = 0x1p500;

// The magnitude test lane by lane; NaN fails it, infinities and subnormals are outside.
FILMOX_INLINE LaneMask in_range(const Lanes& x) {
  const Lanes magnitude = reinterpret_cast<Lanes>(reinterpret_cast<LaneMask>(x) & INT64_MAX);
  return (magnitude >= LOW) & (magnitude <= HIGH);
}

}  // namespace division_range

#if defined(__x86_64__)

// Four lanes in one AVX2 register, FMA3 instructions. Callers are compiled for "avx2,fma" and
// flatten these functions into themselves.
struct Avx2FmaDivision {
  struct Divisor {
    Lanes b;
    Lanes y;  // RN(1 / b)
    LaneMask in_range;
  };

  [[gnu::target("avx2,fma")]] static Divisor divisor(const Lanes& b) {
    return {b, 1.0 / b, division_range::in_range(b)};
  }

  [[gnu::target("avx2,fma")]] static Lanes divide(const Lanes& a, const Divisor& d) {
    const LaneMask zero = a == 0.0;
    const LaneMask fast = d.in_range & (division_range::in_range(a) | zero);
    if (_mm256_movemask_pd(reinterpret_cast<__m256d>(fast)) != 0xF) {
      return a / d.b;
    }
    const __m256d q0 = a * d.y;
    const __m256d r = _mm256_fnmadd_pd(q0, d.b, a);  // a - q0 b, rounded once
    const __m256d q = _mm256_fmadd_pd(r, d.y, q0);   // q0 + r y, rounded once
    return _mm256_blendv_pd(q, q0, reinterpret_cast<__m256d>(zero));
  }
};

#elif defined(__aarch64__)

// Four lanes in two NEON registers; every AArch64 processor has the fused multiply-add.
struct NeonFmaDivision {
  struct Divisor {
    Lanes b;
    Lanes y;  // RN(1 / b)
    LaneMask in_range;
  };

  FILMOX_INLINE static Divisor divisor(const Lanes& b) {
    return {b, 1.0 / b, division_range::in_range(b)};
  }

  FILMOX_INLINE static Lanes divide(const Lanes& a, const Divisor& d) {
    const LaneMask zero = a == 0.0;
    if (!lanes::all(d.in_range & (division_range::in_range(a) | zero))) {
      return a / d.b;
    }
    const Lanes q0 = a * d.y;
    Lanes q;
    for (std::size_t half = 0; half < WAVELENGTHS_PER_BLOCK; half += 2) {
      const float64x2_t a2 = {a[half], a[half + 1]};
      const float64x2_t b2 = {d.b[half], d.b[half + 1]};
      const float64x2_t y2 = {d.y[half], d.y[half + 1]};
      const float64x2_t q02 = {q0[half], q0[half + 1]};
      const float64x2_t r2 = vfmsq_f64(a2, q02, b2);   // a - q0 b, rounded once
      const float64x2_t q2 = vfmaq_f64(q02, r2, y2);  // q0 + r y, rounded once
      q[half] = vgetq_lane_f64(q2, 0);
      q[half + 1] = vgetq_lane_f64(q2, 1);
    }
    return zero ? q0 : q;
  }
};

#endif

}  // namespace filmox
