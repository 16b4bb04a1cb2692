// How the toolkit core lets light arrive at a given angle: the squared transverse term of filmox
// below 80 degrees, the grazing form of engine/optics.hpp from 80 degrees on.
//
// filmox forms q_0^2 = n_0^2 - (n_0 sin theta)^2, whose rounding error grows as 1 / cos^2 theta:
// about 33 units in the last place of q_0^2 at 80 degrees (7e-15 of T), 3300 at 89 degrees, the
// whole value at 89.99999994 degrees (the sine rounds to 1 and every spectrum is NaN). Below 80
// degrees the core keeps filmox's formula, so that its s spectra are filmox's own bits; from
// 80 degrees on it forms q_0 = n_0 cos theta and every other q_m^2 = (n_m - n_0)(n_m + n_0) +
// q_0^2, right to a few units in the last place at any angle below 90 degrees (T at 89.999999
// degrees to 1e-15), at the price of bits that differ from filmox's in the last places.
#pragma once

#include <cmath>
#include <numbers>

#include "engine/complex.hpp"
#include "engine/optics.hpp"

namespace filmox::tools {

// 80 degrees as Python's math.radians(80.0) gives it, so that the toolkit's angles in degrees
// switch at 80 exactly.
inline constexpr double GRAZING_ANGLE = 80.0 * (std::numbers::pi / 180.0);

inline bool grazing(double theta) {
  return std::fabs(theta) >= GRAZING_ANGLE;
}

// The incidence at angle theta for the incidence medium's index n0 (k = -0 read as +0), with
// sin(theta) and cos(theta) computed once by the caller.
template <class T>
Incidence<T> incidence_at(const BasicComplex<T>& n0, double theta, double sin_theta,
                          double cos_theta) {
  if (grazing(theta)) {
    return grazing_incidence(n0, splat<T>(cos_theta));
  }
  Incidence<T> incidence;
  incidence.transverse = transverse_squared(n0, splat<T>(sin_theta));
  return incidence;
}

// The incidence given by the transverse index beta = n_0 sin(theta_0) of one wavelength.
inline Incidence<double> incidence_of_transverse(double beta) {
  Incidence<double> incidence;
  incidence.transverse = {beta * beta, 0.0};
  return incidence;
}

}  // namespace filmox::tools
