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
#include <type_traits>

#include "engine/division.hpp"
#include "engine/lanes.hpp"
#include "engine/layer_product.hpp"
#include "engine/lossless.hpp"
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

// A medium of a block, and whether it is lossless below the critical angle in every lane
// (lossless.hpp).
struct LaneMedium : Medium<Lanes> {
  bool lossless = false;
};

// A block's part of a tile's memo (transfer_matrix.hpp), in vectors of a block's lanes: the s and
// p interface matrices of every boundary, then of every layer medium its phase term (real and
// imaginary parts) and whether it is lossless (1 in the first lane, else 0).
inline constexpr std::size_t MEMO_BOUNDARY = 16;
inline constexpr std::size_t MEMO_MEDIUM = 3;

inline std::size_t memo_block_doubles(std::size_t media) {
  return ((media - 1) * MEMO_BOUNDARY + media * MEMO_MEDIUM) * lanes::WIDTH;
}

FILMOX_INLINE void memo_store(double* to, const Matrix2<Lanes>& m) {
  std::memcpy(to, &m, sizeof m);
}

FILMOX_INLINE Matrix2<Lanes> memo_load(const double* from) {
  Matrix2<Lanes> m;
  std::memcpy(&m, from, sizeof m);
  return m;
}

// The propagation matrix of a layer from its phase term, for the evaluation of a block and for
// its replay from a memo. A lossless layer (real phase term D) takes its phase thickness y = D h
// in real arithmetic (lossless.hpp); cos y and sin y are taken from the layer two before when its
// y has the same bits (a periodic stack: what computing them again would give).
struct LaneLayers {
  Lanes earlier_y[2]{};
  Lanes earlier_cos[2];
  Lanes earlier_sin[2];
  bool have_y[2] = {false, false};

  template <class K>
  FILMOX_INLINE static Matrix2<Lanes> general(const ComplexLanes& delta, const Lanes& h) {
    ComplexLanes z_plus;
    ComplexLanes z_minus;
    phase_exponents(delta, h, z_plus, z_minus);
    ComplexLanes e_plus;
    ComplexLanes e_minus;
    K::exponentials(z_plus, z_minus, e_plus, e_minus);
    return propagation_matrix(e_minus, e_plus);
  }

  template <class K>
  FILMOX_INLINE Matrix2<Lanes> propagation(const ComplexLanes& delta, bool lossless, const Lanes& h,
                                           std::size_t layer) {
    if (lossless) {
      const std::size_t slot = layer % 2;
      const Lanes y = delta.re * h;
      if (lanes::all(lanes::finite(y) & (y != 0.0))) {
        if (!(have_y[slot] && lanes::same_bits(y, earlier_y[slot]))) {
          for (std::size_t l = 0; l < lanes::WIDTH; ++l) {
            earlier_cos[slot][l] = std::cos(y[l]);
            earlier_sin[slot][l] = std::sin(y[l]);
          }
          earlier_y[slot] = y;
          have_y[slot] = true;
        }
        const Lanes c = earlier_cos[slot];
        const Lanes s = earlier_sin[slot];
        return propagation_matrix(ComplexLanes{c, -s}, ComplexLanes{c, s});
      }
    }
    return general<K>(delta, h);
  }
};

// The steps of the layer product (layer_product.hpp) over one block of a packed tile: the indices
// and the wavelength come from the tile, the thicknesses from d. Lossless media, the boundaries
// between two of them and lossless layers are computed in real arithmetic (lossless.hpp), the
// rest by the complex formulas; both give the same bits. With a memo the boundaries' matrices and
// the media's phase terms are also kept there.
template <class K, bool Record>
struct TileSteps : GeneralSteps<TileSteps<K, Record>, K> {
  const double* packed;  // the block's wavelengths, then each medium's real and imaginary parts
  const ArrayView<double, 1>& d;
  std::size_t media;
  double* memo;  // the block's part of the tile's memo, filled when Record
  typename K::Division::Divisor lambda;
  ComplexLanes transverse_term;
  bool real_light;  // a real transverse term and a positive wavelength in every lane

  // Block `index` of `tile`, whose transverse term comes with the tile or from sin(theta).
  FILMOX_INLINE TileSteps(K& k, const PackedTile& tile, const ArrayView<double, 1>& thicknesses,
                          double sin_theta, std::size_t index, double* memo_block)
      : packed(tile.data + index * (1 + 2 * tile.media) * lanes::WIDTH),
        d(thicknesses),
        media(tile.media),
        memo(memo_block),
        lambda(k.division.divisor(load(packed))) {
    transverse_term =
        tile.transverse_squared == nullptr
            ? transverse_squared(this->index(0), splat<Lanes>(sin_theta))
            : ComplexLanes{load(tile.transverse_squared + index * lanes::WIDTH), splat<Lanes>(0.0)};
    real_light = lossless::real_transverse(transverse_term) && lanes::all(load(packed) > 0.0);
  }

  FILMOX_INLINE ComplexLanes index(std::size_t m) const {
    const double* parts = packed + (1 + 2 * m) * lanes::WIDTH;
    return ComplexLanes{load(parts), load(parts + lanes::WIDTH)};
  }
  FILMOX_INLINE Lanes thickness(std::size_t layer) const { return splat<Lanes>(d[layer - 1]); }
  FILMOX_INLINE const typename K::Division::Divisor& wavelength() const { return lambda; }
  FILMOX_INLINE const ComplexLanes& transverse() const { return transverse_term; }

  // Periodic stacks (... H L H L ...): a medium whose indices are those of the medium two
  // before is that medium, a boundary between two such media is the boundary two before, and so
  // is the phase term of such a layer. Within a block each of these is a function of the indices
  // alone, so what is taken from two steps before is what computing it again would give, bit for
  // bit. Entries are kept by the parity of their medium, boundary or layer.
  LaneMedium earlier_medium[2];
  bool repeats[2] = {false, false};  // medium m has the indices of medium m - 2 (by m % 2)
  Matrix2<Lanes> earlier_s[2];
  Matrix2<Lanes> earlier_p[2];
  std::size_t boundary = 0;  // the next boundary, between media `boundary` and `boundary + 1`
  Lanes earlier_delta[2];    // the real phase term of the lossless layer two before
  LaneLayers layers;

  FILMOX_INLINE LaneMedium medium(K& k, std::size_t m) {
    const ComplexLanes n = index(m);
    const std::size_t slot = m % 2;
    repeats[slot] = m >= 2 && lanes::same_bits(n, index(m - 2));
    if (repeats[slot]) {
      return earlier_medium[slot];
    }
    LaneMedium result;
    if (real_light && lossless::below_critical(n, transverse_term)) {
      result = {lossless::medium(k.division, n.re, transverse_term.re), true};
    } else {
      result = {filmox::medium(k, n, transverse_term), false};
    }
    earlier_medium[slot] = result;
    return result;
  }

  FILMOX_INLINE void interfaces(K& k, const LaneMedium& a, const LaneMedium& b, Matrix2<Lanes>& ds,
                                Matrix2<Lanes>& dp) {
    const std::size_t slot = boundary % 2;
    const bool repeated = boundary >= 2 && repeats[slot] && repeats[1 - slot];
    if (repeated) {
      ds = earlier_s[slot];
      dp = earlier_p[slot];
    } else {
      if (a.lossless && b.lossless) {
        ds = lossless::interface_s(k.division, a, b);
        dp = lossless::interface_p(k.division, a, b);
      } else {
        ds = interface_s(k.division, a, b);
        dp = interface_p(k.division, a, b);
      }
      earlier_s[slot] = ds;
      earlier_p[slot] = dp;
    }
    if constexpr (Record) {
      double* to = memo + boundary * MEMO_BOUNDARY * lanes::WIDTH;
      memo_store(to, ds);
      memo_store(to + 8 * lanes::WIDTH, dp);
    }
    ++boundary;
  }

  // The phase term of a lossless medium is real, (D, +0) (lossless.hpp); that of any other
  // medium is optics.hpp's.
  FILMOX_INLINE Matrix2<Lanes> propagation(K& k, const LaneMedium& a, std::size_t layer) {
    ComplexLanes delta;
    if (a.lossless) {
      const std::size_t slot = layer % 2;
      // Medium `layer` repeats medium `layer - 2`, itself a layer (not the incidence medium).
      if (!(layer >= 3 && repeats[slot])) {
        earlier_delta[slot] = lossless::phase_term(k.division, a, lambda);
      }
      delta = {earlier_delta[slot], splat<Lanes>(0.0)};
    } else {
      delta = phase_term(k.division, static_cast<const Medium<Lanes>&>(a), lambda);
    }
    if constexpr (Record) {
      double* to = memo + ((media - 1) * MEMO_BOUNDARY + layer * MEMO_MEDIUM) * lanes::WIDTH;
      std::memcpy(to, &delta.re, sizeof(Lanes));
      std::memcpy(to + lanes::WIDTH, &delta.im, sizeof(Lanes));
      to[2 * lanes::WIDTH] = a.lossless ? 1.0 : 0.0;
    }
    return layers.template propagation<K>(delta, a.lossless, thickness(layer), layer);
  }
};

// The steps of a block replayed from its memo: the boundaries' matrices and the layers' phase
// terms as an evaluation of the same packed tile left them; only the propagation matrices (which
// depend on the thicknesses) and the products are computed.
template <class K>
struct MemoSteps {
  const ArrayView<double, 1>& d;
  const double* memo;
  std::size_t media;
  LaneLayers layers;

  struct Medium {
    std::size_t m;
  };
  FILMOX_INLINE Medium medium(K&, std::size_t m) const { return {m}; }
  FILMOX_INLINE void interfaces(K&, const Medium& a, const Medium&, Matrix2<Lanes>& ds,
                                Matrix2<Lanes>& dp) const {
    const double* from = memo + a.m * MEMO_BOUNDARY * lanes::WIDTH;
    ds = memo_load(from);
    dp = memo_load(from + 8 * lanes::WIDTH);
  }
  FILMOX_INLINE Matrix2<Lanes> propagation(K&, const Medium& a, std::size_t layer) {
    const double* from = memo + ((media - 1) * MEMO_BOUNDARY + a.m * MEMO_MEDIUM) * lanes::WIDTH;
    const ComplexLanes delta{load(from), load(from + lanes::WIDTH)};
    return layers.template propagation<K>(delta, from[2 * lanes::WIDTH] != 0.0,
                                          splat<Lanes>(d[layer - 1]), layer);
  }
  FILMOX_INLINE void settle(Matrix2<Lanes>&, Matrix2<Lanes>&) const {}
};

FILMOX_INLINE void store_block(const Matrix2<Lanes>& ms, const Matrix2<Lanes>& mp,
                               std::size_t count, MatrixPair* out) {
  for (std::size_t l = 0; l < count; ++l) {
    store(ms, l, out[l].s);
    store(mp, l, out[l].p);
  }
}

// Block `index` of a packed tile: WAVELENGTHS_PER_BLOCK wavelengths, of which the first `count`
// are stored; with Record, the block's memo is filled as well. Returns false, storing nothing,
// when the division policy cannot vouch for its quotients (division.hpp).
template <class K, bool Record = false>
FILMOX_INLINE bool block(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
                         std::size_t index, std::size_t count, MatrixPair* out,
                         double* memo = nullptr) {
  K k;
  TileSteps<K, Record> steps(k, tile, d, sin_theta, index, memo);
  Matrix2<Lanes> ms;
  Matrix2<Lanes> mp;
  stack_product(k, steps, tile.media, ms, mp);
  if (!k.division.proven()) {
    return false;
  }
  store_block(ms, mp, count, out);
  return true;
}

using PlainLanes = LaneArithmetic<PlainDivision<Lanes>>;

// The blocks of a tile with arithmetic K; a block whose quotients K cannot vouch for is computed
// again with plain division. A memo is filled, or replayed when filled, by the plain-division
// kernels only (a fused one leaves it alone), so that everything in it is proven.
template <class K>
FILMOX_INLINE void blocks(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
                          MatrixPair* out) {
  TileMemo* memo = std::is_same_v<K, PlainLanes> ? tile.memo : nullptr;
  const bool replay = memo != nullptr && memo->filled;
  for (std::size_t first = 0; first < tile.count; first += lanes::WIDTH) {
    const std::size_t index = first / lanes::WIDTH;
    const std::size_t count = std::min(lanes::WIDTH, tile.count - first);
    double* memo_block =
        memo == nullptr ? nullptr : memo->data + index * memo_block_doubles(tile.media);
    if (memo == nullptr) {
      if (!block<K>(tile, d, sin_theta, index, count, out + first)) {
        block<PlainLanes>(tile, d, sin_theta, index, count, out + first);
      }
    } else if (!replay) {
      block<PlainLanes, true>(tile, d, sin_theta, index, count, out + first, memo_block);
    } else {
      PlainLanes k;
      MemoSteps<PlainLanes> steps{d, memo_block, tile.media, {}};
      Matrix2<Lanes> ms;
      Matrix2<Lanes> mp;
      stack_product(k, steps, tile.media, ms, mp);
      store_block(ms, mp, count, out + first);
    }
  }
  if (memo != nullptr) {
    memo->filled = true;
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
