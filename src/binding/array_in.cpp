// From the caller's NumPy arrays to owned copies.
#include <cstring>

#include "binding/arrays.hpp"
#include "binding/instances.hpp"
#include "binding/numpy.hpp"

namespace filmox {

namespace {

// The one name under which the conversion message refers to the expected array type.
constexpr const char* ARRAY_LABEL = "PyArray";

PyArrayObject* as_array(PyObject* object) {
  return reinterpret_cast<PyArrayObject*>(object);
}

bool has_element_type(PyArrayObject* array, Element element) {
  PyArray_Descr* wanted =
      PyArray_DescrFromType(element == Element::float64 ? NPY_DOUBLE : NPY_CDOUBLE);
  if (wanted == nullptr) {
    PyErr_Clear();
    return false;
  }
  PyArray_Descr* actual = PyArray_DESCR(array);
  const bool same = actual == wanted || PyArray_EquivTypes(actual, wanted) != 0;
  Py_DECREF(wanted);
  return same;
}

// Steps of the copy: each axis of length above 1 keeps the caller's step in elements; a shorter
// axis, whose step is never taken, gets its row-major step.
template <std::size_t D>
std::array<std::ptrdiff_t, D> natural_steps(const std::array<std::size_t, D>& shape) {
  std::array<std::ptrdiff_t, D> steps{};
  std::ptrdiff_t step = 1;
  for (std::size_t axis = D; axis-- > 0;) {
    steps[axis] = step;
    step *= static_cast<std::ptrdiff_t>(shape[axis]);
  }
  return steps;
}

// Whether the elements fill a block of consecutive positions, each a position of its own: taken
// from the one with the smallest step, the axes of length above 1 step by one element, then by the
// length of the axis before, in either direction. Axes of length 0 or 1 are never stepped.
template <std::size_t D>
bool gap_free(const std::array<std::size_t, D>& shape, const npy_intp* strides,
              std::size_t itemsize) {
  static_assert(D == 1 || D == 2);
  std::array<std::size_t, D> order{};
  std::size_t used = 0;
  for (std::size_t axis = 0; axis < D; ++axis) {
    if (shape[axis] > 1) {
      order[used++] = axis;
    }
  }
  auto magnitude = [&](std::size_t axis) {
    return static_cast<std::size_t>(strides[axis] < 0 ? -strides[axis] : strides[axis]);
  };
  if constexpr (D == 2) {
    if (used == 2 && magnitude(order[1]) < magnitude(order[0])) {
      std::swap(order[0], order[1]);
    }
  }
  std::size_t expected = itemsize;
  for (std::size_t k = 0; k < used; ++k) {
    if (magnitude(order[k]) != expected) {
      return false;
    }
    expected *= shape[order[k]];
  }
  return true;
}

template <class T, std::size_t D>
Result<OwnedArray<T, D>> copy_array(PyObject* object) {
  PyArrayObject* array = as_array(object);
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  const auto* data = static_cast<const char*>(PyArray_DATA(array));
  std::array<std::size_t, D> shape{};
  for (std::size_t axis = 0; axis < D; ++axis) {
    shape[axis] = static_cast<std::size_t>(dims[axis]);
  }

  std::size_t count = 0;
  if (!checked_element_count<T, D>(shape, count)) {
    return Error::out_of_memory();
  }
  // An empty array has nothing to arrange; it is stored with row-major steps.
  if (count > 0 && gap_free<D>(shape, strides, sizeof(T))) {
    std::array<std::ptrdiff_t, D> steps = natural_steps<D>(shape);
    std::ptrdiff_t origin = 0;
    const char* block = data;
    for (std::size_t axis = 0; axis < D; ++axis) {
      if (shape[axis] > 1) {
        steps[axis] = strides[axis] / static_cast<npy_intp>(sizeof(T));
        if (steps[axis] < 0) {
          const auto back = static_cast<std::ptrdiff_t>(shape[axis] - 1);
          origin -= back * steps[axis];
          block += back * strides[axis];
        }
      }
    }
    auto copy = OwnedArray<T, D>::block(shape, steps, static_cast<std::size_t>(origin));
    if (!copy) {
      return Error::from(copy.failure());
    }
    std::memcpy(copy.value().block_data(), block, count * sizeof(T));
    return std::move(copy).value();
  }

  auto copy = OwnedArray<T, D>::row_major(shape);
  if (!copy) {
    return Error::from(copy.failure());
  }
  // Element by element in row-major order; memcpy because the caller's data may be unaligned.
  char* out = reinterpret_cast<char*>(copy.value().block_data());
  if constexpr (D == 1) {
    for (std::size_t i = 0; i < shape[0]; ++i) {
      std::memcpy(out, data + static_cast<npy_intp>(i) * strides[0], sizeof(T));
      out += sizeof(T);
    }
  } else {
    for (std::size_t i = 0; i < shape[0]; ++i) {
      const char* row = data + static_cast<npy_intp>(i) * strides[0];
      for (std::size_t j = 0; j < shape[1]; ++j) {
        std::memcpy(out, row + static_cast<npy_intp>(j) * strides[1], sizeof(T));
        out += sizeof(T);
      }
    }
  }
  return std::move(copy).value();
}

}  // namespace

Result<Ref> accept_array(PyObject* object, Element element, int ndim) {
  auto ready = ensure_numpy();
  if (!ready) {
    return std::move(ready).error();
  }
  if (PyArray_Check(object) == 0 || (ndim >= 0 && PyArray_NDIM(as_array(object)) != ndim) ||
      !has_element_type(as_array(object), element)) {
    return cannot_convert(object, ARRAY_LABEL);
  }
  return Ref::borrow(object);
}

int array_ndim(PyObject* array) {
  return PyArray_NDIM(as_array(array));
}

Result<OwnedArray<double, 1>> copy_vector(PyObject* array) {
  return copy_array<double, 1>(array);
}

Result<OwnedArray<Complex, 2>> copy_matrix(PyObject* array) {
  return copy_array<Complex, 2>(array);
}

}  // namespace filmox
