#include "engine/stack_evaluator.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

#include "engine/float_environment.hpp"
#include "engine/lanes.hpp"
#include "engine/scaled_spectra.hpp"
#include "engine/thread_pool.hpp"

namespace filmox {

StackEvaluator::StackEvaluator(const StackView& stack, double phi)
    : stack_(stack), sin_theta_(std::sin(stack.theta)), light_(illumination(stack.theta, phi)) {}

std::size_t tile_width(std::size_t media, std::size_t wavelengths) {
  constexpr std::size_t TILE_BYTES = 256 * 1024;
  constexpr std::size_t MOST = 16 * WAVELENGTHS_PER_BLOCK;
  const std::size_t blocks =
      std::max<std::size_t>(TILE_BYTES / (sizeof(Complex) * media) / WAVELENGTHS_PER_BLOCK, 1);
  return std::min({MOST, blocks * WAVELENGTHS_PER_BLOCK, wavelengths});
}

Outcome<TileScratch> tile_scratch(std::size_t media, std::size_t width, bool transverse,
                                  bool memo) {
  auto packed = Buffer<double>::allocate(packed_tile_doubles(media, width));
  if (!packed) {
    return packed.failure();
  }
  auto pairs = Buffer<MatrixPair>::allocate(width);
  if (!pairs) {
    return pairs.failure();
  }
  // One term per lane of the tile's blocks, the last block's unused lanes included.
  const std::size_t lanes_total = transverse ? (width + WAVELENGTHS_PER_BLOCK - 1) /
                                                   WAVELENGTHS_PER_BLOCK * WAVELENGTHS_PER_BLOCK
                                             : 0;
  auto terms = Buffer<double>::allocate(lanes_total);
  if (!terms) {
    return terms.failure();
  }
  auto kept = Buffer<double>::allocate(memo ? tile_memo_doubles(media, width) : 0);
  if (!kept) {
    return kept.failure();
  }
  return TileScratch{std::move(packed).value(), std::move(pairs).value(), std::move(terms).value(),
                     std::move(kept).value()};
}

Outcome<StackEvaluator::Scratch> StackEvaluator::scratch(std::size_t wavelengths) const {
  return tile_scratch(stack_.n.shape[0], tile_width(stack_.n.shape[0], wavelengths));
}

void StackEvaluator::evaluate(std::size_t begin, std::size_t end, Scratch& scratch, double* r,
                              double* t) const {
  const std::size_t media = stack_.n.shape[0];
  const std::size_t width = scratch.pairs.size();
  MatrixPair* pairs = scratch.pairs.data();
  for (std::size_t first = begin; first < end; first += width) {
    const std::size_t count = std::min(width, end - first);
    pack_tile(stack_, first, count, scratch.packed.data());
    transfer_matrix_pairs({scratch.packed.data(), media, count}, stack_.d, sin_theta_, pairs);
    for (std::size_t j = 0; j < count; ++j) {
      const std::size_t at = first + j;
      double rj = reflectance(pairs[j], light_);
      double tj = transmittance(pairs[j], medium_index(stack_, 0, at),
                                medium_index(stack_, media - 1, at), light_);
      // A wavelength whose matrices overflowed is evaluated again with the product kept in
      // range; where nothing overflowed, the values above stand, bit for bit.
      if (overflow_suspected(pairs[j], rj, tj)) [[unlikely]] {
        const Complex transverse = transverse_squared(medium_index(stack_, 0, at), sin_theta_);
        scaled_spectra(stack_, at, transverse, light_, rj, tj);
      }
      r[at] = rj;
      t[at] = tj;
    }
  }
}

Outcome<Spectra> evaluate_spectra(const ArrayView<double, 1>& d, const ArrayView<Complex, 2>& n,
                                  const ArrayView<double, 1>& wl, double theta, double phi) {
  const std::size_t count = wl.shape[0];
  if (count == 0) {
    return Spectra{};
  }
  const StackView stack{d, n, wl, theta};
  if (!stack_covers(stack, count)) {
    return Failure::internal(INDEX_OUT_OF_BOUNDS);
  }
  auto t = Buffer<double>::allocate(count);
  if (!t) {
    return t.failure();
  }
  auto r = Buffer<double>::allocate(count);
  if (!r) {
    return r.failure();
  }
  double* r_out = r.value().data();
  double* t_out = t.value().data();

  const IeeeEnvironment ieee;
  const StackEvaluator evaluator(stack, phi);
  if (count <= SEQUENTIAL_LIMIT) {
    auto scratch = evaluator.scratch(count);
    if (!scratch) {
      return scratch.failure();
    }
    evaluator.evaluate(0, count, scratch.value(), r_out, t_out);
  } else {
    std::atomic<bool> out_of_memory{false};
    auto piece = [&](std::size_t begin, std::size_t end) {
      auto scratch = evaluator.scratch(end - begin);
      if (!scratch) {
        out_of_memory.store(true, std::memory_order_relaxed);
        return;
      }
      evaluator.evaluate(begin, end, scratch.value(), r_out, t_out);
    };
    parallel_for(count, WAVELENGTHS_PER_BLOCK, RangeBody(piece));
    if (out_of_memory.load(std::memory_order_relaxed)) {
      return Failure::out_of_memory();
    }
  }
  return Spectra{std::move(t).value(), std::move(r).value()};
}

}  // namespace filmox
