// Complex numbers with their own binary exponent, for the wavelengths whose transfer matrices
// leave the double range.
//
// Every absorbing or evanescent layer multiplies the running products of a stack by about
// e^{Im(delta) h}, and a mirror of many high-contrast pairs by its contrast per pair: 9 um of
// silver at 633 nm, a thousand quarter-wave pairs or an evanescent gap of tens of micrometres
// take the products past 1e308, although r, t, the fields and the derivatives are ordinary
// numbers. A `Wide` value is m 2^e with a complex mantissa m whose larger part lies in [1, 2) in
// magnitude and an exponent e of its own. Products and quotients multiply the mantissas and add
// the exponents, sums bring both terms to the larger exponent first (an exact scaling by a power
// of two, unless a term falls more than about 2^1000 below the other, where it no longer counts);
// every step then divides the mantissa by the power of two of its larger part, which is exact. So
// a Wide computation rounds exactly where the same computation in doubles would, and nowhere
// else; only the final `narrow` to a double rounds once more, to a subnormal number or 0 where the
// value lies below the normal range.
#pragma once

#include <algorithm>
#include <cmath>

#include "engine/complex.hpp"
#include "engine/division.hpp"

namespace filmox::tools {

struct Wide {
  Complex m;  // mantissa: larger part in [1, 2) in magnitude, or zero, or not finite
  long e;     // binary exponent
};

namespace wide_detail {

// The exponent of a zero mantissa, below every other so that a zero never leads an alignment.
inline constexpr long ZERO_EXPONENT = -(1L << 60);
// Exponents of the exponentials are kept within +-2^40 (e^{+-7.6e11}), so that the sums of
// thousands of them cannot overflow a long.
inline constexpr double LARGEST_POWER = 0x1p40;
// ldexp's shifts are clamped to this: far beyond the double range either way.
inline constexpr long FARTHEST_SHIFT = 2200;

inline bool is_zero(const Complex& x) {
  return x.re == 0.0 && x.im == 0.0;
}

inline Complex shifted(const Complex& x, long shift) {
  const int by = static_cast<int>(std::clamp(shift, -FARTHEST_SHIFT, FARTHEST_SHIFT));
  return {std::ldexp(x.re, by), std::ldexp(x.im, by)};
}

}  // namespace wide_detail

// m 2^e with the mantissa brought to [1, 2) by its larger part (exact). A zero gets the zero
// exponent; a mantissa that is not finite is left as it is.
inline Wide normalised(const Complex& m, long e) {
  const double largest = std::fmax(std::fabs(m.re), std::fabs(m.im));
  if (largest == 0.0) {
    return {m, wide_detail::ZERO_EXPONENT};
  }
  if (!std::isfinite(largest)) {
    return {m, e};
  }
  const int shift = std::ilogb(largest);
  return {wide_detail::shifted(m, -shift), e + shift};
}

inline Wide widen(const Complex& x) {
  return normalised(x, 0);
}

// The nearest double of each part: rounded once, to a subnormal number or 0 below the normal
// range, to infinity above it.
inline Complex narrow(const Wide& x) {
  if (wide_detail::is_zero(x.m)) {
    return x.m;
  }
  return wide_detail::shifted(x.m, x.e);
}

inline Wide mul(const Wide& x, const Wide& y) {
  if (wide_detail::is_zero(x.m) || wide_detail::is_zero(y.m)) {
    return normalised(mul(x.m, y.m), 0);
  }
  return normalised(mul(x.m, y.m), x.e + y.e);
}

inline Wide mul(const Wide& x, const Complex& y) {
  return mul(x, widen(y));
}

inline Wide mul(const Complex& x, const Wide& y) {
  return mul(widen(x), y);
}

// x + sign y, both brought to the larger exponent.
inline Wide add_signed(const Wide& x, const Wide& y, bool subtract) {
  const Complex y_m = subtract ? Complex{-y.m.re, -y.m.im} : y.m;
  if (wide_detail::is_zero(y.m)) {
    return x;
  }
  if (wide_detail::is_zero(x.m)) {
    return {y_m, y.e};
  }
  const long e = std::max(x.e, y.e);
  return normalised(add(wide_detail::shifted(x.m, x.e - e), wide_detail::shifted(y_m, y.e - e)), e);
}

inline Wide add(const Wide& x, const Wide& y) {
  return add_signed(x, y, false);
}

inline Wide sub(const Wide& x, const Wide& y) {
  return add_signed(x, y, true);
}

inline Wide negated(const Wide& x) {
  return {{-x.m.re, -x.m.im}, x.e};
}

// x / y by the textbook quotient of the mantissas (complex.hpp).
inline Wide quotient(const Wide& x, const Wide& y) {
  const PlainDivision<double> division;
  return normalised(div(division, x.m, y.m), x.e - y.e);
}

// e^z as a Wide value: z = k ln 2 + rest with the integer k taken out exactly as the exponent,
// e^rest (|Re rest| <= ln(2) / 2) evaluated by `cexp`. ln 2 is split in two parts (Cody and
// Waite), the first with its last 11 bits zero, so that k times it is exact for |k| < 2^11 and the
// reduction keeps full precision there; beyond, its error stays below the rounding error of Re z
// itself. A z that is not finite goes to `cexp` as it stands.
inline Wide wide_exp(const Complex& z) {
  constexpr double LN2 = 0x1.62e42fefa39efp-1;
  constexpr double LN2_HIGH = 0x1.62e42fefa3800p-1;
  constexpr double LN2_LOW = 0x1.ef35793c76730p-45;
  if (!std::isfinite(z.re) || !std::isfinite(z.im)) {
    return widen(cexp(z));
  }
  const double k = std::clamp(std::nearbyint(z.re / LN2), -wide_detail::LARGEST_POWER,
                              wide_detail::LARGEST_POWER);
  const double rest = (z.re - k * LN2_HIGH) - k * LN2_LOW;
  const Wide e = widen(cexp({rest, z.im}));
  return {e.m, e.e + static_cast<long>(k)};
}

}  // namespace filmox::tools
