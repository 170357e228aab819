#pragma once

namespace kiv {

/// `config`: the full-screen configuration editor.
struct ConfigCommand {
  bool operator==(const ConfigCommand&) const = default;
};

/// Runs the command; the exit code.
int run_config_command(const ConfigCommand& command);

}  // namespace kiv
