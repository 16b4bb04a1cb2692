// The kernel's variants and the entry point that evaluates transfer matrices with the chosen one
// (the kernel itself: lane_kernel.hpp), and the packing of wavelengths into tiles.
#include "engine/matrix_pairs.hpp"

#include <algorithm>
#include <array>

#include "engine/lane_kernel.hpp"
#include "engine/lanes.hpp"

namespace filmox {

namespace {

struct VariantList {
  std::array<KernelVariant, 3> items{};
  std::size_t count = 0;
  void add(KernelVariant variant) { items[count++] = variant; }
};

VariantList supported_variants() {
  VariantList list;
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") != 0) {
#ifdef FILMOX_FUSED_KERNEL
    if (__builtin_cpu_supports("fma") != 0) {
      list.add({"avx2-fma", lane_kernel::run_avx2_fma, true});
    }
#endif
    list.add({"avx2", lane_kernel::run_avx2, false});
  }
#elif defined(__aarch64__) && defined(FILMOX_FUSED_KERNEL)
  list.add({"neon-fma", lane_kernel::run_neon_fma, true});
#endif
  list.add({"baseline", lane_kernel::run_baseline, false});
  return list;
}

// The variant that evaluates spectra: the first one that divides plainly, or with
// FILMOX_FUSED_DIVISION (a build option) the first one. Both give the same bits; on the processors
// measured so far the divider is not what limits the kernel (its divisions overlap the C-library
// calls), and the fused sequence, with the checks that keep it exact, was a few per cent slower
// (benchmarks/README.md). The list always ends with the portable variant, which divides plainly.
KernelVariant chosen_variant() {
  const auto variants = kernel_variants();
#ifdef FILMOX_FUSED_DIVISION
  return variants.front();
#else
  return *std::find_if(variants.begin(), variants.end(),
                       [](const KernelVariant& variant) { return !variant.fused_division; });
#endif
}

}  // namespace

std::span<const KernelVariant> kernel_variants() {
  static const VariantList list = supported_variants();
  return {list.items.data(), list.count};
}

bool stack_covers(const StackView& stack, std::size_t count) {
  if (count == 0) {
    return true;
  }
  const std::size_t media = stack.n.shape[0];
  return count <= stack.wl.shape[0] && media >= 2 && count <= stack.n.shape[1] &&
         stack.d.shape[0] >= media - 2;
}

std::size_t packed_tile_doubles(std::size_t media, std::size_t count) {
  const std::size_t blocks = (count + lanes::WIDTH - 1) / lanes::WIDTH;
  return blocks * (1 + 2 * media) * lanes::WIDTH;
}

std::size_t tile_memo_doubles(std::size_t media, std::size_t count) {
  const std::size_t blocks = (count + lanes::WIDTH - 1) / lanes::WIDTH;
  return blocks * lane_kernel::memo_block_doubles(media);
}

void pack_tile(const StackView& stack, std::size_t first, std::size_t count, double* out) {
  const std::size_t media = stack.n.shape[0];
  const std::size_t blocks = (count + lanes::WIDTH - 1) / lanes::WIDTH;
  const std::size_t block_doubles = (1 + 2 * media) * lanes::WIDTH;
  auto wavelength = [&](std::size_t block, std::size_t l) {
    return first + std::min(block * lanes::WIDTH + l, count - 1);
  };
  for (std::size_t block = 0; block < blocks; ++block) {
    for (std::size_t l = 0; l < lanes::WIDTH; ++l) {
      out[block * block_doubles + l] = stack.wl[wavelength(block, l)];
    }
  }
  // Medium by medium, so that a row of a row-major n is read in order.
  for (std::size_t m = 0; m < media; ++m) {
    for (std::size_t block = 0; block < blocks; ++block) {
      double* parts = out + block * block_doubles + (1 + 2 * m) * lanes::WIDTH;
      for (std::size_t l = 0; l < lanes::WIDTH; ++l) {
        const Complex x = medium_index(stack, m, wavelength(block, l));
        parts[l] = x.re;
        parts[lanes::WIDTH + l] = x.im;
      }
    }
  }
}

void transfer_matrix_pairs(const PackedTile& tile, const ArrayView<double, 1>& d, double sin_theta,
                           MatrixPair* out) {
  static const KernelVariant chosen = chosen_variant();
  chosen.run(tile, d, sin_theta, out);
}

}  // namespace filmox
