#pragma once

// Writing the tool configurator's selection into the configuration: the image's distribution
// packages and enabled agents in `[sandbox]`, two content-addressed lock files beside the
// configuration (pinned tool downloads, agent providers) named there, a backup of the
// previous file, and the removal of lock files that nothing names any more. Comments, order
// and every key the save does not own survive, since the file is edited as a layout-keeping
// document.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/agent_provider_lock.h"
#include "agents/agent_kind.h"
#include "config/config_write.h"
#include "sandbox_tools/tool_download_lock.h"
#include "tomldoc/document.h"
#include "tools/tool_configurator_error.h"
#include "tools/tool_selection_summary.h"
#include "util/error.h"

namespace kiv::tools {

/// One catalog tool as the save reads it.
struct SelectionTool {
  std::string id;
  std::vector<std::string> dnf_packages;
  bool catalog_default = false;  ///< the catalog's `default` flag
  bool selected = false;
  bool touched = false;  ///< a user action set its selection in this run
};

/// One catalog agent as the save reads it.
struct SelectionAgent {
  AgentKind agent = AgentKind::pi;
  AgentProviderPolicy provider;  ///< the catalog's provider
  bool selected = false;
  bool touched = false;
};

/// The configurator's state as the save reads it, in catalog order, with what the
/// configuration held when the configurator opened.
struct ToolSelectionState {
  std::vector<SelectionTool> tools;
  std::vector<SelectionAgent> agents;
  /// The opened-with package list; present only when the configuration held a selection.
  std::optional<std::vector<std::string>> opened_packages;
  std::vector<LockedToolDownload> opened_tool_locks;
  std::vector<AgentKind> opened_agents;
  std::vector<LockedAgentProvider> opened_providers;
  /// The packages every image installs; dropped from the written list.
  std::vector<std::string> baseline_packages;
};

/// Gives the entries of the new tool download lock (pinning releases as needed), or the
/// error that ends the save before anything is written.
using ToolDownloadResolver = std::function<ToolConfiguratorResult<std::vector<LockedToolDownload>>()>;

/// The value of the configurator's marker key in `[[tool]]` tables it wrote.
inline constexpr std::string_view CONFIGURATOR_MARKER = "tool-configurator";

/// Whether the configuration at `config_path` already holds a tool selection: its top-level
/// `sandbox` (a table or an inline table) has `extra_dnf_packages` or `tool_download_lock`,
/// of any type. `Io` when the file cannot be read, `ConfigParse` when it is not TOML.
ToolConfiguratorResult<bool> config_has_tool_selection(const std::filesystem::path& config_path);

/// Saves the selection into the configuration at `config_path`: reads and parses the file,
/// changes `[sandbox]` in memory, resolves the tool downloads through `resolve`, validates
/// both locks, then writes the two lock files beside `config_path` and the new file with its
/// backup through the configuration writer (`config/config_write`: a link at the file is
/// written through to its target), each atomically, and finally removes the lock files only
/// the replaced backup named. A failure before the writes leaves
/// every file as it was; a failed stale-lock removal only adds a warning to the summary.
ToolConfiguratorResult<ToolSelectionSummary> save_tool_selection(const std::filesystem::path& config_path,
                                                                 const ToolSelectionState& state,
                                                                 const ToolDownloadResolver& resolve);

/// Writes the package list and the enabled agents into the document's `[sandbox]` (creating
/// it, or replacing a `sandbox` that is no table) and removes the configurator's `[[tool]]`
/// tables. Returns the summary's counts except the tool download ids (no warning), or a
/// `Config` error when the document refuses the edit (the document may then hold part of it).
ToolConfiguratorResult<ToolSelectionSummary> write_sandbox_selection(tomldoc::Document& document,
                                                                     const ToolSelectionState& state);

/// Removes every table of the top-level array of tables `tool` whose `kiv_managed_by` is the
/// string "tool-configurator" (exact bytes); the number removed. Anything else under `tool`
/// is left alone and counts 0.
std::size_t remove_configurator_tool_tables(tomldoc::Document& document);

/// The string under `key` of the top-level `sandbox` table or inline table; nothing when
/// absent or not a string.
std::optional<std::string> read_sandbox_string(const tomldoc::Document& document, std::string_view key);

/// `read_sandbox_string` of the file at `path`; nothing when it cannot be read or parsed, and
/// when it is a symbolic link (a linked backup counts as absent).
std::optional<std::string> read_backup_sandbox_string(const std::filesystem::path& path, std::string_view key);

/// The lock to delete after a save: the previous backup's lock name, unless there is none, it
/// equals the new name, or the pre-save configuration named the same lock.
std::optional<std::string> stale_lock_name(const std::optional<std::string>& backup_name, std::string_view new_name,
                                           const std::optional<std::string>& pre_save_name);

/// Deletes the lock `name` of `kind` ("tool-downloads" or "agent-providers") in the
/// configuration's directory, but only when the name is `kind` "." 64 lower-case hexadecimal
/// digits ".lock.json", the entry is a regular file (never a link) and its content hashes to
/// those digits. Anything else, a missing file included, is left alone without error; the
/// system's error when inspecting, reading or deleting a candidate fails.
Result<void> remove_stale_lock_file(const std::filesystem::path& config_path, std::string_view name,
                                    std::string_view kind);

/// Adds `message` to `warning`: it becomes the warning, or is appended after "; ".
void join_warning(std::optional<std::string>& warning, std::string_view message);

/// A lock file's name and content: the pretty JSON text with a final line feed, named
/// `kind` "." its SHA-256 ".lock.json".
struct LockFile {
  std::string name;
  std::string content;
};

/// The tool download lock file of `entries`.
LockFile tool_download_lock_file(const std::vector<LockedToolDownload>& entries);

/// The agent provider lock file of `entries`.
LockFile agent_provider_lock_file(const std::vector<LockedAgentProvider>& entries);

}  // namespace kiv::tools
