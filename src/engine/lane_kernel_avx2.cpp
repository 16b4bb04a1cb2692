// The AVX2 variant of the lane kernel (lane_kernel.hpp): one 256-bit register per value, plain
// division. (Eight lanes in AVX-512 registers measured slower: the wider state no longer fits the
// registers.) x86-64 only.
#include "engine/lane_kernel.hpp"

namespace filmox::lane_kernel {

#if defined(__x86_64__)
[[gnu::target("avx2"), gnu::flatten]] void run_avx2(const PackedTile& tile,
                                                    const ArrayView<double, 1>& d, double sin_theta,
                                                    MatrixPair* out) {
  blocks<PlainLanes>(tile, d, sin_theta, out);
}
#endif

}  // namespace filmox::lane_kernel
