// The process-wide pool of worker threads that evaluates large spectra.
//
// The pool is created by the first parallel evaluation and lives for the rest of the process. Its
// size is one worker per processor that the process may run on (its affinity mask), or the value
// of the environment variable FILMOX_NUM_THREADS when that is a positive integer.
//
// A parallel loop hands every index of [0, count) to exactly one worker, in pieces that the
// workers take from a shared counter: large pieces while much work is left, shrinking down to a
// single index at the end, so that the workers finish together whatever each index costs. The
// calling thread only waits. Workers write each result into its own slot, so the output is in
// index order whatever the schedule.
//
// After fork() the child does not inherit the workers, only their memory: a child handler
// abandons the inherited pool (it is never touched again) and the child builds a fresh one on its
// first parallel evaluation.
#pragma once

#include <cstddef>

namespace filmox {

// A non-owning reference to a callable `void(std::size_t begin, std::size_t end)`.
class RangeBody {
 public:
  template <class F>
  explicit RangeBody(F& f)
      : object_(&f),
        call_([](void* o, std::size_t b, std::size_t e) { (*static_cast<F*>(o))(b, e); }) {}
  void operator()(std::size_t begin, std::size_t end) const { call_(object_, begin, end); }

 private:
  void* object_;
  void (*call_)(void*, std::size_t, std::size_t);
};

// Runs body(begin, end) over pieces that cover [0, count) exactly once, on the pool's workers,
// and returns when all of them are done. Returns false if the pool could not be started or a
// piece ended with an exception (the other pieces still run to their end).
bool parallel_for(std::size_t count, RangeBody body);

// Number of workers of the pool, creating it if needed (0 if no worker could be started).
std::size_t pool_size();

}  // namespace filmox
