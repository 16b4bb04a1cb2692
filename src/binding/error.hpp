// Errors of the binding layer, carried as values to the one place where they become Python
// exceptions (the entry points in binding/call.hpp).
//
// An `Error` is one of:
// - an exception still to be raised: its class, its message and optionally a cause;
// - an exception that the interpreter already raised, taken over with its traceback;
// - an internal failure: a broken expectation inside native code, reported on standard error when
//   it is found and raised as `InternalFailure` with its message as the only argument;
// - memory that could not be obtained, raised as MemoryError.
#pragma once

#include <source_location>
#include <string>

#include "binding/ref.hpp"
#include "engine/failure.hpp"

namespace filmox {

class Error {
 public:
  // An exception of class `type` (a built-in exception class) whose message is the string
  // `message`.
  static Error raise(PyObject* type, Ref message);
  // Same, and the new exception's cause is set to `cause` (which may be empty) when it is raised.
  static Error raise_with_cause(PyObject* type, Ref message, Ref cause);
  // Same, with a message built by PyUnicode_FromFormat.
  static Error format(PyObject* type, const char* format, ...);
  // The interpreter's pending exception; SystemError if, against expectation, none is pending.
  static Error fetch();
  // A broken expectation: reports it on standard error at once.
  static Error internal(std::string message,
                        std::source_location where = std::source_location::current());
  // An interpreter call that must not fail returned NULL: its pending error is printed to standard
  // error, and the operation ends with the internal failure "Python API call failed".
  static Error api_call_failed(std::source_location where = std::source_location::current());
  static Error out_of_memory();
  // A failure of the optics engine (already reported when it was internal).
  static Error from(const Failure& failure);

  // Sets the Python exception that this error stands for.
  void restore() &&;

  // For rewrapping conversion errors: whether this is an exception of exactly class `type`.
  bool is_exactly(PyObject* type) const;
  // The exception object of a fetched or prepared exception (normalised), or null.
  Ref exception_object() &&;

 private:
  enum class Kind { prepared, fetched, internal, out_of_memory };
  Kind kind_ = Kind::internal;
  // `prepared`: a built-in exception class (borrowed), the message and, if set, a cause.
  PyObject* type_ = nullptr;
  Ref message_;
  Ref cause_;
  bool set_cause_ = false;
  // `fetched`
  Ref fetched_type_, fetched_value_, fetched_traceback_;
  // `internal`
  std::string text_;
};

// TypeError "'<qualified name of the object's type>' object cannot be converted to '<target>'".
Error cannot_convert(PyObject* object, const char* target);

template <class T>
using Result = Outcome<T, Error>;

// The exception class through which internal failures reach Python, created at first need.
// Returns a borrowed reference, or null with the creation error pending.
PyObject* internal_failure_class();

}  // namespace filmox
