// The transfer matrices of a planar stack of media, both polarisations, for a range of
// wavelengths. The conventions and the product that defines the matrix are stated in optics.hpp.
#pragma once

#include <cstddef>

#include "engine/array.hpp"
#include "engine/complex.hpp"
#include "engine/scalar_arithmetic.hpp"

namespace filmox {

// The 2x2 matrix of one wavelength and one polarisation, held column by column: M00, M10, M01,
// M11.
struct TransferMatrix {
  Complex element[4];
};

// The matrices of s polarisation (TE, electric field perpendicular to the plane of incidence)
// and p polarisation (TM, in the plane) of one wavelength.
struct MatrixPair {
  TransferMatrix s;
  TransferMatrix p;
};

static_assert(sizeof(MatrixPair) == 128, "a matrix pair is eight complex numbers");

// Read-only description of a stack: thicknesses, indices (media x wavelengths), wavelengths and
// the angle of incidence in medium 0.
struct StackView {
  ArrayView<double, 1> d;
  ArrayView<Complex, 2> n;
  ArrayView<double, 1> wl;
  double theta;
};

// The index of medium m at wavelength index j as the engine reads it (`medium_index` of
// scalar_arithmetic.hpp: a zero imaginary part is +0).
inline Complex medium_index(const StackView& stack, std::size_t m, std::size_t j) {
  return medium_index(stack.n(m, j));
}

// Whether every wavelength index below `count` can be evaluated: a wavelength of both wl and n
// (column of n), at least two media, and a thickness in d for every layer.
bool stack_covers(const StackView& stack, std::size_t count);

// Consecutive wavelengths of a stack packed for the kernel: block by block of
// WAVELENGTHS_PER_BLOCK wavelengths, the block's wavelengths, then for each medium in stack order
// the real parts and the imaginary parts of its indices, one lane per wavelength. The lanes of
// the last block beyond `count` repeat its last wavelength. The kernel then reads every value of
// a block with one vector load, whatever the memory layout of the caller's n.
//
// `transverse_squared`, when not null, gives the squared transverse term (n_0 sin(theta))^2 of
// every wavelength of the tile, real, in the same blocks (WAVELENGTHS_PER_BLOCK values per block,
// the lanes beyond `count` repeating the last one); the kernel then takes it instead of computing
// it from n_0 and sin(theta). A caller whose incidence medium is dispersive and whose conserved
// quantity is n_0 sin(theta_0) itself (the inner faces of a plate) evaluates any angle in one call
// this way.
//
// `memo`, when not null, keeps what the tile's evaluation computes that does not depend on the
// thicknesses: the interface matrices of every boundary and the phase term of every medium, block
// by block. An evaluation with `memo->filled` false fills it; one with `memo->filled` true takes
// them from it and computes only the layers' propagation and the products. The caller keeps the
// memo with its packed tile: filled, it serves any thicknesses, for the same packed tile and
// transverse terms only (the stacks of a batch that share their indices and angle).
struct TileMemo {
  double* data;  // tile_memo_doubles(media, count) doubles
  bool filled = false;
};

struct PackedTile {
  const double* data;
  std::size_t media;
  std::size_t count;  // wavelengths
  const double* transverse_squared = nullptr;
  TileMemo* memo = nullptr;
};

// The number of doubles of the memo of a tile of `count` wavelengths and `media` media.
std::size_t tile_memo_doubles(std::size_t media, std::size_t count);

// The number of doubles of a packed tile of `count` wavelengths and `media` media.
std::size_t packed_tile_doubles(std::size_t media, std::size_t count);

// Packs wavelengths first .. first+count-1 (count > 0) of a stack that `stack_covers` them into
// `out`, which holds `packed_tile_doubles(media, count)` doubles.
void pack_tile(const StackView& stack, std::size_t first, std::size_t count, double* out);

// Both polarisations of every wavelength of the tile, into out[0 .. count-1]; `d` holds a
// thickness for every layer and `sin_theta` is sin(theta)
// (unused when the tile carries its transverse terms). The wavelengths are evaluated in
// blocks side by side in vector lanes, with the fastest instruction set this processor has; the
// refraction, phase terms and exponentials of a medium serve s and p alike. The result does not
// depend on the instruction set, the block or the tile: entry j is a function of wavelength j
// alone.
void transfer_matrix_pairs(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
                           MatrixPair* out);

}  // namespace filmox
