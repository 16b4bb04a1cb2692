// One evaluation of a stack: both spectra of every wavelength, tile by tile.
#pragma once

#include <cstddef>

#include "engine/array.hpp"
#include "engine/complex.hpp"
#include "engine/failure.hpp"
#include "engine/spectra.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox {

// Spectra of up to this many wavelengths are evaluated on the calling thread; larger ones on the
// worker pool.
inline constexpr std::size_t SEQUENTIAL_LIMIT = 100;

// Wavelengths per tile of a stack of `media` media: up to 64, fewer for very deep stacks so that
// a tile's indices stay within a few hundred kilobytes, but always at least one kernel block;
// never more than there are wavelengths. Every evaluation of packed tiles (the stack evaluator
// here, the toolkit core's batches) tiles this way.
std::size_t tile_width(std::size_t media, std::size_t wavelengths);

// The scratch memory of one thread for tiles of up to `width` wavelengths: the packed tile, its
// matrices and, when asked for, a tile's squared transverse terms and its memo (`PackedTile`).
struct TileScratch {
  Buffer<double> packed;
  Buffer<MatrixPair> pairs;
  Buffer<double> transverse;
  Buffer<double> memo;
};
Outcome<TileScratch> tile_scratch(std::size_t media, std::size_t width, bool transverse = false,
                                  bool memo = false);

struct Spectra {
  Buffer<double> t;
  Buffer<double> r;
};

// Evaluates wavelengths in tiles. A tile's wavelengths and indices are first packed into scratch
// memory in the order the kernel reads them (`pack_tile`), whatever the layout of n; the tile's
// transfer matrices are then computed and at once reduced to its entries of R and T. Nothing the
// size of the spectrum is kept besides the spectra themselves.
//
// The evaluator reads the stack through views: the arrays must stay unchanged while it lives.
class StackEvaluator {
 public:
  // `stack` must cover all its wavelengths (`stack_covers`).
  StackEvaluator(const StackView& stack, double phi);

  using Scratch = TileScratch;
  // Scratch for the tiles of `wavelengths` wavelengths of this stack.
  Outcome<Scratch> scratch(std::size_t wavelengths) const;

  // Fills r[j] and t[j] for begin <= j < end.
  void evaluate(std::size_t begin, std::size_t end, Scratch& scratch, double* r, double* t) const;

 private:
  StackView stack_;
  double sin_theta_;
  Illumination light_;
};

// The whole evaluation behind `simulate`, in the IEEE default floating-point environment
// whatever the caller's: bounds, both spectra on the calling thread (up to SEQUENTIAL_LIMIT
// wavelengths) or on the worker pool, nothing kept but the two spectra. An empty `wl` evaluates,
// checks and allocates nothing.
Outcome<Spectra> evaluate_spectra(const ArrayView<double, 1>& d, const ArrayView<Complex, 2>& n,
                                  const ArrayView<double, 1>& wl, double theta, double phi);

}  // namespace filmox
