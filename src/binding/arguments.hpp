// Binding of the arguments of DataPy(d, n, wl, theta, phi) to its five parameters, with the
// interpreter's own messages for wrong calls.
#pragma once

#include <array>
#include <cstddef>

#include "binding/arrays.hpp"
#include "binding/error.hpp"
#include "binding/ref.hpp"

namespace filmox {

// The parameters of DataPy, in order: the three arrays, with the element type and number of
// dimensions their arguments must have (`ndim` < 0: any; two are required once all arguments are
// converted), then the two angles. Every place that names a parameter (binding, conversion
// errors, attributes, the text signature) takes the name from here.
struct DataPyParameter {
  const char* name;
  Element element = Element::float64;  // arrays only
  int ndim = 0;                        // arrays only
};
inline constexpr std::size_t DATAPY_PARAMETER_COUNT = 5;
inline constexpr std::size_t DATAPY_ARRAY_COUNT = 3;
inline constexpr std::size_t THETA = 3;
inline constexpr std::size_t PHI = 4;
inline constexpr std::array<DataPyParameter, DATAPY_PARAMETER_COUNT> DATAPY_PARAMETERS = {{
    {"d", Element::float64, 1},
    {"n", Element::complex128, -1},
    {"wl", Element::float64, 1},
    {"theta"},
    {"phi"},
}};

// The argument of each parameter, in parameter order. The references are owned: converting one
// argument may run Python code (__float__, __index__) that drops the caller's references to
// another, for example by clearing the keyword dictionary.
using BoundArguments = std::array<Ref, DATAPY_PARAMETER_COUNT>;

// Positional arguments fill the parameters in order; keyword arguments are matched exactly by
// name, in the caller's order, the first bad one deciding the error; then every parameter must
// have an argument.
Result<BoundArguments> bind_datapy_arguments(PyObject* args, PyObject* kwargs);

}  // namespace filmox
