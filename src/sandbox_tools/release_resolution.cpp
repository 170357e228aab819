/*
 * Turns a GitHub release source into one pinned download. The clock is read and the source
 * validated before any request goes out; the mode then picks between a search of the whole release
 * list and a single lookup by tag. Both paths hand a release to `select_release_artifacts`, whose
 * error is either an incompatibility or a hard `GitHubReleaseError`. The search moves on to the
 * next release after the first kind, while the lookup reports it as its final answer; a hard error
 * ends either path at once.
 */
#include "sandbox_tools/release_resolution.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "sandbox_tools/release_assets.h"
#include "util/date_time.h"

namespace kiv {

namespace {

std::unexpected<GitHubReleaseError> error(auto kind) { return std::unexpected(GitHubReleaseError{std::move(kind)}); }

// Rounds down rather than toward zero, so half a second before the epoch gives -1, not 0.
std::int64_t unix_seconds(std::chrono::system_clock::time_point now) {
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

/// Every stable release of the repository's list, in the order of its pages.
std::expected<std::vector<GitHubRelease>, GitHubReleaseError> stable_releases(const GitHubReleaseHost& host,
                                                                              const std::string& repository) {
  std::vector<GitHubRelease> kept;
  for (std::uint64_t page = 1;; ++page) {
    // Tested before the fetch, so a limit of 10 allows ten requests, and ten full pages fail at
    // page 11. A cut-off list is not returned, since the newest version could be on a page not yet
    // read.
    if (page > host.max_release_pages) {
      return error(GitHubReleaseError::Fetch{
          repository, fmt::format("the release list has more than {} pages", host.max_release_pages)});
    }
    auto body = fetch_github_release_data(host, repository, GitHubRequest{GitHubRequest::ReleasesPage{page}});
    if (!body) return std::unexpected(std::move(body.error()));
    auto releases = read_release_page(repository, *body);
    if (!releases) return std::unexpected(std::move(releases.error()));
    std::size_t position = 0;
    // `position` stands just past each release the filter yields.
    while (next_stable_release(*releases, position)) kept.push_back(std::move((*releases)[position - 1]));
    // A short page is the last one. The size counts the filtered-out releases too, and moving
    // elements out above leaves it unchanged. A list that ends on a full page costs one more
    // request.
    if (releases->size() < RELEASES_PER_PAGE) return kept;
  }
}

std::expected<ToolDownloadSource, GitHubReleaseError> resolve_latest(const GitHubReleaseHost& host,
                                                                     const GitHubReleaseSource& source,
                                                                     std::uint32_t minimum_age_minutes,
                                                                     std::int64_t now_seconds) {
  auto releases = stable_releases(host, source.repository);
  if (!releases) return std::unexpected(std::move(releases.error()));
  // Orders by version, not by date; tags that compare equal keep the order of the pages.
  std::stable_sort(releases->begin(), releases->end(), [](const GitHubRelease& a, const GitHubRelease& b) {
    return compare_release_versions(a.tag_name, b.tag_name);
  });
  // Widened before multiplying, as the product could wrap in 32 bits. With now at 1,000,000 and
  // 1,440 minutes the cutoff is 913,600; a release published at exactly that second is old enough.
  std::int64_t cutoff = now_seconds - static_cast<std::int64_t>(minimum_age_minutes) * 60;
  std::vector<std::string> rejected;
  auto reject = [&](const GitHubRelease& release, std::string_view reason) {
    // Rejections past the cap are dropped, so the ones named are those of the newest versions.
    if (rejected.size() < MAX_RECORDED_REJECTIONS) rejected.push_back(fmt::format("{} ({})", release.tag_name, reason));
  };
  for (const GitHubRelease& release : *releases) {
    // The list was already filtered by this same function; the call is repeated for the version it
    // yields.
    auto version = stable_version_from_tag(release.tag_name);
    if (!version) continue;
    std::optional<std::int64_t> published;
    if (release.published_at) published = parse_rfc3339_seconds(*release.published_at);
    // A date is needed even when the minimum age is zero, and one later than now is rejected as
    // well.
    if (!published || *published > cutoff) {
      reject(release, "release is immature");
      continue;
    }
    auto pinned = select_release_artifacts(host, source, release, *version, source.repository);
    if (pinned) return std::move(*pinned);
    if (auto* incompatible = std::get_if<ReleaseIncompatible>(&pinned.error())) {
      reject(release, incompatible->message);
      continue;
    }
    // Trying older releases after a hard error could quietly pin an outdated one.
    return std::unexpected(std::get<GitHubReleaseError>(std::move(pinned.error())));
  }
  // Also reached when the list held no stable release; `rejected` is then empty.
  return error(GitHubReleaseError::NoCompatibleRelease{source.repository, minimum_age_minutes, std::move(rejected)});
}

std::expected<ToolDownloadSource, GitHubReleaseError> resolve_version(const GitHubReleaseHost& host,
                                                                      const GitHubReleaseSource& source) {
  std::string tag = expand_release_tag(source.release);
  auto requested_incompatible = [&](std::string message) {
    return error(GitHubReleaseError::RequestedReleaseIncompatible{source.repository, tag, std::move(message)});
  };
  auto body = fetch_github_release_data(host, source.repository, GitHubRequest{GitHubRequest::ReleaseByTag{tag}});
  if (!body) return std::unexpected(std::move(body.error()));
  auto release = read_release(source.repository, *body);
  if (!release) return std::unexpected(std::move(release.error()));
  // An exact comparison: if "v1.2.0" was asked for, an answer tagged "1.2.0" is refused.
  if (release->tag_name != tag) return requested_incompatible("GitHub returned tag '" + release->tag_name + "'");
  if (release->draft) return requested_incompatible("release is a draft");
  // The version comes from the configuration, not from the tag, so the tag need not parse as a
  // stable version.
  auto pinned = select_release_artifacts(host, source, *release, source.release.version, source.repository);
  if (pinned) return std::move(*pinned);
  if (auto* incompatible = std::get_if<ReleaseIncompatible>(&pinned.error())) {
    return requested_incompatible(std::move(incompatible->message));
  }
  return std::unexpected(std::get<GitHubReleaseError>(std::move(pinned.error())));
}

}  // namespace

const GitHubRelease* next_stable_release(std::span<const GitHubRelease> releases, std::size_t& position) {
  while (position < releases.size()) {
    // The increment comes before the test, so a skipped release is not seen again. For a draft
    // followed by a stable release, the first call returns index 1 and leaves `position` at 2; the
    // next returns null.
    const GitHubRelease& release = releases[position++];
    if (!release.draft && !release.prerelease && stable_version_from_tag(release.tag_name)) return &release;
  }
  return nullptr;
}

std::expected<ToolDownloadSource, GitHubReleaseError> resolve_github_release(const GitHubReleaseSource& source,
                                                                             std::uint32_t minimum_age_minutes,
                                                                             const GitHubReleaseHost& host) {
  // One reading serves the whole search, so each release is measured against the same moment
  // however long the fetches take.
  std::int64_t now_seconds = unix_seconds(host.facts.now());
  if (auto valid = validate_github_release_source(source); !valid) {
    return error(GitHubReleaseError::InvalidSource{valid.error().message});
  }
  if (source.release.mode == GitHubReleaseMode::latest) {
    return resolve_latest(host, source, minimum_age_minutes, now_seconds);
  }
  return resolve_version(host, source);
}

}  // namespace kiv
