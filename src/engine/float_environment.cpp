#include "engine/float_environment.hpp"

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace filmox {

#if defined(__x86_64__)

namespace {

// All exceptions masked, round to nearest, no flush-to-zero or denormals-are-zero, flags clear.
constexpr std::uint32_t DEFAULT_SSE = 0x1f80;
// All exceptions masked, 64-bit significand, round to nearest.
constexpr std::uint16_t DEFAULT_X87 = 0x037f;

std::uint16_t x87_control() {
  std::uint16_t word = 0;
  asm volatile("fnstcw %0" : "=m"(word));
  return word;
}

void set_x87_control(std::uint16_t word) {
  asm volatile("fldcw %0" : : "m"(word));
}

}  // namespace

// Reading and writing the two control registers directly costs a few cycles; fegetenv and
// fesetenv also save the whole x87 state, a few hundred nanoseconds per call.
IeeeEnvironment::IeeeEnvironment() : sse_(_mm_getcsr()), x87_(x87_control()) {
  _mm_setcsr(DEFAULT_SSE);
  if (x87_ != DEFAULT_X87) {
    set_x87_control(DEFAULT_X87);
  }
}

IeeeEnvironment::~IeeeEnvironment() {
  _mm_setcsr(sse_);
  if (x87_ != DEFAULT_X87) {
    set_x87_control(x87_);
  }
}

void use_ieee_environment() {
  _mm_setcsr(DEFAULT_SSE);
  set_x87_control(DEFAULT_X87);
}

#else

IeeeEnvironment::IeeeEnvironment() {
  std::fegetenv(&saved_);
  std::fesetenv(FE_DFL_ENV);
}

IeeeEnvironment::~IeeeEnvironment() {
  std::fesetenv(&saved_);
}

void use_ieee_environment() {
  std::fesetenv(FE_DFL_ENV);
}

#endif

}  // namespace filmox
