// Complex arithmetic on several wavelengths at once.
//
// A lane vector `V` holds one double per wavelength of a block (GCC vector extension, as wide as
// the instruction set that runs it); `ComplexLanes<V>` holds a complex number per wavelength, real
// parts and imaginary parts apart. Each operation is the scalar one of complex.hpp applied lane by
// lane: the same IEEE operations in the same order, so every lane gets the same bits as the scalar
// code would. Only the speed differs.
#pragma once

#include <cstddef>

#include "engine/complex.hpp"

#define FILMOX_INLINE [[gnu::always_inline]] inline

// Vector values are passed between these always-inlined helpers only, never across a call, so
// the note that their calling convention depends on the instruction set does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace filmox::lanes {

template <std::size_t Width>
struct LaneType {
  typedef double type __attribute__((vector_size(Width * sizeof(double))));
};

// A vector of `Width` doubles.
template <std::size_t Width>
using Lanes = typename LaneType<Width>::type;

template <class V>
inline constexpr std::size_t width = sizeof(V) / sizeof(double);

template <class V>
struct ComplexLanes {
  V re;
  V im;
};

// Every lane set to x (signed zeros and NaN included, so no arithmetic is involved).
template <class V>
FILMOX_INLINE V broadcast(double x) {
  V v;
  for (std::size_t l = 0; l < width<V>; ++l) {
    v[l] = x;
  }
  return v;
}

template <class V>
FILMOX_INLINE ComplexLanes<V> broadcast(Complex x) {
  return {broadcast<V>(x.re), broadcast<V>(x.im)};
}

template <class V>
FILMOX_INLINE ComplexLanes<V> add(const ComplexLanes<V>& x, const ComplexLanes<V>& y) {
  return {x.re + y.re, x.im + y.im};
}

template <class V>
FILMOX_INLINE ComplexLanes<V> sub(const ComplexLanes<V>& x, const ComplexLanes<V>& y) {
  return {x.re - y.re, x.im - y.im};
}

template <class V>
FILMOX_INLINE ComplexLanes<V> mul(const ComplexLanes<V>& x, const ComplexLanes<V>& y) {
  return {x.re * y.re - x.im * y.im, x.re * y.im + x.im * y.re};
}

template <class V>
FILMOX_INLINE ComplexLanes<V> scale(const ComplexLanes<V>& x, const V& s) {
  return {x.re * s, x.im * s};
}

template <class V>
FILMOX_INLINE ComplexLanes<V> divide_real(const ComplexLanes<V>& x, const V& s) {
  return {x.re / s, x.im / s};
}

template <class V>
FILMOX_INLINE ComplexLanes<V> div(const ComplexLanes<V>& x, const ComplexLanes<V>& y) {
  const V w = y.re * y.re + y.im * y.im;
  return {(x.re * y.re + x.im * y.im) / w, (x.im * y.re - x.re * y.im) / w};
}

template <class V>
FILMOX_INLINE ComplexLanes<V> reciprocal(const ComplexLanes<V>& y) {
  return div(broadcast<V>(Complex{1.0, 0.0}), y);
}

// The signed 64-bit integer vector with the lanes of V, for masks and sign bits.
template <class V>
struct MaskType {
  typedef long long type __attribute__((vector_size(sizeof(V))));
};
template <class V>
using Mask = typename MaskType<V>::type;

// Whether every lane of a comparison result (all bits set or clear per lane) is set.
template <class V>
FILMOX_INLINE bool all(const Mask<V>& m) {
  long long set = -1;
  for (std::size_t l = 0; l < width<V>; ++l) {
    set &= m[l];
  }
  return set != 0;
}

// Lanes whose sign bit is clear (+0, positive numbers, NaN without sign).
template <class V>
FILMOX_INLINE Mask<V> sign_clear(const V& x) {
  return reinterpret_cast<const Mask<V>&>(x) >= 0;
}

// Lanes that hold a finite number: x - x is 0 for those and NaN for infinities and NaN.
template <class V>
FILMOX_INLINE Mask<V> finite(const V& x) {
  return (x - x) == 0.0;
}

template <class V>
FILMOX_INLINE Complex lane(const ComplexLanes<V>& x, std::size_t l) {
  return {x.re[l], x.im[l]};
}

template <class V>
FILMOX_INLINE void set_lane(ComplexLanes<V>& x, std::size_t l, Complex value) {
  x.re[l] = value.re;
  x.im[l] = value.im;
}

}  // namespace filmox::lanes
