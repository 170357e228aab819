/*
 * Builds each kind of configuration error from parts that are moved into it, and turns the stored
 * kind back into text for display.
 */
#include "config/config_error.h"

#include "util/display_text.h"

namespace kiv {

ConfigError ConfigError::read(std::filesystem::path path, Error error) {
  return ConfigError(Read{std::move(path), std::move(error)});
}

ConfigError ConfigError::parse(std::filesystem::path path, std::string message) {
  return ConfigError(Parse{std::move(path), std::move(message)});
}

ConfigError ConfigError::invalid(std::string message) { return ConfigError(Invalid{std::move(message)}); }

std::string ConfigError::display() const {
  if (const auto* failure = std::get_if<Read>(&detail_)) {
    return fmt::format("failed to read {}: {}", escaped_path(failure->path), failure->error.message);
  }
  if (const auto* failure = std::get_if<Parse>(&detail_)) {
    return fmt::format("invalid TOML in {}: {}", escaped_path(failure->path), failure->message);
  }
  // Reached only when neither kind above is held; a further kind without its own branch would make
  // this `get` throw.
  return std::get<Invalid>(detail_).message;
}

}  // namespace kiv
