// The product of a stack's interface and propagation matrices, both polarisations, written once
// for every path that forms it: the vector-lane kernel (lane_kernel.hpp), the scaled product of
// wavelengths beyond the double range (scaled_spectra.cpp) and the toolkit core's dispersion pass
// (tools_core/dispersion.cpp), which carries derivatives through the same formulas.
//
// The loop runs the formulas of optics.hpp from left to right,
//     M = D(0, 1) E_1 D(1, 2) E_2 ... E_{N-2} D(N-2, N-1),
// each step being M <- (M E_m) D(m, m+1). What differs between the paths is said by a steps
// policy `steps`, an object with
//   steps.medium(k, m)                  medium m as the boundaries see it (a `Medium<Real>`, or a
//                                       type derived from it that carries more);
//   steps.interfaces(k, a, b, ds, dp)   the s and p interface matrices of the boundary a -> b;
//   steps.propagation(k, a, layer)      the propagation matrix of layer `layer` (1 .. N-2), of
//                                       medium a;
//   steps.settle(ms, mp)                called after every product (a rescaling, or nothing).
// `GeneralSteps` gives the formulas of optics.hpp for all four from the policy's `index(m)`,
// `thickness(layer)`, `wavelength()` and `transverse()`; a path overrides only what it does
// differently.
#pragma once

#include <cstddef>

#include "engine/optics.hpp"

namespace filmox {

template <class Derived, class K>
struct GeneralSteps {
  using Real = typename K::Real;

  Derived& self() { return static_cast<Derived&>(*this); }

  FILMOX_INLINE Medium<Real> medium(K& k, std::size_t m) {
    return filmox::medium(k, self().index(m), self().transverse());
  }

  template <class M>
  FILMOX_INLINE void interfaces(K& k, const M& a, const M& b, Matrix2<Real>& ds,
                                Matrix2<Real>& dp) {
    ds = interface_s(k.division, static_cast<const Medium<Real>&>(a),
                     static_cast<const Medium<Real>&>(b));
    dp = interface_p(k.division, static_cast<const Medium<Real>&>(a),
                     static_cast<const Medium<Real>&>(b));
  }

  // diag(e^{-i delta h}, e^{+i delta h}) by the exponential rule of K.
  template <class M>
  FILMOX_INLINE Matrix2<Real> propagation(K& k, const M& a, std::size_t layer) {
    BasicComplex<Real> z_plus;
    BasicComplex<Real> z_minus;
    phase_exponents(k.division, static_cast<const Medium<Real>&>(a), self().wavelength(),
                    self().thickness(layer), z_plus, z_minus);
    BasicComplex<Real> e_plus;
    BasicComplex<Real> e_minus;
    K::exponentials(z_plus, z_minus, e_plus, e_minus);
    return propagation_matrix(e_minus, e_plus);
  }

  FILMOX_INLINE void settle(Matrix2<Real>&, Matrix2<Real>&) {}
};

// The stack's s and p matrices into ms and mp, for `media` >= 2 media.
template <class K, class Steps>
FILMOX_INLINE void stack_product(K& k, Steps& steps, std::size_t media,
                                 Matrix2<typename K::Real>& ms, Matrix2<typename K::Real>& mp) {
  auto a = steps.medium(k, 0);
  auto b = steps.medium(k, 1);
  steps.interfaces(k, a, b, ms, mp);
  steps.settle(ms, mp);
  for (std::size_t layer = 1; layer + 1 < media; ++layer) {
    a = b;
    b = steps.medium(k, layer + 1);
    const Matrix2<typename K::Real> e = steps.propagation(k, a, layer);
    Matrix2<typename K::Real> ds;
    Matrix2<typename K::Real> dp;
    steps.interfaces(k, a, b, ds, dp);
    ms = matmul(matmul(ms, e), ds);
    mp = matmul(matmul(mp, e), dp);
    steps.settle(ms, mp);
  }
}

}  // namespace filmox
