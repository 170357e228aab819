/*
 * Decides whether pinned downloads are acceptable and gives the enum values their spelling. The
 * checks nest: the lock check walks the entries and passes each download to the source check,
 * which calls the member, command and artifact checks. Each level extends the label it was given,
 * so a message can start with a path such as `lock[0].download.artifacts.x86_64.url`. The first
 * failure travels up unchanged, and nothing is modified.
 */
#include "sandbox_tools/tool_download_lock.h"

#include <array>
#include <set>

#include "assets/embedded.h"
#include "url/url.h"
#include "util/display_text.h"
#include "util/text.h"

namespace kiv {

namespace {

// Decodes one UTF-8 code point at `index`; malformed bytes come back one at a time as
// themselves, which are neither controls nor white space above U+007F.
char32_t next_code_point(std::string_view text, std::size_t& index) {
  auto byte = static_cast<unsigned char>(text[index]);
  // The lead byte gives the length: 0xE2 means 3. A continuation byte (0x80 to 0xBF) cannot start
  // a sequence and gets length 1, which the next test treats as malformed.
  std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (length == 1 || index + length > text.size() || !is_valid_utf8(text.substr(index, length))) {
    ++index;
    // A malformed byte yields U+FFFD, so a stray 0x85 or 0xA0 is not mistaken for the white space
    // with that number.
    return byte < 0x80 ? byte : 0xFFFD;
  }
  // The shift keeps the payload bits of the lead byte. For E2 80 83 the mask is 0x0F, leaving 2;
  // the loop then makes 0x80 and finally 0x2003, an em space.
  char32_t code = byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = code << 6 | (static_cast<unsigned char>(text[index + i]) & 0x3F);
  index += length;
  return code;
}

// A fixed list, independent of the locale. The zero-width space U+200B lies just outside the range
// and does not count.
bool is_white_space(char32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F ||
         code == 0x3000;
}

// Both letter cases pass, so code that compares digests must not assume lower case.
bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

Result<void> validate_artifact(const ToolDownloadArtifact& artifact, std::string_view label) {
  auto url = parse_url(artifact.url);
  if (!url) return fail("{}.url: {}", label, url.error().message);
  bool safe = url->scheme == "https" && url->host && !url->host->empty() && url->username.empty() &&
              url->password.empty() && !url->fragment;
  if (!safe) return fail("{}.url must be an HTTPS URL without credentials or a fragment", label);
  if (!is_sha256_hex(artifact.sha256)) return fail("{}.sha256 must contain 64 hexadecimal digits", label);
  return {};
}

bool has_relative_path_shape(std::string_view member) {
  if (member.empty() || member.starts_with('/')) return false;
  std::size_t start = 0;
  // `<=` also visits the empty piece after a trailing slash, where `start` equals the size. Whole
  // pieces are compared: "bin/../x" fails at its second piece, while ".config" and "..." pass.
  while (start <= member.size()) {
    std::size_t slash = member.find('/', start);
    std::string_view piece =
        member.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

// The reader keeps its own table of these spellings in tool_download_lock_json.cpp. A new kind
// must be added to both, or a written lock could not be read back.
std::string_view archive_kind_name(ToolArchiveKind kind) {
  switch (kind) {
    case ToolArchiveKind::zip: return "zip";
    case ToolArchiveKind::tar_gz: return "tar.gz";
    case ToolArchiveKind::tar_xz: return "tar.xz";
  }
  return "zip";
}

std::string_view member_match_name(ToolMemberMatch match) {
  return match == ToolMemberMatch::unique_basename ? "unique_basename" : "exact";
}

std::string_view default_tool_download_lock_text() { return embedded_asset("locks/tool-downloads.lock.json"); }

// --- validation --------------------------------------------------------------------------------

bool is_lower_kebab_case(std::string_view text) {
  // The emptiness test must come first, since `text[0]` and `back()` need a character. "ripgrep-2"
  // passes; "2fa", "a-" and "a--b" do not.
  if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z') || text.back() == '-') return false;
  if (text.find("--") != std::string_view::npos) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Looser than kebab case: "python3.12" and "a--b" pass. With no slash allowed and a letter
// required first, the name is a single path component and cannot be "..".
bool is_command_name(std::string_view text) {
  if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

bool has_unicode_whitespace(std::string_view text) {
  // The loop has no increment of its own; `next_code_point` advances `index` by at least one byte,
  // which guarantees the end.
  for (std::size_t index = 0; index < text.size();) {
    if (is_white_space(next_code_point(text, index))) return true;
  }
  return false;
}

Result<void> validate_archive_member(std::string_view member, bool unique_basename, std::string_view label) {
  if (!has_relative_path_shape(member)) {
    return fail("{} must be a non-empty relative path without '.' or '..'", label);
  }
  // Command-line archive tools such as tar and unzip can read a leading '-' as an option and these
  // characters as a pattern, so the member would no longer name one literal entry.
  if (member.starts_with('-') || has_control_character(member) ||
      member.find_first_of("*?[]") != std::string_view::npos) {
    return fail("{} must not begin with '-' or contain archive glob characters or control characters", label);
  }
  // Backslashes are refused only in this mode; an exact member may contain them.
  if (unique_basename && member.find_first_of("/\\") != std::string_view::npos) {
    return fail("{} must be a basename when member_match is 'unique_basename'", label);
  }
  return {};
}

Result<void> validate_tool_download_source(const ToolDownloadSource& source, std::string_view label) {
  if (is_blank(source.version)) return fail("{}.version must be a non-empty string", label);
  if (auto status = validate_archive_member(source.member, source.member_match == ToolMemberMatch::unique_basename,
                                            fmt::format("{}.member", label));
      !status) {
    return status;
  }
  if (!is_command_name(source.install_as)) {
    return fail("{}.install_as must be a command name containing only lowercase letters, digits, '.', '_', and '-'",
                label);
  }
  // Map keys are unique, so a size of two plus both names rules out any further architecture.
  if (source.artifacts.size() != 2 || !source.artifacts.contains("x86_64") || !source.artifacts.contains("aarch64")) {
    return fail("{}.artifacts must define exactly 'x86_64' and 'aarch64'", label);
  }
  for (const auto& [architecture, artifact] : source.artifacts) {
    if (auto status = validate_artifact(artifact, fmt::format("{}.artifacts.{}", label, architecture)); !status) {
      return status;
    }
  }
  return {};
}

Result<void> validate_tool_download_lock(const std::vector<LockedToolDownload>& lock, std::string_view label) {
  std::set<std::string> ids;
  std::set<std::string> commands;
  for (std::size_t index = 0; index < lock.size(); ++index) {
    const LockedToolDownload& entry = lock[index];
    std::string entry_label = fmt::format("{}[{}]", label, index);
    if (!is_lower_kebab_case(entry.id)) return fail("{}.id must use lower-kebab-case", entry_label);
    // Repeats are reported under the label of the list, because the fault lies between two
    // entries.
    if (!ids.insert(entry.id).second) return fail("{} repeats tool id '{}'", label, entry.id);
    if (auto status = validate_tool_download_source(entry.download, entry_label + ".download"); !status) return status;
    // Runs after the download check, so the command is known to be well formed. Entries with
    // different ids still clash if they install the same command.
    if (!commands.insert(entry.download.install_as).second) {
      return fail("{} assigns command '{}' more than once", label, entry.download.install_as);
    }
  }
  return {};
}

}  // namespace kiv
