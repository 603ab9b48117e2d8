// The one way host code says that something failed: a result is a value or an Error, and an Error is
// the words a person reads (what failed, where, and why). Exceptions stay at a program's edge, where a
// library that throws (the command-line parser, the JSON reader) is called; they are turned into an
// Error there and go no further.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace zema {

struct Error {
  std::string message;

  // The same failure with what was being done put before it: "reading FILE: offset 0x40 ...".
  Error Within(std::string_view context) const { return Error{std::string(context) + ": " + message}; }
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& operator*() & { return std::get<0>(state_); }
  const T& operator*() const& { return std::get<0>(state_); }
  // A temporary result hands its value over: a reference into it would outlive it (a range-for
  // over *Read(...) would walk freed memory).
  T operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &std::get<0>(state_); }
  const T* operator->() const { return &std::get<0>(state_); }

  const Error& error() const { return std::get<1>(state_); }
  // The failure's words, empty for a value.
  std::string Message() const { return ok() ? std::string() : error().message; }

 private:
  std::variant<T, Error> state_;
};

// A step that gives no value: done, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }
  std::string Message() const { return ok() ? std::string() : error_->message; }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

}  // namespace zema
