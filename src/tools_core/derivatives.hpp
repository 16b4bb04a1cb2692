// The thickness derivatives of r and t and the wave amplitudes inside a stack, one stack at one
// angle, for every wavelength.
//
// With D_m the interface matrix from medium m into m+1 and E_m the propagation matrix of layer m,
//     M = D_0 E_1 D_1 E_2 ... E_L D_L.
// Only the first column of M enters r = M10 / M00 and t = 1 / M00. Two passes give every layer's
// derivative at once, whatever the number L of layers:
// - backwards, the first columns c_m of the suffix products D_m E_{m+1} ... D_L, so c_0 is the
//   first column of M;
// - forwards, the prefix products P_m = D_0 E_1 ... E_m D_m.
// E_m = diag(e^{-i delta_m h_m}, e^{+i delta_m h_m}) has the derivative
// E_m diag(-i delta_m, +i delta_m) with respect to h_m, so
//     dM[:, 0] / dh_m = P_{m-1} E_m diag(-i delta_m, +i delta_m) c_m,
// and dr = (dM10 - r dM00) / M00, dt = -t dM00 / M00.
//
// The same suffix columns are the fields: light that leaves the stack with amplitude t has, just
// after the boundary into layer m, the forward and backward amplitudes (v_m, w_m) = t E_m c_m
// (as tmm's vw_list); in the incidence medium they are (1, r) and in the exit medium (t, 0).
#pragma once

#include <cstddef>

#include "engine/array.hpp"
#include "engine/complex.hpp"
#include "engine/failure.hpp"

namespace filmox::tools {

struct SingleStack {
  ArrayView<double, 1> d;   // (layers)
  ArrayView<Complex, 2> n;  // (media, wavelengths)
  ArrayView<double, 1> wl;  // (wavelengths)
  double theta;             // radians, in medium 0
};

// Outputs, s first then p, each a null pointer when not wanted:
//   r, t:        (2, wavelengths)
//   dr, dt:      (2, wavelengths, layers), per unit of thickness
//   v, w:        (2, media, wavelengths), forward and backward amplitudes just after the boundary
//                into each medium (medium 0: the incident 1 and r).
struct StackAnalysis {
  Complex* r = nullptr;
  Complex* t = nullptr;
  Complex* dr = nullptr;
  Complex* dt = nullptr;
  Complex* v = nullptr;
  Complex* w = nullptr;
};

Outcome<bool> analyse_stack(const SingleStack& stack, const StackAnalysis& out);

}  // namespace filmox::tools
