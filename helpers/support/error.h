// Errors are values: a message plus the error that caused it.
//
// An Error is made once where a failure is detected and wrapped by each layer
// that adds context ("sign JWT" + ": " + cause). text() joins the chain with
// ": ", which is what a peer finally sees; cause() keeps the inner error
// retrievable so callers can inspect what went wrong underneath.
//
// Errors are immutable and cheap to copy (the chain is shared).
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace support {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // Returns a new error whose message is `prefix` and whose cause is this one.
  [[nodiscard]] Error wrap(std::string prefix) const {
    Error outer(std::move(prefix));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
  }

  // This link's own message, without its causes.
  const std::string& message() const { return message_; }

  // The wrapped error, or nullptr for the innermost one.
  const Error* cause() const { return cause_.get(); }

  // The whole chain, outermost first, joined by ": ".
  std::string text() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// The outcome of an operation that yields a T or fails with an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only for a failure: asking a success for its error is a bug.
  const Error& error() const {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, Error> v_;
};

// The outcome of an operation that yields nothing or fails with an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only for a failure: asking a success for its error is a bug.
  const Error& error() const {
    assert(!ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace support
