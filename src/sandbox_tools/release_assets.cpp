/*
 * Turns one GitHub release into a download source with a URL and a SHA-256 for both architectures.
 * select_release_artifacts drives the work: for x86_64 and then aarch64 it expands the archive
 * pattern, picks the single matching asset, validates it and obtains its hash, from the asset's
 * digest if that is usable and otherwise from a checksum file. Downloaded checksum files are kept
 * in a cache that lives for one call. Failures are of two kinds, a release that does not fit and a
 * failed download, and the two must stay distinct because callers treat them differently.
 */
#include "sandbox_tools/release_assets.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "url/url.h"
#include "util/display_text.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::string_view archive_role = "archive";
constexpr std::string_view checksum_role = "checksum";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A SHA-256 is 32 bytes, hence 64 digits. Both letter cases pass, so callers lower the case before
// they return a hash.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// Wraps a message as the "does not fit" alternative of ReleaseSelectionFailure. Download errors
// must not go through here, or a caller would take them for a reason to try another release.
std::unexpected<ReleaseSelectionFailure> incompatible(std::string message) {
  return std::unexpected(ReleaseSelectionFailure{ReleaseIncompatible{std::move(message)}});
}

/// The one checked asset that `pattern` (expanded for this release) selects.
std::expected<const GitHubReleaseAsset*, std::string> checked_asset(const GitHubRelease& release,
                                                                    std::string_view pattern, std::string_view version,
                                                                    std::string_view architecture,
                                                                    std::string_view role) {
  // The pattern can depend on the version and on the release's tag, so it is expanded anew for
  // this release. The pointer returned below refers into release.assets and is valid only as long
  // as that release is.
  auto regex = expand_asset_regex(pattern, version, release.tag_name);
  if (!regex) return std::unexpected(regex.error());
  auto asset = select_single_asset(release.assets, **regex, architecture, role);
  if (!asset) return asset;
  if (auto valid = validate_release_asset(**asset, architecture, role); !valid) {
    return std::unexpected(valid.error());
  }
  return asset;
}

/// Checksum files by download URL, for the selection of one release.
using ChecksumCache = std::map<std::string, std::string, std::less<>>;

/// The archive's SHA-256 for one architecture: from its digest, else from the checksum file.
std::expected<std::string, ReleaseSelectionFailure> archive_sha256(
    const GitHubReleaseHost& host, const GitHubReleaseAssetSelector& selector, const GitHubRelease& release,
    const GitHubReleaseAsset& archive, std::string_view version, std::string_view repository,
    std::string_view architecture, ChecksumCache& cache) {
  // The digest comes first because it costs no download. A digest that is missing, malformed or of
  // another algorithm counts as absent and leads on to the checksum selector.
  if (auto digest = sha256_from_asset_digest(archive.digest)) return *digest;
  if (!selector.checksum) {
    return incompatible(
        fmt::format("{} archive '{}' has no valid sha256 digest or checksum selector", architecture, archive.name));
  }
  // The checksum file passes the same single-match and validation rules as the archive. Only the
  // role differs, which shows up in the error messages.
  auto checksum = checked_asset(release, *selector.checksum, version, architecture, checksum_role);
  if (!checksum) return incompatible(checksum.error());
  const std::string& url = (*checksum)->browser_download_url;
  // The key is the download URL, so when both architectures select the same checksum file the
  // second finds the body already stored. A failed download stores nothing and ends the selection.
  auto cached = cache.find(url);
  if (cached == cache.end()) {
    auto body = fetch_github_release_data(host, repository, GitHubRequest{GitHubRequest::Asset{url}});
    // Keeps the download error as its own alternative instead of turning it into an incompatible
    // release.
    if (!body) return std::unexpected(ReleaseSelectionFailure{std::move(body.error())});
    cached = cache.emplace(url, std::move(*body)).first;
  }
  auto sha256 = checksum_for_archive(cached->second, archive.name);
  if (!sha256) return incompatible(sha256.error());
  return *sha256;
}

}  // namespace

std::expected<const GitHubReleaseAsset*, std::string> select_single_asset(std::span<const GitHubReleaseAsset> assets,
                                                                          const re2::RE2& pattern,
                                                                          std::string_view architecture,
                                                                          std::string_view role) {
  const GitHubReleaseAsset* found = nullptr;
  std::size_t matches = 0;
  for (const GitHubReleaseAsset& asset : assets) {
    // The whole name: an anchored pattern such as "^a|b$" still matches parts of names.
    if (!re2::RE2::FullMatch(asset.name, pattern)) continue;
    // The post-increment keeps the first match while the count goes on, so the error can give the
    // full number. Two matching names leave matches at 2 and yield "x86_64 archive regex matched 2
    // assets".
    if (matches++ == 0) found = &asset;
  }
  if (matches == 0) return std::unexpected(fmt::format("{} {} regex matched no assets", architecture, role));
  if (matches > 1) return std::unexpected(fmt::format("{} {} regex matched {} assets", architecture, role, matches));
  return found;
}

std::expected<void, std::string> validate_release_asset(const GitHubReleaseAsset& asset, std::string_view architecture,
                                                        std::string_view role) {
  // The name is checked first because later messages quote it; this message leaves it out, so
  // control characters never reach the output.
  if (asset.name.empty() || has_control_character(asset.name)) {
    return std::unexpected(fmt::format("{} {} asset has an invalid name", architecture, role));
  }
  if (asset.state != "uploaded" || asset.size == 0) {
    return std::unexpected(
        fmt::format("{} {} asset '{}' is not uploaded and non-empty", architecture, role, asset.name));
  }
  auto url = parse_url(asset.browser_download_url);
  if (!url) {
    return std::unexpected(fmt::format("{} {} asset URL is invalid: {}", architecture, role, url.error().display()));
  }
  // The host must be both present and non-empty, while a fragment is refused by its mere presence.
  bool safe = url->scheme == "https" && url->host && !url->host->empty() && url->username.empty() &&
              url->password.empty() && !url->fragment;
  if (!safe) {
    return std::unexpected(fmt::format("{} {} asset '{}' does not have a safe HTTPS browser_download_url", architecture,
                                       role, asset.name));
  }
  return {};
}

// The prefix is case-sensitive but the digits are not: "sha256:" followed by 64 digits, 71
// characters in all, gives those digits in lower case, while "SHA256:" gives nothing.
std::optional<std::string> sha256_from_asset_digest(const std::optional<std::string>& digest) {
  constexpr std::string_view prefix = "sha256:";
  if (!digest || !digest->starts_with(prefix)) return std::nullopt;
  std::string_view hex = std::string_view(*digest).substr(prefix.size());
  if (!is_sha256_hex(hex)) return std::nullopt;
  return ascii_lowercase(hex);
}

// Reads the whole file before answering, so a malformed line fails the lookup even if the
// archive's own line came earlier. This also lets it notice a second entry for the same name.
std::expected<std::string, std::string> checksum_for_archive(std::string_view checksum_file,
                                                             std::string_view archive_name) {
  if (auto invalid = first_invalid_utf8_offset(checksum_file)) {
    return std::unexpected(fmt::format("checksum asset is not UTF-8: invalid UTF-8 sequence at byte {}", *invalid));
  }
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < checksum_file.size()) {
    std::size_t end = checksum_file.find('\n', start);
    // With no newline left, the length is npos and substr takes the rest. For "ab\ncd" the first
    // pass gives "ab" and moves start to 3; the second gives "cd" and sets start to 5, the size,
    // which ends the loop.
    std::string_view line = checksum_file.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? checksum_file.size() : end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::size_t separator = line.find("  ");
    if (separator == std::string_view::npos) separator = line.find(" *");
    if (separator == std::string_view::npos)
      return std::unexpected(std::string("checksum asset contains a malformed line"));
    std::string_view digest = line.substr(0, separator);
    // Both separators are two characters long, so the name starts at separator + 2 in either case.
    std::string_view name = line.substr(separator + 2);
    if (!is_sha256_hex(digest) || name.empty()) {
      return std::unexpected(std::string("checksum asset contains a malformed line"));
    }
    // The comparison is exact, so an entry written as "./tool.tar.gz" does not count for
    // "tool.tar.gz".
    if (name == archive_name) found.push_back(ascii_lowercase(digest));
  }
  if (found.empty()) {
    return std::unexpected(fmt::format("checksum asset has no hash for exact archive name '{}'", archive_name));
  }
  // Two entries are refused even when their hashes agree, because only the number of entries is
  // looked at.
  if (found.size() > 1) {
    return std::unexpected(fmt::format("checksum asset has multiple hashes for exact archive name '{}'", archive_name));
  }
  return found.front();
}

std::expected<ToolDownloadSource, ReleaseSelectionFailure> select_release_artifacts(const GitHubReleaseHost& host,
                                                                                    const GitHubReleaseSource& source,
                                                                                    const GitHubRelease& release,
                                                                                    std::string_view version,
                                                                                    std::string_view repository) {
  ToolDownloadSource pinned;
  pinned.version = std::string(version);
  pinned.archive = source.archive;
  pinned.member = source.member;
  pinned.member_match = source.member_match;
  pinned.install_as = source.install_as;
  // Declared outside the loop so that the second architecture can reuse what the first one
  // downloaded.
  ChecksumCache checksums;
  const std::pair<std::string_view, const GitHubReleaseAssetSelector*> architectures[] = {
      {"x86_64", &source.assets.x86_64}, {"aarch64", &source.assets.aarch64}};
  // The first failure returns at once, so a problem with x86_64 hides any with aarch64, and no
  // partly filled result gets out.
  for (const auto& [architecture, selector] : architectures) {
    auto archive = checked_asset(release, selector->archive, version, architecture, archive_role);
    if (!archive) return incompatible(archive.error());
    auto sha256 = archive_sha256(host, *selector, release, **archive, version, repository, architecture, checksums);
    if (!sha256) return std::unexpected(std::move(sha256.error()));
    pinned.artifacts.emplace(std::string(architecture),
                             ToolDownloadArtifact{(*archive)->browser_download_url, std::move(*sha256)});
  }
  // Checks the assembled source as a whole, including the fields copied from the configuration. A
  // rejection is reported as an incompatible release, not as a download error.
  if (auto valid = validate_tool_download_source(pinned, "resolved github release"); !valid) {
    return incompatible(valid.error().message);
  }
  return pinned;
}

}  // namespace kiv
