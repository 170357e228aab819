#include "git/isolated_git.h"

#include <csignal>

#include <fmt/format.h>

#include "util/path_search.h"

namespace kiv {

std::optional<std::filesystem::path> isolated_git_program() { return find_in_path("git", ISOLATED_GIT_PATH); }

CaptureOptions isolated_git_options(const std::vector<std::string>& extra_environment) {
  CaptureOptions options;
  std::vector<std::string> environment = {
      fmt::format("PATH={}", ISOLATED_GIT_PATH),
      "GIT_CONFIG_NOSYSTEM=1",
      "GIT_CONFIG_GLOBAL=/dev/null",
      "HOME=/nonexistent",
      // git's messages are read by the program at times, and shown to the user as they are.
      "LC_ALL=C",
  };
  environment.insert(environment.end(), extra_environment.begin(), extra_environment.end());
  options.environment = std::move(environment);
  options.working_directory.emplace(1, '/');
  options.parent_death_signal = SIGKILL;
  return options;
}

}  // namespace kiv
