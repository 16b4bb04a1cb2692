// NumPy's array C API, obtained at first use from the `_ARRAY_API` capsule of the running NumPy.
// Built against NumPy 2 headers and usable with NumPy 1.19 and later at run time.
#pragma once

#include "binding/python.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL filmox_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_19_API_VERSION
#ifndef FILMOX_OWNS_NUMPY_API
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include "binding/error.hpp"

namespace filmox {

// Makes the array API usable, importing NumPy if it is not imported yet. Fails with the internal
// failure "Failed to access NumPy array API capsule: <what went wrong>".
Result<bool> ensure_numpy();

}  // namespace filmox
