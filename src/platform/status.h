// Expected failures are values: a Status is ok or carries a one-line message
// for a person; a Result<T> is a T or such a message.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace platform {

class [[nodiscard]] Status {
 public:
  static Status Ok() { return Status(); }
  static Status Error(std::string message) { return Status(std::move(message)); }
  // A failure the system reported: `error` is its errno, for a caller that
  // tells the reason alone (strerror) where the whole message would be long.
  static Status SystemError(std::string message, int error) {
    Status status(std::move(message));
    status.m_error = error;
    return status;
  }

  bool ok() const { return !m_message.has_value(); }
  explicit operator bool() const { return ok(); }
  // The message; empty when ok.
  const std::string& message() const {
    static const std::string empty;
    return m_message ? *m_message : empty;
  }
  // The errno of a SystemError; 0 for any other status.
  int system_error() const { return m_error; }

 private:
  Status() = default;
  explicit Status(std::string message) : m_message(std::move(message)) {}
  std::optional<std::string> m_message;
  int m_error = 0;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : m_value(std::move(value)) {}       // NOLINT(google-explicit-constructor)
  Result(Status error) : m_value(std::move(error)) {}  // NOLINT; must not be ok

  bool ok() const { return std::holds_alternative<T>(m_value); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(m_value); }
  const T& value() const& { return std::get<T>(m_value); }
  T&& value() && { return std::get<T>(std::move(m_value)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const std::string& message() const {
    static const std::string empty;
    return ok() ? empty : std::get<Status>(m_value).message();
  }
  Status status() const { return ok() ? Status::Ok() : std::get<Status>(m_value); }

 private:
  std::variant<T, Status> m_value;
};

}  // namespace platform
