// The first and second derivatives of r and t with respect to the angular frequency omega, the
// dispersion of every medium included: the analytic group delay and group-delay dispersion.
//
// Every quantity of the transfer-matrix product is carried with its first and second derivative
// with respect to omega (a second-order jet, jet.hpp) through the formulas of optics.hpp, from
// the indices n(omega), dn/domega, d2n/domega2 that the caller supplies and the wavelength
// lambda = 2 pi c / omega. At a fixed angle in medium 0 the transverse term n_0 sin(theta_0)
// follows n_0, so its derivatives enter too (from 80 degrees on in the grazing form of
// incidence.hpp, q_0^2 = (n_0 cos(theta_0))^2).
#pragma once

#include <cstddef>

#include "engine/array.hpp"
#include "engine/complex.hpp"
#include "engine/failure.hpp"
#include "tools_core/derivatives.hpp"

namespace filmox::tools {

// The indices' derivatives with respect to omega, per medium and wavelength, in the time unit of
// `omega_unit`: omega = 2 pi `speed_of_light` / lambda.
struct Dispersion {
  ArrayView<Complex, 2> dn;   // (media, wavelengths)
  ArrayView<Complex, 2> d2n;  // (media, wavelengths)
  double speed_of_light;      // in length units of lambda per time unit
};

// Outputs, s first then p, each a null pointer when not wanted (r and t together, the ratios
// together):
//   r, t:                (2, 3, wavelengths): value, first, second derivative;
//   r_ratios, t_ratios:  (2, 2, wavelengths): c'/c and c''/c of c = r and c = t, the logarithmic
//                        derivatives that the group delay Im(c'/c) and the GDD
//                        Im(c''/c - (c'/c)^2) take.
// Where the plain product leaves the double range, the wavelength is evaluated again with the
// product kept in range (dispersion.cpp): r, its derivatives and every ratio are the physical
// values there, and t with its derivatives comes out as a subnormal number or 0 where it lies
// below the double range.
struct FrequencyOutput {
  Complex* r = nullptr;
  Complex* t = nullptr;
  Complex* r_ratios = nullptr;
  Complex* t_ratios = nullptr;
};

Outcome<bool> frequency_derivatives(const SingleStack& stack, const Dispersion& dispersion,
                                    const FrequencyOutput& out);
Outcome<bool> frequency_derivatives(const SingleStack& stack, const Dispersion& dispersion,
                                    Complex* r, Complex* t);

}  // namespace filmox::tools
