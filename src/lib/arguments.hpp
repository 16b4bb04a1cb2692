// Binding of the arguments of DataPy(d, n, wl, theta, phi) to its five parameters, with the
// interpreter's own messages for wrong calls.
#pragma once

#include <array>
#include <cstddef>

#include "lib/error.hpp"

namespace filmox {

inline constexpr std::size_t DATAPY_PARAMETER_COUNT = 5;
inline constexpr std::array<const char*, DATAPY_PARAMETER_COUNT> DATAPY_PARAMETERS = {
    "d", "n", "wl", "theta", "phi"};

// Borrowed references to the argument of each parameter, in parameter order.
using BoundArguments = std::array<PyObject*, DATAPY_PARAMETER_COUNT>;

// Positional arguments fill the parameters in order; keyword arguments are matched exactly by
// name, in the caller's order, the first bad one deciding the error; then every parameter must
// have an argument.
Result<BoundArguments> bind_datapy_arguments(PyObject* args, PyObject* kwargs);

}  // namespace filmox
