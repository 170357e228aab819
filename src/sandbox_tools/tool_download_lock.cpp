#include "sandbox_tools/tool_download_lock.h"

#include <array>
#include <set>

#include "assets/embedded.h"
#include "url/url.h"
#include "util/text.h"

namespace kiv {

namespace {

constexpr std::array<json::EnumSpelling<ToolArchiveKind>, 3> archive_spellings = {{
    {ToolArchiveKind::zip, "zip"},
    {ToolArchiveKind::tar_gz, "tar.gz"},
    {ToolArchiveKind::tar_xz, "tar.xz"},
}};

constexpr std::array<json::EnumSpelling<ToolMemberMatch>, 2> member_match_spellings = {{
    {ToolMemberMatch::exact, "exact"},
    {ToolMemberMatch::unique_basename, "unique_basename"},
}};

const json::RecordSchema<ToolDownloadArtifact>& artifact_schema() {
  static const json::RecordSchema<ToolDownloadArtifact> schema{
      "struct ToolDownloadArtifact",
      {json::required_field("url", &ToolDownloadArtifact::url),
       json::required_field("sha256", &ToolDownloadArtifact::sha256)}};
  return schema;
}

const json::RecordSchema<ToolDownloadSource>& source_schema() {
  static const json::RecordSchema<ToolDownloadSource> schema{
      "struct ToolDownloadSource",
      {json::required_field("version", &ToolDownloadSource::version),
       json::required_field("archive", &ToolDownloadSource::archive),
       json::required_field("member", &ToolDownloadSource::member),
       json::defaulted_field("member_match", &ToolDownloadSource::member_match),
       json::required_field("install_as", &ToolDownloadSource::install_as),
       json::required_field("artifacts", &ToolDownloadSource::artifacts)}};
  return schema;
}

const json::RecordSchema<LockedToolDownload>& locked_schema() {
  static const json::RecordSchema<LockedToolDownload> schema{
      "struct LockedToolDownload",
      {json::required_field("id", &LockedToolDownload::id),
       json::required_field("download", &LockedToolDownload::download)}};
  return schema;
}

// Decodes one UTF-8 code point at `index`; malformed bytes come back one at a time as
// themselves, which are neither controls nor white space above U+007F.
char32_t next_code_point(std::string_view text, std::size_t& index) {
  auto byte = static_cast<unsigned char>(text[index]);
  std::size_t length = byte < 0x80 ? 1 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (length == 1 || index + length > text.size() || !is_valid_utf8(text.substr(index, length))) {
    ++index;
    return byte < 0x80 ? byte : 0xFFFD;
  }
  char32_t code = byte & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) code = code << 6 | (static_cast<unsigned char>(text[index + i]) & 0x3F);
  index += length;
  return code;
}

bool is_control(char32_t code) { return code <= 0x1F || (code >= 0x7F && code <= 0x9F); }

bool is_white_space(char32_t code) {
  return (code >= 0x09 && code <= 0x0D) || code == 0x20 || code == 0x85 || code == 0xA0 || code == 0x1680 ||
         (code >= 0x2000 && code <= 0x200A) || code == 0x2028 || code == 0x2029 || code == 0x202F || code == 0x205F ||
         code == 0x3000;
}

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

std::string_view archive_kind_name(ToolArchiveKind kind) {
  return json::enum_name<ToolArchiveKind>(kind, archive_spellings);
}

std::string_view member_match_name(ToolMemberMatch match) {
  return json::enum_name<ToolMemberMatch>(match, member_match_spellings);
}

// --- reading ---------------------------------------------------------------------------------

json::ReadResult<std::vector<LockedToolDownload>> read_tool_download_lock(std::string_view text) {
  return json::read_document<std::vector<LockedToolDownload>>(text);
}

// --- writing ---------------------------------------------------------------------------------

template <typename Json>
Json serialize_tool_download_source(const ToolDownloadSource& source) {
  Json object = Json::object();
  object["version"] = source.version;
  object["archive"] = archive_kind_name(source.archive);
  object["member"] = source.member;
  if (source.member_match == ToolMemberMatch::unique_basename) {
    object["member_match"] = member_match_name(source.member_match);
  }
  object["install_as"] = source.install_as;
  Json artifacts = Json::object();
  for (const auto& [architecture, artifact] : source.artifacts) {
    Json entry = Json::object();
    entry["url"] = artifact.url;
    entry["sha256"] = artifact.sha256;
    artifacts[architecture] = std::move(entry);
  }
  object["artifacts"] = std::move(artifacts);
  return object;
}

template <typename Json>
Json serialize_locked_tool_download(const LockedToolDownload& entry) {
  Json object = Json::object();
  object["id"] = entry.id;
  object["download"] = serialize_tool_download_source<Json>(entry.download);
  return object;
}

template json::Value serialize_tool_download_source<json::Value>(const ToolDownloadSource&);
template json::OrderedValue serialize_tool_download_source<json::OrderedValue>(const ToolDownloadSource&);
template json::Value serialize_locked_tool_download<json::Value>(const LockedToolDownload&);
template json::OrderedValue serialize_locked_tool_download<json::OrderedValue>(const LockedToolDownload&);

namespace {

json::OrderedValue lock_value(const std::vector<LockedToolDownload>& lock) {
  json::OrderedValue array = json::OrderedValue::array();
  for (const auto& entry : lock) array.push_back(serialize_locked_tool_download<json::OrderedValue>(entry));
  return array;
}

}  // namespace

std::string write_tool_download_lock_pretty(const std::vector<LockedToolDownload>& lock) {
  return json::write_pretty(lock_value(lock));
}

std::string write_tool_download_lock_compact(const std::vector<LockedToolDownload>& lock) {
  return json::write_compact(lock_value(lock));
}

std::string_view default_tool_download_lock_text() { return embedded_asset("locks/tool-downloads.lock.json"); }

// --- validation --------------------------------------------------------------------------------

bool is_lower_kebab_case(std::string_view text) {
  if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z') || text.back() == '-') return false;
  if (text.find("--") != std::string_view::npos) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool is_command_name(std::string_view text) {
  if (text.empty() || !(text[0] >= 'a' && text[0] <= 'z')) return false;
  for (char c : text) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return false;
  }
  return true;
}

bool has_control_character(std::string_view text) {
  for (std::size_t index = 0; index < text.size();) {
    if (is_control(next_code_point(text, index))) return true;
  }
  return false;
}

bool has_unicode_whitespace(std::string_view text) {
  for (std::size_t index = 0; index < text.size();) {
    if (is_white_space(next_code_point(text, index))) return true;
  }
  return false;
}

Result<void> validate_archive_member(std::string_view member, bool unique_basename, std::string_view label) {
  if (!has_relative_path_shape(member)) {
    return fail("{} must be a non-empty relative path without '.' or '..'", label);
  }
  if (member.starts_with('-') || has_control_character(member) ||
      member.find_first_of("*?[]") != std::string_view::npos) {
    return fail("{} must not begin with '-' or contain archive glob characters or control characters", label);
  }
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
    if (!ids.insert(entry.id).second) return fail("{} repeats tool id '{}'", label, entry.id);
    if (auto status = validate_tool_download_source(entry.download, entry_label + ".download"); !status) return status;
    if (!commands.insert(entry.download.install_as).second) {
      return fail("{} assigns command '{}' more than once", label, entry.download.install_as);
    }
  }
  return {};
}

}  // namespace kiv

namespace kiv::json {

ReadResult<ToolArchiveKind> Decoder<ToolArchiveKind>::decode(const Node& node) {
  return read_enum<ToolArchiveKind>(node, "enum ToolArchiveKind", archive_spellings);
}

ReadResult<ToolMemberMatch> Decoder<ToolMemberMatch>::decode(const Node& node) {
  return read_enum<ToolMemberMatch>(node, "enum ToolMemberMatch", member_match_spellings);
}

ReadResult<ToolDownloadArtifact> Decoder<ToolDownloadArtifact>::decode(const Node& node) {
  return read_record(node, artifact_schema());
}

ReadResult<ToolDownloadSource> Decoder<ToolDownloadSource>::decode(const Node& node) {
  return read_record(node, source_schema());
}

ReadResult<LockedToolDownload> Decoder<LockedToolDownload>::decode(const Node& node) {
  return read_record(node, locked_schema());
}

}  // namespace kiv::json
