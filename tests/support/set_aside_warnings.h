#pragma once

// What kiv says when it sets aside a git repository that appeared in the workspace during a
// run, word for word, for the tests that let a sandbox make one.

#include <filesystem>
#include <optional>
#include <string>

namespace kiv::test_support {

/// How every warning about the git repository `git_directory` that appeared during a run
/// begins, whoever set it aside: the watch while the sandbox ran, or the look after it.
inline std::string repository_appeared_warning(const std::filesystem::path& git_directory) {
  return "warning: the git repository " + git_directory.string() +
         " appeared in the workspace during the run (the sandbox's or another program's); kiv ";
}

/// The warning of the watch that set the git directory `git_directory` aside while the sandbox
/// ran: its config renamed, and with `hooks` its hooks moved, each to its first set-aside name.
/// A repository `git init` made holds git's sample hooks alone, which stay.
inline std::string repository_set_aside_while_running(const std::filesystem::path& git_directory, bool hooks = false) {
  return repository_appeared_warning(git_directory) + "renamed its config to config.kiv-quarantined-1" +
         (hooks ? std::string(" and moved its hooks into hooks.kiv-quarantined-1") : std::string()) +
         ", so git runs nothing from it, and moves it out of git's way once the run has ended\n";
}

/// The warning of the look after a run that moved the git directory `git_directory` whole to
/// its first set-aside name.
inline std::string repository_moved_after_run(const std::filesystem::path& git_directory) {
  return repository_appeared_warning(git_directory) + "moved it to " + git_directory.string() +
         ".kiv-quarantined-1, where git never looks for a repository";
}

/// Where the look after a run moved the git directory `git_directory`.
inline std::filesystem::path moved_aside(const std::filesystem::path& git_directory) {
  return git_directory.parent_path() / (git_directory.filename().string() + ".kiv-quarantined-1");
}

/// Undoes what kiv did to the git directory `git_directory` it set aside, for a test to show
/// what the host's git would have run: moved back from where the look after the run put it,
/// with the ".git" file `pointer` that led to it when given, and its config renamed back where
/// the watch renamed it while the sandbox ran.
inline void undo_set_aside(const std::filesystem::path& git_directory,
                           const std::optional<std::filesystem::path>& pointer = std::nullopt) {
  if (std::filesystem::exists(moved_aside(git_directory))) std::filesystem::rename(moved_aside(git_directory), git_directory);
  if (pointer && std::filesystem::exists(moved_aside(*pointer))) std::filesystem::rename(moved_aside(*pointer), *pointer);
  if (std::filesystem::exists(git_directory / "config.kiv-quarantined-1")) {
    std::filesystem::rename(git_directory / "config.kiv-quarantined-1", git_directory / "config");
  }
}

}  // namespace kiv::test_support
