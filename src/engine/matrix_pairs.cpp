// Transfer matrices of many wavelengths, both polarisations, in vector lanes.
//
// The work of one wavelength and layer splits into the C-library calls (the complex square root
// of Snell's law and the two exponentials of the propagation matrix), made lane by lane, and the
// complex arithmetic around them (cosines, Fresnel coefficients, interface matrices and the 2x2
// products), made on a block of wavelengths at once. Snell's law, the phase terms and the
// exponentials do not depend on the polarisation and are shared by s and p; the products n_m cos_m
// serve both boundaries of a medium. Every value is produced by the same operations in the same
// order as in `transfer_matrix`, so the results are identical to it bit for bit, whichever
// instruction set runs them.
#include <algorithm>
#include <cmath>

#include "engine/lanes.hpp"
#include "engine/matrix_pairs.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox {

namespace {

using lanes::ComplexLanes;
using lanes::width;

template <class V>
struct MediumLanes {
  ComplexLanes<V> n;
  ComplexLanes<V> cos;        // complex cosine of the propagation angle
  ComplexLanes<V> n_cos;      // n cos, the s admittance term
  ComplexLanes<V> two_n_cos;  // (n + n) cos, numerator of t for a boundary leaving this medium
};

template <class V>
struct MatrixLanes {
  ComplexLanes<V> m00, m01, m10, m11;
};

// The principal square root lane by lane. When every lane has a zero imaginary part and a real part
// with clear sign bit (a lossless medium below the critical angle), the root is (sqrt(re), im) in
// every lane, computed without leaving the vector.
template <class V>
FILMOX_INLINE ComplexLanes<V> principal_sqrt(const ComplexLanes<V>& z) {
  ComplexLanes<V> q;
  if (lanes::all<V>((z.im == 0.0) & lanes::sign_clear(z.re))) {
    for (std::size_t l = 0; l < width<V>; ++l) {
      q.re[l] = std::sqrt(z.re[l]);
    }
    q.im = z.im;
    return q;
  }
  for (std::size_t l = 0; l < width<V>; ++l) {
    lanes::set_lane(q, l, csqrt(lanes::lane(z, l)));
  }
  return q;
}

// e^{z+} and e^{z-} lane by lane, as `cexp_pair` computes them. When every lane takes its shared
// sine-and-cosine path, only the C-library calls are made lane by lane; exp is skipped for zero
// real parts (a lossless layer), where it is exactly 1.
template <class V>
FILMOX_INLINE void exponentials(const ComplexLanes<V>& z_plus, const ComplexLanes<V>& z_minus,
                                ComplexLanes<V>& e_plus, ComplexLanes<V>& e_minus) {
  const V y = z_plus.im;
  if (!lanes::all<V>(lanes::finite(z_plus.re) & lanes::finite(z_minus.re) & lanes::finite(y) &
                     (y != 0.0) & (z_minus.im == -y))) {
    for (std::size_t l = 0; l < width<V>; ++l) {
      Complex ep;
      Complex em;
      cexp_pair(lanes::lane(z_plus, l), lanes::lane(z_minus, l), ep, em);
      lanes::set_lane(e_plus, l, ep);
      lanes::set_lane(e_minus, l, em);
    }
    return;
  }
  V c;
  V s;
  for (std::size_t l = 0; l < width<V>; ++l) {
    c[l] = std::cos(y[l]);
    s[l] = std::sin(y[l]);
  }
  V rho_plus = lanes::broadcast<V>(1.0);
  V rho_minus = rho_plus;
  if (!lanes::all<V>((z_plus.re == 0.0) & (z_minus.re == 0.0))) {
    for (std::size_t l = 0; l < width<V>; ++l) {
      rho_plus[l] = z_plus.re[l] == 0.0 ? 1.0 : std::exp(z_plus.re[l]);
      rho_minus[l] = z_minus.re[l] == 0.0 ? 1.0 : std::exp(z_minus.re[l]);
    }
  }
  e_plus = {rho_plus * c, rho_plus * s};
  e_minus = {rho_minus * c, rho_minus * -s};
}

template <class V>
FILMOX_INLINE MediumLanes<V> medium(const ComplexLanes<V>& n,
                                    const ComplexLanes<V>& transverse_squared) {
  const ComplexLanes<V> z = lanes::sub(lanes::mul(n, n), transverse_squared);
  const ComplexLanes<V> cos = lanes::div(principal_sqrt(z), n);
  return {n, cos, lanes::mul(n, cos), lanes::mul(lanes::add(n, n), cos)};
}

template <class V>
FILMOX_INLINE MatrixLanes<V> matmul(const MatrixLanes<V>& f, const MatrixLanes<V>& g) {
  using lanes::add;
  using lanes::mul;
  return {add(mul(f.m00, g.m00), mul(f.m01, g.m10)), add(mul(f.m00, g.m01), mul(f.m01, g.m11)),
          add(mul(f.m10, g.m00), mul(f.m11, g.m10)), add(mul(f.m10, g.m01), mul(f.m11, g.m11))};
}

// D = (1 / t) [[1, r], [r, 1]] with r = (X - Y) / (X + Y) and t = 2 n_a cos_a / (X + Y).
template <class V>
FILMOX_INLINE MatrixLanes<V> interface(const ComplexLanes<V>& x, const ComplexLanes<V>& y,
                                       const ComplexLanes<V>& two_n_cos_a) {
  const ComplexLanes<V> sigma = lanes::add(x, y);
  const ComplexLanes<V> r = lanes::div(lanes::sub(x, y), sigma);
  const ComplexLanes<V> t = lanes::div(two_n_cos_a, sigma);
  const ComplexLanes<V> a = lanes::reciprocal(t);
  const ComplexLanes<V> b = lanes::div(r, t);
  return {a, b, b, a};
}

template <class V>
FILMOX_INLINE MatrixLanes<V> interface_s(const MediumLanes<V>& a, const MediumLanes<V>& b) {
  return interface(a.n_cos, b.n_cos, a.two_n_cos);
}

template <class V>
FILMOX_INLINE MatrixLanes<V> interface_p(const MediumLanes<V>& a, const MediumLanes<V>& b) {
  return interface(lanes::mul(b.n, a.cos), lanes::mul(a.n, b.cos), a.two_n_cos);
}

template <class V>
FILMOX_INLINE void store(const MatrixLanes<V>& m, std::size_t l, TransferMatrix& out) {
  out.element[0] = lanes::lane(m.m00, l);
  out.element[1] = lanes::lane(m.m10, l);
  out.element[2] = lanes::lane(m.m01, l);
  out.element[3] = lanes::lane(m.m11, l);
}

// One block of up to width<V> wavelengths starting at `first`; unused lanes repeat the last
// wavelength and are not stored.
template <class V>
FILMOX_INLINE void block(const StackView& stack, double sin_theta, std::size_t first,
                         std::size_t count, MatrixPair* out) {
  constexpr std::size_t W = width<V>;
  const std::size_t media = stack.n.shape[0];
  std::size_t column[W];
  for (std::size_t l = 0; l < W; ++l) {
    column[l] = first + std::min(l, count - 1);
  }
  auto indices = [&](std::size_t m) {
    ComplexLanes<V> n;
    for (std::size_t l = 0; l < W; ++l) {
      lanes::set_lane(n, l, stack.n(m, column[l]));
    }
    return n;
  };

  V lambda;
  for (std::size_t l = 0; l < W; ++l) {
    lambda[l] = stack.wl[column[l]];
  }
  const ComplexLanes<V> n0 = indices(0);
  const ComplexLanes<V> k = lanes::scale(n0, lanes::broadcast<V>(sin_theta));
  const ComplexLanes<V> transverse_squared = lanes::mul(k, k);

  MediumLanes<V> a = medium(n0, transverse_squared);
  MediumLanes<V> b = medium(indices(1), transverse_squared);
  MatrixLanes<V> ms = interface_s(a, b);
  MatrixLanes<V> mp = interface_p(a, b);

  const V two_pi = lanes::broadcast<V>(TWO_PI);
  const ComplexLanes<V> plus_i = lanes::broadcast<V>(PLUS_I);
  const ComplexLanes<V> minus_i = lanes::broadcast<V>(MINUS_I);
  const ComplexLanes<V> zero = lanes::broadcast<V>(Complex{0.0, 0.0});
  for (std::size_t layer = 1; layer + 1 < media; ++layer) {
    const V h = lanes::broadcast<V>(stack.d[layer - 1]);
    a = b;
    b = medium(indices(layer + 1), transverse_squared);

    // delta h is the layer's complex phase thickness 2 pi n cos h / lambda.
    const ComplexLanes<V> delta =
        lanes::divide_real(lanes::mul(a.n, lanes::scale(a.cos, two_pi)), lambda);
    const ComplexLanes<V> z_plus = lanes::scale(lanes::mul(delta, plus_i), h);
    const ComplexLanes<V> z_minus = lanes::scale(lanes::mul(delta, minus_i), h);
    ComplexLanes<V> e_plus;
    ComplexLanes<V> e_minus;
    exponentials(z_plus, z_minus, e_plus, e_minus);
    const MatrixLanes<V> e{e_minus, zero, zero, e_plus};
    ms = matmul(matmul(ms, e), interface_s(a, b));
    mp = matmul(matmul(mp, e), interface_p(a, b));
  }

  for (std::size_t l = 0; l < count; ++l) {
    store(ms, l, out[first + l].s);
    store(mp, l, out[first + l].p);
  }
}

template <std::size_t Width>
FILMOX_INLINE void blocks(const StackView& stack, double sin_theta, std::size_t begin,
                          std::size_t end, MatrixPair* out) {
  for (std::size_t first = begin; first < end; first += Width) {
    block<lanes::Lanes<Width>>(stack, sin_theta, first, std::min(Width, end - first), out);
  }
}

}  // namespace

void transfer_matrix_pairs_baseline(const StackView& stack, double sin_theta, std::size_t begin,
                                    std::size_t end, MatrixPair* out) {
  blocks<BASELINE_WIDTH>(stack, sin_theta, begin, end, out);
}

#if FILMOX_HAVE_X86_VARIANTS
[[gnu::target("avx2")]] void transfer_matrix_pairs_avx2(const StackView& stack, double sin_theta,
                                                        std::size_t begin, std::size_t end,
                                                        MatrixPair* out) {
  blocks<4>(stack, sin_theta, begin, end, out);
}
#endif

KernelVariant best_kernel_variant() {
#if FILMOX_HAVE_X86_VARIANTS
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") != 0) {
    return transfer_matrix_pairs_avx2;
  }
#endif
  return transfer_matrix_pairs_baseline;
}

void transfer_matrix_pairs(const StackView& stack, double sin_theta, std::size_t begin,
                           std::size_t end, MatrixPair* out) {
  static const KernelVariant best = best_kernel_variant();
  best(stack, sin_theta, begin, end, out);
}

}  // namespace filmox
