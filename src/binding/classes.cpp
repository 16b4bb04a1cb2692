#include "binding/classes.hpp"

#include <cstring>
#include <vector>

namespace filmox {

namespace {

PyObject* datapy_type_object = nullptr;
PyObject* simulation_type_object = nullptr;

// Interpreters before 3.10 drop the text signature from the documentation of a type made by
// PyType_FromSpec, so the full text (name, signature, separator) is put back. The copy comes from
// the allocator with which the interpreter frees a heap type's documentation.
bool restore_full_doc(PyTypeObject* type, const char* doc) {
  const std::size_t size = std::strlen(doc) + 1;
  auto* copy = static_cast<char*>(PyObject_Malloc(size));
  if (copy == nullptr) {
    PyErr_NoMemory();
    return false;
  }
  std::memcpy(copy, doc, size);
  PyObject_Free(const_cast<char*>(type->tp_doc));
  type->tp_doc = copy;
  return true;
}

Result<PyObject*> create_type(const ClassDefinition& definition) {
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  if (definition.doc[0] != '\0') {
    slots.push_back({Py_tp_doc, const_cast<char*>(definition.doc)});
  }
  slots.push_back({Py_tp_getset, definition.getset});
  if (definition.methods != nullptr) {
    slots.push_back({Py_tp_methods, definition.methods});
  }
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(definition.constructor)});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(definition.dealloc)});
  slots.push_back({0, nullptr});

  PyType_Spec spec{definition.dotted_name, definition.basic_size, 0, Py_TPFLAGS_DEFAULT,
                   slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type != nullptr && definition.doc[0] != '\0' &&
      !restore_full_doc(reinterpret_cast<PyTypeObject*>(type), definition.doc)) {
    Py_CLEAR(type);
  }
  if (type == nullptr) {
    Ref cause = Error::fetch().exception_object();
    Ref message = Ref::steal(
        PyUnicode_FromFormat("An error occurred while initializing class %s", definition.name));
    if (!message) {
      return Error::api_call_failed();
    }
    return Error::raise_with_cause(PyExc_RuntimeError, std::move(message), std::move(cause));
  }
  return type;
}

Result<PyObject*> type_object(PyObject*& slot, const ClassDefinition& definition) {
  if (slot == nullptr) {
    auto created = create_type(definition);
    if (!created) {
      return created;
    }
    slot = created.value();  // kept for the life of the process
  }
  return slot;
}

// The module's `__all__`, created empty when missing.
Result<Ref> all_list(PyObject* module) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (all) {
    if (PyList_Check(all.get()) == 0) {
      return Error::format(PyExc_TypeError, "'__all__' must be a list, not '%.200s'",
                           Py_TYPE(all.get())->tp_name);
    }
    return all;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError) == 0) {
    return Error::fetch();
  }
  PyErr_Clear();
  all = Ref::steal(PyList_New(0));
  if (!all) {
    return Error::fetch();
  }
  if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) {
    return Error::fetch();
  }
  return all;
}

Result<bool> add_class(PyObject* module, PyObject*& slot, const ClassDefinition& definition) {
  auto type = type_object(slot, definition);
  if (!type) {
    return std::move(type).error();
  }
  auto all = all_list(module);
  if (!all) {
    return std::move(all).error();
  }
  Ref name = Ref::steal(PyUnicode_FromString(definition.name));
  if (!name) {
    return Error::api_call_failed();
  }
  if (PyList_Append(all.value().get(), name.get()) != 0) {
    return Error::api_call_failed();
  }
  if (PyObject_SetAttrString(module, definition.name, type.value()) != 0) {
    return Error::fetch();
  }
  return true;
}

}  // namespace

PyTypeObject* datapy_type() {
  return reinterpret_cast<PyTypeObject*>(datapy_type_object);
}

PyTypeObject* simulation_type() {
  return reinterpret_cast<PyTypeObject*>(simulation_type_object);
}

Result<bool> register_classes(PyObject* module) {
  auto datapy = add_class(module, datapy_type_object, datapy_definition());
  if (!datapy) {
    return datapy;
  }
  return add_class(module, simulation_type_object, simulation_definition());
}

}  // namespace filmox
