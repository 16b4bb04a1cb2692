// The derivatives of r and t with respect to every layer's thickness and every medium's index,
// and the wave amplitudes inside a stack, one stack at one angle, for every wavelength.
//
// With D_m the interface matrix from medium m into m+1 and E_m the propagation matrix of layer m,
//     M = D_0 E_1 D_1 E_2 ... E_L D_L.
// Only the first column of M enters r = M10 / M00 and t = 1 / M00, so dr = (dM10 - r dM00) / M00
// and dt = -t dM00 / M00 for any parameter (dr also by reciprocity, below). Two passes give every
// derivative at once, whatever the number L of layers (passes.hpp):
// - backwards, the first columns c_m of the suffix products D_m E_{m+1} ... D_L, so c_0 is the
//   first column of M, and x_m = E_{m+1} c_{m+1}, so c_m = D_m x_m;
// - forwards, the prefix products P_m = D_0 E_1 ... E_m D_m and A_m = P_{m-1} E_m (A_0 = 1).
//
// Thickness. E_m = diag(e^{-i delta_m h_m}, e^{+i delta_m h_m}) has the derivative
// E_m diag(-i delta_m, +i delta_m) with respect to h_m, so
//     dM[:, 0] / dh_m = P_{m-1} E_m diag(-i delta_m, +i delta_m) c_m.
//
// Index. Write q = n cos(theta) = sqrt(n^2 - beta^2), beta = n_0 sin(theta_0) the transverse index
// that every medium shares. The interface matrix from medium a into b is, for both polarisations,
//     D = (1/2) [[v + w, v - w], [v - w, v + w]],
// with v = 1, w = q_b / q_a for s and v = n_b / n_a, w = n_a q_b / (n_b q_a) for p (r = (v - w) /
// (v + w), t = 2 / (v + w)), so dD x = (dv / 2) (x0 + x1) (1, 1) + (dw / 2) (x0 - x1) (1, -1) for
// any column x. With dq / dn = n / q and dq / d(beta^2) = -1 / (2q):
//     s: dw/dn_a = -w n_a / q_a^2,  dw/dn_b = w n_b / q_b^2;
//     p: dv/dn_a = -v / n_a,  dv/dn_b = v / n_b,
//        dw/dn_a = w (1/n_a - n_a/q_a^2),  dw/dn_b = w (n_b/q_b^2 - 1/n_b);
//     both: dw/d(beta^2) = w (1/(2 q_a^2) - 1/(2 q_b^2)), dv/d(beta^2) = 0.
// The phase delta h = 2 pi q h / lambda of layer m changes by the factor n_m / q_m^2 per unit of
// n_m and -1 / (2 q_m^2) per unit of beta^2, so that part of the derivative is h_m n_m / q_m^2 (or
// -h_m / (2 q_m^2)) times dM/dh_m. The index of medium j therefore enters three factors of M:
//     dM[:, 0] / dn_j = A_{j-1} dD_{j-1} x_{j-1} + (h_j n_j / q_j^2) dM/dh_j + A_j dD_j x_j,
// the incidence and exit media only their one boundary. At a fixed angle beta^2 = n_0^2
// sin^2(theta_0) follows n_0, and every boundary and phase depends on it: the derivative for
// medium 0 also has 2 n_0 sin^2(theta_0) dM/d(beta^2), summed over the whole stack in the same
// forward pass. With the transverse index given (light inside a plate) beta is fixed instead.
//
// Fields. The same suffix columns are the fields: light that leaves the stack with amplitude t
// has, just after the boundary into layer m, the forward and backward amplitudes
// (v_m, w_m) = t E_m c_m (as tmm's vw_list); in the incidence medium they are (1, r) and in the
// exit medium (t, 0).
//
// Reflection by reciprocity. dM10 - r dM00 cancels to a tiny difference wherever r hardly
// depends on a parameter (anything behind an opaque layer), leaving rounding noise of the size of
// the terms. For M = L R, (-r, 1) M = (0, det(M) / M00) gives (-r, 1) L = det(L) / M00 (-R10,
// R00), and every interface matrix has the determinant q_b / q_a, every propagation matrix 1, so
// a prefix up to medium m has q_m / q_0. dr = (-r, 1) dM[:, 0] / M00 is then a product of the
// amplitudes at the changed factor itself:
//     dr/dh_m = 2 i delta_m (q_m / q_0) v_m w_m,
//     boundary m: dr = (q_{m+1} / (2 q_0)) (d ln v - d ln w) (f0^2 - f1^2),
// f the amplitudes at the front of medium m+1, so that
//     s: (d ln v - d ln w) / dn_a = n_a / q_a^2,         / dn_b = -n_b / q_b^2,
//     p: (d ln v - d ln w) / dn_a = n_a / q_a^2 - 2/n_a,  / dn_b = 2/n_b - n_b / q_b^2,
//     both: / d(beta^2) = 1 / (2 q_b^2) - 1 / (2 q_a^2).
// The index derivatives of r are computed so, with a relative accuracy that holds for values far
// below r itself; the thickness derivatives of r keep the first form within the double range
// (whose values they have always had) and take the second beyond it.
//
// Beyond the double range. Where the products overflow (micrometres of metal, an evanescent gap
// of tens of micrometres, a mirror of a thousand pairs), r and t come from the engine's scaled
// product as in filmox, and the derivatives and fields from the same passes in Wide values
// (wide.hpp), whose parts carry their own binary exponents: physical values, a field deep in metal
// coming out as a subnormal number or 0.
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
  // The transverse index beta = n_0 sin(theta_0) of each wavelength, given in place of `theta`
  // when its origin is not null: conserved through the stack, so the incidence medium's index does
  // not enter it.
  ArrayView<double, 1> transverse{};
};

// Outputs, s first then p, each a null pointer when not wanted (v and w together, dr and dt
// together, dr_dn and dt_dn together):
//   r, t:          (2, wavelengths)
//   dr, dt:        (2, wavelengths, layers), per unit of thickness
//   v, w:          (2, media, wavelengths), forward and backward amplitudes just after the
//                  boundary into each medium (medium 0: the incident 1 and r)
//   dr_dn, dt_dn:  (2, wavelengths, media), per unit of complex index (d/dn of the analytic
//                  functions r(n) and t(n))
// Every array is laid out for the stack's whole wavelength axis.
struct StackAnalysis {
  Complex* r = nullptr;
  Complex* t = nullptr;
  Complex* dr = nullptr;
  Complex* dt = nullptr;
  Complex* v = nullptr;
  Complex* w = nullptr;
  Complex* dr_dn = nullptr;
  Complex* dt_dn = nullptr;
};

// Wavelengths first .. first + count - 1 of a stack.
struct WavelengthRange {
  std::size_t first;
  std::size_t count;
};

// Evaluates the wavelengths of `range` (all of them by default), on the worker pool when there are
// many. Fails only when scratch memory cannot be had.
Outcome<bool> analyse_stack(const SingleStack& stack, const StackAnalysis& out,
                            WavelengthRange range);
Outcome<bool> analyse_stack(const SingleStack& stack, const StackAnalysis& out);

}  // namespace filmox::tools
