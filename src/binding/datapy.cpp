// The class DataPy: construction from the caller's arrays and numbers, read access to what it
// stores, and `simulate`.
#include <array>
#include <string>

#include "binding/arguments.hpp"
#include "binding/arrays.hpp"
#include "binding/call.hpp"
#include "binding/classes.hpp"
#include "binding/instances.hpp"
#include "engine/stack_evaluator.hpp"

namespace filmox {

namespace {

constexpr const char* SHAPE_ERROR =
    "Failed to convert n to 2D array: ShapeError/IncompatibleShape: incompatible shapes";

// A conversion error of argument `name`: an exception of exactly class TypeError is raised again
// as "argument '<name>': <its message>", keeping its cause; any other error passes unchanged.
Error argument_error(const char* name, Error error) {
  if (!error.is_exactly(PyExc_TypeError)) {
    return error;
  }
  Ref exception = std::move(error).exception_object();
  if (!exception) {
    return Error::api_call_failed();
  }
  Ref text = Ref::steal(PyObject_Str(exception.get()));
  if (!text) {
    return Error::api_call_failed();
  }
  Ref message = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
  if (!message) {
    return Error::api_call_failed();
  }
  Ref cause = Ref::steal(PyException_GetCause(exception.get()));
  return Error::raise_with_cause(PyExc_TypeError, std::move(message), std::move(cause));
}

// A float is read as it is; anything else goes through the interpreter's float conversion
// (float subclasses, int, bool, objects with __float__ or __index__). -1.0 is an error only when
// an exception is pending.
Result<double> to_double(PyObject* object) {
  if (PyFloat_CheckExact(object)) {
    return PyFloat_AS_DOUBLE(object);
  }
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr) {
    return Error::fetch();
  }
  return value;
}

Result<Ref> convert_array(PyObject* object, const DataPyParameter& parameter) {
  auto array = accept_array(object, parameter.element, parameter.ndim);
  if (!array) {
    return argument_error(parameter.name, std::move(array).error());
  }
  return array;
}

Result<double> convert_number(PyObject* object, const char* name) {
  auto value = to_double(object);
  if (!value) {
    return argument_error(name, std::move(value).error());
  }
  return value;
}

Result<Ref> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto bound = bind_datapy_arguments(args, kwargs);
  if (!bound) {
    return std::move(bound).error();
  }
  const BoundArguments& argument = bound.value();

  // Held until the instance is created; released in the order wl, n, d (reverse element order).
  std::array<Ref, DATAPY_ARRAY_COUNT> arrays;
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    auto array = convert_array(argument[i].get(), DATAPY_PARAMETERS[i]);
    if (!array) {
      return std::move(array).error();
    }
    arrays[i] = std::move(array).value();
  }
  auto theta = convert_number(argument[THETA].get(), DATAPY_PARAMETERS[THETA].name);
  if (!theta) {
    return std::move(theta).error();
  }
  auto phi = convert_number(argument[PHI].get(), DATAPY_PARAMETERS[PHI].name);
  if (!phi) {
    return std::move(phi).error();
  }
  // Converting theta or phi may have run Python code that retyped or reshaped an array in place
  // (`a.dtype = ...`, `a.shape = ...`); each is tested again before it is read. From here on no
  // Python code runs until the copies are made.
  for (std::size_t i = 0; i < arrays.size(); ++i) {
    auto still = convert_array(arrays[i].get(), DATAPY_PARAMETERS[i]);
    if (!still) {
      return std::move(still).error();
    }
  }
  const auto& [d, n, wl] = arrays;
  if (array_ndim(n.get()) != 2) {
    return Error::internal(SHAPE_ERROR);
  }

  auto d_copy = copy_vector(d.get());
  if (!d_copy) {
    return std::move(d_copy).error();
  }
  auto n_copy = copy_matrix(n.get());
  if (!n_copy) {
    return std::move(n_copy).error();
  }
  auto wl_copy = copy_vector(wl.get());
  if (!wl_copy) {
    return std::move(wl_copy).error();
  }
  DataPyFields fields{std::move(d_copy).value(), std::move(n_copy).value(),
                      std::move(wl_copy).value(), theta.value(), phi.value()};
  for (std::size_t i = arrays.size(); i-- > 0;) {
    arrays[i].reset();
  }
  return create_instance(type, std::move(fields));
}

Result<Ref> float_object(double value) {
  Ref object = Ref::steal(PyFloat_FromDouble(value));
  if (!object) {
    return Error::api_call_failed();
  }
  return object;
}

template <class Read>
Result<Ref> read(PyObject* self, Read read_field) {
  auto borrow = SharedBorrow<DataPyFields>::take(self);
  if (!borrow) {
    return std::move(borrow).error();
  }
  return read_field(*borrow.value());
}

Result<Ref> get_d(PyObject* self) {
  return read(self, [](const DataPyFields& f) { return to_numpy(f.d); });
}
Result<Ref> get_n(PyObject* self) {
  return read(self, [](const DataPyFields& f) { return to_numpy(f.n); });
}
Result<Ref> get_wl(PyObject* self) {
  return read(self, [](const DataPyFields& f) { return to_numpy(f.wl); });
}
Result<Ref> get_theta(PyObject* self) {
  return read(self, [](const DataPyFields& f) { return float_object(f.theta); });
}
Result<Ref> get_phi(PyObject* self) {
  return read(self, [](const DataPyFields& f) { return float_object(f.phi); });
}

// Evaluates both spectra of the stored stack and returns them in a new Simulation. The
// interpreter lock stays held throughout, also while the worker pool runs.
Result<Ref> simulate(PyObject* self) {
  auto borrow = SharedBorrow<DataPyFields>::take(self);
  if (!borrow) {
    return std::move(borrow).error();
  }
  const DataPyFields& stack = *borrow.value();
  auto spectra =
      evaluate_spectra(stack.d.view(), stack.n.view(), stack.wl.view(), stack.theta, stack.phi);
  if (!spectra) {
    return Error::from(spectra.failure());
  }
  SimulationFields fields{OwnedArray<double, 1>::adopt(std::move(spectra.value().t)),
                          OwnedArray<double, 1>::adopt(std::move(spectra.value().r))};
  return create_instance(simulation_type(), std::move(fields));
}

PyGetSetDef getset[] = {
    {DATAPY_PARAMETERS[0].name, getter_entry<get_d>, nullptr, "", nullptr},
    {DATAPY_PARAMETERS[1].name, getter_entry<get_n>, nullptr, "", nullptr},
    {DATAPY_PARAMETERS[2].name, getter_entry<get_wl>, nullptr, "", nullptr},
    {DATAPY_PARAMETERS[THETA].name, getter_entry<get_theta>, nullptr, "", nullptr},
    {DATAPY_PARAMETERS[PHI].name, getter_entry<get_phi>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"simulate", method_noargs_entry<simulate>, METH_NOARGS, "simulate($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// "DataPy(d, n, wl, theta, phi)\n--\n\n": the text signature that inspect.signature reads.
std::string text_signature() {
  std::string text = "DataPy(";
  for (std::size_t i = 0; i < DATAPY_PARAMETER_COUNT; ++i) {
    text += i > 0 ? ", " : "";
    text += DATAPY_PARAMETERS[i].name;
  }
  return text + ")\n--\n\n";
}

}  // namespace

const ClassDefinition& datapy_definition() {
  static const std::string signature = text_signature();
  static const ClassDefinition definition{
      "DataPy",
      "builtins.DataPy",
      signature.c_str(),
      getset,
      methods,
      new_entry<construct>,
      dealloc_entry<destroy_instance<DataPyFields>>,
      static_cast<int>(sizeof(DataPyObject)),
  };
  return definition;
}

}  // namespace filmox
