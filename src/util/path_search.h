#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kiv {

/// The first `PATH` entry joined with `name` that is a regular file (links followed) with an
/// execute bit; an empty entry means the current directory. Nothing when `PATH` is unset or
/// nothing matches. The path is returned as formed, not resolved.
std::optional<std::filesystem::path> find_in_path(std::string_view name);
/// The same lookup over an explicit `PATH` value.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value);

}  // namespace kiv
