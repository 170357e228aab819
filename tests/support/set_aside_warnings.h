#pragma once

// What kiv says when it sets aside a git repository that appeared in the workspace during a
// run, word for word, for the tests that let a sandbox make one.

#include <filesystem>
#include <string>

namespace kiv::test_support {

/// The warning that names the git directory `git_directory`, set aside once: its config
/// renamed, and with `hooks` its hooks moved, each to its first set-aside name. A repository
/// `git init` made holds git's sample hooks alone, which stay.
inline std::string repository_appeared_warning(const std::filesystem::path& git_directory, bool hooks = false) {
  return "warning: the git repository " + git_directory.string() +
         " appeared in the workspace during the run (the sandbox's or another program's); kiv renamed its config to "
         "config.kiv-quarantined-1" +
         (hooks ? std::string(" and moved its hooks into hooks.kiv-quarantined-1") : std::string()) +
         ", so git runs nothing from it\n";
}

}  // namespace kiv::test_support
