#pragma once

// The JSON form of the tool download lock: strict reading, pretty and compact writing.

#include <string>
#include <string_view>
#include <vector>

#include "json/record_reader.h"
#include "json/value.h"
#include "sandbox_tools/tool_download_lock.h"

namespace kiv {

// --- reading ---------------------------------------------------------------------------------

/// Reads a lock text: exactly one JSON array of `LockedToolDownload` objects followed by
/// nothing but white space. Records refuse undeclared, repeated and missing keys; the first
/// fault ends the reading with its line and column, and no partial list is returned.
json::ReadResult<std::vector<LockedToolDownload>> read_tool_download_lock(std::string_view text);

// --- writing ---------------------------------------------------------------------------------

/// A download as a JSON object in declaration order ("member_match" only when it is
/// "unique_basename"). With `json::Value` the keys come out sorted, as generic values keep them.
template <typename Json>
Json serialize_tool_download_source(const ToolDownloadSource& source);

/// A lock entry as a JSON object ("id", then "download").
template <typename Json>
Json serialize_locked_tool_download(const LockedToolDownload& entry);

/// The lock in the pretty form (two-space indentation, "[]" when empty), without a final newline.
std::string write_tool_download_lock_pretty(const std::vector<LockedToolDownload>& lock);

/// The lock in the compact form (no white space), as the image build receives it.
std::string write_tool_download_lock_compact(const std::vector<LockedToolDownload>& lock);

}  // namespace kiv

template <>
struct kiv::json::Decoder<kiv::ToolArchiveKind> {
  static ReadResult<kiv::ToolArchiveKind> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::ToolMemberMatch> {
  static ReadResult<kiv::ToolMemberMatch> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::ToolDownloadArtifact> {
  static ReadResult<kiv::ToolDownloadArtifact> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::ToolDownloadSource> {
  static ReadResult<kiv::ToolDownloadSource> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::LockedToolDownload> {
  static ReadResult<kiv::LockedToolDownload> decode(const Node& node);
};
