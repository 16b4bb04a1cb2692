// One evaluation of a stack: the inputs, the cache of transfer matrices from which both spectra
// are reduced, and the spectra themselves.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "engine/array.hpp"
#include "engine/complex.hpp"
#include "engine/failure.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox {

// Spectra of up to this many wavelengths are evaluated on the calling thread; larger ones on the
// worker pool.
inline constexpr std::size_t SEQUENTIAL_LIMIT = 100;

struct Spectra {
  Buffer<double> t;
  Buffer<double> r;
};

class StackEvaluator {
 public:
  // Copies d and wl. The indices n, by far the largest input, are read through `n` for the
  // lifetime of the evaluator, which the caller guarantees unchanged; the kernel copies them tile
  // by tile (see `compute_matrix_pairs`).
  static Outcome<StackEvaluator> create(const ArrayView<double, 1>& d,
                                        const ArrayView<Complex, 2>& n,
                                        const ArrayView<double, 1>& wl, double theta, double phi);

  // The transfer matrices of every wavelength, computed on the first request only.
  Outcome<std::span<const MatrixPair>> matrix_pairs();
  // Evaluates the wavelengths in tiles: each tile's indices are copied wavelength-major into a
  // scratch buffer, so that the kernel, which evaluates neighbouring wavelengths together, finds
  // their media in one stretch of memory however many media there are and however n is laid out.
  Outcome<Buffer<MatrixPair>> compute_matrix_pairs() const;

  Outcome<Buffer<double>> reflectance();
  Outcome<Buffer<double>> transmittance();

  void release();

 private:
  OwnedArray<double, 1> d_;
  ArrayView<Complex, 2> n_;
  OwnedArray<double, 1> wl_;
  double theta_ = 0.0;
  double phi_ = 0.0;
  std::optional<Buffer<MatrixPair>> matrix_cache_;  // one pair per wavelength once filled
};

// The whole evaluation behind `simulate`: copies, reflectance (which fills the cache),
// transmittance, release of everything but the two spectra.
Outcome<Spectra> evaluate_spectra(const ArrayView<double, 1>& d, const ArrayView<Complex, 2>& n,
                                  const ArrayView<double, 1>& wl, double theta, double phi);

}  // namespace filmox
