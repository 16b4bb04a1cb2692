// The AVX2 variant of the lane kernel (lane_kernel.hpp) with the fused division (division.hpp,
// fused_division.hpp): it also inlines the division policy's intrinsics, which `flatten` allows
// because every function it takes in runs with this target. x86-64 only: elsewhere the file is
// empty, and the compiler reads none of its headers. Compiled only where the fused variants are
// used (CMakeLists.txt).
#if defined(__x86_64__)
#include "engine/fused_division.hpp"
#include "engine/lane_kernel.hpp"

namespace filmox::lane_kernel {

[[gnu::target("avx2,fma"), gnu::flatten]] void run_avx2_fma(const PackedTile& tile,
                                                            const ArrayView<double, 1>& d,
                                                            double sin_theta, MatrixPair* out) {
  blocks<LaneArithmetic<Avx2FmaDivision>>(tile, d, sin_theta, out);
}

}  // namespace filmox::lane_kernel

#endif
