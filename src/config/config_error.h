#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "util/error.h"

namespace kiv {

/// The one error of configuration loading. Exactly three kinds:
/// - `Read`: a file could not be read (path and the operating system's error);
/// - `Parse`: a file is not valid TOML or does not read into the configuration records
///   (path and the reader's message, which usually ends with a line break);
/// - `Invalid`: a value broke a rule; the message names the setting.
class ConfigError {
 public:
  struct Read {
    std::filesystem::path path;
    Error error;
  };
  struct Parse {
    std::filesystem::path path;
    std::string message;
  };
  struct Invalid {
    std::string message;
  };

  /// A read failure of `path`; `error` carries the operating system's text.
  static ConfigError read(std::filesystem::path path, Error error);
  /// A TOML failure of `path` with the reader's message, kept byte for byte.
  static ConfigError parse(std::filesystem::path path, std::string message);
  /// A validation failure whose display is exactly `message`.
  static ConfigError invalid(std::string message);

  const std::variant<Read, Parse, Invalid>& detail() const { return detail_; }
  bool is_read() const { return std::holds_alternative<Read>(detail_); }
  bool is_parse() const { return std::holds_alternative<Parse>(detail_); }
  bool is_invalid() const { return std::holds_alternative<Invalid>(detail_); }

  /// "failed to read {path}: {error}", "invalid TOML in {path}: {message}" or the invalid
  /// message unchanged. Paths are shown with bytes that are not UTF-8 replaced by U+FFFD.
  std::string display() const;

 private:
  explicit ConfigError(std::variant<Read, Parse, Invalid> detail) : detail_(std::move(detail)) {}
  std::variant<Read, Parse, Invalid> detail_;
};

template <typename T>
using ConfigResult = std::expected<T, ConfigError>;

/// Shorthand for an `Invalid` failure with a formatted message.
template <typename... Args>
std::unexpected<ConfigError> invalid_config(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(ConfigError::invalid(fmt::format(format, std::forward<Args>(args)...)));
}

}  // namespace kiv

template <>
struct fmt::formatter<kiv::ConfigError> : fmt::formatter<std::string> {
  auto format(const kiv::ConfigError& error, fmt::format_context& context) const {
    return fmt::formatter<std::string>::format(error.display(), context);
  }
};
