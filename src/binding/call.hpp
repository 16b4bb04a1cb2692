// The entry points through which the interpreter calls into the module.
//
// Each wraps an operation that returns a `Result`: a value becomes the entry point's return value,
// an `Error` becomes the Python exception it stands for. No C++ exception crosses into the
// interpreter: memory exhaustion becomes MemoryError and anything else an internal failure.
// Every entry point runs with the interpreter lock held, and nothing here releases it.
#pragma once

#include <new>

#include "binding/error.hpp"
#include "binding/ref.hpp"

namespace filmox {

// Runs `operation` (returning Result<Ref>) and hands its object to the interpreter, or raises its
// error and returns null.
template <class Operation>
PyObject* call_boundary(Operation&& operation) noexcept {
  try {
    Result<Ref> result = operation();
    if (result) {
      return result.value().release();
    }
    std::move(result).error().restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    Error::internal({}).restore();
  }
  return nullptr;
}

// The same for deallocation, where nothing can be raised: an error goes to the interpreter's
// handler for unraisable exceptions, with the object as context.
template <class Operation>
void dealloc_boundary(PyObject* object, Operation&& operation) noexcept {
  try {
    Result<bool> result = operation();
    if (result) {
      return;
    }
    std::move(result).error().restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    Error::internal({}).restore();
  }
  PyErr_WriteUnraisable(object);
}

// Adapters from the interpreter's calling conventions to an operation on the instance.
template <Result<Ref> (*Getter)(PyObject*)>
PyObject* getter_entry(PyObject* self, void* /*closure*/) {
  return call_boundary([&] { return Getter(self); });
}

template <Result<Ref> (*Method)(PyObject*)>
PyObject* method_noargs_entry(PyObject* self, PyObject* /*unused*/) {
  return call_boundary([&] { return Method(self); });
}

template <Result<Ref> (*Constructor)(PyTypeObject*, PyObject*, PyObject*)>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] { return Constructor(type, args, kwargs); });
}

template <Result<bool> (*Destructor)(PyObject*)>
void dealloc_entry(PyObject* self) {
  dealloc_boundary(self, [&] { return Destructor(self); });
}

}  // namespace filmox
