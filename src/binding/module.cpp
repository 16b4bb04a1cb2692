// The module `filmox` and its initialisation entry, the only symbol the shared object exports.
#include "binding/call.hpp"
#include "binding/classes.hpp"

namespace filmox {

namespace {

// The value that PyModule_Create passes for the C API version.
constexpr int MODULE_API_VERSION = 1013;

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "filmox",
    "Thin-film optics in native code: reflectance and transmittance spectra of planar layer "
    "stacks by the transfer-matrix method, implemented as a Python module in C++.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* the_module = nullptr;

Result<Ref> initialise() {
  if (the_module != nullptr) {
    return Error::format(PyExc_ImportError,
                         "filmox may be initialised only once per interpreter process");
  }
  Ref module = Ref::steal(PyModule_Create2(&module_definition, MODULE_API_VERSION));
  if (!module) {
    return Error::fetch();
  }
  auto registered = register_classes(module.get());
  if (!registered) {
    return std::move(registered).error();
  }
  the_module = Ref::borrow(module.get()).release();  // kept for the rest of the process
  return module;
}

}  // namespace

}  // namespace filmox

// Spelled out rather than PyMODINIT_FUNC, which gives the symbol default visibility only from
// Python 3.9 on; the build hides every other symbol.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_filmox() {
  return filmox::call_boundary([] { return filmox::initialise(); });
}
