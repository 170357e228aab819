#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli_args/argument_stream.h"
#include "terminal/terminal.h"
#include "tools/release_pinning.h"
#include "util/error.h"

namespace kiv {

struct ToolsOptions {
  std::string catalog_path;
  std::optional<std::string> config_path;
  bool operator==(const ToolsOptions&) const = default;
};

/// `tools [--packages] CATALOG [--config PATH]`.
struct ToolsCommand {
  ToolsOptions options;
  bool operator==(const ToolsCommand&) const = default;
};

/// Parses the options after `tools`; the catalog path is required.
Parsed<ToolsCommand> parse_tools_args(ArgumentStream& rest);

/// What the tools command needs of the world: the terminal the configurator takes over and
/// where releases are pinned. The real terminal and GitHub by default.
struct ToolsCommandHost {
  /// Opened only once the configuration and the catalog checked out.
  std::function<Result<std::unique_ptr<terminal::Terminal>>()> open_terminal;
  tools::ReleaseSource releases;

  static ToolsCommandHost real();
};

/// Checks the configuration (enabled agents that the agent provider lock lacks are no fault
/// here: the configurator shows them chosen and a save pins them), loads and checks the
/// catalog, then runs the configurator on the host's terminal; after a save prints the summary and the commands that
/// apply it. The error's text is what the user reads after "tools error: ".
Result<void> run_tools(const std::filesystem::path& config_path, const std::filesystem::path& catalog_path,
                       const ToolsCommandHost& host);

/// Runs the tool configurator; the exit code.
int run_tools_command(const ToolsCommand& command);

}  // namespace kiv
