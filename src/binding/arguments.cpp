#include "binding/arguments.hpp"

#include <string>

namespace filmox {

namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(const std::array<const char*, DATAPY_PARAMETER_COUNT>& names,
                        std::size_t count) {
  std::string list;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) {
      list += count == 2 ? " and " : (i + 1 == count ? ", and " : ", ");
    }
    list += '\'';
    list += names[i];
    list += '\'';
  }
  return list;
}

// Index of the parameter named exactly `key`, or DATAPY_PARAMETER_COUNT.
std::size_t parameter_index(PyObject* key) {
  if (PyUnicode_Check(key) == 0) {
    return DATAPY_PARAMETER_COUNT;
  }
  for (std::size_t i = 0; i < DATAPY_PARAMETER_COUNT; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, DATAPY_PARAMETERS[i].name) == 0) {
      return i;
    }
  }
  return DATAPY_PARAMETER_COUNT;
}

}  // namespace

Result<BoundArguments> bind_datapy_arguments(PyObject* args, PyObject* kwargs) {
  BoundArguments bound{};
  const Py_ssize_t given = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
  if (given > static_cast<Py_ssize_t>(DATAPY_PARAMETER_COUNT)) {
    return Error::format(PyExc_TypeError,
                         "DataPy.__new__() takes %zu positional arguments but %zd were given",
                         DATAPY_PARAMETER_COUNT, given);
  }
  for (Py_ssize_t i = 0; i < given; ++i) {
    bound[static_cast<std::size_t>(i)] = Ref::borrow(PyTuple_GET_ITEM(args, i));
  }

  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value) != 0) {
      const std::size_t index = parameter_index(key);
      if (index == DATAPY_PARAMETER_COUNT) {
        return Error::format(PyExc_TypeError,
                             "DataPy.__new__() got an unexpected keyword argument '%S'", key);
      }
      if (bound[index]) {
        return Error::format(PyExc_TypeError,
                             "DataPy.__new__() got multiple values for argument '%s'",
                             DATAPY_PARAMETERS[index].name);
      }
      bound[index] = Ref::borrow(value);
    }
  }

  std::array<const char*, DATAPY_PARAMETER_COUNT> missing{};
  std::size_t missing_count = 0;
  for (std::size_t i = 0; i < DATAPY_PARAMETER_COUNT; ++i) {
    if (!bound[i]) {
      missing[missing_count++] = DATAPY_PARAMETERS[i].name;
    }
  }
  if (missing_count > 0) {
    const std::string list = quoted_list(missing, missing_count);
    return Error::format(PyExc_TypeError, "DataPy.__new__() missing %zu required positional %s: %s",
                         missing_count, missing_count == 1 ? "argument" : "arguments",
                         list.c_str());
  }
  return bound;
}

}  // namespace filmox
