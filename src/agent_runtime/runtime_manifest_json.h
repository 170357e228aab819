#pragma once

// The JSON form of the runtime manifest and of the inventory entries it is built from.

#include <string>
#include <string_view>
#include <vector>

#include "agent_runtime/runtime_manifest.h"
#include "json/record_reader.h"

namespace kiv {

/// Reads a manifest text: one object holding "schema", "image", "request" and "entries", each
/// required and none repeated; keys the records do not define are ignored.
json::ReadResult<RuntimeManifest> read_runtime_manifest(std::string_view text);

/// Reads an inventory text: one JSON array of entries, by the same rules.
json::ReadResult<std::vector<RuntimeManifest::Entry>> read_runtime_inventory(std::string_view text);

/// The manifest as stored: two-space indented JSON, keys in declaration order, the request's
/// object keys sorted; no final newline.
std::string write_runtime_manifest(const RuntimeManifest& manifest);

}  // namespace kiv

template <>
struct kiv::json::Decoder<kiv::EntryKind> {
  static ReadResult<kiv::EntryKind> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::RuntimeManifest::Entry> {
  static ReadResult<kiv::RuntimeManifest::Entry> decode(const Node& node);
};
template <>
struct kiv::json::Decoder<kiv::RuntimeManifest> {
  static ReadResult<kiv::RuntimeManifest> decode(const Node& node);
};
