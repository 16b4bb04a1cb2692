// Strided arrays of the engine: `ArrayView`, a read-only window on elements that lie anywhere in
// memory, and `OwnedArray`, which owns its element buffer.
//
// Both describe an array by the position of its first logical element (index 0 or (0, 0)), the
// length along each axis and, for each axis, a signed step counted in elements. A step may be
// negative (an axis that runs backwards through memory) and an axis of length 0 or 1 may carry any
// step, since it is never taken.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>

#include "engine/failure.hpp"

namespace filmox {

template <class T, std::size_t D>
struct ArrayView {
  const T* origin = nullptr;
  std::array<std::size_t, D> shape{};
  std::array<std::ptrdiff_t, D> steps{};

  const T& operator[](std::size_t i) const
    requires(D == 1)
  {
    return origin[static_cast<std::ptrdiff_t>(i) * steps[0]];
  }
  const T& operator()(std::size_t i, std::size_t j) const
    requires(D == 2)
  {
    return origin[static_cast<std::ptrdiff_t>(i) * steps[0] +
                  static_cast<std::ptrdiff_t>(j) * steps[1]];
  }
};

// Number of elements of a shape, or false when the element count or its size in bytes overflows.
template <class T, std::size_t D>
bool checked_element_count(const std::array<std::size_t, D>& shape, std::size_t& count) {
  std::size_t total = 1;
  for (std::size_t extent : shape) {
    if (__builtin_mul_overflow(total, extent, &total)) {
      return false;
    }
  }
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(total, sizeof(T), &bytes) ||
      bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return false;
  }
  count = total;
  return true;
}

// An element buffer obtained from malloc, so that a failed request is an ordinary result rather
// than an exception.
template <class T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      release();
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { release(); }

  // Room for `count` elements (at least one byte is requested, so that an empty buffer still has
  // a valid address).
  static Outcome<Buffer> allocate(std::size_t count) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes) ||
        bytes > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
      return Failure::out_of_memory();
    }
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (memory == nullptr) {
      return Failure::out_of_memory();
    }
    Buffer buffer;
    buffer.data_ = static_cast<T*>(memory);
    buffer.size_ = count;
    return buffer;
  }

  void release() {
    std::free(data_);
    data_ = nullptr;
    size_ = 0;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

template <class T, std::size_t D>
class OwnedArray {
 public:
  OwnedArray() = default;

  // Uninitialised storage laid out row-major (for D = 2: element (i, j) at i * columns + j).
  static Outcome<OwnedArray> row_major(const std::array<std::size_t, D>& shape) {
    std::size_t count = 0;
    if (!checked_element_count<T, D>(shape, count)) {
      return Failure::out_of_memory();
    }
    auto buffer = Buffer<T>::allocate(count);
    if (!buffer) {
      return buffer.failure();
    }
    OwnedArray array;
    array.buffer_ = std::move(buffer).value();
    array.shape_ = shape;
    std::ptrdiff_t step = 1;
    for (std::size_t axis = D; axis-- > 0;) {
      array.steps_[axis] = step;
      step *= static_cast<std::ptrdiff_t>(shape[axis]);
    }
    array.origin_ = 0;
    return array;
  }

  // Uninitialised storage for a block of `count` elements, addressed with the given steps from the
  // first logical element at position `origin` of the block. The caller guarantees that the steps
  // and origin address exactly the positions of the block.
  static Outcome<OwnedArray> block(const std::array<std::size_t, D>& shape,
                                   const std::array<std::ptrdiff_t, D>& steps, std::size_t origin) {
    auto array = row_major(shape);
    if (array) {
      array.value().steps_ = steps;
      array.value().origin_ = origin;
    }
    return array;
  }

  // A contiguous one-dimensional array that takes over a filled buffer.
  static OwnedArray adopt(Buffer<T> buffer)
    requires(D == 1)
  {
    OwnedArray array;
    array.shape_ = {buffer.size()};
    array.steps_ = {1};
    array.origin_ = 0;
    array.buffer_ = std::move(buffer);
    return array;
  }

  void release() {
    buffer_.release();
    shape_ = {};
  }

  ArrayView<T, D> view() const { return {buffer_.data() + origin_, shape_, steps_}; }

  // The whole block of storage, for block copies in and out.
  T* block_data() { return buffer_.data(); }
  const T* origin() const { return buffer_.data() + origin_; }
  const std::array<std::size_t, D>& shape() const { return shape_; }
  const std::array<std::ptrdiff_t, D>& steps() const { return steps_; }

 private:
  Buffer<T> buffer_;
  std::array<std::size_t, D> shape_{};
  std::array<std::ptrdiff_t, D> steps_{};
  std::size_t origin_ = 0;
};

}  // namespace filmox
