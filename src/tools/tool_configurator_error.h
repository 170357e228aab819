#pragma once

// The one error of the `tools` command: loading and checking the catalog, opening the
// configurator, pinning releases and saving the selection.

#include <expected>
#include <string>
#include <variant>

#include "json/document.h"
#include "util/error.h"

namespace kiv::tools {

/// What went wrong in the tool configurator; `display()` is the user's message.
struct ToolConfiguratorError {
  /// A file could not be read or written; `error` carries the operating system's text.
  struct Io {
    Error error;
  };
  /// The catalog is not valid JSON for its records; the reader's error with its place.
  struct Json {
    json::ReadError error;
  };
  /// The configuration cannot be used.
  struct Config {
    std::string message;
  };
  /// The configuration is not TOML; the parser's text.
  struct ConfigParse {
    std::string message;
  };
  /// The catalog or a lock breaks a rule; the rule's message.
  struct InvalidPackage {
    std::string message;
  };
  /// `item` (e.g. "tool 'rg'") could not be pinned, for the reason in `message`.
  struct ReleaseResolve {
    std::string item;
    std::string message;
  };

  std::variant<Io, Json, Config, ConfigParse, InvalidPackage, ReleaseResolve> kind;

  /// "I/O error: …", "tool catalog JSON error: …", "config error: …",
  /// "config TOML parse error: …", "invalid tool catalog: …" or "failed to resolve {item}: …".
  std::string display() const;

  /// The variant's name with its payload, for diagnostics only.
  std::string debug() const;
};

template <typename T>
using ToolConfiguratorResult = std::expected<T, ToolConfiguratorError>;

/// Shorthand for an `InvalidPackage` failure carrying `message`.
std::unexpected<ToolConfiguratorError> invalid_package(std::string message);

}  // namespace kiv::tools
