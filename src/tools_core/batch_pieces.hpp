// A batch (batch.hpp) cut into pieces of bounded work, each a batch of its own that writes its
// slice of the whole batch's outputs, so that a long evaluation can stop between pieces.
//
// The pieces are consecutive groups of whole stacks; a stack whose conditions together exceed the
// work of a piece is cut into groups of its conditions, and one stack at one condition that
// exceeds it into ranges of its wavelengths. In every case the entries a piece computes lie in one
// contiguous run of the outputs (which are stacks x conditions x wavelengths, row-major), and
// entry (s, c, j) of a piece is entry (s0 + s, c0 + c, j0 + j) of the batch. The kernel computes
// each entry from its stack, condition and wavelength alone, so the pieces together give the bits
// of one evaluation of the whole batch.
#pragma once

#include <cstddef>

#include "tools_core/batch.hpp"

namespace filmox::tools {

struct BatchPiece {
  Batch batch;
  BatchOutput out;
};

class BatchPieces {
 public:
  // Pieces of at most about `work` medium-wavelength evaluations (at least one wavelength each).
  BatchPieces(const Batch& batch, const BatchOutput& out, std::size_t work);

  std::size_t count() const { return count_; }
  BatchPiece piece(std::size_t index) const;

 private:
  enum class Level { stacks, conditions, wavelengths };

  BatchPiece slice(std::size_t stack, std::size_t stacks, std::size_t condition,
                   std::size_t conditions, std::size_t wavelength, std::size_t wavelengths) const;

  Batch batch_;
  BatchOutput out_;
  Level level_ = Level::stacks;
  std::size_t per_piece_ = 1;   // stacks, conditions or wavelengths in one piece
  std::size_t per_parent_ = 1;  // pieces per stack (conditions) or per stack and condition
  std::size_t count_ = 1;
};

}  // namespace filmox::tools
