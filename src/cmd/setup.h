#pragma once

namespace kiv {

/// `setup`: keys and guard assets.
struct SetupCommand {
  bool operator==(const SetupCommand&) const = default;
};

/// Runs the command; the exit code.
int run_setup_command(const SetupCommand& command);

}  // namespace kiv
