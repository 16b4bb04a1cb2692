// Amplitudes and power spectra of many stacks, angles and wavelengths in one evaluation.
//
// For S stacks (each its thicknesses, and its own indices or indices shared by all), A incidence
// conditions and W wavelengths, the engine's kernel computes the s and p transfer matrices tile by
// tile and they are reduced at once to r = M10 / M00 and t = 1 / M00 and to R and T. R_s and T_s
// are the engine's `reflectance` and `transmittance` with the illumination of phi = 0, the very
// values filmox's `simulate` returns at that angle; R_p and T_p take the weights (0, 1). The p
// transmittance into an absorbing exit medium at oblique incidence is the power that crosses the
// last boundary, |t_p|^2 Re(n_exit conj(cos_exit)) / (n_0 cos_0), rather than filmox's s flux
// factor.
//
// An incidence condition is an angle theta_0 in medium 0, or the conserved transverse index
// beta = n_0 sin(theta_0) of each wavelength: with a dispersive incidence medium (light inside a
// glass plate) the angle differs from wavelength to wavelength while beta does not. Near grazing
// incidence on the plate, beta leaves little of n^2 - beta^2 for the ambient medium; the
// condition then also names the ambient (the reference medium) and its q = n cos(theta), and
// every medium takes the grazing form of incidence.hpp from them.
#pragma once

#include <complex>
#include <cstddef>

#include "engine/array.hpp"
#include "engine/complex.hpp"
#include "engine/failure.hpp"

namespace filmox::tools {

struct Batch {
  ArrayView<double, 2> d;           // (stacks, layers)
  ArrayView<Complex, 2> n;          // (media, wavelengths) of stack 0
  std::ptrdiff_t n_stack_step;      // elements from one stack's indices to the next; 0 when shared
  ArrayView<double, 1> wl;          // (wavelengths)
  ArrayView<double, 1> angles;      // (conditions) radians, when `transverse` is empty
  ArrayView<double, 2> transverse;  // (conditions, wavelengths) beta, or origin null
  // With `transverse`, optionally the grazing form of the incidence (incidence.hpp) from a
  // reference medium other than medium 0: its real index and q_ref = n_ref cos(theta_ref),
  // each (conditions, wavelengths); origins null when not given.
  ArrayView<double, 2> reference_index;
  ArrayView<double, 2> reference_normal;
  std::size_t stacks() const { return d.shape[0]; }
  std::size_t conditions() const {
    return transverse.origin != nullptr ? transverse.shape[0] : angles.shape[0];
  }
};

// What the power outputs hold.
enum class Powers {
  both,         // R and T of s into the *_s outputs, of p into the *_p outputs
  s,            // s only, into the *_s outputs
  p,            // p only, into the *_s outputs
  unpolarised,  // (s + p) / 2 into the *_s outputs; s itself at normal incidence
};

// Each output holds stacks x conditions x wavelengths values in that (row-major) order; a null
// pointer is not computed.
struct BatchOutput {
  Complex* r_s = nullptr;
  Complex* r_p = nullptr;
  Complex* t_s = nullptr;
  Complex* t_p = nullptr;
  double* reflectance_s = nullptr;
  double* reflectance_p = nullptr;
  double* transmittance_s = nullptr;
  double* transmittance_p = nullptr;
  Powers powers = Powers::both;
};

// Evaluates the whole batch, on the worker pool when it is large. The shapes must agree (the
// binding checks them). Fails only when scratch memory cannot be had.
Outcome<bool> evaluate_batch(const Batch& batch, const BatchOutput& out);

}  // namespace filmox::tools
