#pragma once

// The tool catalog: the JSON file handed to `kiv tools` that lists the agent CLIs and image
// tools the configurator offers and the profession groups under which the tools are shown.
// Every record refuses keys it does not define, repeated keys and missing required keys.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_runtime/agent_provider_lock.h"
#include "agents/agent_kind.h"
#include "json/record_reader.h"
#include "sandbox_tools/github_release_source.h"
#include "sandbox_tools/tool_download_lock.h"
#include "tools/tool_configurator_error.h"

namespace kiv::tools {

/// One image tool: installed from distribution packages, a fixed pinned download, or a GitHub
/// release pinned when the selection is saved (the catalog's validation demands exactly one).
struct ToolDefinition {
  std::string id;
  std::string name;
  std::string description;
  /// Selected when the configuration holds no selection yet.
  bool default_selected = false;
  /// Empty when the key is absent.
  std::vector<std::string> dnf_packages;
  std::optional<ToolDownloadSource> download;
  std::optional<GitHubReleaseSource> github_release;
  bool operator==(const ToolDefinition&) const = default;
};

/// A subcategory of a profession group: its name and the ids of the tools listed under it.
struct ToolSubcategoryDefinition {
  std::string name;
  std::vector<std::string> tools;
  bool operator==(const ToolSubcategoryDefinition&) const = default;
};

/// One profession group with its subcategories in catalog order.
struct ToolGroupDefinition {
  std::string id;
  std::string name;
  std::vector<ToolSubcategoryDefinition> subcategories;
  bool operator==(const ToolGroupDefinition&) const = default;
};

/// One agent CLI the configurator may enable, and how it is installed.
struct AgentDefinition {
  AgentKind id = AgentKind::pi;
  std::string name;
  std::string description;
  AgentProviderPolicy provider;
  bool operator==(const AgentDefinition&) const = default;
};

/// The whole catalog; every list in file order, nothing sorted or merged.
struct ToolCatalog {
  std::vector<AgentDefinition> agents;
  std::vector<ToolDefinition> tools;
  std::vector<ToolGroupDefinition> groups;
  bool operator==(const ToolCatalog&) const = default;
};

/// The largest catalog file that is read, in bytes.
inline constexpr std::size_t MAX_TOOL_CATALOG_BYTES = 16 * 1024 * 1024;

/// Reads a catalog text as exactly one `ToolCatalog` object followed by nothing but white
/// space; the first fault, with its line and column.
json::ReadResult<ToolCatalog> read_tool_catalog(std::string_view text);

/// Reads the catalog at `path` and checks it: `Io` when the file cannot be read (or is not
/// UTF-8), `Json` when it does not read as a catalog, `InvalidPackage` with the first broken
/// rule. No partial catalog is ever returned; nothing is written.
ToolConfiguratorResult<ToolCatalog> load_tool_catalog(const std::filesystem::path& path);

}  // namespace kiv::tools

template <>
struct kiv::json::Decoder<kiv::tools::ToolDefinition> {
  static ReadResult<kiv::tools::ToolDefinition> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::tools::ToolSubcategoryDefinition> {
  static ReadResult<kiv::tools::ToolSubcategoryDefinition> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::tools::ToolGroupDefinition> {
  static ReadResult<kiv::tools::ToolGroupDefinition> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::tools::AgentDefinition> {
  static ReadResult<kiv::tools::AgentDefinition> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::tools::ToolCatalog> {
  static ReadResult<kiv::tools::ToolCatalog> decode(const Node& node);
};
