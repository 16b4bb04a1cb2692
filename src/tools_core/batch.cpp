#include "tools_core/batch.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "engine/division.hpp"
#include "engine/float_environment.hpp"
#include "engine/lanes.hpp"
#include "engine/optics.hpp"
#include "engine/scaled_spectra.hpp"
#include "engine/spectra.hpp"
#include "engine/stack_evaluator.hpp"
#include "engine/thread_pool.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox::tools {

namespace {

constexpr PlainDivision<double> DIVISION;

// Re(n conj(cos)) / Re(n cos) of the exit medium, q = n cos = sqrt(n^2 - beta^2): the p power
// transmittance is filmox's (s flux factor) transmittance times this. 1 for a lossless exit
// medium, and where no power crosses (Re q = 0).
double p_power_factor(Complex exit, Complex transverse) {
  if (exit.im == 0.0) {
    return 1.0;
  }
  const Complex q = csqrt(sub(mul(exit, exit), transverse));
  if (q.re == 0.0) {
    return 1.0;
  }
  const Complex cos = div(DIVISION, q, exit);
  const double power = exit.re * cos.re + exit.im * cos.im;  // Re(n conj(cos))
  const double factor = power / q.re;
  return std::isfinite(factor) ? factor : 1.0;
}

bool is_finite(Complex x) {
  return std::isfinite(x.re) && std::isfinite(x.im);
}

class BatchEvaluator {
 public:
  BatchEvaluator(const Batch& batch, const BatchOutput& out)
      : batch_(batch),
        out_(out),
        media_(batch.n.shape[0]),
        wavelengths_(batch.wl.shape[0]),
        width_(tile_width(media_, wavelengths_)),
        tiles_((wavelengths_ + width_ - 1) / width_) {}

  std::size_t units() const { return batch_.stacks() * batch_.conditions() * tiles_; }
  std::size_t media() const { return media_; }
  std::size_t width() const { return width_; }
  bool shared() const { return batch_.n_stack_step == 0; }

  // What a thread's scratch holds from the unit before. With indices shared by every stack, the
  // packed tile serves every stack, and its memo (engine/transfer_matrix.hpp: the boundaries'
  // matrices and the media's phase terms) every stack at the same condition: units run through
  // the stacks fastest, so a thread's consecutive units mostly share both.
  struct Held {
    std::size_t tile = SIZE_MAX;
    std::size_t condition = SIZE_MAX;
    TileMemo memo{nullptr};
  };

  // Work unit u: one tile of one stack and condition, the stacks running fastest.
  void evaluate(std::size_t unit, TileScratch& scratch, Held& held) const {
    const std::size_t stack = unit % batch_.stacks();
    const std::size_t tile = unit / batch_.stacks() % tiles_;
    const std::size_t condition = unit / batch_.stacks() / tiles_;
    const std::size_t first = tile * width_;
    const std::size_t count = std::min(width_, wavelengths_ - first);

    const ArrayView<double, 1> d{
        batch_.d.origin + static_cast<std::ptrdiff_t>(stack) * batch_.d.steps[0],
        {batch_.d.shape[1]},
        {batch_.d.steps[1]}};
    ArrayView<Complex, 2> n = batch_.n;
    n.origin += static_cast<std::ptrdiff_t>(stack) * batch_.n_stack_step;
    const bool by_angle = batch_.transverse.origin == nullptr;
    const double theta = by_angle ? batch_.angles[condition] : 0.0;
    const StackView view{d, n, batch_.wl, theta};
    const bool shared = batch_.n_stack_step == 0;
    if (!shared || held.tile != tile) {
      pack_tile(view, first, count, scratch.packed.data());
      held.tile = shared ? tile : SIZE_MAX;
      held.memo.filled = false;
    }
    if (held.condition != condition) {
      held.condition = condition;
      held.memo.filled = false;
    }

    PackedTile packed{scratch.packed.data(), media_, count};
    if (shared) {
      held.memo.data = scratch.memo.data();
      packed.memo = &held.memo;
    }
    if (!by_angle) {
      const std::size_t lanes_total =
          (count + WAVELENGTHS_PER_BLOCK - 1) / WAVELENGTHS_PER_BLOCK * WAVELENGTHS_PER_BLOCK;
      for (std::size_t l = 0; l < lanes_total; ++l) {
        const double beta = batch_.transverse(condition, first + std::min(l, count - 1));
        scratch.transverse.data()[l] = beta * beta;
      }
      packed.transverse_squared = scratch.transverse.data();
    }
    // The same sin(theta) and illumination as the stack evaluator of `simulate` with phi = 0.
    const double sin_theta = std::sin(theta);
    const Illumination light_s = illumination(theta, 0.0);
    transfer_matrix_pairs(packed, d, sin_theta, scratch.pairs.data());

    const std::size_t offset = (stack * batch_.conditions() + condition) * wavelengths_ + first;
    // At normal incidence s and p are the same light; unpolarised is then s itself.
    const bool normal = by_angle && theta == 0.0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t j = first + i;
      const MatrixPair& pair = scratch.pairs.data()[i];
      const Complex n0 = medium_index(view, 0, j);
      const Complex exit = medium_index(view, media_ - 1, j);
      Illumination s = light_s;
      Complex transverse = transverse_squared(n0, sin_theta);
      if (!by_angle) {
        // The angle in medium 0 from beta: sin = beta / n_0, for the flux ratio of T.
        const double beta = batch_.transverse(condition, j);
        const double sine = beta / n0.re;
        s.sin_squared = sine * sine;
        s.cos_theta = std::sqrt(1.0 - s.sin_squared);
        transverse = {beta * beta, 0.0};
      }
      const Illumination p{0.0, 1.0, s.sin_squared, s.cos_theta};
      const std::size_t k = offset + i;
      if (out_.r_s != nullptr) {
        out_.r_s[k] = div(DIVISION, pair.s.element[1], pair.s.element[0]);
        out_.r_p[k] = div(DIVISION, pair.p.element[1], pair.p.element[0]);
        out_.t_s[k] = reciprocal(DIVISION, pair.s.element[0]);
        out_.t_p[k] = reciprocal(DIVISION, pair.p.element[0]);
        const bool finite = is_finite(out_.r_s[k]) && is_finite(out_.r_p[k]) &&
                            is_finite(out_.t_s[k]) && is_finite(out_.t_p[k]);
        // Matrices beyond the double range: the amplitudes of the scaled product instead.
        ScaledMatrices scaled;
        if (overflow_suspected(pair, finite ? 0.0 : std::nan(""), 0.0) &&
            scaled_matrices(view, j, transverse, scaled)) [[unlikely]] {
          const Complex r_s = scaled_reflection(scaled.s);
          const Complex r_p = scaled_reflection(scaled.p);
          const Complex t_s = scaled_transmission(scaled.s, scaled.exponent_s, scaled.log_scale);
          const Complex t_p = scaled_transmission(scaled.p, scaled.exponent_p, scaled.log_scale);
          if (is_finite(r_s) && is_finite(r_p) && is_finite(t_s) && is_finite(t_p)) {
            out_.r_s[k] = r_s;
            out_.r_p[k] = r_p;
            out_.t_s[k] = t_s;
            out_.t_p[k] = t_p;
          }
        }
      }
      if (out_.reflectance_s == nullptr) {
        continue;
      }
      const Powers powers = out_.powers == Powers::unpolarised && normal ? Powers::s : out_.powers;
      // The moduli and the flux factor once, R and T of s and of p from them, as filmox's
      // `reflectance` and `transmittance` combine them.
      const PairPowers parts = pair_powers(pair, n0, exit, s);
      double r_s = reflectance(parts, s);
      double t_s = transmittance(parts, s);
      double r_p = reflectance(parts, p);
      double t_p = transmittance(parts, p);
      // A wavelength whose matrices overflowed is evaluated again with the product kept in range
      // (engine/scaled_spectra.hpp), exactly as filmox's `simulate` does.
      if (powers != Powers::p && overflow_suspected(pair, r_s, t_s)) [[unlikely]] {
        scaled_spectra(view, j, transverse, s, r_s, t_s);
      }
      if (powers != Powers::s) {
        if (overflow_suspected(pair, r_p, t_p)) [[unlikely]] {
          scaled_spectra(view, j, transverse, p, r_p, t_p);
        }
        t_p = t_p * p_power_factor(exit, transverse);
      }
      switch (powers) {
        case Powers::both:
          out_.reflectance_p[k] = r_p;
          out_.transmittance_p[k] = t_p;
          [[fallthrough]];
        case Powers::s:
          out_.reflectance_s[k] = r_s;
          out_.transmittance_s[k] = t_s;
          break;
        case Powers::p:
          out_.reflectance_s[k] = r_p;
          out_.transmittance_s[k] = t_p;
          break;
        case Powers::unpolarised:
          out_.reflectance_s[k] = 0.5 * (r_s + r_p);
          out_.transmittance_s[k] = 0.5 * (t_s + t_p);
          break;
      }
    }
  }

 private:
  Batch batch_;
  BatchOutput out_;
  std::size_t media_;
  std::size_t wavelengths_;
  std::size_t width_;
  std::size_t tiles_;
};

}  // namespace

Outcome<bool> evaluate_batch(const Batch& batch, const BatchOutput& out) {
  if (batch.wl.shape[0] == 0 || batch.stacks() == 0 || batch.conditions() == 0) {
    return true;
  }
  const IeeeEnvironment ieee;
  const BatchEvaluator evaluator(batch, out);
  const std::size_t units = evaluator.units();
  std::atomic<bool> out_of_memory{false};
  auto piece = [&](std::size_t begin, std::size_t end) {
    auto scratch = tile_scratch(evaluator.media(), evaluator.width(), true, evaluator.shared());
    if (!scratch) {
      out_of_memory.store(true, std::memory_order_relaxed);
      return;
    }
    BatchEvaluator::Held held;
    for (std::size_t unit = begin; unit < end; ++unit) {
      evaluator.evaluate(unit, scratch.value(), held);
    }
  };
  // Small batches stay on the calling thread, as small spectra do in filmox.
  if (batch.stacks() * batch.conditions() * batch.wl.shape[0] <= SEQUENTIAL_LIMIT) {
    piece(0, units);
  } else {
    parallel_for(units, 1, RangeBody(piece));
  }
  if (out_of_memory.load(std::memory_order_relaxed)) {
    return Failure::out_of_memory();
  }
  return true;
}

}  // namespace filmox::tools
