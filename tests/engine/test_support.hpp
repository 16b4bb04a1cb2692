// What the engine drivers share: a small random generator and the bitwise comparison of results.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

// Kept out of the engine's namespace, so that no name here can meet one of the engine's.
namespace filmox_test {

// xorshift64: fast, reproducible from its seed, good enough to pick test values.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1p-53; }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// The same bits, or both NaN (NaN sign and payload are not compared).
inline bool same(double x, double y) {
  if (std::isnan(x) && std::isnan(y)) {
    return true;
  }
  return std::memcmp(&x, &y, sizeof x) == 0;
}

}  // namespace filmox_test
