// The AArch64 variant of the lane kernel (lane_kernel.hpp): a block in NEON registers, with the
// fused division (division.hpp, fused_division.hpp), which every AArch64 processor can run.
// AArch64 only: elsewhere the file is empty, and the compiler reads none of its headers. Compiled
// only where the fused variants are used (CMakeLists.txt).
#if defined(__aarch64__)
#include "engine/fused_division.hpp"
#include "engine/lane_kernel.hpp"

namespace filmox::lane_kernel {

[[gnu::flatten]] void run_neon_fma(const PackedTile& tile, const ArrayView<double, 1>& d,
                                   double sin_theta, MatrixPair* out) {
  blocks<LaneArithmetic<NeonFmaDivision>>(tile, d, sin_theta, out);
}

}  // namespace filmox::lane_kernel

#endif
