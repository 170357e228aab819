#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace kiv {

/// A failure whose text is the message the user reads. Modules that need to tell their
/// failures apart define their own error types; this one serves the plain cases.
struct Error {
  std::string message;
  /// The errno value behind the failure, when the operating system reported it; 0 otherwise.
  /// Callers use it to tell e.g. a missing file from other failures.
  int os_code = 0;

  explicit Error(std::string text, int error_number = 0) : message(std::move(text)), os_code(error_number) {}

  /// The text shown to the user.
  const std::string& display() const { return message; }
};

template <typename T>
using Result = std::expected<T, Error>;

/// Shorthand for returning a failure from a function that returns `Result<T>`.
template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

/// The operating system's text for an errno value, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

/// A failure carrying the operating system's text for `error_number`.
inline std::unexpected<Error> os_failure(int error_number) {
  return std::unexpected(Error(os_error_text(error_number), error_number));
}

/// A failure whose text is `context`, ": " and the operating system's text for `error_number`.
inline std::unexpected<Error> os_failure(std::string_view context, int error_number) {
  return std::unexpected(Error(fmt::format("{}: {}", context, os_error_text(error_number)), error_number));
}

}  // namespace kiv

template <>
struct fmt::formatter<kiv::Error> : fmt::formatter<std::string> {
  auto format(const kiv::Error& error, fmt::format_context& context) const {
    return fmt::formatter<std::string>::format(error.message, context);
  }
};
