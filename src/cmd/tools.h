#pragma once

#include <optional>
#include <string>

#include "cli_node/argument_stream.h"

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

/// Runs the tool configurator; the exit code.
int run_tools_command(const ToolsCommand& command);

}  // namespace kiv
