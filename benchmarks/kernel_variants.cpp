// The kernel variants of this processor side by side, on one thread, in one process.
//
// Usage: kernel_variants [rounds [stack]]
// For lossless stacks of 40 and 200 layers of two materials with thicknesses that differ from layer
// to layer, quarter-wave mirrors of 40 and 200 layers ((HL)^n at 800 nm), a 2-layer quarter-wave
// anti-reflection coating and a 6-layer absorbing stack (indices with a little dispersion, 2048
// wavelengths packed in tiles of 64 as the evaluator packs them), times every variant
// `kernel_variants()` lists: plain IEEE division and the fused-division sequence, per instruction
// set. The variants take turns, round after round, in thread CPU time. Prints one JSON object: the
// variants, and per stack the ns per (wavelength x layer), both polarisations, of every round of
// every variant (benchmarks/run.py, section `variants`, reports the fastest and the spread).
#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/matrix_pairs.hpp"

using namespace filmox;

namespace {

double cpu_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

struct Case {
  const char* name;
  std::size_t layers;
  bool absorbing;
  double theta;
  bool quarter_wave;  // every layer a quarter wave thick at 800 nm, else 40-239 nm
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  constexpr std::size_t WAVELENGTHS = 2048;
  constexpr std::size_t TILE = 64;
  const Case cases[] = {
      {"lossless40", 40, false, 0.785, false}, {"lossless200", 200, false, 0.349, false},
      {"mirror40", 40, false, 0.785, true},    {"mirror200", 200, false, 0.349, true},
      {"ar2", 2, false, 0.14, true},           {"absorbing6", 6, true, 0.349, false}};
  const auto variants = kernel_variants();
  std::printf("{\"variants\": [");
  for (std::size_t v = 0; v < variants.size(); ++v) {
    std::printf("%s\"%s\"", v > 0 ? ", " : "", variants[v].name);
  }
  std::printf("],\n \"stacks\": [");
  bool first_case = true;
  for (const Case& c : cases) {
    if (argc > 2 && std::string(argv[2]) != c.name) {
      continue;
    }
    const std::size_t media = c.layers + 2;
    std::vector<Complex> n(media * WAVELENGTHS);
    std::vector<double> d(c.layers);
    std::vector<double> wl(WAVELENGTHS);
    for (std::size_t j = 0; j < WAVELENGTHS; ++j) {
      wl[j] = 400.0 + 800.0 * static_cast<double>(j) / WAVELENGTHS;
      const double dispersion = 0.01 * (1000.0 / wl[j]) * (1000.0 / wl[j]);
      for (std::size_t m = 0; m < media; ++m) {
        Complex x{1.0, 0.0};
        if (m + 1 == media) {
          x = {1.50 + dispersion, 0.0};
        } else if (m > 0) {
          x = m % 2 != 0 ? Complex{2.30 + 2 * dispersion, 0.0} : Complex{1.45 + dispersion, 0.0};
          if (c.absorbing && m % 3 == 0) {
            x = {1.8 + dispersion, 3.5};
          }
        }
        n[m * WAVELENGTHS + j] = x;
      }
    }
    for (std::size_t m = 0; m < c.layers; ++m) {
      d[m] = 40.0 + static_cast<double>((m * 37) % 200);
      if (c.quarter_wave) {
        // lambda / (4 n cos theta_m) at 800 nm, Snell's law from the incidence medium (n = 1).
        const double dispersion = 0.01 * (1000.0 / 800.0) * (1000.0 / 800.0);
        const double index = (m + 1) % 2 != 0 ? 2.30 + 2 * dispersion : 1.45 + dispersion;
        const double sine = std::sin(c.theta) / index;
        d[m] = 800.0 / (4.0 * index * std::sqrt(1.0 - sine * sine));
      }
    }
    const StackView stack{{d.data(), {d.size()}, {1}},
                          {n.data(), {media, WAVELENGTHS}, {WAVELENGTHS, 1}},
                          {wl.data(), {WAVELENGTHS}, {1}},
                          c.theta};
    std::vector<std::vector<double>> tiles;
    for (std::size_t first = 0; first < WAVELENGTHS; first += TILE) {
      tiles.emplace_back(packed_tile_doubles(media, TILE));
      pack_tile(stack, first, TILE, tiles.back().data());
    }
    std::vector<MatrixPair> out(TILE);
    const double cells = static_cast<double>(WAVELENGTHS * c.layers);
    std::vector<std::vector<double>> per_round(variants.size());
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t v = 0; v < variants.size(); ++v) {
        const double start = cpu_ns();
        for (const auto& tile : tiles) {
          variants[v].run({tile.data(), media, TILE}, stack.d, std::sin(c.theta), out.data());
        }
        per_round[v].push_back((cpu_ns() - start) / cells);
      }
    }
    std::printf("%s\n  {\"name\": \"%s\", \"layers\": %zu, \"ns\": {", first_case ? "" : ",",
                c.name, c.layers);
    first_case = false;
    for (std::size_t v = 0; v < variants.size(); ++v) {
      std::printf("%s\"%s\": [", v > 0 ? ", " : "", variants[v].name);
      for (std::size_t r = 0; r < per_round[v].size(); ++r) {
        std::printf("%s%.3f", r > 0 ? ", " : "", per_round[v][r]);
      }
      std::printf("]");
    }
    std::printf("}}");
  }
  std::printf("]}\n");
  return 0;
}
