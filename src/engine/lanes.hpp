// Complex arithmetic on several wavelengths at once.
//
// `Lanes` holds one double per wavelength of a block; `ComplexLanes` a complex number per
// wavelength, real parts and imaginary parts apart. Each operation is the scalar one of
// complex.hpp applied lane by lane: the same IEEE operations in the same order, so every lane
// gets the same bits as the scalar code would. Only the speed differs.
#pragma once

#include <cstddef>

#include "engine/complex.hpp"

#define FILMOX_INLINE [[gnu::always_inline]] inline

// Vector values are passed between these always-inlined helpers only, never across a call, so
// the note that their calling convention depends on the instruction set does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace filmox::lanes {

inline constexpr std::size_t WIDTH = 4;
using Lanes = double __attribute__((vector_size(WIDTH * sizeof(double))));

struct ComplexLanes {
  Lanes re;
  Lanes im;
};

// Every lane set to x (signed zeros and NaN included, so no arithmetic is involved).
FILMOX_INLINE Lanes broadcast(double x) {
  Lanes v;
  for (std::size_t l = 0; l < WIDTH; ++l) {
    v[l] = x;
  }
  return v;
}

FILMOX_INLINE ComplexLanes broadcast(Complex x) {
  return {broadcast(x.re), broadcast(x.im)};
}

FILMOX_INLINE ComplexLanes add(const ComplexLanes& x, const ComplexLanes& y) {
  return {x.re + y.re, x.im + y.im};
}

FILMOX_INLINE ComplexLanes sub(const ComplexLanes& x, const ComplexLanes& y) {
  return {x.re - y.re, x.im - y.im};
}

FILMOX_INLINE ComplexLanes mul(const ComplexLanes& x, const ComplexLanes& y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}

FILMOX_INLINE ComplexLanes scale(const ComplexLanes& x, const Lanes& s) {
  return {x.re * s, x.im * s};
}

FILMOX_INLINE ComplexLanes divide_real(const ComplexLanes& x, const Lanes& s) {
  return {x.re / s, x.im / s};
}

FILMOX_INLINE ComplexLanes div(const ComplexLanes& x, const ComplexLanes& y) {
  const Lanes w = y.re * y.re + y.im * y.im;
  return {(x.re * y.re + x.im * y.im) / w, (x.im * y.re - x.re * y.im) / w};
}

FILMOX_INLINE ComplexLanes reciprocal(const ComplexLanes& y) {
  return div(broadcast(Complex{1.0, 0.0}), y);
}

FILMOX_INLINE Complex lane(const ComplexLanes& x, std::size_t l) {
  return {x.re[l], x.im[l]};
}

FILMOX_INLINE void set_lane(ComplexLanes& x, std::size_t l, Complex value) {
  x.re[l] = value.re;
  x.im[l] = value.im;
}

}  // namespace filmox::lanes
