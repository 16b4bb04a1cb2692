#include "tools_core/needle_terms.hpp"

#include <atomic>
#include <cmath>
#include <numbers>

#include "engine/float_environment.hpp"
#include "engine/lanes.hpp"
#include "engine/optics.hpp"
#include "engine/stack_evaluator.hpp"
#include "engine/thread_pool.hpp"
#include "tools_core/passes.hpp"
#include "tools_core/scalar_arithmetic.hpp"
#include "tools_core/wide.hpp"

namespace filmox::tools {

namespace {

// The depths in order of their layers: depths order[starts[l]] .. order[starts[l + 1] - 1] lie
// in layer l.
struct DepthOrder {
  Buffer<std::size_t> order;
  Buffer<std::size_t> starts;
};

Outcome<DepthOrder> order_depths(const Needles& needles, std::size_t layers) {
  const std::size_t depths = needles.layer.shape[0];
  auto order = Buffer<std::size_t>::allocate(depths);
  auto starts = Buffer<std::size_t>::allocate(layers + 1);
  auto next = Buffer<std::size_t>::allocate(layers + 1);  // the next free place of each layer
  if (!order || !starts || !next) {
    return Failure::out_of_memory();
  }
  std::size_t* start = starts.value().data();
  for (std::size_t l = 0; l <= layers; ++l) {
    start[l] = 0;
  }
  // A counting sort, stable: the depths of a layer keep their order.
  for (std::size_t k = 0; k < depths; ++k) {
    ++start[static_cast<std::size_t>(needles.layer[k]) + 1];
  }
  for (std::size_t l = 0; l < layers; ++l) {
    start[l + 1] += start[l];
  }
  std::size_t* place = next.value().data();
  for (std::size_t l = 0; l <= layers; ++l) {
    place[l] = start[l];
  }
  for (std::size_t k = 0; k < depths; ++k) {
    order.value().data()[place[static_cast<std::size_t>(needles.layer[k])]++] = k;
  }
  return DepthOrder{std::move(order).value(), std::move(starts).value()};
}

// The propagation factors over the two parts of the host layer at one depth.
struct Split {
  Complex front_plus, front_minus;  // e^{+-i delta s}, the part in front of the needle
  Complex back_plus, back_minus;    // e^{+-i delta (h - s)}, the part behind it
};

// The needle candidates' squares at one wavelength.
struct Candidate {
  Complex n2;  // n_c^2
  Complex q2;  // q_c^2 = n_c^2 - beta_t^2
};

// The entries of K / (i pi / lambda) for one candidate in the current host and polarisation, times
// i pi / lambda: K = [[-sum, difference], [-difference, sum]].
struct Coupling {
  Complex sum;         // (i pi / lambda) (alpha + beta)
  Complex difference;  // (i pi / lambda) (alpha - beta)
};

// One candidate's factors in the current host and polarisation: with the amplitudes behind the
// depth f = E_m(h - s) c_m and the first row of the product in front of it p = (first row of
// P_{m-1} E_m(s)),
//     dt = -t^2 (difference u + sum v),  u = p0 f1 - p1 f0, v = p1 f1 - p0 f0,
//     dr = (q_m / q_0) t^2 (2 sum f0 f1 - difference (f0^2 + f1^2)),
// so every factor but u, v, f0 f1 and f0^2 + f1^2 (the depth's) is the candidate's.
template <class V>
struct Factors {
  V dt_difference;  // -t^2 difference
  V dt_sum;         // -t^2 sum
  V dr_sum;         // 2 (q_m / q_0) t^2 sum
  V dr_difference;  // -(q_m / q_0) t^2 difference
};

struct Scratch {
  Buffer<MediumTerms> terms;
  Buffer<Suffix<Complex>> plain;
  Buffer<Suffix<Wide>> wide;
  Buffer<Split> splits;
  Buffer<Candidate> candidates;
  Buffer<Coupling> couplings;
  Buffer<Factors<Complex>> plain_factors;
  Buffer<Factors<Wide>> wide_factors;

  template <class V>
  Factors<V>* factors() {
    if constexpr (std::is_same_v<V, Complex>) {
      return plain_factors.data();
    } else {
      return wide_factors.data();
    }
  }
};

Outcome<Scratch> make_scratch(std::size_t media, std::size_t depths, std::size_t candidates) {
  auto terms = Buffer<MediumTerms>::allocate(media);
  auto plain = Buffer<Suffix<Complex>>::allocate(media);
  auto wide = Buffer<Suffix<Wide>>::allocate(media);
  auto splits = Buffer<Split>::allocate(depths);
  auto squares = Buffer<Candidate>::allocate(candidates);
  auto couplings = Buffer<Coupling>::allocate(candidates);
  auto plain_factors = Buffer<Factors<Complex>>::allocate(candidates);
  auto wide_factors = Buffer<Factors<Wide>>::allocate(candidates);
  if (!terms || !plain || !wide || !splits || !squares || !couplings || !plain_factors ||
      !wide_factors) {
    return Failure::out_of_memory();
  }
  return Scratch{std::move(terms).value(),         std::move(plain).value(),
                 std::move(wide).value(),          std::move(splits).value(),
                 std::move(squares).value(),       std::move(couplings).value(),
                 std::move(plain_factors).value(), std::move(wide_factors).value()};
}

class NeedleEvaluator : public StackReader {
 public:
  NeedleEvaluator(const SingleStack& stack, const Needles& needles, const NeedleOutput& out,
                  const DepthOrder& order)
      : StackReader(stack),
        needles_(needles),
        out_(out),
        order_(order.order.data()),
        starts_(order.starts.data()),
        candidates_(needles.candidates.shape[0]),
        depths_(needles.layer.shape[0]) {}

  std::size_t candidates() const { return candidates_; }
  std::size_t depths() const { return depths_; }

  void evaluate(std::size_t j, Scratch& scratch) const {
    MediumTerms* terms = scratch.terms.data();
    Wavelength w = prepare(j, terms);
    Candidate* squares = scratch.candidates.data();
    for (std::size_t c = 0; c < candidates_; ++c) {
      const Complex n = medium_index(needles_.candidates(c, j));
      w.inputs_finite = w.inputs_finite && finite(n);
      squares[c].n2 = mul(n, n);
      squares[c].q2 = sub(squares[c].n2, w.transverse);
    }
    // Both parts of the host layer at every depth, shared by the polarisations: the front part's
    // factors e^{+-i delta s}, and the back part's as those of the whole layer times the front
    // part's inverse, e^{-+i delta (h - s)} = e^{-+i delta h} e^{+-i delta s}. (Where the whole
    // layer's factors overflow, so do the products: the Wide pass computes both parts anew.)
    ScalarArithmetic k;
    for (std::size_t i = 0; i < depths_; ++i) {
      const MediumTerms& host = terms[static_cast<std::size_t>(needles_.layer[i]) + 1];
      Complex z_plus;
      Complex z_minus;
      Split& split = scratch.splits.data()[i];
      phase_exponents(k.division, host.medium, w.lambda, needles_.offset[i], z_plus, z_minus);
      ScalarArithmetic::exponentials(z_plus, z_minus, split.front_plus, split.front_minus);
      split.back_plus = mul(host.e_plus, split.front_minus);
      split.back_minus = mul(host.e_minus, split.front_plus);
    }
    for (std::size_t pol = 0; pol < POLARISATIONS; ++pol) {
      const std::size_t at = pol * wavelengths() + j;
      evaluate_polarisation(
          *this, j, pol, w, terms, scratch.plain.data(), scratch.wide.data(), out_.r + at,
          out_.t + at, [&]<class V>(const Suffix<V>* suffix, const V&, const V& t, Writer& write) {
            forward(j, pol, w, terms, suffix, t, scratch, write);
          });
    }
  }

 private:
  // K of every candidate in host medium m (its entries times i pi / lambda).
  void couple(std::size_t j, std::size_t pol, const Medium<double>& host, Scratch& scratch) const {
    const PlainDivision<double> division;
    const Complex i_pi_over_lambda{0.0, std::numbers::pi / stack().wl[j]};
    const Candidate* squares = scratch.candidates.data();
    const Complex n2_host = mul(host.n, host.n);
    for (std::size_t c = 0; c < candidates_; ++c) {
      Complex alpha;
      Complex beta;
      if (pol == 0) {
        alpha = host.n_cos;
        beta = div(division, squares[c].q2, host.n_cos);
      } else {
        alpha = div(division, mul(squares[c].n2, host.n_cos), n2_host);
        beta = div(division, mul(squares[c].q2, n2_host), mul(squares[c].n2, host.n_cos));
      }
      scratch.couplings.data()[c] = {mul(i_pi_over_lambda, add(alpha, beta)),
                                     mul(i_pi_over_lambda, sub(alpha, beta))};
    }
  }

  // The forward pass of one polarisation: the prefix products P_{m-1} and, at every depth, the
  // needles' terms.
  template <class V>
  void forward(std::size_t j, std::size_t pol, const Wavelength& w, const MediumTerms* terms,
               const Suffix<V>* suffix, const V& t, Scratch& scratch, Writer& write) const {
    using Ops = Values<V>;
    const PlainDivision<double> division;
    const std::size_t layers = this->layers();
    const std::size_t wavelengths = this->wavelengths();
    const V t2 = mul(t, t);
    const V minus_t2 = Ops::negated(t2);
    Factors<V>* factors = scratch.template factors<V>();
    typename Ops::Matrix prefix = Ops::lift(terms[0].boundary[pol]);  // P_{m-1}
    for (std::size_t m = 1; m <= layers; ++m) {
      const std::size_t first = starts_[m - 1];
      const std::size_t last = starts_[m];
      if (first < last) {
        couple(j, pol, terms[m].medium, scratch);
        const Complex host_over_q0 = div(division, terms[m].medium.n_cos, terms[0].medium.n_cos);
        const V r_factor = mul(host_over_q0, t2);
        for (std::size_t c = 0; c < candidates_; ++c) {
          const Coupling& k = scratch.couplings.data()[c];
          factors[c] = {mul(minus_t2, k.difference), mul(minus_t2, k.sum),
                        mul(scale(k.sum, 2.0), r_factor),
                        Ops::negated(mul(k.difference, r_factor))};
        }
      }
      for (std::size_t position = first; position < last; ++position) {
        const std::size_t i = order_[position];
        V front_plus;
        V front_minus;
        V back_plus;
        V back_minus;
        split(i, w, terms[m].medium, scratch.splits.data()[i], front_plus, front_minus, back_plus,
              back_minus);
        // The column behind the depth and the first row of the product in front of it.
        const V f0 = mul(back_minus, suffix[m].column[0]);
        const V f1 = mul(back_plus, suffix[m].column[1]);
        const V p0 = mul(prefix.m00, front_minus);
        const V p1 = mul(prefix.m01, front_plus);
        const V u = sub(mul(p0, f1), mul(p1, f0));
        const V v = sub(mul(p1, f1), mul(p0, f0));
        const V f0_f1 = mul(f0, f1);
        const V squares = add(mul(f0, f0), mul(f1, f1));
        for (std::size_t c = 0; c < candidates_; ++c) {
          const Factors<V>& k = factors[c];
          const std::size_t at = ((pol * candidates_ + c) * depths_ + i) * wavelengths + j;
          write(out_.dt + at, Ops::lower(add(mul(k.dt_difference, u), mul(k.dt_sum, v))));
          write(out_.dr + at, Ops::lower(add(mul(k.dr_sum, f0_f1), mul(k.dr_difference, squares))));
        }
      }
      if (m < layers) {
        prefix = matmul(matmul(prefix, Ops::propagation(suffix[m].e_minus, suffix[m].e_plus)),
                        Ops::lift(terms[m].boundary[pol]));
      }
    }
  }

  // The two parts' factors at depth i: those computed for the ordinary values, or again as Wide
  // exponentials.
  template <class V>
  void split(std::size_t i, const Wavelength& w, const Medium<double>& host, const Split& plain,
             V& front_plus, V& front_minus, V& back_plus, V& back_minus) const {
    if constexpr (std::is_same_v<V, Complex>) {
      front_plus = plain.front_plus;
      front_minus = plain.front_minus;
      back_plus = plain.back_plus;
      back_minus = plain.back_minus;
    } else {
      const PlainDivision<double> division;
      const double s = needles_.offset[i];
      const double h = stack().d[static_cast<std::size_t>(needles_.layer[i])];
      Complex z_plus;
      Complex z_minus;
      phase_exponents(division, host, w.lambda, s, z_plus, z_minus);
      Values<Wide>::exponentials(z_plus, z_minus, front_plus, front_minus);
      phase_exponents(division, host, w.lambda, h - s, z_plus, z_minus);
      Values<Wide>::exponentials(z_plus, z_minus, back_plus, back_minus);
    }
  }

  Needles needles_;
  NeedleOutput out_;
  const std::size_t* order_;
  const std::size_t* starts_;
  std::size_t candidates_;
  std::size_t depths_;
};

}  // namespace

Outcome<bool> needle_terms(const SingleStack& stack, const Needles& needles,
                           const NeedleOutput& out, WavelengthRange range) {
  if (range.count == 0) {
    return true;
  }
  const IeeeEnvironment ieee;
  auto order = order_depths(needles, stack.n.shape[0] - 2);
  if (!order) {
    return order.failure();
  }
  const NeedleEvaluator evaluator(stack, needles, out, order.value());
  std::atomic<bool> out_of_memory{false};
  auto piece = [&](std::size_t begin, std::size_t end) {
    auto scratch = make_scratch(evaluator.media(), evaluator.depths(), evaluator.candidates());
    if (!scratch) {
      out_of_memory.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t j = range.first + begin; j < range.first + end; ++j) {
      evaluator.evaluate(j, scratch.value());
    }
  };
  if (range.count <= SEQUENTIAL_LIMIT) {
    piece(0, range.count);
  } else {
    parallel_for(range.count, WAVELENGTHS_PER_BLOCK, RangeBody(piece));
  }
  if (out_of_memory.load(std::memory_order_relaxed)) {
    return Failure::out_of_memory();
  }
  return true;
}

}  // namespace filmox::tools
