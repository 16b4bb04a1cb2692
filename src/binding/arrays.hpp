// Conversion between NumPy arrays and the arrays a `DataPy` or `Simulation` owns.
#pragma once

#include "binding/error.hpp"
#include "binding/ref.hpp"
#include "engine/array.hpp"
#include "engine/complex.hpp"

namespace filmox {

enum class Element { float64, complex128 };

// The array test, the dimension test (`ndim` < 0: any) and the element type test, with no cast.
// Returns a new reference to the array, or the TypeError
// "'<type>' object cannot be converted to 'PyArray'".
Result<Ref> accept_array(PyObject* object, Element element, int ndim);

// The number of dimensions of an array that `accept_array` returned.
int array_ndim(PyObject* array);

// Copies of accepted arrays. A gap-free block of elements is copied in one piece and keeps its
// arrangement (row- or column-major, axes running either way); anything else is copied row-major.
// MemoryError when the copy cannot be allocated.
Result<OwnedArray<double, 1>> copy_vector(PyObject* array);
Result<OwnedArray<Complex, 2>> copy_matrix(PyObject* array);

// New NumPy arrays that own a copy of the stored data. A 1-D result is contiguous; a 2-D result
// keeps a stored row- or column-major arrangement and is row-major otherwise.
Result<Ref> to_numpy(const OwnedArray<double, 1>& array);
Result<Ref> to_numpy(const OwnedArray<Complex, 2>& array);

}  // namespace filmox
