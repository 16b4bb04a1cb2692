// The instruction-set variants behind `transfer_matrix_pairs`, for tests that compare them.
#pragma once

#include <cstddef>

#include "engine/transfer_matrix.hpp"

#if defined(__x86_64__)
#define FILMOX_HAVE_X86_VARIANTS 1
#else
#define FILMOX_HAVE_X86_VARIANTS 0
#endif

namespace filmox {

using KernelVariant = void (*)(const StackView&, double, std::size_t, std::size_t, MatrixPair*);

// Lanes of the portable variant (two SSE2 registers per value on x86-64).
inline constexpr std::size_t BASELINE_WIDTH = 4;

// Portable vector code, for any processor.
void transfer_matrix_pairs_baseline(const StackView& stack, double sin_theta, std::size_t begin,
                                    std::size_t end, MatrixPair* out);

#if FILMOX_HAVE_X86_VARIANTS
// Four lanes in 256-bit AVX2 registers. (Eight lanes in AVX-512 registers measured slower: the
// wider state no longer fits the registers.)
void transfer_matrix_pairs_avx2(const StackView& stack, double sin_theta, std::size_t begin,
                                std::size_t end, MatrixPair* out);
#endif

// The widest variant this processor runs.
KernelVariant best_kernel_variant();

}  // namespace filmox
