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

#include "engine/lanes.hpp"
#include "engine/matrix_pairs.hpp"
#include "engine/transfer_matrix.hpp"

namespace filmox {

namespace {

using lanes::ComplexLanes;
using lanes::Lanes;
using lanes::WIDTH;

struct MediumLanes {
  ComplexLanes n;
  ComplexLanes cos;        // complex cosine of the propagation angle
  ComplexLanes n_cos;      // n cos, the s admittance term
  ComplexLanes two_n_cos;  // (n + n) cos, numerator of t for a boundary leaving this medium
};

struct MatrixLanes {
  ComplexLanes m00, m01, m10, m11;
};

FILMOX_INLINE MediumLanes medium(const ComplexLanes& n, const ComplexLanes& transverse_squared) {
  const ComplexLanes z = lanes::sub(lanes::mul(n, n), transverse_squared);
  ComplexLanes q;
  for (std::size_t l = 0; l < WIDTH; ++l) {
    lanes::set_lane(q, l, csqrt(lanes::lane(z, l)));
  }
  const ComplexLanes cos = lanes::div(q, n);
  return {n, cos, lanes::mul(n, cos), lanes::mul(lanes::add(n, n), cos)};
}

FILMOX_INLINE MatrixLanes matmul(const MatrixLanes& f, const MatrixLanes& g) {
  using lanes::add;
  using lanes::mul;
  return {add(mul(f.m00, g.m00), mul(f.m01, g.m10)), add(mul(f.m00, g.m01), mul(f.m01, g.m11)),
          add(mul(f.m10, g.m00), mul(f.m11, g.m10)), add(mul(f.m10, g.m01), mul(f.m11, g.m11))};
}

// D = (1 / t) [[1, r], [r, 1]] with r = (X - Y) / (X + Y) and t = 2 n_a cos_a / (X + Y).
FILMOX_INLINE MatrixLanes interface(const ComplexLanes& x, const ComplexLanes& y,
                                    const ComplexLanes& two_n_cos_a) {
  const ComplexLanes sigma = lanes::add(x, y);
  const ComplexLanes r = lanes::div(lanes::sub(x, y), sigma);
  const ComplexLanes t = lanes::div(two_n_cos_a, sigma);
  const ComplexLanes a = lanes::reciprocal(t);
  const ComplexLanes b = lanes::div(r, t);
  return {a, b, b, a};
}

FILMOX_INLINE MatrixLanes interface_s(const MediumLanes& a, const MediumLanes& b) {
  return interface(a.n_cos, b.n_cos, a.two_n_cos);
}

FILMOX_INLINE MatrixLanes interface_p(const MediumLanes& a, const MediumLanes& b) {
  return interface(lanes::mul(b.n, a.cos), lanes::mul(a.n, b.cos), a.two_n_cos);
}

FILMOX_INLINE void store(const MatrixLanes& m, std::size_t l, TransferMatrix& out) {
  out.element[0] = lanes::lane(m.m00, l);
  out.element[1] = lanes::lane(m.m10, l);
  out.element[2] = lanes::lane(m.m01, l);
  out.element[3] = lanes::lane(m.m11, l);
}

// One block of up to WIDTH wavelengths starting at `first`; unused lanes repeat the last
// wavelength and are not stored.
FILMOX_INLINE void block(const StackView& stack, double sin_theta, std::size_t first,
                         std::size_t count, MatrixPair* out) {
  const std::size_t media = stack.n.shape[0];
  std::size_t column[WIDTH];
  for (std::size_t l = 0; l < WIDTH; ++l) {
    column[l] = first + std::min(l, count - 1);
  }
  auto indices = [&](std::size_t m) {
    ComplexLanes n;
    for (std::size_t l = 0; l < WIDTH; ++l) {
      lanes::set_lane(n, l, stack.n(m, column[l]));
    }
    return n;
  };

  Lanes lambda;
  for (std::size_t l = 0; l < WIDTH; ++l) {
    lambda[l] = stack.wl[column[l]];
  }
  const ComplexLanes n0 = indices(0);
  const ComplexLanes k = lanes::scale(n0, lanes::broadcast(sin_theta));
  const ComplexLanes transverse_squared = lanes::mul(k, k);

  MediumLanes a = medium(n0, transverse_squared);
  MediumLanes b = medium(indices(1), transverse_squared);
  MatrixLanes ms = interface_s(a, b);
  MatrixLanes mp = interface_p(a, b);

  const Lanes two_pi = lanes::broadcast(TWO_PI);
  const ComplexLanes plus_i = lanes::broadcast(PLUS_I);
  const ComplexLanes minus_i = lanes::broadcast(MINUS_I);
  const ComplexLanes zero = lanes::broadcast(Complex{0.0, 0.0});
  for (std::size_t layer = 1; layer + 1 < media; ++layer) {
    const Lanes h = lanes::broadcast(stack.d[layer - 1]);
    a = b;
    b = medium(indices(layer + 1), transverse_squared);

    // delta h is the layer's complex phase thickness 2 pi n cos h / lambda.
    const ComplexLanes delta =
        lanes::divide_real(lanes::mul(a.n, lanes::scale(a.cos, two_pi)), lambda);
    const ComplexLanes z_plus = lanes::scale(lanes::mul(delta, plus_i), h);
    const ComplexLanes z_minus = lanes::scale(lanes::mul(delta, minus_i), h);
    ComplexLanes e_plus;
    ComplexLanes e_minus;
    for (std::size_t l = 0; l < WIDTH; ++l) {
      Complex ep;
      Complex em;
      cexp_pair(lanes::lane(z_plus, l), lanes::lane(z_minus, l), ep, em);
      lanes::set_lane(e_plus, l, ep);
      lanes::set_lane(e_minus, l, em);
    }
    const MatrixLanes e{e_minus, zero, zero, e_plus};
    ms = matmul(matmul(ms, e), interface_s(a, b));
    mp = matmul(matmul(mp, e), interface_p(a, b));
  }

  for (std::size_t l = 0; l < count; ++l) {
    store(ms, l, out[first + l].s);
    store(mp, l, out[first + l].p);
  }
}

FILMOX_INLINE void blocks(const StackView& stack, double sin_theta, std::size_t begin,
                          std::size_t end, MatrixPair* out) {
  for (std::size_t first = begin; first < end; first += WIDTH) {
    block(stack, sin_theta, first, std::min(WIDTH, end - first), out);
  }
}

}  // namespace

void transfer_matrix_pairs_baseline(const StackView& stack, double sin_theta, std::size_t begin,
                                    std::size_t end, MatrixPair* out) {
  blocks(stack, sin_theta, begin, end, out);
}

#if FILMOX_HAVE_AVX2
[[gnu::target("avx2")]] void transfer_matrix_pairs_avx2(const StackView& stack, double sin_theta,
                                                        std::size_t begin, std::size_t end,
                                                        MatrixPair* out) {
  blocks(stack, sin_theta, begin, end, out);
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}
#endif

void transfer_matrix_pairs(const StackView& stack, double sin_theta, std::size_t begin,
                           std::size_t end, MatrixPair* out) {
#if FILMOX_HAVE_AVX2
  static const bool avx2 = cpu_has_avx2();
  if (avx2) {
    transfer_matrix_pairs_avx2(stack, sin_theta, begin, end, out);
    return;
  }
#endif
  transfer_matrix_pairs_baseline(stack, sin_theta, begin, end, out);
}

}  // namespace filmox
