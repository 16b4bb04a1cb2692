// Type objects of the module's classes and their registration on the module.
#pragma once

#include "binding/error.hpp"
#include "binding/instances.hpp"

namespace filmox {

// Everything that distinguishes one class from the other; the tables must live for the process.
struct ClassDefinition {
  const char* name;         // class name
  const char* dotted_name;  // "builtins.<name>"
  const char* doc;          // empty for none
  PyGetSetDef* getset;      // read-only attributes
  PyMethodDef* methods;     // may be null
  newfunc constructor;
  destructor dealloc;
  int basic_size;
};

const ClassDefinition& datapy_definition();
const ClassDefinition& simulation_definition();

// Creates both type objects if needed and adds them to the module: "DataPy" then "Simulation",
// each appended to `__all__` and set as an attribute.
Result<bool> register_classes(PyObject* module);

}  // namespace filmox
