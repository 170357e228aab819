#pragma once

// Pinning the selected download and GitHub-release tools when the selection is saved: the
// entries of the new tool download lock. Nothing is written here.

#include <cstdint>
#include <expected>
#include <functional>
#include <vector>

#include "sandbox_tools/github_release.h"
#include "sandbox_tools/github_release_source.h"
#include "sandbox_tools/tool_download_lock.h"
#include "tools/tool_configurator_error.h"
#include "tools/tool_configurator_model.h"

namespace kiv::tools {

/// Where a release source is pinned: the source and the minimum release age in minutes give
/// the pinned download or the lookup's error.
using ReleaseSource = std::function<std::expected<ToolDownloadSource, GitHubReleaseError>(
    const GitHubReleaseSource& source, std::uint32_t minimum_age_minutes)>;

/// The real release source: `resolve_github_release` over curl, which downloads nothing but
/// the API's pages and checksum files within its size caps.
ReleaseSource github_release_source();

/// The entries of the new tool download lock: for each selected download or release tool in
/// catalog order its entry (a fixed download copied; an untouched release tool's existing
/// entry with the same id and command kept without a lookup; any other release tool pinned
/// through `releases`), then the existing entries of tools the catalog does not know whose
/// command no selected tool installs. Every pinned download is checked (HTTPS URLs, a 64-digit
/// SHA-256 per architecture, the source's command) before it is accepted. The first failure
/// is `ReleaseResolve` naming the tool ("tool '{id}'"), and no later tool is looked up.
ToolConfiguratorResult<std::vector<LockedToolDownload>> resolve_selected_tool_downloads(
    const ToolConfiguratorModel& model, std::uint32_t minimum_age_minutes,
    const ReleaseSource& releases = github_release_source());

}  // namespace kiv::tools
