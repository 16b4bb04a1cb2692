#include "engine/stack_evaluator.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/spectra.hpp"
#include "engine/thread_pool.hpp"

namespace filmox {

namespace {

Outcome<OwnedArray<double, 1>> copy_vector(const ArrayView<double, 1>& from) {
  auto to = OwnedArray<double, 1>::row_major(from.shape);
  if (to) {
    double* out = to.value().block_data();
    if (from.shape[0] == 0) {
      return to;
    }
    if (from.steps[0] == 1) {
      std::memcpy(out, from.origin, from.shape[0] * sizeof(double));
    } else {
      for (std::size_t i = 0; i < from.shape[0]; ++i) {
        out[i] = from[i];
      }
    }
  }
  return to;
}

// Wavelengths per tile: up to 64, fewer for very deep stacks so that a tile's indices stay
// within a few hundred kilobytes, but always at least one kernel block.
std::size_t tile_width(std::size_t media) {
  constexpr std::size_t TILE_BYTES = 256 * 1024;
  const std::size_t fit = TILE_BYTES / (sizeof(Complex) * std::max<std::size_t>(media, 1));
  const std::size_t blocks = std::max<std::size_t>(fit / WAVELENGTHS_PER_BLOCK, 1);
  return std::min<std::size_t>(64, blocks * WAVELENGTHS_PER_BLOCK);
}

// Transfer matrices of wavelengths begin .. end-1, tile by tile. `scratch` has room for the
// indices of one tile of `width` wavelengths.
void fill_tiles(const StackView& stack, double sin_theta, std::size_t begin, std::size_t end,
                std::size_t width, Complex* scratch, MatrixPair* out) {
  const std::size_t media = stack.n.shape[0];
  for (std::size_t first = begin; first < end; first += width) {
    const std::size_t count = std::min(width, end - first);
    // Row by row (a run of neighbouring wavelengths of one medium) into the tile's columns.
    for (std::size_t m = 0; m < media; ++m) {
      for (std::size_t j = 0; j < count; ++j) {
        scratch[j * media + m] = stack.n(m, first + j);
      }
    }
    const StackView tile{stack.d,
                         {scratch, {media, count}, {1, static_cast<std::ptrdiff_t>(media)}},
                         {&stack.wl[first], {count}, {stack.wl.steps[0]}},
                         stack.theta};
    transfer_matrix_pairs(tile, sin_theta, 0, count, out + first);
  }
}

}  // namespace

Outcome<StackEvaluator> StackEvaluator::create(const ArrayView<double, 1>& d,
                                               const ArrayView<Complex, 2>& n,
                                               const ArrayView<double, 1>& wl, double theta,
                                               double phi) {
  StackEvaluator evaluator;
  auto d_copy = copy_vector(d);
  if (!d_copy) {
    return d_copy.failure();
  }
  evaluator.d_ = std::move(d_copy).value();
  evaluator.n_ = n;
  auto wl_copy = copy_vector(wl);
  if (!wl_copy) {
    return wl_copy.failure();
  }
  evaluator.wl_ = std::move(wl_copy).value();
  evaluator.theta_ = theta;
  evaluator.phi_ = phi;
  return evaluator;
}

Outcome<Buffer<MatrixPair>> StackEvaluator::compute_matrix_pairs() const {
  const StackView stack{d_.view(), n_, wl_.view(), theta_};
  const std::size_t count = stack.wl.shape[0];
  if (!stack_covers(stack, count)) {
    return Failure::internal(INDEX_OUT_OF_BOUNDS);
  }
  auto pairs = Buffer<MatrixPair>::allocate(count);
  if (!pairs) {
    return pairs;
  }
  const double sin_theta = std::sin(stack.theta);
  const std::size_t width = tile_width(stack.n.shape[0]);
  const std::size_t tile_size = stack.n.shape[0] * width;
  MatrixPair* out = pairs.value().data();
  if (count <= SEQUENTIAL_LIMIT) {
    auto scratch = Buffer<Complex>::allocate(tile_size);
    if (!scratch) {
      return scratch.failure();
    }
    fill_tiles(stack, sin_theta, 0, count, width, scratch.value().data(), out);
    return pairs;
  }
  std::atomic<bool> out_of_memory{false};
  auto fill = [&](std::size_t begin, std::size_t end) {
    auto scratch = Buffer<Complex>::allocate(tile_size);
    if (!scratch) {
      out_of_memory.store(true, std::memory_order_relaxed);
      return;
    }
    fill_tiles(stack, sin_theta, begin, end, width, scratch.value().data(), out);
  };
  const bool finished = parallel_for(count, WAVELENGTHS_PER_BLOCK, RangeBody(fill));
  if (out_of_memory.load(std::memory_order_relaxed)) {
    return Failure::out_of_memory();
  }
  if (!finished) {
    return Failure::internal("the worker pool could not evaluate the spectrum");
  }
  return pairs;
}

Outcome<std::span<const MatrixPair>> StackEvaluator::matrix_pairs() {
  if (!matrix_cache_) {
    auto pairs = compute_matrix_pairs();
    if (!pairs) {
      return pairs.failure();
    }
    matrix_cache_.emplace(std::move(pairs).value());
  }
  return std::span<const MatrixPair>(matrix_cache_->data(), matrix_cache_->size());
}

Outcome<Buffer<double>> StackEvaluator::reflectance() {
  auto pairs = matrix_pairs();
  if (!pairs) {
    return pairs.failure();
  }
  return reflectance_spectrum(pairs.value(), phi_, pairs.value().size() > SEQUENTIAL_LIMIT);
}

Outcome<Buffer<double>> StackEvaluator::transmittance() {
  auto pairs = matrix_pairs();
  if (!pairs) {
    return pairs.failure();
  }
  return transmittance_spectrum(pairs.value(), n_, theta_, phi_,
                                pairs.value().size() > SEQUENTIAL_LIMIT);
}

void StackEvaluator::release() {
  d_.release();
  n_ = {};
  wl_.release();
  matrix_cache_.reset();
}

Outcome<Spectra> evaluate_spectra(const ArrayView<double, 1>& d, const ArrayView<Complex, 2>& n,
                                  const ArrayView<double, 1>& wl, double theta, double phi) {
  auto created = StackEvaluator::create(d, n, wl, theta, phi);
  if (!created) {
    return created.failure();
  }
  StackEvaluator& evaluator = created.value();
  auto r = evaluator.reflectance();
  if (!r) {
    return r.failure();
  }
  auto t = evaluator.transmittance();
  if (!t) {
    return t.failure();
  }
  evaluator.release();
  return Spectra{std::move(t).value(), std::move(r).value()};
}

}  // namespace filmox
