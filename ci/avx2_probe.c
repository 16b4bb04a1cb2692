/* Probe of an emulated processor for ci/wheels.sh: prints whether the processor reports AVX2, then
 * runs one AVX2 instruction. On a processor without AVX2 the instruction must stop the program
 * with SIGILL (exit status 132 from the shell), so that a test run there proves the module took
 * its portable kernel. */
#include <immintrin.h>
#include <stdio.h>

__attribute__((target("avx2"))) static int add(int x) {
  volatile __m256i a = _mm256_set1_epi32(x);
  return _mm256_extract_epi32(_mm256_add_epi32(a, a), 0);
}

int main(void) {
  __builtin_cpu_init();
  printf("avx2 %d\n", __builtin_cpu_supports("avx2") != 0);
  fflush(stdout);
  return add(1) == 2 ? 0 : 1;
}
