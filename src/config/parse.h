#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "util/toml_library.h"

#include "config/config_error.h"
#include "config/raw_config.h"
#include "config/record_reader.h"

namespace kiv {

/// Parses `text` as a TOML document. The nodes record `path` as their source, so a later
/// `read_raw_config` given the text under `path.string()` can recover date-time spellings.
/// A syntax error is a `Parse` error of `path` whose message is the TOML reader's
/// description, "at line L, column C" and a line break.
ConfigResult<toml::table> parse_toml_text(std::string_view text, const std::filesystem::path& path);

/// Reads a document's root table into `RawConfig`. Keys are taken in byte order, unknown keys
/// are skipped at every depth, and the first failure ends the read. `sources` holds the
/// documents' texts by source path (see `SourceTexts`); it may be empty. No side effects.
ReadResult<RawConfig> read_raw_config(const toml::table& root, const SourceTexts& sources = {});

/// Parses `text` and reads it into `RawConfig`; a syntax error and a reader error are both
/// `Parse` errors of `path`, the latter with the reader error's display as its message.
ConfigResult<RawConfig> parse_raw_config(std::string_view text, const std::filesystem::path& path);

/// Reads one entry of the record type `Record` (any of the configuration's thirteen record
/// types) from a table or a positional array.
template <typename Record>
ReadResult<Record> read_config_record(const toml::node& node, const SourceTexts& sources = {});

/// The keys an entry of the array section `section` (mount, agent_mount, tool, secret) may
/// set, in declaration order; empty for any other name.
std::vector<std::string_view> array_section_keys(std::string_view section);

/// The built-in starter configuration, byte for byte as it is written to a new global file.
std::string_view starter_config_text();

}  // namespace kiv
