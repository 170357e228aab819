#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv {

/// The first `PATH` entry joined with `name` that is a regular file (links followed) with an
/// execute bit. Relative entries, and empty ones (the current directory), are passed by.
/// Nothing when `PATH` is unset or nothing matches. The path is returned as formed, not
/// resolved.
std::optional<std::filesystem::path> find_in_path(std::string_view name);
/// The same lookup over an explicit `PATH` value.
std::optional<std::filesystem::path> find_in_path(std::string_view name, std::string_view path_value);

/// The program exec would try for `name` on the `PATH` value: the first entry that
/// `find_in_path` accepts, else the first entry holding anything of that name (links
/// followed), which then fails to start (a file without an execute bit, a directory). Nothing
/// only when no entry holds the name: the program is not installed.
std::optional<std::filesystem::path> find_installed_in_path(std::string_view name, std::string_view path_value);

/// What a `PATH` entry holds under a program's name.
struct ProgramOnPath {
  enum class Kind {
    runnable,        ///< a regular file this process may execute
    directory,       ///< a directory, which exec refuses
    /// anything else exec refuses: a file without execute access for us (its mode, its owner,
    /// a noexec mount), a device, a socket
    not_executable,
  };
  std::filesystem::path path;  ///< as formed from its `PATH` entry
  Kind kind = Kind::runnable;
};

/// Every entry of the `PATH` value that holds something named `name` (links followed; a
/// dangling link is nothing), in `PATH` order, with what exec would meet there. Empty only
/// when no entry holds the name: the program is not installed.
std::vector<ProgramOnPath> programs_on_path(std::string_view name, std::string_view path_value);

}  // namespace kiv
