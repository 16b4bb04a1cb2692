// The fused division sequence of division.hpp against IEEE division, bit for bit.
//
// Usage: division_check <random pairs> <seed>
// Runs, four lanes at a time through the fused policy of this processor:
//   - every pair of significands within 4096 ulps of 1 or of 2, for numerator and denominator,
//     with random signs and exponents (where a wrong quotient could hide, see division.hpp);
//   - random pairs across the range, many with significands near all-ones or near 1;
//   - the edges of the range and every special class (zeros, subnormals, the largest and
//     smallest normal numbers, infinities, NaN) against ordinary operands.
// The policy must vouch for its quotients exactly when every operand is inside the range (NaN
// operands aside, which give NaN either way), and then every quotient must be the IEEE quotient
// (any NaN matches any NaN). Prints the number of pairs and exits 1 at the first failure; prints
// "skipped" and exits 0 on a processor without the fused multiply-add.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "engine/fused_division.hpp"
#include "test_support.hpp"

using namespace filmox;
using filmox_test::Random;
using filmox_test::same;

namespace {

#if defined(__x86_64__)
using Fused = Avx2FmaDivision;
#define FUSED_TARGET [[gnu::target("avx2,fma"), gnu::flatten, gnu::noinline]]
bool fused_supported() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
}
#elif defined(__aarch64__)
using Fused = NeonFmaDivision;
#define FUSED_TARGET [[gnu::flatten, gnu::noinline]]
bool fused_supported() {
  return true;
}
#else
using Fused = PlainDivision<Lanes>;  // no fused kernel on this architecture
#define FUSED_TARGET [[gnu::noinline]]
bool fused_supported() {
  return false;
}
#endif

constexpr std::size_t LANES = WAVELENGTHS_PER_BLOCK;

// One policy object, one denominator per lane shared by two numerators per lane (as the
// interface matrices share theirs). Vectors cross the call by pointer only.
FUSED_TARGET bool fused_quotients(const double* a, const double* a2, const double* b, double* q,
                                  double* q2) {
  Lanes va;
  Lanes va2;
  Lanes vb;
  std::memcpy(&va, a, sizeof va);
  std::memcpy(&va2, a2, sizeof va2);
  std::memcpy(&vb, b, sizeof vb);
  Fused division;
  const auto divisor = division.divisor(vb);
  Lanes vq;
  Lanes vq2;
  division.divide(va, divisor, vq);
  division.divide(va2, divisor, vq2);
  std::memcpy(q, &vq, sizeof vq);
  std::memcpy(q2, &vq2, sizeof vq2);
  return division.proven();
}

double from_bits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

bool inside(double x) {
  const double m = std::fabs(x);
  return m >= division_range::LOW && m <= division_range::HIGH;
}

// What the policy must vouch for: positive denominators inside the range, numerators zero or
// inside it in magnitude.
// (A numerator of exactly the lowest magnitude may be refused: the policy's test is one step
// conservative there.) Returns -1 when a NaN operand makes the answer irrelevant, or when only
// that conservative step separates the two answers.
int expected_proven(const double* a, const double* a2, const double* b) {
  bool proven = true;
  bool undecided = false;
  for (std::size_t l = 0; l < LANES; ++l) {
    for (double x : {a[l], a2[l], b[l]}) {
      if (std::isnan(x)) {
        undecided = true;
      }
    }
    if (!inside(b[l]) || b[l] < 0.0) {
      proven = false;
    }
    for (double x : {a[l], a2[l]}) {
      if (x != 0.0 && !inside(x)) {
        proven = false;
      }
      if (std::fabs(x) == division_range::LOW) {
        undecided = true;
      }
    }
  }
  return undecided ? -1 : (proven ? 1 : 0);
}

long pairs = 0;
long fast_pairs = 0;  // quotients the policy vouched for

// Checks one block of lanes; prints the first failure and exits.
void check(const double* a, const double* a2, const double* b) {
  double q[LANES];
  double q2[LANES];
  const bool proven = fused_quotients(a, a2, b, q, q2);
  const int expected = expected_proven(a, a2, b);
  pairs += 2 * LANES;
  if (expected >= 0 && proven != (expected == 1)) {
    std::printf("the policy %s vouch for lanes it %s:\n", proven ? "did" : "did not",
                proven ? "must not" : "must");
    for (std::size_t l = 0; l < LANES; ++l) {
      std::printf("  %a / %a, %a / %a\n", a[l], b[l], a2[l], b[l]);
    }
    std::exit(1);
  }
  if (!proven) {
    return;
  }
  fast_pairs += 2 * LANES;
  for (std::size_t l = 0; l < LANES; ++l) {
    if (!same(q[l], a[l] / b[l]) || !same(q2[l], a2[l] / b[l])) {
      std::printf("quotient differs: %a / %a = %a (fused %a); %a / %a = %a (fused %a)\n", a[l],
                  b[l], a[l] / b[l], q[l], a2[l], b[l], a2[l] / b[l], q2[l]);
      std::exit(1);
    }
  }
}

// A number with the given significand bits (52 fraction bits), exponent and sign.
double number(std::uint64_t fraction, int exponent, bool negative) {
  const std::uint64_t bits = (negative ? (1ULL << 63) : 0) |
                             (static_cast<std::uint64_t>(exponent + 1023) << 52) |
                             (fraction & ((1ULL << 52) - 1));
  return from_bits(bits);
}

// Significand k ulps above 1 (near_two false) or k + 1 ulps below 2 (near_two true).
std::uint64_t near_end(std::uint64_t k, bool near_two) {
  return near_two ? ((1ULL << 52) - 1 - k) : k;
}

int random_exponent(Random& random) {
  return -499 + static_cast<int>(random.below(999));  // [2^-499, 2^500)
}

void near_all_ones_and_one(Random& random) {
  constexpr std::uint64_t SPREAD = 4096;
  for (bool a_near_two : {false, true}) {
    for (bool b_near_two : {false, true}) {
      for (std::uint64_t i = 0; i < SPREAD; ++i) {
        for (std::uint64_t j = 0; j < SPREAD; j += LANES) {
          double a[LANES];
          double a2[LANES];
          double b[LANES];
          for (std::size_t l = 0; l < LANES; ++l) {
            a[l] = number(near_end(i, a_near_two), random_exponent(random), random.below(2) != 0);
            a2[l] = number(near_end(SPREAD - 1 - i, a_near_two), random_exponent(random),
                           random.below(2) != 0);
            b[l] = number(near_end(j + l, b_near_two), random_exponent(random), false);
          }
          check(a, a2, b);
        }
      }
    }
  }
}

double random_operand(Random& random) {
  std::uint64_t fraction = random.next();
  switch (random.below(8)) {
    case 0:
      fraction = near_end(random.below(1 << 20), true);
      break;
    case 1:
      fraction = near_end(random.below(1 << 20), false);
      break;
    default:
      break;
  }
  if (random.below(64) == 0) {
    return random.below(2) != 0 ? -0.0 : 0.0;
  }
  return number(fraction, random_exponent(random), random.below(2) != 0);
}

void random_pairs(Random& random, long count) {
  for (long c = 0; c < count; c += 2 * LANES) {
    double a[LANES];
    double a2[LANES];
    double b[LANES];
    for (std::size_t l = 0; l < LANES; ++l) {
      a[l] = random_operand(random);
      a2[l] = random_operand(random);
      do {
        b[l] = std::fabs(random_operand(random));  // a negative one only now and then
      } while (b[l] == 0.0);
      if (random.below(16) == 0) {
        b[l] = -b[l];
      }
    }
    check(a, a2, b);
  }
}

// Edges of the range and special classes, each against ordinary operands and each other.
void special_values(Random& random) {
  const double inf = std::numeric_limits<double>::infinity();
  const double low = division_range::LOW;
  const double high = division_range::HIGH;
  const double values[] = {0.0,
                           -0.0,
                           1.0,
                           -3.75,
                           low,
                           std::nextafter(low, 1.0),
                           std::nextafter(low, 0.0),
                           high,
                           std::nextafter(high, 0.0),
                           std::nextafter(high, inf),
                           -high,
                           0x1.fffffffffffffp-500,
                           0x1.fffffffffffffp499,
                           std::numeric_limits<double>::denorm_min(),
                           -0x0.fffffffffffffp-1022,
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           inf,
                           -inf,
                           std::nan("")};
  for (double x : values) {
    for (double y : values) {
      for (std::size_t lane = 0; lane < LANES; ++lane) {
        double a[LANES];
        double a2[LANES];
        double b[LANES];
        for (std::size_t l = 0; l < LANES; ++l) {
          a[l] = random_operand(random);
          a2[l] = random_operand(random);
          b[l] = number(random.next(), random_exponent(random), false);
        }
        a[lane] = x;
        b[lane] = y;
        check(a, a2, b);
        a2[lane] = y;
        b[lane] = x;
        check(a, a2, b);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!fused_supported()) {
    std::printf("skipped: no fused multiply-add\n");
    return 0;
  }
  const long count = argc > 1 ? std::atol(argv[1]) : 10000000;
  Random random{argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1};
  if (random.state == 0) {
    random.state = 1;
  }
  special_values(random);
  near_all_ones_and_one(random);
  random_pairs(random, count);
  std::printf("%ld pairs, %ld by the fused sequence, 0 mismatches\n", pairs, fast_pairs);
  return 0;
}
