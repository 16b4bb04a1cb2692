// The portable variant of the lane kernel (lane_kernel.hpp), for any processor: two SSE2
// registers per value on x86-64. Also the kernel's lane-by-lane general cases, which every variant
// calls out of line.
#include "engine/lane_kernel.hpp"

namespace filmox::lane_kernel {

void principal_sqrt_by_lane(const ComplexLanes& z, ComplexLanes& q) {
  for (std::size_t l = 0; l < lanes::WIDTH; ++l) {
    lanes::set_lane(q, l, csqrt(lanes::lane(z, l)));
  }
}

void exponentials_by_lane(const ComplexLanes& z_plus, const ComplexLanes& z_minus,
                          ComplexLanes& e_plus, ComplexLanes& e_minus) {
  for (std::size_t l = 0; l < lanes::WIDTH; ++l) {
    Complex ep;
    Complex em;
    cexp_pair(lanes::lane(z_plus, l), lanes::lane(z_minus, l), ep, em);
    lanes::set_lane(e_plus, l, ep);
    lanes::set_lane(e_minus, l, em);
  }
}

void run_baseline(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
                  MatrixPair* out) {
  blocks<PlainLanes>(tile, d, sin_theta, out);
}

}  // namespace filmox::lane_kernel
