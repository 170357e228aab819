/*
 * Turns lock text into typed records and back. Reading is driven by tables: the decoders at the
 * end pass each node to a shared reader together with a schema or spelling list from the top.
 * Writing is spelled out by hand in the serializers, so a new field has to be added to both its
 * schema and its serializer. Only the shape is checked here; the rules of
 * `validate_tool_download_lock` are not applied and need a separate call.
 */
#include "sandbox_tools/tool_download_lock_json.h"

#include <array>

namespace kiv {

namespace {

// Has to agree with `archive_kind_name`, which supplies the spelling when writing.
constexpr std::array<json::EnumSpelling<ToolArchiveKind>, 3> archive_spellings = {{
    {ToolArchiveKind::zip, "zip"},
    {ToolArchiveKind::tar_gz, "tar.gz"},
    {ToolArchiveKind::tar_xz, "tar.xz"},
}};

// "exact" is accepted when reading, although the writer leaves it out.
constexpr std::array<json::EnumSpelling<ToolMemberMatch>, 2> member_match_spellings = {{
    {ToolMemberMatch::exact, "exact"},
    {ToolMemberMatch::unique_basename, "unique_basename"},
}};

const json::RecordSchema<ToolDownloadArtifact>& artifact_schema() {
  // Built on the first call and then shared. Initialization of a local static is thread-safe and
  // does not depend on the order in which source files set up their globals.
  static const json::RecordSchema<ToolDownloadArtifact> schema{
      "struct ToolDownloadArtifact",
      {json::required_field("url", &ToolDownloadArtifact::url),
       json::required_field("sha256", &ToolDownloadArtifact::sha256)}};
  return schema;
}

const json::RecordSchema<ToolDownloadSource>& source_schema() {
  // An absent "member_match" leaves the struct's own default, `exact`; the other keys are
  // required. The schema names no architectures, as that rule belongs to the validator.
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

}  // namespace

// --- reading ---------------------------------------------------------------------------------

json::ReadResult<std::vector<LockedToolDownload>> read_tool_download_lock(std::string_view text) {
  // The element type selects the decoder: each entry goes through `locked_schema`, its download
  // through `source_schema`, and each architecture through `artifact_schema`.
  return json::read_document<std::vector<LockedToolDownload>>(text);
}

// --- writing ---------------------------------------------------------------------------------

template <typename Json>
Json serialize_tool_download_source(const ToolDownloadSource& source) {
  // With `json::OrderedValue` the order of these assignments is the order of the written keys, so
  // moving one changes the output text.
  Json object = Json::object();
  object["version"] = source.version;
  object["archive"] = archive_kind_name(source.archive);
  object["member"] = source.member;
  // The default is left out, and the reader fills it in again, so a lock survives writing and
  // reading unchanged.
  if (source.member_match == ToolMemberMatch::unique_basename) {
    object["member_match"] = member_match_name(source.member_match);
  }
  object["install_as"] = source.install_as;
  Json artifacts = Json::object();
  // The map yields "aarch64" before "x86_64", whatever order the text that was read had.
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
  // Passes its own `Json` type down, so the nested object orders its keys the same way as the
  // outer one.
  object["download"] = serialize_tool_download_source<Json>(entry.download);
  return object;
}

// The template bodies are visible only in this source file, so other files link against these
// instantiations. Using a further `Json` type elsewhere would compile but fail to link until it is
// added here.
template json::Value serialize_tool_download_source<json::Value>(const ToolDownloadSource&);
template json::OrderedValue serialize_tool_download_source<json::OrderedValue>(const ToolDownloadSource&);
template json::Value serialize_locked_tool_download<json::Value>(const LockedToolDownload&);
template json::OrderedValue serialize_locked_tool_download<json::OrderedValue>(const LockedToolDownload&);

namespace {

// Serves both writers, so their outputs differ in layout alone. Starting from an explicit array
// makes an empty lock an empty list rather than null.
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
