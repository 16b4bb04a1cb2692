// The instruction-set variants behind `transfer_matrix_pairs`, for tests that compare them.
#pragma once

#include <cstddef>

#include "engine/transfer_matrix.hpp"

#if defined(__x86_64__)
#define FILMOX_HAVE_AVX2 1
#else
#define FILMOX_HAVE_AVX2 0
#endif

namespace filmox {

// Portable vector code (SSE2 on x86-64).
void transfer_matrix_pairs_baseline(const StackView& stack, double sin_theta, std::size_t begin,
                                    std::size_t end, MatrixPair* out);

#if FILMOX_HAVE_AVX2
// The same code in 256-bit AVX2 registers, for processors that have them.
void transfer_matrix_pairs_avx2(const StackView& stack, double sin_theta, std::size_t begin,
                                std::size_t end, MatrixPair* out);
bool cpu_has_avx2();
#endif

}  // namespace filmox
