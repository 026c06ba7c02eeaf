// How a step that can fail says so: a Status (success, or an error with a message for the
// operator or the log), and a Result<T> (a value, or the error that kept it from being made).
// Errors travel as these values across module borders, never as exceptions, out-strings, null
// pointers or sentinel numbers. What a client is told on the wire has its own types (Refusal,
// HttpRefusal); those are errors of their own layer and may stand in for Status in Result.
//
// Both are small value types: copyable and movable, no shared state, safe to hand to another
// thread.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace pairloom {

class [[nodiscard]] Status {
 public:
  // Success. (A static `ok()` cannot sit beside the member `ok()`: C++ does not overload a
  // static and a member function on the same parameters.)
  Status() = default;
  static Status success() { return Status(); }
  // An error; `message` says what went wrong and should not be empty.
  static Status error(std::string message) { return Status(std::move(message), true); }

  bool ok() const { return !failed_; }
  // The error's message; "" on success.
  const std::string& message() const { return message_; }

 private:
  Status(std::string message, bool failed) : message_(std::move(message)), failed_(failed) {}

  std::string message_;
  bool failed_ = false;
};

// A value of type T, or an error of type E (a Status unless the layer has its own). Made
// implicitly from either, so a function returns `value` or `Status::error(...)` alike. T and E
// must differ. value() and error() on the wrong side throw std::bad_variant_access.
template <typename T, typename E = Status>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cvref_t<T>, std::remove_cvref_t<E>>,
                "a Result's value and error types must differ");

 public:
  template <typename U = T>
    requires(std::is_constructible_v<T, U &&> &&
             !std::is_same_v<std::remove_cvref_t<U>, Result> &&
             !std::is_same_v<std::remove_cvref_t<U>, E>)
  Result(U&& value) : data_(std::in_place_index<0>, std::forward<U>(value)) {}
  // Requires a failure: a successful Status carries no value to stand for.
  Result(E error) : data_(std::in_place_index<1>, std::move(error)) {
    if constexpr (std::is_same_v<E, Status>) assert(!std::get<1>(data_).ok());
  }

  bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(data_); }
  const T& value() const& { return std::get<0>(data_); }
  T&& value() && { return std::get<0>(std::move(data_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  // The value, or `fallback` for a caller that has no use for the error's message.
  T valueOr(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }

  const E& error() const { return std::get<1>(data_); }
  // The error as a Status (success when there is a value), for a caller that only reports it.
  Status status() const
    requires std::is_same_v<E, Status>
  {
    return ok() ? Status::success() : error();
  }

 private:
  std::variant<T, E> data_;
};

}  // namespace pairloom
