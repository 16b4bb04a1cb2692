// filmox_tools._core: the binding of the toolkit's native core (batch.hpp, derivatives.hpp,
// dispersion.hpp) with nanobind. It checks that the arrays' shapes fit together, reads them in
// place through their strides (dtypes are exact: nothing is converted, and nothing copied but an
// array whose data is not aligned for its element type), releases
// the interpreter lock while the engine computes and hands the results back as new NumPy arrays.
// Long calls compute in pieces of a few tens of milliseconds and honour Ctrl-C between them
// (interruptible.hpp). The typed, checked interface for users is filmox_tools.optics.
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <type_traits>

#include "tools_core/batch.hpp"
#include "tools_core/batch_pieces.hpp"
#include "tools_core/derivatives.hpp"
#include "tools_core/dispersion.hpp"
#include "tools_core/interruptible.hpp"
#include "tools_core/needle_terms.hpp"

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

// The work of one piece of a long call, between two looks at pending signals (interruptible.hpp),
// in the units of each routine, each piece a few tens of milliseconds on one core:
// medium-wavelengths of the vector kernel for batches, of the two passes for the analyses and the
// needles, of the second-order jets for the group delay.
constexpr std::size_t BATCH_WORK = std::size_t{1} << 18;
constexpr std::size_t ANALYSIS_WORK = std::size_t{1} << 18;
constexpr std::size_t FREQUENCY_WORK = std::size_t{1} << 16;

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
  // malloc, not new T[]: new would value-initialise std::complex elements, writing every byte
  // of outputs that the core then writes again (the pages' first touch is what they cost). The
  // elements are implicit-lifetime objects, which malloc's storage provides.
  T* memory = static_cast<T*>(std::malloc(bytes == 0 ? 1 : bytes));
  if (memory == nullptr) {
    throw std::bad_alloc();
  }
  nb::capsule owner(memory, [](void* p) noexcept { std::free(p); });
  data = reinterpret_cast<E*>(memory);
  return Out<T>(memory, shape, owner);
}

// A number as Python's repr writes it: the shortest text (%g with the fewest digits) that reads
// back to the same double. Not std::to_chars: in the release wheels' static C++ runtime it sits
// with the long double conversions, which pull in the compiler runtime, and that runtime brings
// sin, cos and exp of its own that would replace the C library's (other last bits).
std::string number_text(double x) {
  char text[32];
  for (int digits = 1; digits <= 17; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, x);
    if (std::strtod(text, nullptr) == x) {
      break;
    }
  }
  return std::string(text);
}

// A shape as Python writes a tuple: "(3,)", "(6, 29)", "(1, 1, 6, 29)".
std::string shape_text(const ComplexAny& a) {
  std::string text = "(";
  for (std::size_t axis = 0; axis < a.ndim(); ++axis) {
    text += (axis > 0 ? ", " : "") + std::to_string(a.shape(axis));
  }
  return text + (a.ndim() == 1 ? ",)" : ")");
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
  const filmox::tools::BatchPieces pieces(batch, out, BATCH_WORK);
  filmox::tools::compute_interruptibly(
      pieces.count(), 1, [&](std::size_t first, std::size_t count) {
        for (std::size_t i = first; i < first + count; ++i) {
          const filmox::tools::BatchPiece piece = pieces.piece(i);
          if (!filmox::tools::evaluate_batch(piece.batch, piece.out)) {
            return false;
          }
        }
        return true;
      });
  return nb::make_tuple(r_s, r_p, t_s, t_p, big_r_s, big_t_s, big_r_p, big_t_p);
}

// One stack at one incidence: the angle theta in medium 0, or the transverse index beta of each
// wavelength.
filmox::tools::SingleStack single(const Real1& d, const Complex2& n, const Real1& wl,
                                  const std::optional<double>& theta,
                                  const std::optional<Real1>& transverse) {
  check_single(d, n, wl);
  check(theta.has_value() != transverse.has_value(),
        "give either theta (the angle in the incidence medium) or transverse (n_0 sin(theta_0) "
        "of each wavelength), not both and not neither");
  filmox::tools::SingleStack stack{view<double, 1>(d), view<Complex, 2>(n), view<double, 1>(wl),
                                   theta.value_or(0.0)};
  if (transverse) {
    check(transverse->shape(0) == wl.shape(0),
          "transverse has " + std::to_string(transverse->shape(0)) + " values but wl has " +
              std::to_string(wl.shape(0)) + " wavelengths: give one per wavelength");
    stack.transverse = view<double, 1>(*transverse);
  }
  return stack;
}

std::optional<Real1> aligned(const std::optional<Real1>& a) {
  return a ? std::optional<Real1>(aligned(*a)) : std::nullopt;
}

// The analysis of derivatives.hpp in pieces of wavelengths; `cost` is the work of one wavelength.
void analyse_in_pieces(const filmox::tools::SingleStack& stack,
                       const filmox::tools::StackAnalysis& out, std::size_t cost) {
  filmox::tools::compute_interruptibly(
      stack.wl.shape[0], filmox::tools::units_per_piece(ANALYSIS_WORK, cost),
      [&](std::size_t first, std::size_t count) {
        return static_cast<bool>(filmox::tools::analyse_stack(stack, out, {first, count}));
      });
}

nb::tuple analyse(const Real1& d_in, const Complex2& n_in, const Real1& wl_in,
                  const std::optional<double>& theta, bool jacobian, bool fields,
                  const std::optional<Real1>& transverse_in) {
  const Real1 d = aligned(d_in);
  const Complex2 n = aligned(n_in);
  const Real1 wl = aligned(wl_in);
  const std::optional<Real1> transverse = aligned(transverse_in);
  const auto stack = single(d, n, wl, theta, transverse);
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
  analyse_in_pieces(stack, out, media * (1 + (jacobian ? 1 : 0)));
  return nb::make_tuple(r, t, dr, dt, v, w);
}

nb::tuple index_derivatives(const Real1& d_in, const Complex2& n_in, const Real1& wl_in,
                            const std::optional<double>& theta,
                            const std::optional<Real1>& transverse_in, bool jacobian) {
  const Real1 d = aligned(d_in);
  const Complex2 n = aligned(n_in);
  const Real1 wl = aligned(wl_in);
  const std::optional<Real1> transverse = aligned(transverse_in);
  const auto stack = single(d, n, wl, theta, transverse);
  const std::size_t layers = d.shape(0);
  const std::size_t media = n.shape(0);
  const std::size_t wavelengths = wl.shape(0);
  filmox::tools::StackAnalysis out;
  auto r = new_array<CDouble>({2, wavelengths}, out.r);
  auto t = new_array<CDouble>({2, wavelengths}, out.t);
  auto dr_dn = new_array<CDouble>({2, wavelengths, media}, out.dr_dn);
  auto dt_dn = new_array<CDouble>({2, wavelengths, media}, out.dt_dn);
  nb::object dr = nb::none();
  nb::object dt = nb::none();
  if (jacobian) {
    dr = nb::cast(new_array<CDouble>({2, wavelengths, layers}, out.dr));
    dt = nb::cast(new_array<CDouble>({2, wavelengths, layers}, out.dt));
  }
  analyse_in_pieces(stack, out, 3 * media);
  return nb::make_tuple(r, t, dr_dn, dt_dn, dr, dt);
}

using Index1 = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::device::cpu>;

nb::tuple needle_terms(const Real1& d_in, const Complex2& n_in, const Real1& wl_in,
                       const std::optional<double>& theta, const Complex2& candidates_in,
                       const Index1& layer_in, const Real1& offset_in,
                       const std::optional<Real1>& transverse_in) {
  const Real1 d = aligned(d_in);
  const Complex2 n = aligned(n_in);
  const Real1 wl = aligned(wl_in);
  const Complex2 candidates = aligned(candidates_in);
  const Index1 layer = aligned(layer_in);
  const Real1 offset = aligned(offset_in);
  const std::optional<Real1> transverse = aligned(transverse_in);
  const auto stack = single(d, n, wl, theta, transverse);
  const std::size_t layers = d.shape(0);
  const std::size_t media = n.shape(0);
  const std::size_t wavelengths = wl.shape(0);
  const std::size_t count = candidates.shape(0);
  const std::size_t depths = layer.shape(0);
  check(candidates.shape(1) == wavelengths,
        "candidates has " + std::to_string(candidates.shape(1)) + " columns but wl has " +
            std::to_string(wavelengths) +
            " wavelengths: give each candidate's index at every "
            "wavelength");
  check(offset.shape(0) == depths, "layer has " + std::to_string(depths) +
                                       " depths but offset has " + std::to_string(offset.shape(0)) +
                                       ": give one of each");
  const filmox::tools::Needles needles{view<Complex, 2>(candidates), view<std::int64_t, 1>(layer),
                                       view<double, 1>(offset)};
  for (std::size_t k = 0; k < depths; ++k) {
    const std::int64_t l = needles.layer[k];
    check(l >= 0 && static_cast<std::size_t>(l) < layers,
          "layer[" + std::to_string(k) + "] is " + std::to_string(l) + " but the stack has " +
              std::to_string(layers) + " layers: give a layer index from 0 to " +
              std::to_string(layers == 0 ? 0 : layers - 1));
    const double h = stack.d[static_cast<std::size_t>(l)];
    const double s = needles.offset[k];
    check(s >= 0.0 && s <= h, "offset[" + std::to_string(k) + "] is " + number_text(s) +
                                  " but layer " + std::to_string(l) + " is " + number_text(h) +
                                  " thick: give the distance from the layer's front, from 0 to "
                                  "its thickness");
  }
  filmox::tools::NeedleOutput out;
  auto r = new_array<CDouble>({2, wavelengths}, out.r);
  auto t = new_array<CDouble>({2, wavelengths}, out.t);
  auto dr = new_array<CDouble>({2, count, depths, wavelengths}, out.dr);
  auto dt = new_array<CDouble>({2, count, depths, wavelengths}, out.dt);
  filmox::tools::compute_interruptibly(
      wavelengths, filmox::tools::units_per_piece(ANALYSIS_WORK, media + depths * (2 + count)),
      [&](std::size_t first, std::size_t size) {
        return static_cast<bool>(filmox::tools::needle_terms(stack, needles, out, {first, size}));
      });
  return nb::make_tuple(r, t, dr, dt);
}

// A range of columns of an (rows, wavelengths) view.
template <class T>
ArrayView<T, 2> columns(ArrayView<T, 2> a, std::size_t first, std::size_t count) {
  a.origin += static_cast<std::ptrdiff_t>(first) * a.steps[1];
  a.shape[1] = count;
  return a;
}

nb::tuple frequency(const Real1& d_in, const Complex2& n_in, const Complex2& dn_in,
                    const Complex2& d2n_in, const Real1& wl_in, double theta,
                    double speed_of_light) {
  const Real1 d = aligned(d_in);
  const Complex2 n = aligned(n_in);
  const Complex2 dn = aligned(dn_in);
  const Complex2 d2n = aligned(d2n_in);
  const Real1 wl = aligned(wl_in);
  const auto stack = single(d, n, wl, theta, std::nullopt);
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
  // Pieces of wavelengths into scratch arrays of their own, copied into place: the derivatives
  // are laid out for the wavelengths they are given.
  const std::size_t per_piece =
      std::min(wavelengths, filmox::tools::units_per_piece(FREQUENCY_WORK, n.shape(0)));
  auto r_piece = filmox::Buffer<Complex>::allocate(2 * 3 * per_piece);
  auto t_piece = filmox::Buffer<Complex>::allocate(2 * 3 * per_piece);
  if (!r_piece || !t_piece) {
    throw std::bad_alloc();
  }
  filmox::tools::compute_interruptibly(
      wavelengths, per_piece, [&](std::size_t first, std::size_t count) {
        filmox::tools::SingleStack part = stack;
        part.n = columns(stack.n, first, count);
        part.wl.origin += static_cast<std::ptrdiff_t>(first) * stack.wl.steps[0];
        part.wl.shape[0] = count;
        const filmox::tools::Dispersion derivatives{columns(dispersion.dn, first, count),
                                                    columns(dispersion.d2n, first, count),
                                                    speed_of_light};
        Complex* r_part = r_piece.value().data();
        Complex* t_part = t_piece.value().data();
        if (!filmox::tools::frequency_derivatives(part, derivatives, r_part, t_part)) {
          return false;
        }
        for (std::size_t row = 0; row < 2 * 3; ++row) {
          for (std::size_t j = 0; j < count; ++j) {
            r_out[row * wavelengths + first + j] = r_part[row * count + j];
            t_out[row * wavelengths + first + j] = t_part[row * count + j];
          }
        }
        return true;
      });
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
  m.def("analyse", &analyse, "d"_a.noconvert(), "n"_a.noconvert(), "wl"_a.noconvert(),
        "theta"_a.none(), "jacobian"_a, "fields"_a, nb::kw_only(),
        "transverse"_a.noconvert().none() = nb::none(),
        "r, t (2, W); dr, dt (2, W, L) per unit thickness, or None; v, w (2, N, W), the forward "
        "and backward amplitudes just after the boundary into each medium, or None; s then p. "
        "theta is the angle in medium 0 (radians), or None with `transverse`, n_0 sin(theta_0) "
        "of each wavelength (W), given instead.");
  m.def("index_derivatives", &index_derivatives, "d"_a.noconvert(), "n"_a.noconvert(),
        "wl"_a.noconvert(), "theta"_a.none(), nb::kw_only(),
        "transverse"_a.noconvert().none() = nb::none(), "jacobian"_a = false,
        "r, t (2, W); dr_dn, dt_dn (2, W, N): the complex derivatives of r and t with respect "
        "to the index of every medium, incidence and exit media included (at a fixed theta the "
        "incidence medium's index also moves n_0 sin(theta_0); with `transverse` it does not); "
        "dr, dt (2, W, L) per unit thickness when `jacobian`, else None; s then p.");
  m.def("needle_terms", &needle_terms, "d"_a.noconvert(), "n"_a.noconvert(), "wl"_a.noconvert(),
        "theta"_a.none(), "candidates"_a.noconvert(), "layer"_a.noconvert(), "offset"_a.noconvert(),
        nb::kw_only(), "transverse"_a.noconvert().none() = nb::none(),
        "r, t (2, W); dr, dt (2, C, Z, W): the change of r and t per unit thickness of a thin "
        "layer of each candidate index (C, W) inserted at each depth, given as its layer "
        "(int64, 0 .. L-1) and the offset from that layer's front (0 .. its thickness); s then "
        "p.");
  m.def("frequency", &frequency, "d"_a.noconvert(), "n"_a.noconvert(), "dn"_a.noconvert(),
        "d2n"_a.noconvert(), "wl"_a.noconvert(), "theta"_a, "speed_of_light"_a,
        "r, t (2, 3, W): value, d/domega, d2/domega2; s then p.");
}
