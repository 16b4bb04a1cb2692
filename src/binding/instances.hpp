// Instance layouts of `DataPy` and `Simulation`, the shared borrow that every method and getter
// takes of its instance, and the creation of new instances.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

#include "binding/error.hpp"
#include "binding/ref.hpp"
#include "engine/array.hpp"
#include "engine/complex.hpp"

namespace filmox {

// What a `DataPy` holds: the stack as the constructor stored it.
struct DataPyFields {
  OwnedArray<double, 1> d;   // layer thicknesses
  OwnedArray<Complex, 2> n;  // refractive indices, media x wavelengths
  OwnedArray<double, 1> wl;  // vacuum wavelengths
  double theta = 0.0;        // angle of incidence in medium 0, radians
  double phi = 0.0;          // polarisation mixing angle, radians

  void release() {
    d.release();
    n.release();
    wl.release();
  }
};

// What a `Simulation` holds: the two spectra that `simulate` computed.
struct SimulationFields {
  OwnedArray<double, 1> t;  // transmittance
  OwnedArray<double, 1> r;  // reflectance

  void release() {
    t.release();
    r.release();
  }
};

// Number of operations working on an instance. Every borrow is shared: instances never change
// after creation.
using BorrowCounter = std::atomic<std::uintptr_t>;

template <class Fields>
struct Instance {
  PyObject ob_base;  // the interpreter's object header (PyObject_HEAD)
  Fields fields;
  BorrowCounter borrows;
};

using DataPyObject = Instance<DataPyFields>;
using SimulationObject = Instance<SimulationFields>;

// The type objects, created at import (binding/classes.cpp).
PyTypeObject* datapy_type();
PyTypeObject* simulation_type();

template <class Fields>
struct ClassOf;
template <>
struct ClassOf<DataPyFields> {
  static PyTypeObject* type() { return datapy_type(); }
  static constexpr const char* name = "DataPy";
};
template <>
struct ClassOf<SimulationFields> {
  static PyTypeObject* type() { return simulation_type(); }
  static constexpr const char* name = "Simulation";
};

// Read access to an instance for the time of one operation. Holds a reference to the object and
// a shared borrow of its fields; both are given back when the borrow goes.
template <class Fields>
class SharedBorrow {
 public:
  static Result<SharedBorrow> take(PyObject* object) {
    PyTypeObject* type = ClassOf<Fields>::type();
    if (type == nullptr ||
        (Py_TYPE(object) != type && PyType_IsSubtype(Py_TYPE(object), type) == 0)) {
      return cannot_convert(object, ClassOf<Fields>::name);
    }
    auto* instance = reinterpret_cast<Instance<Fields>*>(object);
    instance->borrows.fetch_add(1, std::memory_order_acq_rel);
    return SharedBorrow(instance);
  }

  SharedBorrow(SharedBorrow&& other) noexcept
      : instance_(std::exchange(other.instance_, nullptr)),
        reference_(std::move(other.reference_)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (instance_ != nullptr) {
      instance_->borrows.fetch_sub(1, std::memory_order_release);
    }
    reference_.reset();  // may deallocate the object
  }

  const Fields& operator*() const { return instance_->fields; }
  const Fields* operator->() const { return &instance_->fields; }

 private:
  explicit SharedBorrow(Instance<Fields>* instance)
      : instance_(instance), reference_(Ref::borrow(reinterpret_cast<PyObject*>(instance))) {}

  Instance<Fields>* instance_;
  Ref reference_;
};

// A new instance of `type` that takes over `fields` (array buffers change owner, nothing is
// copied). If allocation fails the fields are released and the allocator's error is returned.
template <class Fields>
Result<Ref> create_instance(PyTypeObject* type, Fields&& fields) {
  allocfunc alloc = type->tp_alloc != nullptr ? type->tp_alloc : PyType_GenericAlloc;
  PyObject* object = alloc(type, 0);
  if (object == nullptr) {
    fields.release();
    return Error::fetch();
  }
  auto* instance = reinterpret_cast<Instance<Fields>*>(object);
  new (&instance->fields) Fields(std::move(fields));
  new (&instance->borrows) BorrowCounter(0);
  return Ref::steal(object);
}

// The deallocation slot: releases the arrays in field order, then gives the memory back through
// the type's free slot and drops the instance's reference to its (heap) type.
template <class Fields>
Result<bool> destroy_instance(PyObject* object) {
  auto* instance = reinterpret_cast<Instance<Fields>*>(object);
  instance->fields.release();
  instance->fields.~Fields();
  instance->borrows.~BorrowCounter();
  PyTypeObject* type = Py_TYPE(object);
  type->tp_free(object);
  Py_DECREF(type);
  return true;
}

}  // namespace filmox
