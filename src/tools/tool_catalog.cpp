/*
 * Turns catalog JSON into a `ToolCatalog`. The schema functions pair each key with a struct
 * member, and the `Decoder` specializations at the end hand those schemas to the record reader.
 * `load_tool_catalog` runs its steps in a fixed order: size-capped read, UTF-8 check, parsing,
 * then validation. Each step returns its own failure, so the validation rules only ever see a
 * catalog that parsed completely.
 */
#include "tools/tool_catalog.h"

#include "agent_runtime/agent_provider_lock_json.h"
#include "agents/agent_kind_json.h"
#include "sandbox_tools/github_release_source_json.h"
#include "sandbox_tools/tool_download_lock_json.h"
#include "tools/tool_catalog_validation.h"
#include "util/file_io.h"
#include "util/text.h"

namespace kiv::tools {

namespace {

// The function-local static is built on the first call and lives until the program ends, so the
// returned reference stays valid. The other schema functions work the same way.
const json::RecordSchema<ToolDefinition>& tool_schema() {
  // The three source keys are defaulted, so a tool with none of them, or with several, still
  // parses; `validate_tool` counts them afterwards.
  static const json::RecordSchema<ToolDefinition> schema{
      "struct ToolDefinition",
      {json::required_field("id", &ToolDefinition::id), json::required_field("name", &ToolDefinition::name),
       json::required_field("description", &ToolDefinition::description),
       json::required_field("default", &ToolDefinition::default_selected),
       json::defaulted_field("dnf_packages", &ToolDefinition::dnf_packages),
       json::defaulted_field("download", &ToolDefinition::download),
       json::defaulted_field("github_release", &ToolDefinition::github_release)}};
  return schema;
}

// Required means that the key is present, not that it holds anything: an empty `tools` list parses
// and is refused later by `validate_group`.
const json::RecordSchema<ToolSubcategoryDefinition>& subcategory_schema() {
  static const json::RecordSchema<ToolSubcategoryDefinition> schema{
      "struct ToolSubcategoryDefinition",
      {json::required_field("name", &ToolSubcategoryDefinition::name),
       json::required_field("tools", &ToolSubcategoryDefinition::tools)}};
  return schema;
}

const json::RecordSchema<ToolGroupDefinition>& group_schema() {
  static const json::RecordSchema<ToolGroupDefinition> schema{
      "struct ToolGroupDefinition",
      {json::required_field("id", &ToolGroupDefinition::id), json::required_field("name", &ToolGroupDefinition::name),
       json::required_field("subcategories", &ToolGroupDefinition::subcategories)}};
  return schema;
}

// Unlike a tool's source, `provider` is required here, so an agent without one already fails as a
// `Json` error.
const json::RecordSchema<AgentDefinition>& agent_schema() {
  static const json::RecordSchema<AgentDefinition> schema{
      "struct AgentDefinition",
      {json::required_field("id", &AgentDefinition::id), json::required_field("name", &AgentDefinition::name),
       json::required_field("description", &AgentDefinition::description),
       json::required_field("provider", &AgentDefinition::provider)}};
  return schema;
}

// All three lists must be present even when empty. Validation then accepts an empty `agents` list
// but refuses an empty `tools` list.
const json::RecordSchema<ToolCatalog>& catalog_schema() {
  static const json::RecordSchema<ToolCatalog> schema{
      "struct ToolCatalog",
      {json::required_field("agents", &ToolCatalog::agents), json::required_field("tools", &ToolCatalog::tools),
       json::required_field("groups", &ToolCatalog::groups)}};
  return schema;
}

}  // namespace

// Applies none of the validation rules, so the result may still hold duplicate ids or unknown
// groups.
json::ReadResult<ToolCatalog> read_tool_catalog(std::string_view text) {
  return json::read_document<ToolCatalog>(text);
}

ToolConfiguratorResult<ToolCatalog> load_tool_catalog(const std::filesystem::path& path) {
  auto text = read_regular_file(path, MAX_TOOL_CATALOG_BYTES);
  if (!text) return std::unexpected(ToolConfiguratorError{ToolConfiguratorError::Io{text.error()}});
  // Checked before parsing so that bad bytes are reported as `Io`, not as a JSON fault.
  if (!is_valid_utf8(*text)) {
    return std::unexpected(
        ToolConfiguratorError{ToolConfiguratorError::Io{Error("stream did not contain valid UTF-8")}});
  }
  auto catalog = read_tool_catalog(*text);
  if (!catalog) return std::unexpected(ToolConfiguratorError{ToolConfiguratorError::Json{catalog.error()}});
  if (auto valid = validate_tool_catalog(*catalog); !valid) return std::unexpected(valid.error());
  // `*catalog` is an lvalue, so without the move every list would be copied.
  return std::move(*catalog);
}

}  // namespace kiv::tools

namespace kiv::json {

using tools::AgentDefinition;
using tools::ToolCatalog;
using tools::ToolDefinition;
using tools::ToolGroupDefinition;
using tools::ToolSubcategoryDefinition;

// The schemas have internal linkage, so these decoder bodies must stay in the same translation
// unit as the schema functions.
ReadResult<ToolDefinition> Decoder<ToolDefinition>::decode(const Node& node) {
  return read_record(node, tools::tool_schema());
}
ReadResult<ToolSubcategoryDefinition> Decoder<ToolSubcategoryDefinition>::decode(const Node& node) {
  return read_record(node, tools::subcategory_schema());
}
ReadResult<ToolGroupDefinition> Decoder<ToolGroupDefinition>::decode(const Node& node) {
  return read_record(node, tools::group_schema());
}
ReadResult<AgentDefinition> Decoder<AgentDefinition>::decode(const Node& node) {
  return read_record(node, tools::agent_schema());
}
ReadResult<ToolCatalog> Decoder<ToolCatalog>::decode(const Node& node) {
  return read_record(node, tools::catalog_schema());
}

}  // namespace kiv::json
