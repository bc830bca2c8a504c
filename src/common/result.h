// Result<T>: a value or an error text. Errors in this program are values; an
// error text is what the page, an event or a console line finally shows, so it
// is carried as text from the place that composes it. An error also carries
// its kind, so work that can be cancelled or stopped from outside is told
// from work that failed without reading the text.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace qvl {

enum class ErrorKind : std::uint8_t {
  Failed,     // a fault
  Cancelled,  // the user's cancellation ended the work
  Stopped,    // ended because other work of the same run failed or ended first
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Failed;
};

inline Error fail(std::string text) { return Error{std::move(text)}; }
inline Error fail_cancelled(std::string text) { return Error{std::move(text), ErrorKind::Cancelled}; }
inline Error fail_stopped(std::string text) { return Error{std::move(text), ErrorKind::Stopped}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(state_).text; }
  ErrorKind error_kind() const { assert(!ok()); return std::get<1>(state_).kind; }
  Error take_error() && { assert(!ok()); return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error.text)), kind_(error.kind), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { assert(failed_); return error_; }
  ErrorKind error_kind() const { assert(failed_); return kind_; }
  Error take_error() && { assert(failed_); return Error{std::move(error_), kind_}; }

 private:
  std::string error_;
  ErrorKind kind_ = ErrorKind::Failed;
  bool failed_ = false;
};

inline Result<void> success() { return {}; }

}  // namespace qvl
