// filmox_tools._core: the binding of the toolkit's native core (batch.hpp, derivatives.hpp,
// dispersion.hpp) with nanobind. It checks that the arrays' shapes fit together, reads them in
// place through their strides (dtypes are exact: nothing is converted, and nothing copied but an
// array whose data is not aligned for its element type), releases
// the interpreter lock while the engine computes and hands the results back as new NumPy arrays.
// The typed, checked interface for users is filmox_tools.optics.
//
// Threads. The engine's objects are linked into this module and into filmox, each with hidden
// symbols, so each module has its own copy of the engine's worker pool (thread_pool.hpp): one
// pool per process would need the engine as a third shared library that both modules load, a
// change to how the wheels are packaged, or filmox exporting its pool, whose module surface is
// fixed. Both pools are sized by the same code (FILMOX_NUM_THREADS, otherwise the processors the
// process may use), both are created on first use only, and an idle pool's workers sleep after a
// few tens of microseconds, so calls that alternate between the two modules keep one set of
// threads busy at a time.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "tools_core/batch.hpp"
#include "tools_core/derivatives.hpp"
#include "tools_core/dispersion.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using filmox::ArrayView;
using filmox::Complex;
using CDouble = std::complex<double>;

using Real1 = nb::ndarray<const double, nb::ndim<1>, nb::device::cpu>;
using Real2 = nb::ndarray<const double, nb::ndim<2>, nb::device::cpu>;
using Complex2 = nb::ndarray<const CDouble, nb::ndim<2>, nb::device::cpu>;
using ComplexAny = nb::ndarray<const CDouble, nb::device::cpu>;
template <class T>
using Out = nb::ndarray<nb::numpy, T>;

void check(bool condition, const std::string& message) {
  if (!condition) {
    throw nb::value_error(message.c_str());
  }
}

// A view of a NumPy array in place; nanobind counts strides in elements, as the engine does.
template <class T, std::size_t D, class Array>
ArrayView<T, D> view(const Array& a, std::size_t first_axis = 0) {
  ArrayView<T, D> v;
  v.origin = reinterpret_cast<const T*>(a.data());
  for (std::size_t axis = 0; axis < D; ++axis) {
    v.shape[axis] = a.shape(first_axis + axis);
    v.steps[axis] = static_cast<std::ptrdiff_t>(a.stride(first_axis + axis));
  }
  return v;
}

// The same array if its data is aligned for its element type, otherwise a row-major copy in new,
// aligned memory. A NumPy array need not be aligned (one unpickled from a byte buffer at an odd
// offset, as Dask's workers receive them, is not), and the engine reads elements through typed
// references; the copy is made element by element with memcpy, which reads unaligned data
// safely.
template <class Array>
Array aligned(const Array& a) {
  using T = std::remove_const_t<typename Array::Scalar>;
  const std::size_t rank = a.ndim();
  // (An array of more than 3 dimensions is never read: the shape checks refuse it.)
  if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(T) == 0 || rank > 3) {
    return a;
  }
  std::size_t shape[3] = {};
  std::size_t index[3] = {};
  std::size_t count = 1;
  for (std::size_t axis = 0; axis < rank; ++axis) {
    shape[axis] = a.shape(axis);
    count *= shape[axis];  // no overflow: the array exists
  }
  T* memory = new T[count == 0 ? 1 : count];
  nb::capsule owner(memory, [](void* p) noexcept { delete[] static_cast<T*>(p); });
  const auto* bytes = static_cast<const unsigned char*>(static_cast<const void*>(a.data()));
  for (std::size_t element = 0; element < count; ++element) {
    std::ptrdiff_t offset = 0;
    for (std::size_t axis = 0; axis < rank; ++axis) {
      offset +=
          static_cast<std::ptrdiff_t>(index[axis]) * static_cast<std::ptrdiff_t>(a.stride(axis));
    }
    std::memcpy(memory + element, bytes + offset * static_cast<std::ptrdiff_t>(sizeof(T)),
                sizeof(T));
    // The next index in row-major order.
    for (std::size_t axis = rank; axis-- > 0;) {
      if (++index[axis] < shape[axis]) {
        break;
      }
      index[axis] = 0;
    }
  }
  return Array(memory, rank, shape, owner);
}

// A new NumPy array that owns its (uninitialised) memory, and a pointer to fill it through.
template <class T, class E = T>
Out<T> new_array(std::initializer_list<std::size_t> shape, E*& data) {
  std::size_t count = 1;
  std::size_t bytes = 0;
  for (std::size_t extent : shape) {
    if (__builtin_mul_overflow(count, extent, &count)) {
      throw std::bad_alloc();
    }
  }
  if (__builtin_mul_overflow(count, sizeof(T), &bytes) ||
      bytes > static_cast<std::size_t>(PTRDIFF_MAX)) {
    throw std::bad_alloc();
  }
  T* memory = new T[count == 0 ? 1 : count];
  nb::capsule owner(memory, [](void* p) noexcept { delete[] static_cast<T*>(p); });
  data = reinterpret_cast<E*>(memory);
  return Out<T>(memory, shape, owner);
}

std::string shape_text(const ComplexAny& a) {
  std::string text = "(";
  for (std::size_t axis = 0; axis < a.ndim(); ++axis) {
    text += std::to_string(a.shape(axis)) + (a.ndim() == 1 || axis + 1 < a.ndim() ? ", " : "");
  }
  if (a.ndim() > 1) {
    text.resize(text.size() - 2);
  }
  return text + ")";
}

template <class T>
void succeeded(const filmox::Outcome<T>& outcome) {
  if (!outcome) {
    throw std::bad_alloc();
  }
}

// The shapes of one stack: d (L), n (L + 2, W), wl (W).
void check_single(const Real1& d, const Complex2& n, const Real1& wl) {
  check(n.shape(0) >= 2, "n needs at least 2 rows (the incidence and exit media), got " +
                             std::to_string(n.shape(0)));
  check(d.shape(0) + 2 == n.shape(0), "d has " + std::to_string(d.shape(0)) +
                                          " thicknesses but n has " + std::to_string(n.shape(0)) +
                                          " rows: n needs one row per layer plus the two media");
  check(n.shape(1) == wl.shape(0), "n has " + std::to_string(n.shape(1)) + " columns but wl has " +
                                       std::to_string(wl.shape(0)) + " wavelengths");
}

nb::tuple amplitudes(const Real2& d_in, const ComplexAny& n_in, const Real1& wl_in,
                     const std::optional<Real1>& angles_in,
                     const std::optional<Real2>& transverse_in, bool with_amplitudes,
                     const std::string& powers) {
  const Real2 d = aligned(d_in);
  const ComplexAny n = aligned(n_in);
  const Real1 wl = aligned(wl_in);
  std::optional<Real1> angles;
  std::optional<Real2> transverse;
  if (angles_in) {
    angles = aligned(*angles_in);
  }
  if (transverse_in) {
    transverse = aligned(*transverse_in);
  }
  const std::size_t stacks = d.shape(0);
  const std::size_t layers = d.shape(1);
  const std::size_t wavelengths = wl.shape(0);
  check(
      n.ndim() == 2 || n.ndim() == 3,
      "n must be (media, wavelengths) or (stacks, media, wavelengths), got shape " + shape_text(n));
  const std::size_t axis = n.ndim() - 2;
  check(n.ndim() == 2 || n.shape(0) == stacks, "n has indices for " + std::to_string(n.shape(0)) +
                                                   " stacks but d has " + std::to_string(stacks) +
                                                   " rows");
  check(n.shape(axis) >= 2 && n.shape(axis) == layers + 2,
        "n has " + std::to_string(n.shape(axis)) + " media but d has " + std::to_string(layers) +
            " layers: n needs one row per layer plus the incidence and exit media");
  check(n.shape(axis + 1) == wavelengths, "n has " + std::to_string(n.shape(axis + 1)) +
                                              " wavelengths but wl has " +
                                              std::to_string(wavelengths));
  check(angles.has_value() != transverse.has_value(),
        "give either the angles or the transverse indices of incidence");
  if (transverse) {
    check(transverse->shape(1) == wavelengths,
          "transverse has " + std::to_string(transverse->shape(1)) + " columns but wl has " +
              std::to_string(wavelengths) + " wavelengths");
  }

  filmox::tools::Batch batch{};
  batch.d = view<double, 2>(d);
  batch.n = view<Complex, 2>(n, axis);
  batch.n_stack_step = n.ndim() == 3 ? static_cast<std::ptrdiff_t>(n.stride(0)) : 0;
  batch.wl = view<double, 1>(wl);
  if (angles) {
    batch.angles = view<double, 1>(*angles);
  } else {
    batch.transverse = view<double, 2>(*transverse);
  }
  const std::size_t conditions = batch.conditions();
  filmox::tools::BatchOutput out;
  nb::object r_s = nb::none();
  nb::object r_p = nb::none();
  nb::object t_s = nb::none();
  nb::object t_p = nb::none();
  const auto shape = {stacks, conditions, wavelengths};
  if (with_amplitudes) {
    r_s = nb::cast(new_array<CDouble>(shape, out.r_s));
    r_p = nb::cast(new_array<CDouble>(shape, out.r_p));
    t_s = nb::cast(new_array<CDouble>(shape, out.t_s));
    t_p = nb::cast(new_array<CDouble>(shape, out.t_p));
  }
  const bool both = powers == "sp";
  check(both || powers == "s" || powers == "p" || powers == "u",
        "powers must be \"sp\", \"s\", \"p\" or \"u\", got \"" + powers + "\"");
  out.powers = both            ? filmox::tools::Powers::both
               : powers == "s" ? filmox::tools::Powers::s
               : powers == "p" ? filmox::tools::Powers::p
                               : filmox::tools::Powers::unpolarised;
  // R and T of the chosen light; with "sp", those of p come last.
  nb::object big_r_s = nb::cast(new_array<double>(shape, out.reflectance_s));
  nb::object big_t_s = nb::cast(new_array<double>(shape, out.transmittance_s));
  nb::object big_r_p = nb::none();
  nb::object big_t_p = nb::none();
  if (both) {
    big_r_p = nb::cast(new_array<double>(shape, out.reflectance_p));
    big_t_p = nb::cast(new_array<double>(shape, out.transmittance_p));
  }
  {
    nb::gil_scoped_release release;
    succeeded(filmox::tools::evaluate_batch(batch, out));
  }
  return nb::make_tuple(r_s, r_p, t_s, t_p, big_r_s, big_t_s, big_r_p, big_t_p);
}

filmox::tools::SingleStack single(const Real1& d, const Complex2& n, const Real1& wl,
                                  double theta) {
  check_single(d, n, wl);
  return {view<double, 1>(d), view<Complex, 2>(n), view<double, 1>(wl), theta};
}

nb::tuple analyse(const Real1& d_in, const Complex2& n_in, const Real1& wl_in, double theta,
                  bool jacobian, bool fields) {
  const Real1 d = aligned(d_in);
  const Complex2 n = aligned(n_in);
  const Real1 wl = aligned(wl_in);
  const auto stack = single(d, n, wl, theta);
  const std::size_t layers = d.shape(0);
  const std::size_t media = n.shape(0);
  const std::size_t wavelengths = wl.shape(0);
  filmox::tools::StackAnalysis out;
  auto r = new_array<CDouble>({2, wavelengths}, out.r);
  auto t = new_array<CDouble>({2, wavelengths}, out.t);
  nb::object dr = nb::none();
  nb::object dt = nb::none();
  nb::object v = nb::none();
  nb::object w = nb::none();
  if (jacobian) {
    dr = nb::cast(new_array<CDouble>({2, wavelengths, layers}, out.dr));
    dt = nb::cast(new_array<CDouble>({2, wavelengths, layers}, out.dt));
  }
  if (fields) {
    v = nb::cast(new_array<CDouble>({2, media, wavelengths}, out.v));
    w = nb::cast(new_array<CDouble>({2, media, wavelengths}, out.w));
  }
  {
    nb::gil_scoped_release release;
    succeeded(filmox::tools::analyse_stack(stack, out));
  }
  return nb::make_tuple(r, t, dr, dt, v, w);
}

nb::tuple frequency(const Real1& d_in, const Complex2& n_in, const Complex2& dn_in,
                    const Complex2& d2n_in, const Real1& wl_in, double theta,
                    double speed_of_light) {
  const Real1 d = aligned(d_in);
  const Complex2 n = aligned(n_in);
  const Complex2 dn = aligned(dn_in);
  const Complex2 d2n = aligned(d2n_in);
  const Real1 wl = aligned(wl_in);
  const auto stack = single(d, n, wl, theta);
  for (const Complex2* a : {&dn, &d2n}) {
    check(a->shape(0) == n.shape(0) && a->shape(1) == n.shape(1),
          "the index derivatives must have the shape of n");
  }
  const filmox::tools::Dispersion dispersion{view<Complex, 2>(dn), view<Complex, 2>(d2n),
                                             speed_of_light};
  const std::size_t wavelengths = wl.shape(0);
  Complex* r_out = nullptr;
  Complex* t_out = nullptr;
  auto r = new_array<CDouble>({2, 3, wavelengths}, r_out);
  auto t = new_array<CDouble>({2, 3, wavelengths}, t_out);
  {
    nb::gil_scoped_release release;
    succeeded(filmox::tools::frequency_derivatives(stack, dispersion, r_out, t_out));
  }
  return nb::make_tuple(r, t);
}

}  // namespace

NB_MODULE(_core, m) {
  m.doc() =
      "The native core of filmox_tools (private: use filmox_tools.optics and Stack). Arrays are "
      "read in place and must have the exact dtypes.";
  m.def("amplitudes", &amplitudes, "d"_a.noconvert(), "n"_a.noconvert(), "wl"_a.noconvert(),
        "angles"_a.noconvert().none(), "transverse"_a.noconvert().none(), "with_amplitudes"_a,
        "powers"_a,
        "r_s, r_p, t_s, t_p (or None), R, T of `powers` (\"s\", \"p\", \"u\"), or of s then "
        "R_p, T_p (\"sp\"; else None), each (stacks, conditions, wavelengths).");
  m.def("analyse", &analyse, "d"_a.noconvert(), "n"_a.noconvert(), "wl"_a.noconvert(), "theta"_a,
        "jacobian"_a, "fields"_a,
        "r, t (2, W); dr, dt (2, W, L) or None; v, w (2, N, W) or None; s then p.");
  m.def("frequency", &frequency, "d"_a.noconvert(), "n"_a.noconvert(), "dn"_a.noconvert(),
        "d2n"_a.noconvert(), "wl"_a.noconvert(), "theta"_a, "speed_of_light"_a,
        "r, t (2, 3, W): value, d/domega, d2/domega2; s then p.");
}
