#pragma once

#include <optional>
#include <string>

namespace kiv {

/// `config [--config PATH]`: the full-screen configuration editor, on PATH when given.
struct ConfigCommand {
  std::optional<std::string> config_path;
  bool operator==(const ConfigCommand&) const = default;
};

/// Runs the command; the exit code.
int run_config_command(const ConfigCommand& command);

}  // namespace kiv
