#pragma once

// The program's one road to GitHub release data: the requests it makes (each one curl child),
// the release records as the REST API gives them, and the error of every release lookup. The
// program's own new-release check (release_check.h) is separate and simpler.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/host_facts.h"

namespace kiv {

/// Releases asked for per page of a repository's release list.
inline constexpr std::uint64_t RELEASES_PER_PAGE = 100;
/// The largest release asset (a checksum file) that is downloaded, in bytes.
inline constexpr std::uint64_t RELEASE_ASSET_SIZE_CAP = 1048576;
/// Pages of a release list read at most before the lookup gives up.
inline constexpr std::uint64_t MAX_RELEASE_PAGES = 1000;

/// One asset of a release as the API describes it.
struct GitHubReleaseAsset {
  std::string name;
  std::string state;
  std::uint64_t size = 0;
  /// Empty when the API gave none.
  std::string browser_download_url;
  /// "algorithm:hex", e.g. "sha256:…"; nothing when absent or null.
  std::optional<std::string> digest;
  bool operator==(const GitHubReleaseAsset&) const = default;
};

/// One release as the API describes it (other keys of the API's object are ignored).
struct GitHubRelease {
  std::string tag_name;
  bool draft = false;
  bool prerelease = false;
  /// An RFC 3339 date-time as the API wrote it; nothing when absent or null.
  std::optional<std::string> published_at;
  std::vector<GitHubReleaseAsset> assets;
  bool operator==(const GitHubRelease&) const = default;
};

/// What one request fetches.
struct GitHubRequest {
  /// One page (counted from 1) of a repository's release list, `RELEASES_PER_PAGE` releases.
  struct ReleasesPage {
    std::uint64_t page = 1;
  };
  /// The release with this tag.
  struct ReleaseByTag {
    std::string tag;
  };
  /// A release asset's download, by its `browser_download_url`; capped at
  /// `RELEASE_ASSET_SIZE_CAP` bytes.
  struct Asset {
    std::string url;
  };
  std::variant<ReleasesPage, ReleaseByTag, Asset> kind;
};

/// The one error of GitHub release lookup. `repository` is always the source's "owner/name".
struct GitHubReleaseError {
  /// The release source breaks a rule; `message` is the validator's.
  struct InvalidSource {
    std::string message;
    bool operator==(const InvalidSource&) const = default;
  };
  /// A request failed (curl could not start or failed).
  struct Fetch {
    std::string repository;
    std::string message;
    bool operator==(const Fetch&) const = default;
  };
  /// A page or a release was not the expected JSON; `message` is the reader's.
  struct Parse {
    std::string repository;
    std::string message;
    bool operator==(const Parse&) const = default;
  };
  /// No stable release was old enough and usable; `rejected` holds up to twelve "tag (reason)".
  struct NoCompatibleRelease {
    std::string repository;
    std::uint32_t minutes = 0;
    std::vector<std::string> rejected;
    bool operator==(const NoCompatibleRelease&) const = default;
  };
  /// The requested release (its expanded tag in `release`) cannot be pinned.
  struct RequestedReleaseIncompatible {
    std::string repository;
    std::string release;
    std::string message;
    bool operator==(const RequestedReleaseIncompatible&) const = default;
  };

  std::variant<InvalidSource, Fetch, Parse, NoCompatibleRelease, RequestedReleaseIncompatible> kind;

  bool operator==(const GitHubReleaseError&) const = default;

  /// The user's message, e.g. "owner/tool: could not fetch GitHub release data: …".
  std::string display() const;
};

/// What release lookup needs of the world. The real curl and clock by default; tests point
/// `curl_program` at a fake and set the clock in `facts`.
struct GitHubReleaseHost {
  /// The program that makes every HTTPS request: a name found on PATH, or a path.
  std::string curl_program = "curl";
  /// The clock of the minimum release age (`facts.now`).
  HostFacts facts = HostFacts::real();
  /// How many pages of a release list are read before the lookup fails.
  std::uint64_t max_release_pages = MAX_RELEASE_PAGES;
};

/// The URL of `request` for `repository` (a validated "owner/name"): the release list page, the
/// release by tag with every path segment percent-encoded, or the asset URL unchanged.
std::string github_request_url(std::string_view repository, const GitHubRequest& request);

/// The arguments after the program name with which curl fetches `url`: HTTPS only (also on
/// redirects), TLS 1.2 or later, failing on HTTP errors, bounded time and retries, the API's
/// Accept header and our User-Agent, no credentials, no URL globbing; with `capped`, at most
/// `RELEASE_ASSET_SIZE_CAP` bytes.
std::vector<std::string> curl_fetch_arguments(std::string_view url, bool capped);

/// Runs curl once for `url` and returns the body unchanged. `Fetch` when curl cannot start
/// (the system's text), ends unsuccessfully ("curl exited with " and the status, then curl's
/// error output in parentheses when it wrote any) or sends more than the bound allows.
std::expected<std::string, GitHubReleaseError> fetch_with_curl(const GitHubReleaseHost& host,
                                                               std::string_view repository, std::string_view url,
                                                               bool capped);

/// Fetches `request` for `repository`, capped only for an `Asset`.
std::expected<std::string, GitHubReleaseError> fetch_github_release_data(const GitHubReleaseHost& host,
                                                                         std::string_view repository,
                                                                         const GitHubRequest& request);

/// Reads a release list page (a JSON array of releases); `Parse` with the reader's message.
std::expected<std::vector<GitHubRelease>, GitHubReleaseError> read_release_page(std::string_view repository,
                                                                                std::string_view body);

/// Reads one release object; `Parse` with the reader's message.
std::expected<GitHubRelease, GitHubReleaseError> read_release(std::string_view repository, std::string_view body);

}  // namespace kiv
