// The process-wide pool of threads that evaluates large spectra.
//
// A parallel loop hands every index of [0, count) to exactly one thread, in pieces taken from a
// shared counter: large pieces while much work is left, shrinking down to a single index at the
// end, so that the threads finish together whatever each index costs. The calling thread takes
// pieces too, so work starts at once and a loop is never slower than the caller alone by more
// than the cost of waking the workers; the workers join as soon as they are running. Each result
// is written into its own slot, so the output is in index order whatever the schedule.
//
// The loop runs on FILMOX_NUM_THREADS threads in all when that is a positive integer (at most
// 1024), otherwise on one thread per processor that the process may run on (its affinity mask),
// or on as many as its cgroup's processor-time limit rounded up when that is fewer (see
// cpu_quota.hpp): the caller and that many workers less one. The workers are created by the first
// parallel loop and live for the rest of the process.
//
// After fork() the child does not inherit the workers, only their memory: a child handler
// abandons the inherited pool (it is never touched again) and the child builds a fresh one on its
// first parallel loop.
#pragma once

#include <cstddef>

namespace filmox {

// A non-owning reference to a callable `void(std::size_t begin, std::size_t end)`.
class RangeBody {
 public:
  template <class F>
  explicit RangeBody(F& f)
      : object_(&f),
        call_([](void* o, std::size_t b, std::size_t e) noexcept { (*static_cast<F*>(o))(b, e); }) {
  }
  void operator()(std::size_t begin, std::size_t end) const { call_(object_, begin, end); }

 private:
  void* object_;
  void (*call_)(void*, std::size_t, std::size_t) noexcept;
};

// Runs body(begin, end) over pieces that cover [0, count) exactly once, and returns when all of
// them are done. Every piece but the last of the range is a multiple of `grain` long (the body
// may work best on whole groups of indices). The body reports failures through its own state; it
// must not throw (an exception would end the process).
void parallel_for(std::size_t count, std::size_t grain, RangeBody body);

}  // namespace filmox
