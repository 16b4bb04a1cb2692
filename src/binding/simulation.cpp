// The class Simulation: the spectra returned by DataPy.simulate, read-only.
#include "binding/arrays.hpp"
#include "binding/call.hpp"
#include "binding/classes.hpp"
#include "binding/instances.hpp"

namespace filmox {

namespace {

// Simulations are made only by DataPy.simulate.
Result<Ref> no_constructor(PyTypeObject* type, PyObject* /*args*/, PyObject* /*kwargs*/) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name || PyUnicode_Check(name.get()) == 0) {
    PyErr_Clear();
    return Error::format(PyExc_TypeError, "No constructor defined for <unknown>");
  }
  return Error::format(PyExc_TypeError, "No constructor defined for %U", name.get());
}

template <OwnedArray<double, 1> SimulationFields::* Spectrum>
Result<Ref> get_spectrum(PyObject* self) {
  auto borrow = SharedBorrow<SimulationFields>::take(self);
  if (!borrow) {
    return std::move(borrow).error();
  }
  return to_numpy((*borrow.value()).*Spectrum);
}

PyGetSetDef getset[] = {
    {"t", getter_entry<get_spectrum<&SimulationFields::t>>, nullptr, "", nullptr},
    {"r", getter_entry<get_spectrum<&SimulationFields::r>>, nullptr, "", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

const ClassDefinition& simulation_definition() {
  static const ClassDefinition definition{
      "Simulation",
      "builtins.Simulation",
      "",
      getset,
      nullptr,
      new_entry<no_constructor>,
      dealloc_entry<destroy_instance<SimulationFields>>,
      static_cast<int>(sizeof(SimulationObject)),
  };
  return definition;
}

}  // namespace filmox
