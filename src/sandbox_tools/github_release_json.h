#pragma once

// The JSON form of GitHub release records as the REST API sends them. Unlike the program's
// own records these ignore keys they do not declare; repeated, missing and mistyped declared
// keys are still errors.

#include "json/record_reader.h"
#include "sandbox_tools/github_release.h"

template <>
struct kiv::json::Decoder<kiv::GitHubReleaseAsset> {
  static ReadResult<kiv::GitHubReleaseAsset> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::GitHubRelease> {
  static ReadResult<kiv::GitHubRelease> decode(const Node& node);
};
