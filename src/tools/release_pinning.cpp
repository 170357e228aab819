/*
 * Builds the entries of a new tool download lock from the configurator's model. A first pass over
 * the tools gathers the catalog's ids and the commands that selected tools install, a second makes
 * one entry for each selected tool that is not a package tool, and a third carries over old
 * entries that clash with neither set. The release source is called only when no existing entry
 * can be reused. A failed lookup or check returns at once, so the caller never receives a partial
 * list.
 */
#include "tools/release_pinning.h"

#include <set>
#include <string>

#include <fmt/format.h>

#include "sandbox_tools/release_resolution.h"

namespace kiv::tools {

namespace {

std::unexpected<ToolConfiguratorError> release_failure(const ToolDefinition& tool, std::string message) {
  return std::unexpected(ToolConfiguratorError{
      ToolConfiguratorError::ReleaseResolve{fmt::format("tool '{}'", tool.id), std::move(message)}});
}

// The pointer refers into `model.existing_tool_locks`, so it lasts only while that list is
// unchanged; the caller copies the download out. The choice must have a `github_release`, because
// it is dereferenced as soon as an id matches. Null means that a lookup is needed.
const LockedToolDownload* kept_release_entry(const ToolConfiguratorModel& model, const ToolChoice& choice) {
  if (choice.touched) return nullptr;
  for (const LockedToolDownload& entry : model.existing_tool_locks) {
    // The id alone is not enough: if the catalog now installs the tool as `rg` and the old entry
    // says `ripgrep`, keeping it would lock a command the catalog no longer names.
    if (entry.id == choice.definition.id && entry.download.install_as == choice.definition.github_release->install_as) {
      return &entry;
    }
  }
  return nullptr;
}

/// A release source is outside code as far as the lock is concerned: what it returns is held
/// to the lock's rules and to the tool's own command before anything can be written from it.
ToolConfiguratorResult<ToolDownloadSource> pin_release(const ToolDefinition& tool, std::uint32_t minimum_age_minutes,
                                                       const ReleaseSource& releases) {
  auto pinned = releases(*tool.github_release, minimum_age_minutes);
  if (!pinned) return release_failure(tool, pinned.error().display());
  if (auto valid = validate_tool_download_source(*pinned, "resolved github release"); !valid) {
    return release_failure(tool, valid.error().message);
  }
  // The check above receives only the download and a label, so it cannot compare the command with
  // the one this tool declares.
  if (pinned->install_as != tool.github_release->install_as) {
    return release_failure(tool, fmt::format("resolved github release installs '{}' instead of '{}'",
                                             pinned->install_as, tool.github_release->install_as));
  }
  return std::move(*pinned);
}

}  // namespace

ReleaseSource github_release_source() {
  return [](const GitHubReleaseSource& source, std::uint32_t minimum_age_minutes) {
    return resolve_github_release(source, minimum_age_minutes);
  };
}

ToolConfiguratorResult<std::vector<LockedToolDownload>> resolve_selected_tool_downloads(
    const ToolConfiguratorModel& model, std::uint32_t minimum_age_minutes, const ReleaseSource& releases) {
  std::set<std::string, std::less<>> catalog_ids;
  std::set<std::string, std::less<>> claimed_commands;
  for (const ToolChoice& choice : model.tools) {
    // Inserted before the selection test, so a deselected tool still counts as known and the last
    // loop drops its old entry.
    catalog_ids.insert(choice.definition.id);
    if (!choice.selected) continue;
    if (choice.definition.download) claimed_commands.insert(choice.definition.download->install_as);
    if (choice.definition.github_release) claimed_commands.insert(choice.definition.github_release->install_as);
  }

  std::vector<LockedToolDownload> entries;
  for (const ToolChoice& choice : model.tools) {
    const ToolDefinition& tool = choice.definition;
    // Past the `download` branch below, `github_release` is dereferenced without a test; that
    // rests on the catalog rule of exactly one source per tool.
    if (!choice.selected || is_package_tool(tool)) continue;
    if (tool.download) {
      entries.push_back(LockedToolDownload{tool.id, *tool.download});
      continue;
    }
    if (const LockedToolDownload* kept = kept_release_entry(model, choice)) {
      entries.push_back(LockedToolDownload{tool.id, kept->download});
      continue;
    }
    auto pinned = pin_release(tool, minimum_age_minutes, releases);
    if (!pinned) return std::unexpected(pinned.error());
    entries.push_back(LockedToolDownload{tool.id, std::move(*pinned)});
  }

  for (const LockedToolDownload& entry : model.existing_tool_locks) {
    // An entry with a known id was already decided above. The command test stops an old entry
    // `foo` installing `rg` from joining a selected catalog tool that installs `rg` too.
    if (!catalog_ids.contains(entry.id) && !claimed_commands.contains(entry.download.install_as)) {
      entries.push_back(entry);
    }
  }
  return entries;
}

}  // namespace kiv::tools
