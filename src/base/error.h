// Error values and Result<T>: an operation that can fail returns one of these.
// Each layer wraps the cause with what it was doing: "start session: <cause>".
#pragma once

#include <fmt/format.h>

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string message, std::string kind = {})
      : set_(true), message_(std::move(message)), kind_(std::move(kind)) {}

  // True when this holds an error: `if (err) return err.Wrap("x");`
  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }
  // A short fixed name that callers may test (the sentinel errors of the protocol).
  const std::string& kind() const { return kind_; }
  bool Is(std::string_view kind) const { return set_ && kind_ == kind; }

  // "context: message", keeping the kind so callers can still test it.
  Error Wrap(std::string_view context) const {
    if (!set_) return *this;
    return Error(std::string(context) + ": " + message_, kind_);
  }

 private:
  bool set_ = false;
  std::string message_;
  std::string kind_;
};

template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {   // NOLINT(google-explicit-constructor)
    assert(std::get<Error>(v_));
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

  const Error& error() const {
    static const Error none;
    return ok() ? none : std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
