// Blocks of wavelengths in vector lanes.
//
// The kernel evaluates `WAVELENGTHS_PER_BLOCK` wavelengths side by side: a `Lanes` value holds
// one double per wavelength of a block (GCC vector extension; the instruction set that runs it
// decides how many registers it takes), and `BasicComplex<Lanes>` one complex number per
// wavelength, real parts and imaginary parts apart. The complex arithmetic of complex.hpp applies
// to it unchanged: the same IEEE operations in the same order, so every lane gets the bits that
// the same formula gives on one `Complex`.
#pragma once

#include <cstddef>

#include "engine/complex.hpp"

namespace filmox {

// Wavelengths evaluated together by the kernel: the lanes of a block, the grain of the pieces
// handed to threads, and the unit in which tiles are counted.
inline constexpr std::size_t WAVELENGTHS_PER_BLOCK = 4;

typedef double Lanes __attribute__((vector_size(WAVELENGTHS_PER_BLOCK * sizeof(double))));

// The signed 64-bit integer vector with the lanes of `Lanes`, for masks and sign bits.
typedef long long LaneMask __attribute__((vector_size(sizeof(Lanes))));

using ComplexLanes = BasicComplex<Lanes>;

namespace lanes {

inline constexpr std::size_t WIDTH = WAVELENGTHS_PER_BLOCK;

// Whether every lane of a comparison result (all bits set or clear per lane) is set.
FILMOX_INLINE bool all(const LaneMask& m) {
  long long set = -1;
  for (std::size_t l = 0; l < WIDTH; ++l) {
    set &= m[l];
  }
  return set != 0;
}

// Lanes whose sign bit is clear (+0, positive numbers, NaN without sign).
FILMOX_INLINE LaneMask sign_clear(const Lanes& x) {
  return reinterpret_cast<const LaneMask&>(x) >= 0;
}

// Lanes that hold a finite number: x - x is 0 for those and NaN for infinities and NaN.
FILMOX_INLINE LaneMask finite(const Lanes& x) {
  return (x - x) == 0.0;
}

// Whether two values hold the same bits in every lane (signed zeros and NaN told apart).
FILMOX_INLINE bool same_bits(const Lanes& x, const Lanes& y) {
  return all(__builtin_bit_cast(LaneMask, x) == __builtin_bit_cast(LaneMask, y));
}

FILMOX_INLINE bool same_bits(const ComplexLanes& x, const ComplexLanes& y) {
  return same_bits(x.re, y.re) && same_bits(x.im, y.im);
}

FILMOX_INLINE Complex lane(const ComplexLanes& x, std::size_t l) {
  return {x.re[l], x.im[l]};
}

FILMOX_INLINE void set_lane(ComplexLanes& x, std::size_t l, Complex value) {
  x.re[l] = value.re;
  x.im[l] = value.im;
}

}  // namespace lanes

}  // namespace filmox
