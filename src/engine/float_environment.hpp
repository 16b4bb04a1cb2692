// The floating-point environment the engine computes in.
//
// Every bit of a spectrum follows from IEEE arithmetic in its default mode: rounding to nearest
// with ties to even, subnormal numbers kept (no flush-to-zero, no denormals-are-zero) and every
// exception masked (division by zero and overflow give infinities, invalid operations NaN). A
// caller's thread may have changed that mode (fesetround, or a library built with fast-math that
// sets flush-to-zero when it is loaded), and threads inherit the mode of the thread that created
// them. So the calling thread switches to the default mode for the length of an evaluation and
// back afterwards, and every worker sets it once when it starts.
#pragma once

#if defined(__x86_64__)
#include <cstdint>
#else
#include <cfenv>
#endif

namespace filmox {

// For the lifetime of the object, the calling thread computes in the IEEE default environment;
// its own environment (modes and exception flags) is restored on destruction.
class IeeeEnvironment {
 public:
  IeeeEnvironment();
  ~IeeeEnvironment();
  IeeeEnvironment(const IeeeEnvironment&) = delete;
  IeeeEnvironment& operator=(const IeeeEnvironment&) = delete;

 private:
#if defined(__x86_64__)
  std::uint32_t sse_;  // MXCSR: SSE rounding, flush-to-zero, denormals-are-zero, flags
  std::uint16_t x87_;  // x87 control word (the C library's long double code)
#else
  std::fenv_t saved_;
#endif
};

// Sets the IEEE default environment on the calling thread for good (for worker threads).
void use_ieee_environment();

}  // namespace filmox
