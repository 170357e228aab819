#pragma once

// The tool download lock: pinned per-architecture downloads that the image build installs,
// and the rules a valid lock satisfies. Their JSON form is in tool_download_lock_json.h.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kiv {

/// The format of a downloaded archive; spelled "zip", "tar.gz", "tar.xz" (in this order).
enum class ToolArchiveKind { zip, tar_gz, tar_xz };

/// How the archive member is found: "exact" (the entry whose path equals the member, the
/// default) or "unique_basename" (the one entry whose last path component equals it).
enum class ToolMemberMatch { exact, unique_basename };

/// The only accepted spelling of each value (case-sensitive).
std::string_view archive_kind_name(ToolArchiveKind kind);
std::string_view member_match_name(ToolMemberMatch match);

/// One architecture's download: an https URL and the SHA-256 (64 hexadecimal digits) that the
/// downloaded archive must have.
struct ToolDownloadArtifact {
  std::string url;
  std::string sha256;
  bool operator==(const ToolDownloadArtifact&) const = default;
};

/// A pinned tool download. `artifacts` is keyed by architecture name ("aarch64", "x86_64"),
/// ordered by key, which is also the order of writing.
struct ToolDownloadSource {
  std::string version;
  ToolArchiveKind archive = ToolArchiveKind::zip;
  std::string member;
  ToolMemberMatch member_match = ToolMemberMatch::exact;
  std::string install_as;
  std::map<std::string, ToolDownloadArtifact> artifacts;
  bool operator==(const ToolDownloadSource&) const = default;
};

/// One entry of a tool download lock.
struct LockedToolDownload {
  std::string id;
  ToolDownloadSource download;
  bool operator==(const LockedToolDownload&) const = default;
};

/// The built-in tool download lock text (the pretty form with a final newline).
std::string_view default_tool_download_lock_text();

// --- validation --------------------------------------------------------------------------------

/// Non-empty, starts with a-z, then only a-z, 0-9 and "-", no trailing "-" and no "--".
bool is_lower_kebab_case(std::string_view text);

/// Non-empty, starts with a-z, then only a-z, 0-9, ".", "_" and "-".
bool is_command_name(std::string_view text);

/// Whether `text` holds a code point with the Unicode White_Space property.
bool has_unicode_whitespace(std::string_view text);

/// Checks an archive member under `label`: a non-empty relative path without "." or ".."
/// pieces, not starting with "-", without glob or control characters, and a bare base name
/// when `unique_basename`. Returns the first failing rule's message.
Result<void> validate_archive_member(std::string_view member, bool unique_basename, std::string_view label);

/// Checks a pinned download under `label` (version, member, install_as, exactly the
/// architectures "x86_64" and "aarch64", then per architecture in key order an https URL
/// without credentials or fragment and a 64-digit hexadecimal SHA-256).
Result<void> validate_tool_download_source(const ToolDownloadSource& source, std::string_view label);

/// Checks a whole lock under `label`: each entry's id (lower-kebab-case, unique), its download,
/// and that no command is installed twice. The first failure ends the check.
Result<void> validate_tool_download_lock(const std::vector<LockedToolDownload>& lock, std::string_view label);

}  // namespace kiv
