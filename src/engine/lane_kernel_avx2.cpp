// The AVX2 variant of the lane kernel (lane_kernel.hpp): one 256-bit register per value, plain
// division. (Eight lanes in AVX-512 registers measured slower: the wider state no longer fits the
// registers.) x86-64 only: elsewhere the file is empty, and the compiler reads none of its
// headers.
#if defined(__x86_64__)
#include "engine/lane_kernel.hpp"

namespace filmox::lane_kernel {

[[gnu::target("avx2"), gnu::flatten]] void run_avx2(const PackedTile& tile,
                                                    const ArrayView<double, 1>& d, double sin_theta,
                                                    MatrixPair* out) {
  blocks<PlainLanes>(tile, d, sin_theta, out);
}

}  // namespace filmox::lane_kernel

#endif
