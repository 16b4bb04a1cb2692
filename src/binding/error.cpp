#include "binding/error.hpp"

#include <cstdarg>

namespace filmox {

namespace {

constexpr const char* GENERIC_FAILURE = "native code called from Python failed";

constexpr const char* INTERNAL_FAILURE_DOC =
    "Raised when native code called from Python fails: an expectation inside the extension was "
    "broken. Like SystemExit, it derives from BaseException rather than Exception, so that it is "
    "not swallowed by `except Exception:` and normally propagates through the whole stack and ends "
    "the interpreter. Its only argument is the failure's message.";

PyObject* the_internal_failure_class = nullptr;

// A new exception of class `type` with the single argument `message` (PyObject_CallOneArg is
// 3.9 and later).
Ref new_exception(PyObject* type, PyObject* message) {
  return Ref::steal(PyObject_CallFunctionObjArgs(type, message, nullptr));
}

void fetch_pending(Ref& type, Ref& value, Ref& traceback) {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exception = PyErr_GetRaisedException();
  if (exception != nullptr) {
    type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
    traceback = Ref::steal(PyException_GetTraceback(exception));
    value = Ref::steal(exception);
  }
#else
  PyObject* t = nullptr;
  PyObject* v = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  type = Ref::steal(t);
  value = Ref::steal(v);
  traceback = Ref::steal(tb);
#endif
}

}  // namespace

PyObject* internal_failure_class() {
  if (the_internal_failure_class == nullptr) {
    the_internal_failure_class = PyErr_NewExceptionWithDoc(
        "filmox.InternalFailure", INTERNAL_FAILURE_DOC, PyExc_BaseException, nullptr);
  }
  return the_internal_failure_class;
}

Error Error::raise(PyObject* type, Ref message) {
  Error error;
  error.kind_ = Kind::prepared;
  error.type_ = type;
  error.message_ = std::move(message);
  return error;
}

Error Error::raise_with_cause(PyObject* type, Ref message, Ref cause) {
  Error error = raise(type, std::move(message));
  error.cause_ = std::move(cause);
  error.set_cause_ = true;
  return error;
}

Error Error::format(PyObject* type, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  Ref message = Ref::steal(PyUnicode_FromFormatV(format, arguments));
  va_end(arguments);
  if (!message) {
    return api_call_failed();
  }
  return raise(type, std::move(message));
}

Error Error::fetch() {
  Error error;
  error.kind_ = Kind::fetched;
  fetch_pending(error.fetched_type_, error.fetched_value_, error.fetched_traceback_);
  if (!error.fetched_type_) {
    return format(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return error;
}

Error Error::internal(std::string message, std::source_location where) {
  if (message.empty()) {
    message = GENERIC_FAILURE;
  }
  report_internal_failure(message.c_str(), where);
  Error error;
  error.kind_ = Kind::internal;
  error.text_ = std::move(message);
  return error;
}

Error Error::api_call_failed(std::source_location where) {
  if (PyErr_Occurred() != nullptr) {
    PyErr_PrintEx(0);
  }
  return internal("Python API call failed", where);
}

Error Error::out_of_memory() {
  Error error;
  error.kind_ = Kind::out_of_memory;
  return error;
}

Error Error::from(const Failure& failure) {
  if (failure.kind == Failure::Kind::out_of_memory) {
    return out_of_memory();
  }
  // The engine reported the failure where it happened.
  Error error;
  error.kind_ = Kind::internal;
  error.text_ = failure.message != nullptr ? failure.message : GENERIC_FAILURE;
  return error;
}

bool Error::is_exactly(PyObject* type) const {
  switch (kind_) {
    case Kind::prepared:
      return type_ == type;
    case Kind::fetched:
      return fetched_type_.get() == type;
    default:
      return false;
  }
}

Ref Error::exception_object() && {
  if (kind_ == Kind::fetched) {
    PyObject* t = fetched_type_.release();
    PyObject* v = fetched_value_.release();
    PyObject* tb = fetched_traceback_.release();
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr) {
      PyException_SetTraceback(v, tb);
    }
    Py_XDECREF(t);
    Py_XDECREF(tb);
    return Ref::steal(v);
  }
  if (kind_ == Kind::prepared) {
    return new_exception(type_, message_.get());
  }
  return {};
}

void Error::restore() && {
  switch (kind_) {
    case Kind::prepared: {
      if (!set_cause_) {
        PyErr_SetObject(type_, message_.get());
        return;
      }
      Ref exception = new_exception(type_, message_.get());
      if (!exception) {
        return;  // the call's own error is pending
      }
      PyException_SetCause(exception.get(), cause_.release());
      PyErr_SetObject(type_, exception.get());
      return;
    }
    case Kind::fetched:
      PyErr_Restore(fetched_type_.release(), fetched_value_.release(),
                    fetched_traceback_.release());
      return;
    case Kind::out_of_memory:
      PyErr_NoMemory();
      return;
    case Kind::internal: {
      PyObject* type = internal_failure_class();
      if (type == nullptr) {
        return;  // the error that prevented creating the class is pending
      }
      Ref message = Ref::steal(
          PyUnicode_DecodeUTF8(text_.data(), static_cast<Py_ssize_t>(text_.size()), "replace"));
      if (message) {
        PyErr_SetObject(type, message.get());
      }
      return;
    }
  }
}

Error cannot_convert(PyObject* object, const char* target) {
  Ref name = Ref::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (!name || PyUnicode_Check(name.get()) == 0) {
    PyErr_Clear();
    return Error::format(PyExc_TypeError,
                         "'<failed to extract type name>' object cannot be converted to '%s'",
                         target);
  }
  return Error::format(PyExc_TypeError, "'%U' object cannot be converted to '%s'", name.get(),
                       target);
}

}  // namespace filmox
