// The two fused multiply-adds of the fused division (division.hpp), per instruction set: the only
// part of the sequence that differs between processors. Kept apart from division.hpp so that only
// the kernel's translation unit reads the intrinsics headers.
#pragma once

#include <cstddef>

#include "engine/division.hpp"
#include "engine/lanes.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace filmox {

#if defined(__x86_64__)

// Four lanes in one AVX2 register, FMA3 instructions. Callers are compiled for "avx2,fma" and
// flatten this function into themselves.
static_assert(WAVELENGTHS_PER_BLOCK == 4, "the AVX2 policy holds a block in one register");
struct Avx2Fma {
  [[gnu::target("avx2,fma")]] static void correct(const Lanes& a, const Lanes& b, const Lanes& y,
                                                  const Lanes& q0, Lanes& q) {
    const __m256d r = _mm256_fmsub_pd(q0, b, a);  // q0 b - a, rounded once
    q = _mm256_fnmadd_pd(r, y, q0);               // q0 - r y, rounded once
  }
};
using Avx2FmaDivision = FusedDivision<Avx2Fma>;

#elif defined(__aarch64__)

// A block in NEON registers of two lanes each; every AArch64 processor has the fused
// multiply-add.
struct NeonFma {
  FILMOX_INLINE static void correct(const Lanes& a, const Lanes& b, const Lanes& y, const Lanes& q0,
                                    Lanes& q) {
    for (std::size_t half = 0; half < WAVELENGTHS_PER_BLOCK; half += 2) {
      const float64x2_t a2 = {a[half], a[half + 1]};
      const float64x2_t b2 = {b[half], b[half + 1]};
      const float64x2_t y2 = {y[half], y[half + 1]};
      const float64x2_t q02 = {q0[half], q0[half + 1]};
      const float64x2_t r2 = vfmaq_f64(vnegq_f64(a2), q02, b2);  // q0 b - a, rounded once
      const float64x2_t q2 = vfmsq_f64(q02, r2, y2);             // q0 - r y, rounded once
      q[half] = vgetq_lane_f64(q2, 0);
      q[half + 1] = vgetq_lane_f64(q2, 1);
    }
  }
};
using NeonFmaDivision = FusedDivision<NeonFma>;

#endif

}  // namespace filmox
