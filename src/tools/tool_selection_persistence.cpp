/*
 * Writes a tool and agent selection into the configuration, along with two lock files that the
 * configuration refers to by name. A lock's name contains the SHA-256 of its content, so changed
 * content gets a new file beside the old one. Reading, editing in memory, release lookup and
 * validation all come before the first write; then both locks are written, and the configuration
 * that names them last. Locks that just the previous backup still named are removed at the end,
 * where a failure becomes a warning because the selection is already saved.
 */
#include "tools/tool_selection_persistence.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "agent_runtime/agent_provider_lock_json.h"
#include "config/config_write.h"
#include "crypto/sha256.h"
#include "sandbox_tools/tool_download_lock_json.h"
#include "util/atomic_file.h"
#include "util/display_text.h"
#include "util/file_io.h"
#include "util/text.h"

namespace kiv::tools {

namespace {

// A configuration or its backup larger than this is not a configuration.
constexpr std::size_t MAX_CONFIG_BYTES = MAX_CONFIG_FILE_BYTES;
// Lock files hold a few pinned downloads; anything larger is not one of ours.
constexpr std::size_t MAX_LOCK_BYTES = 16 * 1024 * 1024;

// Each kind is the first part of a lock's file name and also the prefix remove_stale_lock_file
// looks for. Changing one would leave locks written under the earlier name in place.
constexpr std::string_view TOOL_LOCK_KIND = "tool-downloads";
constexpr std::string_view AGENT_LOCK_KIND = "agent-providers";

// Puts the path in front of the reason and carries the OS error code along, so callers can still
// tell the cause.
std::unexpected<ToolConfiguratorError> io_error(const std::filesystem::path& path, const Error& error) {
  return std::unexpected(ToolConfiguratorError{
      ToolConfiguratorError::Io{Error(fmt::format("{}: {}", escaped_path(path), error.display()), error.os_code)}});
}

ToolConfiguratorResult<std::string> read_config_text(const std::filesystem::path& path) {
  auto text = read_config_file(ConfigFile{path, ConfigFileRole::Global});
  if (!text) return io_error(text.error().path, text.error().reason);
  // A missing file is a successful read without text. It becomes ENOENT here, so a save needs an
  // existing configuration and does not create one.
  if (!*text) return io_error(path, Error(os_error_text(ENOENT), ENOENT));
  return std::move(**text);
}

ToolConfiguratorResult<tomldoc::Document> parse_config(std::string_view text) {
  auto document = tomldoc::Document::parse(text);
  if (!document) {
    return std::unexpected(ToolConfiguratorError{ToolConfiguratorError::ConfigParse{document.error().display()}});
  }
  return std::move(*document);
}

std::filesystem::path config_directory(const std::filesystem::path& config_path) {
  const std::filesystem::path parent = config_path.parent_path();
  // A bare file name such as "config.toml" has an empty parent path; "." makes the lock files land
  // beside it.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

LockFile lock_file(std::string_view kind, std::string pretty) {
  LockFile file;
  // The newline is added before hashing, so the digest covers exactly the bytes on disk.
  // remove_stale_lock_file relies on that when it hashes the whole file again. Equal entries give
  // an equal name.
  file.content = std::move(pretty) + "\n";
  file.name = fmt::format("{}.{}.lock.json", kind, sha256_hex(file.content));
  return file;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// The package list the save starts from (step 1 of writing the selection).
std::vector<std::string> current_packages(const tomldoc::Document& document, const ToolSelectionState& state) {
  // The list in the freshly read file wins, then the one the configurator opened with, then the
  // packages of the catalog's default tools. An array that is present but empty is returned as it
  // is, so a user who chose no packages does not get the defaults back. Elements that are not
  // strings are dropped.
  if (auto sandbox = document.get({"sandbox"}); sandbox && sandbox->is_table_like()) {
    if (auto packages = sandbox->get("extra_dnf_packages");
        packages && packages->is_value() && packages->value.is_array()) {
      std::vector<std::string> list;
      for (const tomldoc::ArrayElement& element : packages->value.elements) {
        if (element.value.is_string()) list.push_back(element.value.string_value);
      }
      return list;
    }
  }
  if (state.opened_packages) return *state.opened_packages;
  std::vector<std::string> defaults;
  for (const SelectionTool& tool : state.tools) {
    if (tool.catalog_default) defaults.insert(defaults.end(), tool.dnf_packages.begin(), tool.dnf_packages.end());
  }
  return defaults;
}

// Counts the names of the first set that the second lacks: {a, b} against {b, c} gives 1. Calling
// it both ways round gives the added and the removed count.
std::size_t count_missing(const std::set<std::string>& from, const std::set<std::string>& in) {
  return static_cast<std::size_t>(
      std::count_if(from.begin(), from.end(), [&](const std::string& name) { return !in.contains(name); }));
}

std::unexpected<ToolConfiguratorError> config_edit_error(const Error& error) {
  return std::unexpected(ToolConfiguratorError{
      ToolConfiguratorError::Config{fmt::format("cannot edit the configuration: {}", error.display())}});
}

// An empty text passes too; the caller hands over exactly 64 characters. Upper-case digits are
// refused.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

LockFile tool_download_lock_file(const std::vector<LockedToolDownload>& entries) {
  return lock_file(TOOL_LOCK_KIND, write_tool_download_lock_pretty(entries));
}

LockFile agent_provider_lock_file(const std::vector<LockedAgentProvider>& entries) {
  return lock_file(AGENT_LOCK_KIND, write_agent_provider_lock(entries));
}

ToolConfiguratorResult<bool> config_has_tool_selection(const std::filesystem::path& config_path) {
  auto text = read_config_text(config_path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = parse_config(*text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto sandbox = document->get({"sandbox"});
  if (!sandbox || !sandbox->is_table_like()) return false;
  // The presence of either key counts, whatever its value, so an empty package list is still a
  // selection. A file that cannot be read or parsed is an error, not false.
  return sandbox->get("extra_dnf_packages").has_value() || sandbox->get("tool_download_lock").has_value();
}

std::size_t remove_configurator_tool_tables(tomldoc::Document& document) {
  auto tools = document.get({"tool"});
  if (!tools || !tools->is_array_of_tables()) return 0;
  std::size_t removed = 0;
  std::size_t index = 0;
  // Removal shifts later tables down, so the index moves on only when a table stays. With managed,
  // own, managed: index 0 is removed, the user's own table is now at 0 and is passed, the last one
  // is removed at index 1, and the result is 2. A failed removal also advances, so the loop ends.
  while (true) {
    auto table = document.get({"tool", index});
    if (!table) break;
    auto marker = table->get("kiv_managed_by");
    const bool managed =
        marker && marker->is_value() && marker->value.is_string() && marker->value.string_value == CONFIGURATOR_MARKER;
    if (managed && document.remove_table({"tool"}, index)) {
      ++removed;  // the next table moves into this place
    } else {
      ++index;
    }
  }
  return removed;
}

// Edits the document in memory only; save_tool_selection decides if it reaches the disk. After an
// error the document may be partly edited and has to be discarded, as that caller does by
// returning.
ToolConfiguratorResult<ToolSelectionSummary> write_sandbox_selection(tomldoc::Document& document,
                                                                     const ToolSelectionState& state) {
  ToolSelectionSummary summary;
  const std::vector<std::string> current = current_packages(document, state);
  const std::set<std::string> baseline(state.baseline_packages.begin(), state.baseline_packages.end());

  std::vector<std::string> packages;
  // Keeps the order in which names first appear and drops repeats, so a package shared by two
  // selected tools is listed once.
  auto add = [&](const std::string& name) {
    if (!contains(packages, name)) packages.push_back(name);
  };
  for (const SelectionTool& tool : state.tools) {
    if (!tool.selected) continue;
    for (const std::string& name : tool.dnf_packages) add(name);
  }
  for (const std::string& name : current) {
    // Baseline packages are not carried over from the old list. Suppose that list also holds x,
    // which no catalog tool has, y of a tool just deselected, and z of an unselected tool nobody
    // touched: x and z stay, y goes. The first tool that lists a name decides; if another selected
    // tool needs it, the loop above has already added it.
    if (baseline.contains(name)) continue;
    auto owner = std::find_if(state.tools.begin(), state.tools.end(),
                              [&](const SelectionTool& tool) { return contains(tool.dnf_packages, name); });
    // A package no catalog tool lists was added by hand and stays; one of an untouched,
    // unselected tool is left as the user had it.
    if (owner == state.tools.end() || (!owner->selected && !owner->touched)) add(name);
  }

  // Baseline names are left out here as well, since dropping them from the list would otherwise be
  // counted as a removal.
  std::set<std::string> before;
  for (const std::string& name : current) {
    if (!baseline.contains(name)) before.insert(name);
  }
  const std::set<std::string> after(packages.begin(), packages.end());
  summary.image_components_added = count_missing(after, before);
  summary.image_components_removed = count_missing(before, after);

  std::vector<std::string> agent_names;
  std::set<std::string> selected_agents;
  for (const SelectionAgent& agent : state.agents) {
    if (!agent.selected) continue;
    agent_names.emplace_back(format_agent_kind(agent.agent));
    selected_agents.insert(agent_names.back());
  }
  // Agents are compared with those enabled when the configurator opened, whereas the package
  // counts above start from the list current_packages returned.
  std::set<std::string> opened_agents;
  for (AgentKind agent : state.opened_agents) opened_agents.emplace(format_agent_kind(agent));
  summary.agents_added = count_missing(selected_agents, opened_agents);
  summary.agents_removed = count_missing(opened_agents, selected_agents);
  summary.selected_tools = static_cast<std::size_t>(
      std::count_if(state.tools.begin(), state.tools.end(), [](const SelectionTool& tool) { return tool.selected; }));
  summary.selected_agents = agent_names.size();

  summary.legacy_host_mounts_removed = remove_configurator_tool_tables(document);

  // Each step runs only if the one before succeeded, so the first error is the one reported. A
  // `sandbox` that is missing or not a table is set to a new table first, because the two keys
  // below need one to live in.
  Result<void> edited;
  if (auto sandbox = document.get({"sandbox"}); !sandbox || !sandbox->is_table_like()) {
    edited = document.set({"sandbox"}, tomldoc::Item::table());
  }
  if (edited) edited = document.set({"sandbox", "extra_dnf_packages"}, tomldoc::Value::string_array(packages));
  if (edited) edited = document.set({"sandbox", "enabled_agents"}, tomldoc::Value::string_array(agent_names));
  if (!edited) return config_edit_error(edited.error());
  return summary;
}

std::optional<std::string> read_sandbox_string(const tomldoc::Document& document, std::string_view key) {
  auto sandbox = document.get({"sandbox"});
  if (!sandbox || !sandbox->is_table_like()) return std::nullopt;
  auto value = sandbox->get(key);
  if (!value || !value->is_value() || !value->value.is_string()) return std::nullopt;
  return value->value.string_value;
}

// An absent, unreadable or unparsable backup gives no name, and the save goes on; there is then no
// stale lock to look for.
std::optional<std::string> read_backup_sandbox_string(const std::filesystem::path& path, std::string_view key) {
  auto text = read_regular_file_no_follow(path, MAX_CONFIG_BYTES);
  if (!text) return std::nullopt;
  auto document = tomldoc::Document::parse(*text);
  if (!document) return std::nullopt;
  return read_sandbox_string(*document, key);
}

// Suppose the old backup names lock A, the configuration B and the new save C. Afterwards the
// configuration names C and its fresh backup B, so A is stale. If A equals B or C it is still in
// use, and nothing is returned.
std::optional<std::string> stale_lock_name(const std::optional<std::string>& backup_name, std::string_view new_name,
                                           const std::optional<std::string>& pre_save_name) {
  if (!backup_name) return std::nullopt;
  if (*backup_name == new_name) return std::nullopt;
  if (pre_save_name && *pre_save_name == *backup_name) return std::nullopt;
  return backup_name;
}

Result<void> remove_stale_lock_file(const std::filesystem::path& config_path, std::string_view name,
                                    std::string_view kind) {
  const std::string prefix = fmt::format("{}.", kind);
  constexpr std::string_view SUFFIX = ".lock.json";
  // The name was read from a backup file, so it must have the exact form lock_file gives before it
  // is joined to a directory. For "tool-downloads" that means 15 + 64 + 10 = 89 characters. A name
  // of any other form is left alone and counts as success.
  if (!is_valid_utf8(name) || !name.starts_with(prefix) || !name.ends_with(SUFFIX) ||
      name.size() != prefix.size() + 64 + SUFFIX.size() || name.find('/') != std::string_view::npos) {
    return {};
  }
  const std::string_view digest = name.substr(prefix.size(), 64);
  if (!is_lower_hex(digest)) return {};
  const std::filesystem::path path = config_directory(config_path) / std::string(name);
  struct stat status {};
  // lstat looks at the entry itself, so a symbolic link is seen as a link and left in place by the
  // regular file test below. A lock that is already gone is the wanted result, not an error.
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return {};
    return os_failure(errno);
  }
  if (!S_ISREG(status.st_mode)) return {};
  auto content = read_regular_file_no_follow(path, MAX_LOCK_BYTES);
  if (!content) {
    // The entry can change between lstat and this read; having become a link or having vanished is
    // treated as it is above.
    if (content.error().os_code == ELOOP || content.error().os_code == ENOENT) return {};
    return std::unexpected(content.error());
  }
  // A file whose content no longer matches the digest in its name was changed after it was
  // written, so it is kept.
  if (sha256_hex(*content) != digest) return {};
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return os_failure(errno);
  return {};
}

// The first message stands alone and a later one follows after "; ", so trouble with both locks
// fits into the one warning of the summary.
void join_warning(std::optional<std::string>& warning, std::string_view message) {
  if (warning) {
    *warning += "; ";
    *warning += message;
  } else {
    warning = std::string(message);
  }
}

ToolConfiguratorResult<ToolSelectionSummary> save_tool_selection(const std::filesystem::path& config_path,
                                                                 const ToolSelectionState& state,
                                                                 const ToolDownloadResolver& resolve) {
  auto text = read_config_text(config_path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto document = parse_config(*text);
  if (!document) return std::unexpected(std::move(document.error()));

  // The old lock names have to be collected first: the document's own are overwritten further
  // down, and writing the configuration also makes a new backup.
  const std::optional<std::string> pre_save_tool_lock = read_sandbox_string(*document, "tool_download_lock");
  const std::optional<std::string> pre_save_agent_lock = read_sandbox_string(*document, "agent_provider_lock");
  const std::filesystem::path backup_path = config_backup_path(config_path);
  const std::optional<std::string> backup_tool_lock = read_backup_sandbox_string(backup_path, "tool_download_lock");
  const std::optional<std::string> backup_agent_lock = read_backup_sandbox_string(backup_path, "agent_provider_lock");

  auto written_selection = write_sandbox_selection(*document, state);
  if (!written_selection) return std::unexpected(std::move(written_selection.error()));
  ToolSelectionSummary summary = *written_selection;

  // Resolving comes after the edit, so a configuration that cannot be parsed or edited fails
  // before any release is looked up.
  auto downloads = resolve();
  if (!downloads) return std::unexpected(std::move(downloads.error()));

  std::vector<LockedAgentProvider> providers;
  for (const SelectionAgent& agent : state.agents) {
    if (!agent.selected) continue;
    // Starts from the provider in the selection state. An agent the user did not touch goes back
    // to the one it was opened with, if there was one, so saving an unrelated change does not
    // alter its lock entry.
    LockedAgentProvider entry{agent.agent, agent.provider};
    if (!agent.touched) {
      auto opened = std::find_if(state.opened_providers.begin(), state.opened_providers.end(),
                                 [&](const LockedAgentProvider& existing) { return existing.agent == agent.agent; });
      if (opened != state.opened_providers.end()) entry.provider = opened->provider;
    }
    providers.push_back(std::move(entry));
  }

  if (auto valid = validate_tool_download_lock(*downloads, "selected tool downloads"); !valid) {
    return invalid_package(valid.error().display());
  }
  if (auto valid = validate_agent_provider_lock(providers, "selected agent providers"); !valid) {
    return invalid_package(valid.error().display());
  }

  // Downloads are compared by id, so a new release of the same tool counts as neither added nor
  // removed. The results are added to the package counts write_sandbox_selection made.
  std::set<std::string> new_ids;
  for (const LockedToolDownload& entry : *downloads) new_ids.insert(entry.id);
  std::set<std::string> opened_ids;
  for (const LockedToolDownload& entry : state.opened_tool_locks) opened_ids.insert(entry.id);
  summary.image_components_added += count_missing(new_ids, opened_ids);
  summary.image_components_removed += count_missing(opened_ids, new_ids);

  const LockFile tool_lock = tool_download_lock_file(*downloads);
  const LockFile agent_lock = agent_provider_lock_file(providers);
  const std::filesystem::path directory = config_directory(config_path);

  if (auto set = document->set({"sandbox", "tool_download_lock"}, tomldoc::Value::string(tool_lock.name)); !set) {
    return config_edit_error(set.error());
  }
  if (auto set = document->set({"sandbox", "agent_provider_lock"}, tomldoc::Value::string(agent_lock.name)); !set) {
    return config_edit_error(set.error());
  }
  (void)document->remove({"sandbox", "agent_release_source_lock"});

  // Both locks must exist before the configuration names them. If a write fails here, the
  // configuration on disk is unchanged and still refers to its earlier locks; a new lock already
  // written is simply left behind.
  if (auto written = atomic_write_file(directory / tool_lock.name, tool_lock.content); !written) {
    return io_error(directory / tool_lock.name, written.error());
  }
  if (auto written = atomic_write_file(directory / agent_lock.name, agent_lock.content); !written) {
    return io_error(directory / agent_lock.name, written.error());
  }
  ConfigWriteOptions options;
  options.backup = true;
  if (auto written = write_config_file(ConfigFile{config_path, ConfigFileRole::Global}, document->render(), options);
      !written) {
    return io_error(written.error().path, written.error().reason);
  }

  // Runs only after the configuration is written, since until then the old backup may still refer
  // to this lock.
  if (auto stale = stale_lock_name(backup_tool_lock, tool_lock.name, pre_save_tool_lock)) {
    if (auto removed = remove_stale_lock_file(config_path, *stale, TOOL_LOCK_KIND); !removed) {
      join_warning(summary.warning,
                   fmt::format("saved tool selection, but could not remove stale tool download lock {}: {}",
                               escaped_text(*stale), removed.error().display()));
    }
  }
  if (auto stale = stale_lock_name(backup_agent_lock, agent_lock.name, pre_save_agent_lock)) {
    if (auto removed = remove_stale_lock_file(config_path, *stale, AGENT_LOCK_KIND); !removed) {
      join_warning(summary.warning,
                   fmt::format("saved agent selection, but could not remove stale agent provider lock {}: {}",
                               escaped_text(*stale), removed.error().display()));
    }
  }
  return summary;
}

}  // namespace kiv::tools
