// Transfer matrices of many wavelengths, both polarisations, in vector lanes: the kernel behind
// `transfer_matrix_pairs` (matrix_pairs.cpp), written once for every instruction set.
//
// The work of one wavelength and layer splits into the C-library calls (the complex square root
// of Snell's law and the two exponentials of the propagation matrix), made lane by lane, and the
// complex arithmetic around them (cosines, Fresnel coefficients, interface matrices and the 2x2
// products), made on a block of wavelengths at once by the formulas of optics.hpp. Snell's law,
// the phase terms and the exponentials do not depend on the polarisation and are shared by s and
// p; the products n_m cos_m serve both boundaries of a medium.
//
// The variants differ in the instruction set and in how they divide (division.hpp); every one of
// them gives every wavelength the same bits. Everything here is inlined into the variant that
// uses it, compiled for that variant's instruction set.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>

#include "engine/division.hpp"
#include "engine/lanes.hpp"
#include "engine/layer_product.hpp"
#include "engine/optics.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox::lane_kernel {

// The general cases lane by lane, out of line (lane_kernel.cpp): they are rare in practice
// (absorbing media, total internal reflection, special values) and are kept out of the vectorised
// loop. Vectors are passed by reference, so these default-target functions are safe to call from
// any variant.
[[gnu::noinline]] void principal_sqrt_by_lane(const ComplexLanes& z, ComplexLanes& q);
[[gnu::noinline]] void exponentials_by_lane(const ComplexLanes& z_plus, const ComplexLanes& z_minus,
                                            ComplexLanes& e_plus, ComplexLanes& e_minus);

// The kernel's arithmetic on a block of wavelengths (see optics.hpp), with division policy D.
template <class D>
struct LaneArithmetic {
  using Real = Lanes;
  using Division = D;
  Division division;

  // The principal square root lane by lane. When every lane has a zero imaginary part and a real
  // part with clear sign bit (a lossless medium below the critical angle), the root is
  // (sqrt(re), im) in every lane, computed without leaving the vector.
  FILMOX_INLINE static ComplexLanes principal_sqrt(const ComplexLanes& z) {
    ComplexLanes q;
    if (lanes::all((z.im == 0.0) & lanes::sign_clear(z.re))) {
      for (std::size_t l = 0; l < lanes::WIDTH; ++l) {
        q.re[l] = std::sqrt(z.re[l]);
      }
      q.im = z.im;
      return q;
    }
    principal_sqrt_by_lane(z, q);
    return q;
  }

  // e^{z+} and e^{z-} lane by lane, as `cexp_pair` computes them. When every lane takes its shared
  // sine-and-cosine path, only the C-library calls are made lane by lane; exp is skipped for zero
  // real parts (a lossless layer), where it is exactly 1.
  FILMOX_INLINE static void exponentials(const ComplexLanes& z_plus, const ComplexLanes& z_minus,
                                         ComplexLanes& e_plus, ComplexLanes& e_minus) {
    const Lanes y = z_plus.im;
    if (!lanes::all(lanes::finite(z_plus.re) & lanes::finite(z_minus.re) & lanes::finite(y) &
                    (y != 0.0) & (z_minus.im == -y))) {
      exponentials_by_lane(z_plus, z_minus, e_plus, e_minus);
      return;
    }
    Lanes c;
    Lanes s;
    for (std::size_t l = 0; l < lanes::WIDTH; ++l) {
      c[l] = std::cos(y[l]);
      s[l] = std::sin(y[l]);
    }
    Lanes rho_plus = splat<Lanes>(1.0);
    Lanes rho_minus = rho_plus;
    if (!lanes::all((z_plus.re == 0.0) & (z_minus.re == 0.0))) {
      for (std::size_t l = 0; l < lanes::WIDTH; ++l) {
        rho_plus[l] = z_plus.re[l] == 0.0 ? 1.0 : std::exp(z_plus.re[l]);
        rho_minus[l] = z_minus.re[l] == 0.0 ? 1.0 : std::exp(z_minus.re[l]);
      }
    }
    e_plus = {rho_plus * c, rho_plus * s};
    e_minus = {rho_minus * c, rho_minus * -s};
  }
};

FILMOX_INLINE void store(const Matrix2<Lanes>& m, std::size_t l, TransferMatrix& out) {
  out.element[0] = {m.m00.re[l], m.m00.im[l]};
  out.element[1] = {m.m10.re[l], m.m10.im[l]};
  out.element[2] = {m.m01.re[l], m.m01.im[l]};
  out.element[3] = {m.m11.re[l], m.m11.im[l]};
}

FILMOX_INLINE Lanes load(const double* from) {
  Lanes v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

// The steps of the layer product (layer_product.hpp) over one block of a packed tile: the indices
// and the wavelength come from the tile, the thicknesses from d.
template <class K>
struct TileSteps : GeneralSteps<TileSteps<K>, K> {
  const double* packed;  // the block's wavelengths, then each medium's real and imaginary parts
  const ArrayView<double, 1>& d;
  ComplexLanes transverse_term;
  typename K::Division::Divisor lambda;

  FILMOX_INLINE ComplexLanes index(std::size_t m) const {
    const double* parts = packed + (1 + 2 * m) * lanes::WIDTH;
    return ComplexLanes{load(parts), load(parts + lanes::WIDTH)};
  }
  FILMOX_INLINE Lanes thickness(std::size_t layer) const { return splat<Lanes>(d[layer - 1]); }
  FILMOX_INLINE const typename K::Division::Divisor& wavelength() const { return lambda; }
  FILMOX_INLINE const ComplexLanes& transverse() const { return transverse_term; }
};

// Block `index` of a packed tile: WAVELENGTHS_PER_BLOCK wavelengths, of which the first `count`
// are stored. Returns false, storing nothing, when the division policy cannot vouch for its
// quotients (division.hpp).
template <class K>
FILMOX_INLINE bool block(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
                         std::size_t index, std::size_t count, MatrixPair* out) {
  K k;
  const std::size_t media = tile.media;
  const double* packed = tile.data + index * (1 + 2 * media) * lanes::WIDTH;
  TileSteps<K> steps{{}, packed, d, {}, k.division.divisor(load(packed))};
  steps.transverse_term =
      tile.transverse_squared == nullptr
          ? transverse_squared(steps.index(0), splat<Lanes>(sin_theta))
          : ComplexLanes{load(tile.transverse_squared + index * lanes::WIDTH), splat<Lanes>(0.0)};

  Matrix2<Lanes> ms;
  Matrix2<Lanes> mp;
  stack_product(k, steps, media, ms, mp);
  if (!k.division.proven()) {
    return false;
  }

  for (std::size_t l = 0; l < count; ++l) {
    store(ms, l, out[l].s);
    store(mp, l, out[l].p);
  }
  return true;
}

using PlainLanes = LaneArithmetic<PlainDivision<Lanes>>;

// The blocks of a tile with arithmetic K; a block whose quotients K cannot vouch for is computed
// again with plain division.
template <class K>
FILMOX_INLINE void blocks(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
                          MatrixPair* out) {
  for (std::size_t first = 0; first < tile.count; first += lanes::WIDTH) {
    const std::size_t index = first / lanes::WIDTH;
    const std::size_t count = std::min(lanes::WIDTH, tile.count - first);
    if (!block<K>(tile, d, sin_theta, index, count, out + first)) {
      block<PlainLanes>(tile, d, sin_theta, index, count, out + first);
    }
  }
}

// The variants of the kernel, one translation unit each (they are the engine's heaviest code to
// compile, and the files compile side by side): the portable one (lane_kernel.cpp), and those of
// an instruction set, which exist on their architecture only. `run_*` evaluates every block of a
// packed tile into out[0 .. tile.count-1].
void run_baseline(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
                  MatrixPair* out);
#if defined(__x86_64__)
void run_avx2(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
              MatrixPair* out);
void run_avx2_fma(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
                  MatrixPair* out);
#elif defined(__aarch64__)
void run_neon_fma(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
                  MatrixPair* out);
#endif

}  // namespace filmox::lane_kernel
