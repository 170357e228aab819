#pragma once

// The TOML trees of the global configuration and the repository overlay, before they are read
// into records: reading a file, refusing what an overlay may not define, and merging. The
// merge is one rule for the loader's trees and for the configuration editor's layout-keeping
// documents, so that the editor's merged view shows what a run loads.

#include <filesystem>
#include <string>

#include "config/config_error.h"
#include "tomldoc/document.h"
#include "util/toml_library.h"

namespace kiv {

/// The largest configuration file read.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 64 * 1024 * 1024;

/// Reads one file as UTF-8 text and parses it as TOML; `text` receives the file's text.
ConfigResult<toml::table> read_toml_file(const std::filesystem::path& path, std::string& text);

/// Merges `overlay` into `base`: at the top level an array section (mount, agent_mount, tool,
/// secret) that both hold as arrays gets the overlay's entries after the base's; two tables
/// merge key by key, at any depth; anything else is replaced by the overlay's value.
void merge_toml_tables(toml::table& base, toml::table&& overlay, bool top_level = true);

/// Whether merging `overlay` changes nothing whatever it is merged into: it holds no value,
/// only tables (at any depth) that hold none, as a file of comments and blank lines does.
bool sets_nothing(const toml::table& overlay);

/// The same merge on layout-keeping documents: a copy of `global` with `overlay` laid over it,
/// for the configuration editor's merged view. Read back as TOML it is the tree that
/// `merge_toml_tables` makes of the two texts. What the overlay does not set keeps the global
/// document's text, and entries appended to an array of tables follow its last table; a top-
/// level key the overlay merges into or replaces is written anew at the end. Inline tables
/// count as tables and inline arrays as arrays, as they do to the loader; an array section
/// whose entries are all tables is shown as an array of tables.
tomldoc::Document merge_toml_documents(const tomldoc::Document& global, const tomldoc::Document& overlay);

/// Refuses an overlay that defines a secret fetched by running a command, in the table form
/// and in the positional (array) forms alike.
ConfigResult<void> refuse_overlay_command_secrets(const toml::table& overlay,
                                                  const std::filesystem::path& overlay_path);

}  // namespace kiv
