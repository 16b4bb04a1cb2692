// The class DataPy: construction from the caller's arrays and numbers, read access to what it
// stores, and `simulate`.
#include "engine/stack_evaluator.hpp"
#include "lib/arguments.hpp"
#include "lib/arrays.hpp"
#include "lib/call.hpp"
#include "lib/classes.hpp"
#include "lib/instances.hpp"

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

Result<Ref> construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto bound = bind_datapy_arguments(args, kwargs);
  if (!bound) {
    return std::move(bound).error();
  }
  const BoundArguments& argument = bound.value();

  auto d = accept_array(argument[0], Element::float64, 1);
  if (!d) {
    return argument_error("d", std::move(d).error());
  }
  auto n = accept_array(argument[1], Element::complex128, -1);
  if (!n) {
    return argument_error("n", std::move(n).error());
  }
  auto wl = accept_array(argument[2], Element::float64, 1);
  if (!wl) {
    return argument_error("wl", std::move(wl).error());
  }
  auto theta = to_double(argument[3]);
  if (!theta) {
    return argument_error("theta", std::move(theta).error());
  }
  auto phi = to_double(argument[4]);
  if (!phi) {
    return argument_error("phi", std::move(phi).error());
  }
  if (array_ndim(n.value().get()) != 2) {
    return Error::internal(SHAPE_ERROR);
  }

  auto d_copy = copy_vector(d.value().get());
  if (!d_copy) {
    return std::move(d_copy).error();
  }
  auto n_copy = copy_matrix(n.value().get());
  if (!n_copy) {
    return std::move(n_copy).error();
  }
  auto wl_copy = copy_vector(wl.value().get());
  if (!wl_copy) {
    return std::move(wl_copy).error();
  }
  DataPyFields fields{std::move(d_copy).value(), std::move(n_copy).value(),
                      std::move(wl_copy).value(), theta.value(), phi.value()};
  wl.value().reset();
  n.value().reset();
  d.value().reset();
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
    {"d", getter_entry<get_d>, nullptr, "", nullptr},
    {"n", getter_entry<get_n>, nullptr, "", nullptr},
    {"wl", getter_entry<get_wl>, nullptr, "", nullptr},
    {"theta", getter_entry<get_theta>, nullptr, "", nullptr},
    {"phi", getter_entry<get_phi>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"simulate", method_noargs_entry<simulate>, METH_NOARGS, "simulate($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ClassDefinition& datapy_definition() {
  static const ClassDefinition definition{
      "DataPy",
      "builtins.DataPy",
      "DataPy(d, n, wl, theta, phi)\n--\n\n",
      getset,
      methods,
      new_entry<construct>,
      dealloc_entry<destroy_instance<DataPyFields>>,
      static_cast<int>(sizeof(DataPyObject)),
  };
  return definition;
}

}  // namespace filmox
