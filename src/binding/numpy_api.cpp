#define FILMOX_OWNS_NUMPY_API
#include "binding/numpy.hpp"

#include <string>

namespace filmox {

namespace {

bool api_ready = false;

// "<exception class>: <message>" of the pending exception, which is cleared.
std::string describe_pending() {
  Error error = Error::fetch();
  Ref exception = std::move(error).exception_object();
  PyErr_Clear();
  std::string text = "unknown error";
  if (exception) {
    text = Py_TYPE(exception.get())->tp_name;
    Ref message = Ref::steal(PyObject_Str(exception.get()));
    const char* utf8 = message ? PyUnicode_AsUTF8(message.get()) : nullptr;
    if (utf8 != nullptr && *utf8 != '\0') {
      text += ": ";
      text += utf8;
    }
  }
  PyErr_Clear();
  return text;
}

Error capsule_failure(const std::string& why) {
  return Error::internal("Failed to access NumPy array API capsule: " + why);
}

// The multiarray module: in numpy._core from NumPy 2 on, in numpy.core before.
Ref import_multiarray() {
  Ref module = Ref::steal(PyImport_ImportModule("numpy._core.multiarray"));
  if (!module && PyErr_ExceptionMatches(PyExc_ModuleNotFoundError) != 0) {
    PyErr_Clear();
    module = Ref::steal(PyImport_ImportModule("numpy.core.multiarray"));
  }
  return module;
}

}  // namespace

Result<bool> ensure_numpy() {
  if (api_ready) {
    return true;
  }
  Ref module = import_multiarray();
  if (!module) {
    return capsule_failure(describe_pending());
  }
  Ref capsule = Ref::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
  if (!capsule) {
    return capsule_failure(describe_pending());
  }
  if (PyCapsule_CheckExact(capsule.get()) == 0) {
    return capsule_failure("_ARRAY_API is not a capsule");
  }
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) {
    return capsule_failure(describe_pending());
  }
  PyArray_API = static_cast<void**>(table);
  // The running NumPy must offer at least the ABI and the C API features this module uses.
  if (NPY_VERSION < PyArray_GetNDArrayCVersion() ||
      NPY_FEATURE_VERSION > PyArray_GetNDArrayCFeatureVersion()) {
    PyArray_API = nullptr;
    return capsule_failure("the running NumPy's C API is incompatible with this build");
  }
#if NPY_ABI_VERSION >= 0x02000000
  // Only NumPy 2 headers consult the running NumPy's version (for descriptor field access).
  PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
#endif
  api_ready = true;
  return true;
}

}  // namespace filmox
