// The AVX2 variant of the lane kernel (lane_kernel.hpp) with the fused division (division.hpp,
// fused_division.hpp): it also inlines the division policy's intrinsics, which `flatten` allows
// because every function it takes in runs with this target. x86-64 only.
#include "engine/fused_division.hpp"
#include "engine/lane_kernel.hpp"

namespace filmox::lane_kernel {

#if defined(__x86_64__)
[[gnu::target("avx2,fma"), gnu::flatten]] void run_avx2_fma(const PackedTile& tile,
                                                            const ArrayView<double, 1>& d,
                                                            double sin_theta, MatrixPair* out) {
  blocks<LaneArithmetic<Avx2FmaDivision>>(tile, d, sin_theta, out);
}
#endif

}  // namespace filmox::lane_kernel
