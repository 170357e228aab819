#pragma once

// The JSON form of a GitHub release source: strict reading and writing.

#include "json/record_reader.h"
#include "json/value.h"
#include "sandbox_tools/github_release_source.h"
#include "sandbox_tools/tool_download_lock_json.h"

namespace kiv {

// --- writing ---------------------------------------------------------------------------------

/// The source as a JSON object with its keys in declaration order ("member_match" only when
/// "unique_basename", "checksum" only when present, a version selection always with its
/// "tag_template"). With `json::Value` the keys come out sorted, as generic values keep them.
template <typename Json>
Json serialize_github_release_source(const GitHubReleaseSource& source);

/// The source as a generic JSON value (keys in ascending byte order).
json::Value github_release_source_to_json(const GitHubReleaseSource& source);

}  // namespace kiv

template <>
struct kiv::json::Decoder<kiv::GitHubReleaseSelection> {
  static ReadResult<kiv::GitHubReleaseSelection> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::GitHubReleaseAssetSelector> {
  static ReadResult<kiv::GitHubReleaseAssetSelector> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::GitHubReleaseAssetSelectors> {
  static ReadResult<kiv::GitHubReleaseAssetSelectors> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::GitHubReleaseSource> {
  static ReadResult<kiv::GitHubReleaseSource> decode(const Node& node);
};
