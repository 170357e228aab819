#pragma once

// Resolving a GitHub release source to one pinned download: the newest stable release that is
// old enough and fits the source's asset patterns, or the one release a configured version
// names.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "sandbox_tools/github_release.h"
#include "sandbox_tools/github_release_source.h"
#include "sandbox_tools/tool_download_lock.h"

namespace kiv {

/// Rejected releases named at most in a `NoCompatibleRelease` message.
inline constexpr std::size_t MAX_RECORDED_REJECTIONS = 12;

/// Pins `source`. Latest mode: reads every page of the release list, keeps the stable
/// releases (not draft, not prerelease, stable tag), tries them newest first, rejects those
/// published less than `minimum_age_minutes` before `host.facts.now()` (or without a valid
/// date) as "release is immature", and takes the first whose assets fit. Version mode: fetches
/// the release of the expanded tag and pins it whatever its age or prerelease flag, unless it
/// is a draft or carries another tag. Prints nothing and writes nothing; every curl call is
/// made in turn on this thread.
std::expected<ToolDownloadSource, GitHubReleaseError> resolve_github_release(
    const GitHubReleaseSource& source, std::uint32_t minimum_age_minutes,
    const GitHubReleaseHost& host = GitHubReleaseHost{});

/// Advances `position` past releases that are drafts, prereleases or without a stable tag and
/// returns the next release that is none of these (moving `position` past it), or nothing at
/// the end.
const GitHubRelease* next_stable_release(std::span<const GitHubRelease> releases, std::size_t& position);

}  // namespace kiv
