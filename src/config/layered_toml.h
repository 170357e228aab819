#pragma once

// The TOML trees of the global configuration and the repository overlay, before they are read
// into records: reading a file, refusing what an overlay may not define, and merging.

#include <filesystem>
#include <string>

#include "util/toml_library.h"

#include "config/config_error.h"

namespace kiv {

/// The largest configuration file read.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = 64 * 1024 * 1024;

/// Reads one file as UTF-8 text and parses it as TOML; `text` receives the file's text.
ConfigResult<toml::table> read_toml_file(const std::filesystem::path& path, std::string& text);

/// Merges `overlay` into `base`: at the top level the arrays mount, agent_mount, tool and
/// secret are appended; tables merge key by key; anything else is replaced.
void merge_toml_tables(toml::table& base, toml::table&& overlay, bool top_level = true);

/// Refuses an overlay that defines a secret fetched by running a command, in the table form
/// and in the positional (array) forms alike.
ConfigResult<void> refuse_overlay_command_secrets(const toml::table& overlay,
                                                  const std::filesystem::path& overlay_path);

}  // namespace kiv
