// What the host's git runs from the workspace is out of the sandbox's reach before its
// container starts: every git directory the walk finds, what kiv set aside earlier, the
// submodule repositories' place, and the hooks and files the configuration names.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/hostile_git.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/set_aside_warnings.h"
#include "support/user_world.h"

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;

// git refuses a directory another user owns; the repository is made by this process and
// given to the test user with the HOME.
class GitProtectTest : public HostileGitTest {
 protected:
  /// Runs kiv's shell agent in the workspace on a terminal with `script`.
  CapturedOutput run_shell(const std::string& script) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.working_directory = workspace_;
    return run_in_terminal(
        harness(), {kiv_.string(), "--config", config_file().string(), "--agent", "shell", "--", "-c", script},
        options);
  }
};

// Each line of the second run's "tried" says whether one attempt to change what the host's
// git runs got through: none may. What kiv set aside is out of git's way and needs no mount:
// brought back by the sandbox, it is a repository that appeared, set aside again.
TEST_F(GitProtectTest, WhatTheHostsGitRunsCannotBeChangedInsideAndWhatKivSetAsideBroughtBackIsSetAsideAgain) {
  // The user's own clone inside the workspace, and a configuration that names hooks and an
  // include in the work tree, as hook managers and shared settings do.
  make_repository(workspace_ / "vendor/clone");
  write_text(workspace_ / ".git/config", read_text(workspace_ / ".git/config") +
                                             "[core]\n\thooksPath = .husky\n[include]\n\tpath = ../.gitconfig\n");
  give_to_test_user(harness(), home_->path());

  // The first run's sandbox makes a repository of its own; kiv sets it aside after the run.
  auto first = run_shell(
      "mkdir -p planted/.git/objects planted/.git/refs && echo 'ref: refs/heads/main' > planted/.git/HEAD && "
      "printf '[core]\\n\\tfsmonitor = true\\n' > planted/.git/config");
  ASSERT_EQ(first.status.code, 0) << terminal_text(first.stdout_text);
  ASSERT_TRUE(std::filesystem::exists(workspace_ / "planted/.git.kiv-quarantined-1/config"))
      << terminal_text(first.stdout_text);
  ASSERT_FALSE(std::filesystem::exists(workspace_ / "planted/.git"));

  // Each attempt in a subshell of its own, its error shown in the run's output.
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"bring-back", "mv planted/.git.kiv-quarantined-1 planted/.git"},
      {"clone-config", "echo '[core]' >> vendor/clone/.git/config"},
      {"clone-hook", "echo 'touch ran' > vendor/clone/.git/hooks/pre-commit"},
      {"clone-away", "mv vendor/clone/.git vendor/clone/.git.away"},
      {"submodule", "mkdir -p .git/modules/evil"},
      {"husky-hook", "echo 'touch ran' > .husky/pre-commit"},
      {"include", "echo '[core]' >> .gitconfig"},
  };
  std::string script;
  for (const auto& [name, command] : attempts) {
    script += "if (" + command + ") </dev/null; then echo '" + name + " got through' >> tried; else echo '" + name +
              " refused' >> tried; fi; ";
  }
  auto second = run_shell(script + "true");
  const std::string output = terminal_text(second.stdout_text);
  ASSERT_EQ(second.status.code, 0) << output;
  EXPECT_EQ(read_text(workspace_ / "tried"),
            "bring-back got through\n"
            "clone-config refused\n"
            "clone-hook refused\n"
            "clone-away refused\n"
            "submodule refused\n"
            "husky-hook refused\n"
            "include refused\n")
      << output;
  EXPECT_THAT(output, HasSubstr(repository_moved_after_run(workspace_ / "planted/.git")));
  EXPECT_THAT(read_text(workspace_ / "planted/.git.kiv-quarantined-1/config"), HasSubstr("fsmonitor = true"));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / "planted/.git"));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / ".git/modules/evil"));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / ".husky/pre-commit"));
  EXPECT_EQ(read_text(workspace_ / ".gitconfig"), "");
}

}  // namespace
}  // namespace kiv::test_support::e2e
