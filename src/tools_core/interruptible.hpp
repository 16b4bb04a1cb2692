// Long computations of the binding in pieces, between which Ctrl-C is honoured.
//
// The interpreter runs its signal handlers only when it holds its lock and gets to run Python, so a
// native call that computes for minutes would hold a KeyboardInterrupt back until it returns. Each
// piece here is computed with the lock released (the workers of the engine's pool finish it before
// it returns); between pieces the lock is taken back and the handlers run (PyErr_CheckSignals). An
// exception from one of them, KeyboardInterrupt from the default SIGINT handler, ends the call
// there: no worker is running any more, nothing is left half-written that the call returns, and
// the next call starts afresh. The pieces write disjoint parts of the outputs and each value
// depends only on its own inputs, so where the pieces begin and end changes no value.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstddef>
#include <new>

namespace filmox::tools {

// Computes compute(first, count) over consecutive ranges that cover [0, total), at most
// `per_piece` long. compute returns whether it succeeded: false means that scratch memory could
// not be had (std::bad_alloc, MemoryError in Python).
template <class Compute>
void compute_interruptibly(std::size_t total, std::size_t per_piece, Compute&& compute) {
  per_piece = std::max<std::size_t>(per_piece, 1);
  for (std::size_t first = 0; first < total || first == 0; first += per_piece) {
    const std::size_t count = std::min(per_piece, total - first);
    bool succeeded = false;
    {
      nanobind::gil_scoped_release release;
      succeeded = compute(first, count);
    }
    if (!succeeded) {
      throw std::bad_alloc();
    }
    if (first + count >= total) {
      break;
    }
    if (PyErr_CheckSignals() != 0) {
      throw nanobind::python_error();
    }
  }
}

// How many of a piece's units (wavelengths, stacks) make about `work` units of work when each costs
// `cost`: at least one.
inline std::size_t units_per_piece(std::size_t work, std::size_t cost) {
  return std::max<std::size_t>(work / std::max<std::size_t>(cost, 1), 1);
}

}  // namespace filmox::tools
