// Binding of the arguments of DataPy(d, n, wl, theta, phi) to its five parameters, with the
// interpreter's own messages for wrong calls.
#pragma once

#include <array>
#include <cstddef>

#include "lib/error.hpp"
#include "lib/ref.hpp"

namespace filmox {

inline constexpr std::size_t DATAPY_PARAMETER_COUNT = 5;
inline constexpr std::array<const char*, DATAPY_PARAMETER_COUNT> DATAPY_PARAMETERS = {
    "d", "n", "wl", "theta", "phi"};

// The argument of each parameter, in parameter order. The references are owned: converting one
// argument may run Python code (__float__, __index__) that drops the caller's references to
// another, for example by clearing the keyword dictionary.
using BoundArguments = std::array<Ref, DATAPY_PARAMETER_COUNT>;

// Positional arguments fill the parameters in order; keyword arguments are matched exactly by
// name, in the caller's order, the first bad one deciding the error; then every parameter must
// have an argument.
Result<BoundArguments> bind_datapy_arguments(PyObject* args, PyObject* kwargs);

}  // namespace filmox
