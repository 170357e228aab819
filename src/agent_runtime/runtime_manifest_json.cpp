/*
 * Converts runtime manifests and inventories between JSON text and the structs of
 * runtime_manifest.h. Reading is driven by tables: the two record schemas and the kind spellings
 * say which keys and words are accepted, and the Decoder specialisations at the end connect them
 * to the generic document reader. Writing goes the other way by hand, building an ordered value
 * key by key, so a new field has to be added to both the schema and the writer. Reading checks the
 * shape of the text and leaves the meaning of the values to validate_runtime_manifest.
 */
#include "agent_runtime/runtime_manifest_json.h"

#include <array>

#include "json/value.h"

namespace kiv {

namespace {

// These words must stay equal to what entry_kind_name returns, because entry_value writes that
// name and the reader accepts the words listed here.
constexpr std::array<json::EnumSpelling<EntryKind>, 3> kind_spellings = {{
    {EntryKind::file, "file"},
    {EntryKind::directory, "directory"},
    {EntryKind::link, "link"},
}};

using Entry = RuntimeManifest::Entry;

const json::RecordSchema<Entry>& entry_schema() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid.
  static const json::RecordSchema<Entry> schema{
      "struct Entry",
      {json::required_field("key", &Entry::key), json::required_field("path", &Entry::path),
       json::required_field("kind", &Entry::kind), json::required_field("mode", &Entry::mode),
       json::required_field("size", &Entry::size), json::required_field("digest", &Entry::digest),
       json::required_field("raw", &Entry::raw)},
      json::UnknownKeys::ignore};
  return schema;
}

const json::RecordSchema<RuntimeManifest>& manifest_schema() {
  static const json::RecordSchema<RuntimeManifest> schema{
      "struct RuntimeManifest",
      {json::required_field("schema", &RuntimeManifest::schema), json::required_field("image", &RuntimeManifest::image),
       json::required_field("request", &RuntimeManifest::request),
       json::required_field("entries", &RuntimeManifest::entries)},
      json::UnknownKeys::ignore};
  return schema;
}

/// A generic value with its object keys in the order they already have (sorted), as an
/// ordered value that the writer can nest.
json::OrderedValue ordered_copy(const json::Value& value) {
  if (value.is_object()) {
    json::OrderedValue object = json::OrderedValue::object();
    for (const auto& [key, member] : value.items()) object[key] = ordered_copy(member);
    return object;
  }
  if (value.is_array()) {
    json::OrderedValue array = json::OrderedValue::array();
    for (const auto& element : value) array.push_back(ordered_copy(element));
    return array;
  }
  // Numbers keep their stored kind: an unsigned 18446744073709551615 would not fit the signed
  // branch, and 1.5 would lose its fraction there.
  switch (value.type()) {
    case json::Value::value_t::null: return nullptr;
    case json::Value::value_t::boolean: return value.get<bool>();
    case json::Value::value_t::number_integer: return value.get<std::int64_t>();
    case json::Value::value_t::number_unsigned: return value.get<std::uint64_t>();
    case json::Value::value_t::number_float: return value.get<double>();
    default: return value.get<std::string>();
  }
}

json::OrderedValue entry_value(const Entry& entry) {
  json::OrderedValue object = json::OrderedValue::object();
  object["key"] = entry.key;
  object["path"] = entry.path;
  object["kind"] = entry_kind_name(entry.kind);
  // The mode goes out as a plain decimal number: 0o755 is written as 493.
  object["mode"] = entry.mode;
  object["size"] = entry.size;
  object["digest"] = entry.digest;
  object["raw"] = entry.raw;
  return object;
}

}  // namespace

json::ReadResult<RuntimeManifest> read_runtime_manifest(std::string_view text) {
  return json::read_document<RuntimeManifest>(text);
}

json::ReadResult<std::vector<Entry>> read_runtime_inventory(std::string_view text) {
  return json::read_document<std::vector<Entry>>(text);
}

std::string write_runtime_manifest(const RuntimeManifest& manifest) {
  json::OrderedValue object = json::OrderedValue::object();
  // Insertion order is the order in the output, so moving these assignments changes the stored
  // text.
  object["schema"] = manifest.schema;
  object["image"] = manifest.image;
  object["request"] = ordered_copy(manifest.request);
  json::OrderedValue entries = json::OrderedValue::array();
  for (const Entry& entry : manifest.entries) entries.push_back(entry_value(entry));
  object["entries"] = std::move(entries);
  return json::write_pretty(object);
}

}  // namespace kiv

namespace kiv::json {

ReadResult<EntryKind> Decoder<EntryKind>::decode(const Node& node) {
  return read_enum<EntryKind>(node, "enum EntryKind", kind_spellings);
}

ReadResult<RuntimeManifest::Entry> Decoder<RuntimeManifest::Entry>::decode(const Node& node) {
  return read_record(node, entry_schema());
}

ReadResult<RuntimeManifest> Decoder<RuntimeManifest>::decode(const Node& node) {
  return read_record(node, manifest_schema());
}

}  // namespace kiv::json
