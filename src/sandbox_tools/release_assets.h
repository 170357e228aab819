#pragma once

// Pinning one GitHub release: the archive asset of each architecture chosen by the source's
// anchored name patterns, checked, and given its expected SHA-256 from the asset's own digest
// or from a checksum file published with the release.

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "sandbox_tools/github_release.h"
#include "sandbox_tools/github_release_source.h"
#include "sandbox_tools/tool_download_lock.h"

namespace re2 {
class RE2;
}

namespace kiv {

/// This release cannot be pinned, for the reason in `message`; the caller tries another
/// release or reports it.
struct ReleaseIncompatible {
  std::string message;
  bool operator==(const ReleaseIncompatible&) const = default;
};

/// Why a release was not pinned: it does not fit (`ReleaseIncompatible`), or a checksum
/// download failed (`GitHubReleaseError`, always `Fetch`), which ends the whole lookup.
using ReleaseSelectionFailure = std::variant<ReleaseIncompatible, GitHubReleaseError>;

/// Pins `release` for `source`: for "x86_64" and then "aarch64", exactly one archive asset
/// matching the expanded pattern, uploaded, non-empty, with a safe HTTPS URL, and its SHA-256;
/// the result carries `version` and the source's archive kind, member, member match and
/// install name, and passes the lock's validation. A checksum file shared by both
/// architectures is downloaded once.
std::expected<ToolDownloadSource, ReleaseSelectionFailure> select_release_artifacts(const GitHubReleaseHost& host,
                                                                                    const GitHubReleaseSource& source,
                                                                                    const GitHubRelease& release,
                                                                                    std::string_view version,
                                                                                    std::string_view repository);

/// The one asset whose whole name `pattern` matches, or "{arch} {role} regex matched no assets" /
/// "… matched {n} assets".
std::expected<const GitHubReleaseAsset*, std::string> select_single_asset(std::span<const GitHubReleaseAsset> assets,
                                                                          const re2::RE2& pattern,
                                                                          std::string_view architecture,
                                                                          std::string_view role);

/// Checks an asset's name, state, size and download URL (https, a host, no credentials, no
/// fragment); the first failing rule's message.
std::expected<void, std::string> validate_release_asset(const GitHubReleaseAsset& asset, std::string_view architecture,
                                                        std::string_view role);

/// The 64 lower-case hexadecimal digits of a "sha256:" digest; nothing for any other value.
std::optional<std::string> sha256_from_asset_digest(const std::optional<std::string>& digest);

/// The SHA-256 (lower case) that a checksum file (lines of 64 hexadecimal digits, two blanks
/// or " *", and a file name) lists for exactly `archive_name`, or the reason there is none.
std::expected<std::string, std::string> checksum_for_archive(std::string_view checksum_file,
                                                             std::string_view archive_name);

}  // namespace kiv
