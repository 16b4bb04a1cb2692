#include "tools_core/batch_pieces.hpp"

#include <algorithm>

namespace filmox::tools {

namespace {

std::size_t pieces_of(std::size_t total, std::size_t per_piece) {
  return (total + per_piece - 1) / per_piece;
}

// a * b, or the largest size where that overflows (only compared with a work bound).
std::size_t saturated_product(std::size_t a, std::size_t b) {
  std::size_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? static_cast<std::size_t>(-1) : product;
}

template <class T>
void advance(T*& pointer, std::size_t elements) {
  if (pointer != nullptr) {
    pointer += elements;
  }
}

}  // namespace

BatchPieces::BatchPieces(const Batch& batch, const BatchOutput& out, std::size_t work)
    : batch_(batch), out_(out) {
  const std::size_t stacks = batch.stacks();
  const std::size_t conditions = batch.conditions();
  const std::size_t wavelengths = batch.wl.shape[0];
  if (stacks == 0 || conditions == 0 || wavelengths == 0) {
    per_piece_ = std::max<std::size_t>(stacks, 1);
    return;  // one piece, the whole (empty) batch
  }
  work = std::max<std::size_t>(work, 1);
  const std::size_t row = saturated_product(wavelengths, batch.n.shape[0]);
  const std::size_t stack = saturated_product(row, conditions);
  if (stack <= work) {
    level_ = Level::stacks;
    per_piece_ = work / stack;
    count_ = pieces_of(stacks, per_piece_);
  } else if (row <= work) {
    level_ = Level::conditions;
    per_piece_ = work / row;
    per_parent_ = pieces_of(conditions, per_piece_);
    count_ = stacks * per_parent_;
  } else {
    level_ = Level::wavelengths;
    per_piece_ = std::max<std::size_t>(work / batch.n.shape[0], 1);
    per_parent_ = pieces_of(wavelengths, per_piece_);
    count_ = stacks * conditions * per_parent_;
  }
}

BatchPiece BatchPieces::piece(std::size_t index) const {
  const std::size_t stacks = batch_.stacks();
  const std::size_t conditions = batch_.conditions();
  const std::size_t wavelengths = batch_.wl.shape[0];
  switch (level_) {
    case Level::stacks: {
      const std::size_t first = index * per_piece_;
      return slice(first, std::min(per_piece_, stacks - first), 0, conditions, 0, wavelengths);
    }
    case Level::conditions: {
      const std::size_t first = index % per_parent_ * per_piece_;
      return slice(index / per_parent_, 1, first, std::min(per_piece_, conditions - first), 0,
                   wavelengths);
    }
    case Level::wavelengths:
      break;
  }
  const std::size_t row = index / per_parent_;
  const std::size_t first = index % per_parent_ * per_piece_;
  return slice(row / conditions, 1, row % conditions, 1, first,
               std::min(per_piece_, wavelengths - first));
}

BatchPiece BatchPieces::slice(std::size_t stack, std::size_t stacks, std::size_t condition,
                              std::size_t conditions, std::size_t wavelength,
                              std::size_t wavelengths) const {
  const auto at = [](std::size_t i, std::ptrdiff_t step) {
    return static_cast<std::ptrdiff_t>(i) * step;
  };
  Batch b = batch_;
  b.d.origin += at(stack, b.d.steps[0]);
  b.d.shape[0] = stacks;
  b.n.origin += at(stack, b.n_stack_step) + at(wavelength, b.n.steps[1]);
  b.n.shape[1] = wavelengths;
  b.wl.origin += at(wavelength, b.wl.steps[0]);
  b.wl.shape[0] = wavelengths;
  if (b.transverse.origin != nullptr) {
    b.transverse.origin +=
        at(condition, b.transverse.steps[0]) + at(wavelength, b.transverse.steps[1]);
    b.transverse.shape = {conditions, wavelengths};
  } else {
    b.angles.origin += at(condition, b.angles.steps[0]);
    b.angles.shape[0] = conditions;
  }
  // The piece's entries are one contiguous run of the outputs, from this one.
  const std::size_t offset =
      (stack * batch_.conditions() + condition) * batch_.wl.shape[0] + wavelength;
  BatchOutput o = out_;
  advance(o.r_s, offset);
  advance(o.r_p, offset);
  advance(o.t_s, offset);
  advance(o.t_p, offset);
  advance(o.reflectance_s, offset);
  advance(o.reflectance_p, offset);
  advance(o.transmittance_s, offset);
  advance(o.transmittance_p, offset);
  return {b, o};
}

}  // namespace filmox::tools
