// From stored arrays to new NumPy arrays that own a copy of the data.
#include <cstring>

#include "binding/arrays.hpp"
#include "binding/numpy.hpp"

namespace filmox {

namespace {

// A new base-class array of `element` type (NumPy allocates the memory), with the given byte
// strides or, when `strides` is null, C-contiguous.
Result<Ref> new_array(int type_number, int ndim, npy_intp* dims, npy_intp* strides, bool fortran) {
  auto ready = ensure_numpy();
  if (!ready) {
    return std::move(ready).error();
  }
  PyArray_Descr* descr = PyArray_DescrFromType(type_number);
  if (descr == nullptr) {
    return Error::api_call_failed();
  }
  // PyArray_NewFromDescr takes over the descriptor reference, also when it fails.
  Ref array = Ref::steal(PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, strides, nullptr,
                                              fortran ? 1 : 0, nullptr));
  if (!array) {
    return Error::api_call_failed();
  }
  return array;
}

char* array_data(const Ref& array) {
  return static_cast<char*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
}

}  // namespace

Result<Ref> to_numpy(const OwnedArray<double, 1>& stored) {
  const std::size_t length = stored.shape()[0];
  const std::ptrdiff_t step = stored.steps()[0];
  npy_intp dims[1] = {static_cast<npy_intp>(length)};
  const double* first = stored.origin();
  if (length < 2 || step == 1) {
    npy_intp strides[1] = {static_cast<npy_intp>(step) * static_cast<npy_intp>(sizeof(double))};
    auto array = new_array(NPY_DOUBLE, 1, dims, strides, false);
    if (array && length > 0) {
      std::memcpy(array_data(array.value()), first, length * sizeof(double));
    }
    return array;
  }
  auto array = new_array(NPY_DOUBLE, 1, dims, nullptr, false);
  if (array) {
    auto* out = reinterpret_cast<double*>(array_data(array.value()));
    for (std::size_t k = 0; k < length; ++k) {
      out[k] = first[static_cast<std::ptrdiff_t>(k) * step];
    }
  }
  return array;
}

Result<Ref> to_numpy(const OwnedArray<Complex, 2>& stored) {
  const std::size_t rows = stored.shape()[0];
  const std::size_t columns = stored.shape()[1];
  const std::ptrdiff_t s0 = stored.steps()[0];
  const std::ptrdiff_t s1 = stored.steps()[1];
  const auto r = static_cast<std::ptrdiff_t>(rows);
  const auto c = static_cast<std::ptrdiff_t>(columns);
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
  const Complex* first = stored.origin();

  const bool empty = rows == 0 || columns == 0;
  const bool row_major = (columns == 1 || s1 == 1) && (rows == 1 || s0 == c);
  const bool column_major = (rows == 1 || s0 == 1) && (columns == 1 || s1 == r);
  if (empty || row_major || column_major) {
    constexpr auto size = static_cast<npy_intp>(sizeof(Complex));
    npy_intp strides[2] = {static_cast<npy_intp>(s0) * size, static_cast<npy_intp>(s1) * size};
    auto array = new_array(NPY_CDOUBLE, 2, dims, strides, !empty && !row_major);
    if (array && !empty) {
      std::memcpy(array_data(array.value()), first, rows * columns * sizeof(Complex));
    }
    return array;
  }
  auto array = new_array(NPY_CDOUBLE, 2, dims, nullptr, false);
  if (array) {
    auto* out = reinterpret_cast<Complex*>(array_data(array.value()));
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t j = 0; j < columns; ++j) {
        *out++ = first[static_cast<std::ptrdiff_t>(i) * s0 + static_cast<std::ptrdiff_t>(j) * s1];
      }
    }
  }
  return array;
}

}  // namespace filmox
