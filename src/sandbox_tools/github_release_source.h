#pragma once

// Where a tool or an agent tool is published on GitHub: the release source record (its JSON
// form is in github_release_source_json.h), its validation, the expansion of its asset-name patterns and the ranking of
// release tags. Resolving a source over the network is not part of this module.

#include <array>
#include <compare>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sandbox_tools/tool_download_lock.h"
#include "util/error.h"

namespace re2 {
class RE2;
}

namespace kiv {

/// Which release a source follows: the newest suitable stable one, or a given version.
enum class GitHubReleaseMode { latest, version };

/// The release selection, tagged by "mode" in JSON. `version` and `tag_template` apply to the
/// version mode only; the template's "{version}" stands for the version.
struct GitHubReleaseSelection {
  GitHubReleaseMode mode = GitHubReleaseMode::latest;
  std::string version;
  std::string tag_template = "v{version}";
  bool operator==(const GitHubReleaseSelection&) const = default;
};

/// How one architecture's archive (and optionally a checksum list) is found among a release's
/// assets: anchored regular expressions over asset names, in which "{version}" and "{tag}"
/// stand for the release's version and tag.
struct GitHubReleaseAssetSelector {
  std::string archive;
  std::optional<std::string> checksum;
  bool operator==(const GitHubReleaseAssetSelector&) const = default;
};

/// The asset selectors of the two supported architectures.
struct GitHubReleaseAssetSelectors {
  GitHubReleaseAssetSelector x86_64;
  GitHubReleaseAssetSelector aarch64;
  bool operator==(const GitHubReleaseAssetSelectors&) const = default;
};

/// Where a tool comes from on GitHub and how its archive is installed.
struct GitHubReleaseSource {
  std::string repository;
  GitHubReleaseSelection release;
  ToolArchiveKind archive = ToolArchiveKind::zip;
  std::string member;
  ToolMemberMatch member_match = ToolMemberMatch::exact;
  std::string install_as;
  GitHubReleaseAssetSelectors assets;
  bool operator==(const GitHubReleaseSource&) const = default;
};

/// The release tag a version selection names: `tag_template` with every "{version}" replaced
/// by `version`.
std::string expand_release_tag(const GitHubReleaseSelection& selection);

// --- validation --------------------------------------------------------------------------------

/// `pattern` with every "{version}" replaced by `version` and then every "{tag}" by `tag`,
/// each with its regular-expression metacharacters escaped.
std::string expand_asset_pattern(std::string_view pattern, std::string_view version, std::string_view tag);

/// The expanded pattern compiled (case-sensitive), or "invalid expanded asset regex: " and the
/// engine's error text.
std::expected<std::unique_ptr<re2::RE2>, std::string> expand_asset_regex(std::string_view pattern,
                                                                         std::string_view version,
                                                                         std::string_view tag);

/// Checks an asset pattern under `label`: no control characters, anchored with a leading "^"
/// and an unescaped trailing "$", and compiling once expanded with the samples 1.2.3 and v1.2.3.
Result<void> validate_asset_regex(std::string_view pattern, std::string_view label);

/// Checks a source; every message begins with "github_release" and the key concerned
/// (repository, release, member, install_as, then the asset patterns x86_64 before aarch64).
Result<void> validate_github_release_source(const GitHubReleaseSource& source);

// --- release tags ------------------------------------------------------------------------------

/// The version of a stable tag ("v" and three dot-separated numbers, each "0" or without a
/// leading zero, nothing after): the tag without its "v"; nothing for any other tag.
std::optional<std::string_view> stable_version_from_tag(std::string_view tag);

/// The sort key of a stable tag: its three numbers without leading zeros, compared numerically
/// whatever their length.
struct ReleaseVersionKey {
  std::array<std::string_view, 3> parts;
  std::strong_ordering operator<=>(const ReleaseVersionKey& other) const;
  bool operator==(const ReleaseVersionKey& other) const { return (*this <=> other) == 0; }
};

/// The key of a stable tag (views into `tag`), or nothing.
std::optional<ReleaseVersionKey> release_version_key(std::string_view tag);

/// Whether tag `a` ranks before tag `b`: stable tags before all others, newer versions first;
/// two tags without a key, or with equal keys, are equivalent (a stable sort keeps their order).
bool compare_release_versions(std::string_view a, std::string_view b);

}  // namespace kiv
