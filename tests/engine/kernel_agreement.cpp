// Differential check of the transfer-matrix kernels: the step-by-step kernel `transfer_matrix`
// (reference_kernel.cpp) against the vector-lane kernel in each variant this processor runs
// (instruction sets, plain and fused division), on random stacks whose values include signed
// zeros, infinities, NaN, huge, tiny and subnormal numbers. Every element must agree bit for bit
// (any NaN matches any NaN).
//
// Usage: kernel_agreement <cases> <seed>; prints the number of cases and mismatches, exits 1 on
// the first mismatch after describing it.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/matrix_pairs.hpp"
#include "engine/transfer_matrix.hpp"
#include "reference_kernel.hpp"
#include "test_support.hpp"

using namespace filmox;
using filmox_test::Random;

namespace {

// Mostly ordinary physical values, sometimes the awkward ones.
double value(Random& random, double typical) {
  const double inf = std::numeric_limits<double>::infinity();
  switch (random.below(40)) {
    case 0:
      return 0.0;
    case 1:
      return -0.0;
    case 2:
      return inf;
    case 3:
      return -inf;
    case 4:
      return std::nan("");
    case 5:
      return 1e300;
    case 6:
      return -1e-300;
    case 7:
      return 4.9e-324;
    case 8:
      return typical * 1e6;
    case 9:
      return -typical * random.uniform();
    default:
      return typical * random.uniform();
  }
}

using filmox_test::same;

bool same(const TransferMatrix& x, const TransferMatrix& y) {
  for (int e = 0; e < 4; ++e) {
    if (!same(x.element[e].re, y.element[e].re) || !same(x.element[e].im, y.element[e].im)) {
      return false;
    }
  }
  return true;
}

void print(const char* label, const TransferMatrix& m) {
  std::printf("  %s:", label);
  for (int e = 0; e < 4; ++e) {
    std::printf(" (%a, %a)", m.element[e].re, m.element[e].im);
  }
  std::printf("\n");
}

// cexp_pair must equal two cexp calls for every combination of special parts, mirrored or not.
long check_exponential_pairs() {
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0,    -0.0, 1.0,  -1.0,         2.5,      -700.0,   710.0, 1e300,
                             -1e300, inf,  -inf, std::nan(""), 4.9e-324, 3.0e-310, 1e22};
  long mismatches = 0;
  for (double xp : specials) {
    for (double yp : specials) {
      for (double xm : specials) {
        for (double ym : {-yp, yp, 0.0, -0.0}) {
          Complex ep;
          Complex em;
          cexp_pair({xp, yp}, {xm, ym}, ep, em);
          const Complex rp = cexp({xp, yp});
          const Complex rm = cexp({xm, ym});
          if (!same(ep.re, rp.re) || !same(ep.im, rp.im) || !same(em.re, rm.re) ||
              !same(em.im, rm.im)) {
            std::printf("exponential pair (%a, %a), (%a, %a) differs\n", xp, yp, xm, ym);
            ++mismatches;
          }
        }
      }
    }
  }
  return mismatches;
}

// A stack whose indices are real (imaginary parts +0 or -0) in most media and wavelengths, as
// the kernel's real-arithmetic path takes them: dielectric values, values at and beyond the
// bounds of that path, media repeated two apart (periodic stacks), angles near the critical
// angle, and thicknesses and wavelengths that are zero, negative, tiny or huge now and then.
void lossless_stack(Random& random, std::size_t media, std::size_t count, std::vector<Complex>& n,
                    std::vector<double>& d, std::vector<double>& wl, double& theta) {
  const double bounds[] = {0x1p-32,
                           0x1.0000000000001p-32,
                           0x1.fffffffffffffp-33,
                           0x1p32,
                           0x1.fffffffffffffp31,
                           0x1.0000000000001p32,
                           1e-200,
                           1e200,
                           4.9e-324};
  const bool flat = random.below(2) == 0;  // one index per medium for every wavelength
  for (std::size_t m = 0; m < media; ++m) {
    for (std::size_t j = 0; j < count; ++j) {
      Complex& x = n[m * count + j];
      if (m >= 2 && random.below(3) == 0) {
        x = n[(m - 2) * count + j];
        continue;
      }
      if (flat && j > 0) {
        x = n[m * count];
        continue;
      }
      const double im = random.below(2) == 0 ? 0.0 : -0.0;
      switch (random.below(16)) {
        case 0:
          x = {bounds[random.below(9)], im};
          break;
        case 1:
          x = {1.0 + 3.0 * random.uniform(), 0.5 * random.uniform()};  // absorbing
          break;
        case 2:
          x = {-(1.0 + random.uniform()), im};
          break;
        default:
          x = {1.0 + 3.0 * random.uniform(), im};
      }
    }
  }
  const double h = 20.0 + 300.0 * random.uniform();
  for (std::size_t layer = 0; layer < d.size(); ++layer) {
    const double specials[] = {0.0, -0.0, -50.0, 1e-300, 1e300, 4.9e-324};
    d[layer] = random.below(10) == 0                ? specials[random.below(6)]
               : layer >= 2 && random.below(2) == 0 ? d[layer - 2]
                                                    : h * (random.below(2) == 0 ? 1.0 : 1.7);
  }
  for (auto& lambda : wl) {
    const double specials[] = {-500.0, 0.0, 1e300, std::numeric_limits<double>::infinity()};
    lambda = random.below(20) == 0 ? specials[random.below(4)] : 300.0 + 900.0 * random.uniform();
  }
  // Near the critical angle of the exit medium from the incidence medium now and then.
  const double ratio = n[(media - 1) * count].re / n[0].re;
  theta = random.below(4) == 0 && ratio > 0.0 && ratio < 1.0
              ? std::asin(ratio) * (1.0 + (random.uniform() - 0.5) * 1e-9)
              : (random.below(2) == 0 ? 1.0 : -1.0) * 1.5707963267948966 * random.uniform();
}

}  // namespace

int main(int argc, char** argv) {
  if (check_exponential_pairs() != 0) {
    return 1;
  }
  const long cases = argc > 1 ? std::atol(argv[1]) : 100000;
  Random random{argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1};
  if (random.state == 0) {
    random.state = 1;
  }
  const auto variants = kernel_variants();

  long mismatches = 0;
  for (long c = 0; c < cases; ++c) {
    const std::size_t media = 2 + random.below(8);
    const std::size_t count = 1 + random.below(9);
    // A quarter of the stacks get special values; a third are lossless-heavy.
    const std::uint64_t kind = random.below(12);
    const bool awkward = kind < 3;
    std::vector<Complex> n(media * count);
    std::vector<double> d(media - 2);
    std::vector<double> wl(count);
    double theta = 0.0;
    if (kind >= 8) {
      lossless_stack(random, media, count, n, d, wl, theta);
    } else {
      for (auto& x : n) {
        x = awkward ? Complex{value(random, 4.0), value(random, 3.0)}
                    : Complex{0.1 + 3.0 * random.uniform(),
                              random.below(3) == 0 ? 5.0 * random.uniform() : 0.0};
      }
      for (auto& h : d) {
        h = awkward ? value(random, 2000.0) : 500.0 * random.uniform();
      }
      for (auto& lambda : wl) {
        lambda = awkward ? value(random, 1000.0) : 300.0 + 900.0 * random.uniform();
      }
      theta = awkward ? value(random, 1.6) : 1.5707963267948966 * random.uniform();
      if (random.below(20) == 0) {
        theta = 1.5707963267948966;
      }
    }
    // Row-major n (media x wavelengths) in general; wavelength-major sometimes.
    StackView stack{};
    stack.d = {d.data(), {d.size()}, {1}};
    stack.wl = {wl.data(), {wl.size()}, {1}};
    if (random.below(2) == 0) {
      stack.n = {n.data(), {media, count}, {static_cast<std::ptrdiff_t>(count), 1}};
    } else {
      stack.n = {n.data(), {media, count}, {1, static_cast<std::ptrdiff_t>(media)}};
    }
    stack.theta = theta;

    // A tile of the wavelengths begin .. count-1.
    const std::size_t begin = random.below(count);
    std::vector<double> packed(packed_tile_doubles(media, count - begin));
    pack_tile(stack, begin, count - begin, packed.data());
    const PackedTile tile{packed.data(), media, count - begin};
    // Every wavelength of `pairs` from `begin` on against the reference kernel for `view`.
    auto agrees = [&](const char* name, const StackView& view,
                      const std::vector<MatrixPair>& pairs) {
      for (std::size_t j = begin; j < count; ++j) {
        auto s = transfer_matrix(view, j, Polarisation::S);
        auto p = transfer_matrix(view, j, Polarisation::P);
        if (!s || !p) {
          std::printf("case %ld: reference kernel failed\n", c);
          return false;
        }
        if (!same(s.value(), pairs[j].s) || !same(p.value(), pairs[j].p)) {
          std::printf("case %ld (%s): wavelength %zu of %zu, %zu media, theta %a\n", c, name, j,
                      count, media, theta);
          print("reference s", s.value());
          print("lanes     s", pairs[j].s);
          print("reference p", p.value());
          print("lanes     p", pairs[j].p);
          return false;
        }
      }
      return true;
    };
    for (const KernelVariant& variant : variants) {
      std::vector<MatrixPair> pairs(count);
      variant.run(tile, stack.d, std::sin(theta), pairs.data() + begin);
      if (!agrees(variant.name, stack, pairs)) {
        ++mismatches;
        return 1;
      }
    }
    // The tile's memo: filled by an evaluation with d, then serving other thicknesses (a batch's
    // stacks that share their indices), zero, negative and huge ones included.
    std::vector<double> memo_data(tile_memo_doubles(media, count - begin));
    std::vector<double> other(d.size());
    for (auto& h : other) {
      h = random.below(8) == 0 ? value(random, 2000.0) : 500.0 * random.uniform();
    }
    StackView other_stack = stack;
    other_stack.d = {other.data(), {other.size()}, {1}};
    for (const KernelVariant& variant : variants) {
      TileMemo memo{memo_data.data()};
      PackedTile with_memo = tile;
      with_memo.memo = &memo;
      std::vector<MatrixPair> pairs(count);
      variant.run(with_memo, stack.d, std::sin(theta), pairs.data() + begin);
      const bool filled = agrees(variant.name, stack, pairs);
      variant.run(with_memo, other_stack.d, std::sin(theta), pairs.data() + begin);
      if (!filled || !agrees(variant.name, other_stack, pairs)) {
        std::printf("  (with a memo%s)\n", memo.filled ? ", replayed" : "");
        ++mismatches;
        return 1;
      }
    }
  }
  std::printf("%ld cases, %zu variants, %ld mismatches\n", cases, variants.size(), mismatches);
  return 0;
}
