#pragma once

// Keys and tables a configuration file sets that kiv does not know. The reader skips them
// without a word, so a typo (`enabled_agent`, `[sandbx]`) quietly leaves the default in
// force; the doctor names them.

#include <filesystem>
#include <string>
#include <vector>

#include "util/toml_library.h"

namespace kiv {

/// One message per key or table of `tree` (the file at `path`, before any layering) that no
/// section of the configuration knows, in the file's key order: "unknown table [sandbx] in
/// {path} (nearest known: [sandbox]); kiv ignores it", "unknown key [sandbox].enabled_agent in
/// {path} (nearest known: [sandbox].enabled_agents); kiv ignores it", "unknown key
/// [[mount]].hots in …" for an entry of an array section, and without the parenthesis when no
/// known name is near. Names and the path are escaped for the terminal. A known key whose
/// value has the wrong type is left to the reader, which refuses it.
std::vector<std::string> find_unknown_settings(const toml::table& tree, const std::filesystem::path& path);

}  // namespace kiv
