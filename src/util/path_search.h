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

/// The program exec would try for `name` on the `PATH` value: the first entry that
/// `find_in_path` accepts, else the first entry holding anything of that name (links
/// followed), which then fails to start (a file without an execute bit, a directory). Nothing
/// only when no entry holds the name: the program is not installed.
std::optional<std::filesystem::path> find_installed_in_path(std::string_view name, std::string_view path_value);

/// What starting the program `name` from `PATH` would meet.
struct ProgramOnPath {
  std::filesystem::path path;  ///< as formed from its `PATH` entry
  bool executable = true;      ///< false: a regular file without any execute bit
};

/// The candidate `find_in_path` takes over `path_value`; when there is none, the first regular
/// file of that name without an execute bit, which starting the program fails on for want of
/// permission rather than for want of a file. Nothing when neither exists.
std::optional<ProgramOnPath> locate_program(std::string_view name, std::string_view path_value);

}  // namespace kiv
