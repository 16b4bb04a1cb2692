// Failures of the optics engine and the result-or-failure type that carries them.
//
// The engine never throws. An operation that can fail returns an `Outcome<T>`: either its value or
// a `Failure`. A failure is either a broken internal expectation (an array index out of bounds),
// which is reported on standard error where it happens, or a request for memory that could not be
// met, which is reported to the caller only.
#pragma once

#include <source_location>
#include <type_traits>
#include <utility>
#include <variant>

namespace filmox {

struct Failure {
  enum class Kind { internal, out_of_memory };

  Kind kind;
  const char* message;  // static text
  std::source_location where;

  // A broken expectation: writes the report (thread, source position, message) to standard error
  // at once, on whichever thread finds it.
  static Failure internal(const char* message,
                          std::source_location where = std::source_location::current());
  static Failure out_of_memory(std::source_location where = std::source_location::current());
};

// Writes the report of an internal failure to standard error: thread, source position, message.
void report_internal_failure(const char* message, const std::source_location& where);

inline constexpr const char* INDEX_OUT_OF_BOUNDS = "array index out of bounds";

// Either a value or an error; `E` is the engine's `Failure` unless a caller brings its own.
template <class T, class E = Failure>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
  Outcome(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *std::get_if<0>(&state_); }
  T&& value() && { return std::move(*std::get_if<0>(&state_)); }
  const T& value() const& { return *std::get_if<0>(&state_); }
  const E& failure() const { return *std::get_if<1>(&state_); }
  E& error() & { return *std::get_if<1>(&state_); }
  E&& error() && { return std::move(*std::get_if<1>(&state_)); }

 private:
  std::variant<T, E> state_;
};

}  // namespace filmox
