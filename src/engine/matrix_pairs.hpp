// The instruction-set variants behind `transfer_matrix_pairs`, for the tests that compare them
// and the benchmarks that time them.
#pragma once

#include <cstddef>
#include <span>

#include "engine/transfer_matrix.hpp"

namespace filmox {

struct KernelVariant {
  const char* name;
  void (*run)(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
              MatrixPair* out);
  bool fused_division;  // quotients from a shared reciprocal and fused multiply-adds
};

// Every variant this processor can run, widest instruction set first, the fused-division variant
// of an instruction set before its plain one. All of them give the same bits.
std::span<const KernelVariant> kernel_variants();

}  // namespace filmox
