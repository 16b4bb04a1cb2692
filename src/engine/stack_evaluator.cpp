#include "engine/stack_evaluator.hpp"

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

// Row-major: the wavelengths of one medium are contiguous, as the kernel's lanes read them.
Outcome<OwnedArray<Complex, 2>> copy_medium_major(const ArrayView<Complex, 2>& from) {
  const std::size_t media = from.shape[0];
  const std::size_t columns = from.shape[1];
  auto to = OwnedArray<Complex, 2>::row_major(from.shape);
  if (to) {
    Complex* out = to.value().block_data();
    if (media == 0 || columns == 0) {
      return to;
    }
    if ((columns <= 1 || from.steps[1] == 1) &&
        (media <= 1 || from.steps[0] == static_cast<std::ptrdiff_t>(columns))) {
      std::memcpy(out, from.origin, media * columns * sizeof(Complex));
      return to;
    }
    for (std::size_t m = 0; m < media; ++m) {
      for (std::size_t j = 0; j < columns; ++j) {
        *out++ = from(m, j);
      }
    }
  }
  return to;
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
  auto n_copy = copy_medium_major(n);
  if (!n_copy) {
    return n_copy.failure();
  }
  evaluator.n_ = std::move(n_copy).value();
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
  const StackView view = stack();
  const std::size_t count = view.wl.shape[0];
  if (!stack_covers(view, count)) {
    return Failure::internal(INDEX_OUT_OF_BOUNDS);
  }
  auto pairs = Buffer<MatrixPair>::allocate(count);
  if (!pairs) {
    return pairs;
  }
  const double sin_theta = std::sin(view.theta);
  MatrixPair* out = pairs.value().data();
  auto fill = [&](std::size_t begin, std::size_t end) {
    transfer_matrix_pairs(view, sin_theta, begin, end, out);
  };
  if (count <= SEQUENTIAL_LIMIT) {
    fill(0, count);
  } else if (!parallel_for(count, WAVELENGTHS_PER_BLOCK, RangeBody(fill))) {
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
  return transmittance_spectrum(pairs.value(), n_.view(), theta_, phi_,
                                pairs.value().size() > SEQUENTIAL_LIMIT);
}

void StackEvaluator::release() {
  d_.release();
  n_.release();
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
