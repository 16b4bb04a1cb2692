#include "tools_core/derivatives.hpp"

#include <atomic>
#include <cmath>
#include <type_traits>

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

// What the index derivatives need of medium m besides the medium itself; q^2 = n^2 - beta^2 is
// the argument of Snell's square root.
struct IndexTerms {
  Complex inverse_n;     // 1 / n
  Complex n_over_q2;     // n / q^2, d ln(q) / dn
  Complex half_over_q2;  // 1 / (2 q^2), -d ln(q) / d(beta^2)
};

IndexTerms index_terms(const Medium<double>& medium, const Complex& transverse) {
  const PlainDivision<double> division;
  const Complex q2 = sub(mul(medium.n, medium.n), transverse);
  const Complex inverse_q2 = reciprocal(division, q2);
  return {reciprocal(division, medium.n), div(division, medium.n, q2), scale(inverse_q2, 0.5)};
}

// The factors of boundary m, from medium a = m into b = m+1, in the index derivatives of t and r
// (derivatives.hpp), with respect to n_a, n_b and beta^2:
// - for dt, half the derivatives of v and w, which multiply A_m (x0 + x1) (1, 1) and
//   A_m (x0 - x1) (1, -1) in dM[:, 0] (dv/d(beta^2) = 0);
// - for dr, d ln(v) - d ln(w), which multiply (q_b / (2 q_0)) (f0^2 - f1^2) with f the amplitudes
//   at the front of medium b.
struct BoundaryDerivatives {
  Complex half_dv_a, half_dv_b;
  Complex half_dw_a, half_dw_b, half_dw_beta;
  Complex log_a, log_b, log_beta;
};

BoundaryDerivatives boundary_derivatives(const MediumTerms* terms, const IndexTerms* factors,
                                         std::size_t m, std::size_t pol) {
  const PlainDivision<double> division;
  const Medium<double>& a = terms[m].medium;
  const Medium<double>& b = terms[m + 1].medium;
  const IndexTerms& fa = factors[m];
  const IndexTerms& fb = factors[m + 1];
  BoundaryDerivatives out{};
  Complex w;
  if (pol == 0) {
    w = div(division, b.n_cos, a.n_cos);  // q_b / q_a
    out.half_dv_a = {0.0, 0.0};
    out.half_dv_b = {0.0, 0.0};
    out.half_dw_a = scale(mul(w, fa.n_over_q2), -0.5);
    out.half_dw_b = scale(mul(w, fb.n_over_q2), 0.5);
    out.log_a = fa.n_over_q2;
    out.log_b = {-fb.n_over_q2.re, -fb.n_over_q2.im};
  } else {
    const Complex v = div(division, b.n, a.n);
    w = div(division, mul(a.n, b.n_cos), mul(b.n, a.n_cos));  // n_a q_b / (n_b q_a)
    out.half_dv_a = scale(mul(v, fa.inverse_n), -0.5);
    out.half_dv_b = scale(mul(v, fb.inverse_n), 0.5);
    out.half_dw_a = scale(mul(w, sub(fa.inverse_n, fa.n_over_q2)), 0.5);
    out.half_dw_b = scale(mul(w, sub(fb.n_over_q2, fb.inverse_n)), 0.5);
    out.log_a = sub(fa.n_over_q2, scale(fa.inverse_n, 2.0));
    out.log_b = sub(scale(fb.inverse_n, 2.0), fb.n_over_q2);
  }
  out.half_dw_beta = scale(mul(w, sub(fa.half_over_q2, fb.half_over_q2)), 0.5);
  out.log_beta = sub(fb.half_over_q2, fa.half_over_q2);
  return out;
}

// The forward and backward amplitudes at the front of a medium.
template <class V>
struct Amplitudes {
  V v;
  V w;
};

struct Scratch {
  Buffer<MediumTerms> terms;
  Buffer<IndexTerms> index;
  Buffer<Suffix<Complex>> plain;
  Buffer<Suffix<Wide>> wide;
  Buffer<Amplitudes<Complex>> plain_fronts;
  Buffer<Amplitudes<Wide>> wide_fronts;

  template <class V>
  Amplitudes<V>* fronts() {
    if constexpr (std::is_same_v<V, Complex>) {
      return plain_fronts.data();
    } else {
      return wide_fronts.data();
    }
  }
};

Outcome<Scratch> make_scratch(std::size_t media) {
  auto terms = Buffer<MediumTerms>::allocate(media);
  auto index = Buffer<IndexTerms>::allocate(media);
  auto plain = Buffer<Suffix<Complex>>::allocate(media);
  auto wide = Buffer<Suffix<Wide>>::allocate(media);
  auto plain_fronts = Buffer<Amplitudes<Complex>>::allocate(media);
  auto wide_fronts = Buffer<Amplitudes<Wide>>::allocate(media);
  if (!terms || !index || !plain || !wide || !plain_fronts || !wide_fronts) {
    return Failure::out_of_memory();
  }
  return Scratch{std::move(terms).value(),        std::move(index).value(),
                 std::move(plain).value(),        std::move(wide).value(),
                 std::move(plain_fronts).value(), std::move(wide_fronts).value()};
}

class Analyser : public StackReader {
 public:
  Analyser(const SingleStack& stack, const StackAnalysis& out) : StackReader(stack), out_(out) {}

  void evaluate(std::size_t j, Scratch& scratch) const {
    MediumTerms* terms = scratch.terms.data();
    const Wavelength w = prepare(j, terms);
    if (out_.dr_dn != nullptr) {
      for (std::size_t m = 0; m < media(); ++m) {
        scratch.index.data()[m] = index_terms(terms[m].medium, w.transverse);
      }
    }
    for (std::size_t pol = 0; pol < POLARISATIONS; ++pol) {
      const std::size_t at = pol * wavelengths() + j;
      evaluate_polarisation(
          *this, j, pol, w, terms, scratch.plain.data(), scratch.wide.data(), out_.r + at,
          out_.t + at,
          [&]<class V>(const Suffix<V>* suffix, const V& r, const V& t, Writer& write) {
            passes(j, pol, scratch, suffix, r, t, write);
          });
    }
  }

 private:
  // The fields and the forward pass of one polarisation, from the suffix columns.
  template <class V>
  void passes(std::size_t j, std::size_t pol, Scratch& scratch, const Suffix<V>* suffix, const V& r,
              const V& t, Writer& write) const {
    using Ops = Values<V>;
    constexpr bool wide = std::is_same_v<V, Wide>;
    const MediumTerms* terms = scratch.terms.data();
    const IndexTerms* factors = scratch.index.data();
    const std::size_t media = this->media();
    const std::size_t layers = this->layers();
    const std::size_t wavelengths = this->wavelengths();
    const bool thickness = out_.dr != nullptr && layers > 0;
    const bool indices = out_.dr_dn != nullptr;

    // The amplitudes at the front of every medium: (1, r), t E_m c_m, (t, 0).
    Amplitudes<V>* front = scratch.template fronts<V>();
    if (out_.v != nullptr || indices || (thickness && wide)) {
      front[0] = {Ops::lift(Complex{1.0, 0.0}), r};
      for (std::size_t m = 1; m <= layers; ++m) {
        front[m] = {mul(t, mul(suffix[m].e_minus, suffix[m].column[0])),
                    mul(t, mul(suffix[m].e_plus, suffix[m].column[1]))};
      }
      front[media - 1] = {t, Ops::lift(Complex{0.0, 0.0})};
    }
    if (out_.v != nullptr) {
      for (std::size_t m = 0; m < media; ++m) {
        const std::size_t at = (pol * media + m) * wavelengths + j;
        write(out_.v + at, Ops::lower(front[m].v));
        write(out_.w + at, Ops::lower(front[m].w));
      }
    }
    if (!thickness && !indices) {
      return;
    }
    const PlainDivision<double> division;
    const auto by_m00 = Ops::divisor(suffix[0].column[0]);
    // dt from the change d0 of M00, dr from the change (d0, d1) of the first column of M.
    auto transmission = [&](const V& d0) {
      return Ops::lower(Ops::over(Ops::negated(mul(t, d0)), by_m00));
    };
    auto reflection = [&](const V& d0, const V& d1) {
      return Ops::lower(Ops::over(sub(d1, mul(r, d0)), by_m00));
    };
    // Reciprocity: with M = L R, (-r, 1) L = det(L) / M00 (-R10, R00), and the determinant of
    // every interface matrix is q_b / q_a, of every propagation matrix 1, so that of a prefix
    // product up to medium m is q_m / q_0. dr = (-r, 1) dM[:, 0] / M00 is therefore a product
    // of the amplitudes at the change itself, without the cancellation of dM10 - r dM00, which
    // leaves rounding noise where r hardly depends on the parameter (behind an opaque layer):
    //     dr/dh_m = 2 i delta_m (q_m / q_0) v_m w_m,
    // and for boundary m, with f the amplitudes at the front of medium m+1,
    //     dr = (q_{m+1} / (2 q_0)) (d ln v - d ln w) (f0^2 - f1^2).
    const Complex& q0 = terms[0].medium.n_cos;
    auto over_q0 = [&](const Complex& q) { return div(division, q, q0); };
    // dr/dh_m by the amplitudes.
    auto thickness_reflection = [&](std::size_t m) {
      const Complex factor = mul(scale(terms[m].i_delta_plus, 2.0), over_q0(terms[m].medium.n_cos));
      return mul(factor, mul(front[m].v, front[m].w));
    };
    Complex* dr = thickness ? out_.dr + (pol * wavelengths + j) * layers : nullptr;
    Complex* dt = thickness ? out_.dt + (pol * wavelengths + j) * layers : nullptr;
    Complex* dr_dn = indices ? out_.dr_dn + (pol * wavelengths + j) * media : nullptr;
    Complex* dt_dn = indices ? out_.dt_dn + (pol * wavelengths + j) * media : nullptr;

    const V zero = Ops::lift(Complex{0.0, 0.0});
    // The derivatives with respect to n of the medium whose factors are being summed (M00 for
    // dt, r itself for dr), those of medium 0 (completed last at a fixed angle), and those with
    // respect to beta^2.
    V open_m00 = zero;
    V open_r = zero;
    V first_m00 = zero;
    V first_r = zero;
    V beta_m00 = zero;
    V beta_r = zero;
    typename Ops::Matrix prefix = Ops::lift(terms[0].boundary[pol]);  // P_{m-1}
    typename Ops::Matrix a{};                                         // A_m = P_{m-1} E_m
    for (std::size_t m = 0; m <= layers; ++m) {
      if (m >= 1) {
        // Layer m: dM[:, 0] / dh_m = P_{m-1} E_m diag(-i delta, +i delta) c_m.
        const MediumTerms& s = terms[m];
        const V g0 = mul(s.i_delta_minus, mul(suffix[m].e_minus, suffix[m].column[0]));
        const V g1 = mul(s.i_delta_plus, mul(suffix[m].e_plus, suffix[m].column[1]));
        const V dm00 = add(mul(prefix.m00, g0), mul(prefix.m01, g1));
        if (thickness) {
          write(dt + (m - 1), transmission(dm00));
          if constexpr (wide) {
            write(dr + (m - 1), Ops::lower(thickness_reflection(m)));
          } else {
            write(dr + (m - 1), reflection(dm00, add(mul(prefix.m10, g0), mul(prefix.m11, g1))));
          }
        }
        if (indices) {
          // The phase delta h of the layer: h n / q^2 (and -h / (2 q^2) for beta^2) times the
          // thickness derivative.
          const double h = stack().d[m - 1];
          const Complex along_n = scale(factors[m].n_over_q2, h);
          const V dr_dh = thickness_reflection(m);
          open_m00 = add(open_m00, mul(along_n, dm00));
          open_r = add(open_r, mul(along_n, dr_dh));
          if (by_angle()) {
            const Complex along_beta = scale(factors[m].half_over_q2, -h);
            beta_m00 = add(beta_m00, mul(along_beta, dm00));
            beta_r = add(beta_r, mul(along_beta, dr_dh));
          }
        }
        if (m < layers || indices) {
          a = matmul(prefix, Ops::propagation(suffix[m].e_minus, suffix[m].e_plus));
        }
      }
      if (indices) {
        // Boundary m. For dt, A_m dD_m x_m with dD x = (dv/2) (x0 + x1) (1, 1) + (dw/2) (x0 - x1)
        // (1, -1), first row only; for dr, the amplitudes at the front of medium m+1.
        const V sum = add(suffix[m].next[0], suffix[m].next[1]);
        const V difference = sub(suffix[m].next[0], suffix[m].next[1]);
        const V along_v = m == 0 ? sum : mul(add(a.m00, a.m01), sum);
        const V along_w = m == 0 ? difference : mul(sub(a.m00, a.m01), difference);
        const Amplitudes<V>& f = front[m + 1];
        const V amplitudes =
            mul(scale(over_q0(terms[m + 1].medium.n_cos), 0.5), mul(add(f.v, f.w), sub(f.v, f.w)));
        const BoundaryDerivatives c = boundary_derivatives(terms, factors, m, pol);
        open_m00 = add(open_m00, add(mul(c.half_dv_a, along_v), mul(c.half_dw_a, along_w)));
        open_r = add(open_r, mul(c.log_a, amplitudes));
        // Medium m is complete (medium 0 at a fixed angle once the whole stack is summed).
        if (m == 0 && by_angle()) {
          first_m00 = open_m00;
          first_r = open_r;
        } else {
          write(dt_dn + m, transmission(open_m00));
          write(dr_dn + m, Ops::lower(open_r));
        }
        open_m00 = add(mul(c.half_dv_b, along_v), mul(c.half_dw_b, along_w));
        open_r = mul(c.log_b, amplitudes);
        if (by_angle()) {
          beta_m00 = add(beta_m00, mul(c.half_dw_beta, along_w));
          beta_r = add(beta_r, mul(c.log_beta, amplitudes));
        }
      }
      if (m >= 1 && m < layers) {
        prefix = matmul(a, Ops::lift(terms[m].boundary[pol]));
      }
    }
    if (indices) {
      write(dt_dn + (media - 1), transmission(open_m00));
      write(dr_dn + (media - 1), Ops::lower(open_r));
      if (by_angle()) {
        // beta^2 = n_0^2 sin^2(theta_0): d(beta^2) / dn_0 = 2 n_0 sin^2(theta_0).
        const Complex along = scale(index(0, j), 2.0 * (sin_theta() * sin_theta()));
        write(dt_dn, transmission(add(first_m00, mul(along, beta_m00))));
        write(dr_dn, Ops::lower(add(first_r, mul(along, beta_r))));
      }
    }
  }

  StackAnalysis out_;
};

}  // namespace

Outcome<bool> analyse_stack(const SingleStack& stack, const StackAnalysis& out,
                            WavelengthRange range) {
  if (range.count == 0) {
    return true;
  }
  const IeeeEnvironment ieee;
  const Analyser analyser(stack, out);
  std::atomic<bool> out_of_memory{false};
  auto piece = [&](std::size_t begin, std::size_t end) {
    auto scratch = make_scratch(analyser.media());
    if (!scratch) {
      out_of_memory.store(true, std::memory_order_relaxed);
      return;
    }
    for (std::size_t j = range.first + begin; j < range.first + end; ++j) {
      analyser.evaluate(j, scratch.value());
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

Outcome<bool> analyse_stack(const SingleStack& stack, const StackAnalysis& out) {
  return analyse_stack(stack, out, {0, stack.wl.shape[0]});
}

}  // namespace filmox::tools
