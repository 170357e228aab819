/*
 * Builds test repositories by running the git command itself as a child process, with
 * make_repository taking each step through git().
 */
#include "support/git_repo.h"

#include <gtest/gtest.h>

#include "process/child_process.h"

namespace kiv::test_support {

void git(const std::filesystem::path& directory, const std::vector<std::string>& arguments) {
  // Settings given with -c outrank git's configuration files, so a host that signs commits is not
  // asked for a key here.
  std::vector<std::string> argv = {"git",
                                   "-C",
                                   directory.string(),
                                   "-c",
                                   "user.name=Test",
                                   "-c",
                                   "user.email=test@example.invalid",
                                   "-c",
                                   "commit.gpgsign=false",
                                   "-c",
                                   "init.defaultBranch=main"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto result = run_captured(argv);
  // A failed ASSERT returns from this function only; the caller runs on, so make_repository still
  // tries the commit after a failed init.
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->status.success()) << result->stderr_text;
}

void make_repository(const std::filesystem::path& directory) {
  std::filesystem::create_directories(directory);
  git(directory, {"init", "-q"});
  git(directory, {"commit", "-q", "--allow-empty", "-m", "initial"});
}

}  // namespace kiv::test_support
