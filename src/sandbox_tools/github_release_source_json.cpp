/*
 * Turns a GitHub release source into a JSON object and reads one back. Writing runs from
 * serialize_github_release_source down through the selection and selector helpers, for a generic
 * or an ordered JSON value. Reading goes through the Decoder specialisations: the plain records
 * hand a static schema to read_record, while the release selection first reads its "mode" tag and
 * then decides whether more members are needed. Schemas and writers spell the same keys
 * separately, so a key renamed or added on one side must be changed on the other too.
 */
#include "sandbox_tools/github_release_source_json.h"

namespace kiv {

namespace {

// The order matters: the selection decoder compares the position that read_tag returns, so
// "latest" must stay at index 0. The writer spells both names again as literals.
constexpr std::array<std::string_view, 2> mode_names = {"latest", "version"};

// Covers the members that stand beside the "mode" tag of a version selection. The static is built
// on the first call, thread-safely, and lives until exit, so the returned reference stays valid.
const json::RecordSchema<GitHubReleaseSelection>& version_selection_schema() {
  static const json::RecordSchema<GitHubReleaseSelection> schema{
      "struct variant GitHubReleaseSelection::Version",
      {json::required_field("version", &GitHubReleaseSelection::version),
       json::defaulted_field("tag_template", &GitHubReleaseSelection::tag_template)}};
  return schema;
}

const json::RecordSchema<GitHubReleaseAssetSelector>& selector_schema() {
  static const json::RecordSchema<GitHubReleaseAssetSelector> schema{
      "struct GitHubReleaseAssetSelector",
      {json::required_field("archive", &GitHubReleaseAssetSelector::archive),
       json::defaulted_field("checksum", &GitHubReleaseAssetSelector::checksum)}};
  return schema;
}

const json::RecordSchema<GitHubReleaseAssetSelectors>& selectors_schema() {
  static const json::RecordSchema<GitHubReleaseAssetSelectors> schema{
      "struct GitHubReleaseAssetSelectors",
      {json::required_field("x86_64", &GitHubReleaseAssetSelectors::x86_64),
       json::required_field("aarch64", &GitHubReleaseAssetSelectors::aarch64)}};
  return schema;
}

const json::RecordSchema<GitHubReleaseSource>& source_schema() {
  static const json::RecordSchema<GitHubReleaseSource> schema{
      "struct GitHubReleaseSource",
      {json::required_field("repository", &GitHubReleaseSource::repository),
       json::required_field("release", &GitHubReleaseSource::release),
       json::required_field("archive", &GitHubReleaseSource::archive),
       json::required_field("member", &GitHubReleaseSource::member),
       json::defaulted_field("member_match", &GitHubReleaseSource::member_match),
       json::required_field("install_as", &GitHubReleaseSource::install_as),
       json::required_field("assets", &GitHubReleaseSource::assets)}};
  return schema;
}

template <typename Json>
Json selector_value(const GitHubReleaseAssetSelector& selector) {
  Json object = Json::object();
  object["archive"] = selector.archive;
  // An absent checksum leaves the key out instead of writing null, in line with the defaulted
  // field in selector_schema.
  if (selector.checksum) object["checksum"] = *selector.checksum;
  return object;
}

template <typename Json>
Json selection_value(const GitHubReleaseSelection& selection) {
  Json object = Json::object();
  if (selection.mode == GitHubReleaseMode::latest) {
    object["mode"] = "latest";
  } else {
    object["mode"] = "version";
    object["version"] = selection.version;
    object["tag_template"] = selection.tag_template;
  }
  return object;
}

}  // namespace

// --- writing ---------------------------------------------------------------------------------

template <typename Json>
Json serialize_github_release_source(const GitHubReleaseSource& source) {
  Json object = Json::object();
  object["repository"] = source.repository;
  object["release"] = selection_value<Json>(source.release);
  object["archive"] = archive_kind_name(source.archive);
  object["member"] = source.member;
  // For another match mode the key is left out, so reading the result back relies on the initial
  // value of member_match in GitHubReleaseSource.
  if (source.member_match == ToolMemberMatch::unique_basename) {
    object["member_match"] = member_match_name(source.member_match);
  }
  object["install_as"] = source.install_as;
  Json assets = Json::object();
  assets["x86_64"] = selector_value<Json>(source.assets.x86_64);
  assets["aarch64"] = selector_value<Json>(source.assets.aarch64);
  object["assets"] = std::move(assets);
  return object;
}

// The template's body is visible in this source file alone, so other sources can link against just
// these two forms. A further JSON type needs its own instantiation here.
template json::Value serialize_github_release_source<json::Value>(const GitHubReleaseSource&);
template json::OrderedValue serialize_github_release_source<json::OrderedValue>(const GitHubReleaseSource&);

json::Value github_release_source_to_json(const GitHubReleaseSource& source) {
  return serialize_github_release_source<json::Value>(source);
}

}  // namespace kiv

namespace kiv::json {

ReadResult<GitHubReleaseSelection> Decoder<GitHubReleaseSelection>::decode(const Node& node) {
  auto mode = read_tag(node, "mode", "internally tagged enum GitHubReleaseSelection", mode_names);
  if (!mode) return std::unexpected(mode.error());
  // A "latest" tag returns this object untouched, so the initial mode of GitHubReleaseSelection
  // has to mean latest.
  GitHubReleaseSelection selection;
  // The latest selection has no fields of its own; whatever else the object holds is ignored.
  if (*mode == 0) return selection;
  selection.mode = GitHubReleaseMode::version;
  // The tag is not a field of version_selection_schema, so its name is passed along with the
  // schema. The members are written straight into selection, next to the mode set above.
  if (auto status = read_record_members(node, version_selection_schema(), selection, "mode"); !status) {
    return std::unexpected(status.error());
  }
  return selection;
}

ReadResult<GitHubReleaseAssetSelector> Decoder<GitHubReleaseAssetSelector>::decode(const Node& node) {
  return read_record(node, selector_schema());
}

ReadResult<GitHubReleaseAssetSelectors> Decoder<GitHubReleaseAssetSelectors>::decode(const Node& node) {
  return read_record(node, selectors_schema());
}

ReadResult<GitHubReleaseSource> Decoder<GitHubReleaseSource>::decode(const Node& node) {
  return read_record(node, source_schema());
}

}  // namespace kiv::json
