// The census of git repositories against a sandbox that tries to slip one past it: each test
// lets a real container plant repositories in the workspace (renamed in, deep down, behind
// padding, committed as submodules, in a killed run) and checks that afterwards the host's git
// runs nothing the sandbox wrote.

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_protection/git_metadata_guard.h"
#include "support/git_repo.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/set_aside_warnings.h"
#include "support/user_world.h"
#include "support/wait_for.h"

namespace kiv::test_support::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

/// The sandbox's shell prelude: a file system monitor in the workspace that leaves
/// "monitor-ran" there when the host's git runs it, and `repository DIR` making a repository
/// with one commit whose configuration runs it.
const std::string PRELUDE = R"(W=$PWD
printf '#!/bin/sh\ntouch "%s/monitor-ran"\n' "$W" > monitor && chmod +x monitor
commit() { git -c commit.gpgsign=false -c user.name=Agent -c user.email=agent@example.invalid "$@"; }
repository() {
  git init -q "$1" && git -C "$1" config core.fsmonitor "$W/monitor" && commit -C "$1" commit -q --allow-empty -m inner
}
)";

class GitCensusTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    std::filesystem::remove(workspace_);
    make_repository(workspace_);
    write_config(sandbox_toml({.image = harness().image}) + HOST_GIT_MOUNTS + "[clipboard]\nenabled = false\n");
  }

  /// Runs `script` with bash in `directory` (the workspace unless given) on a terminal as the
  /// test user; "$KIV" runs kiv with its configuration.
  CapturedOutput shell(const std::string& script, const std::optional<std::filesystem::path>& directory = {}) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.environment.push_back("KIV=" + kiv_.string() + " --config " + config_file().string());
    options.working_directory = directory.value_or(workspace_);
    return run_in_terminal(harness(), {"/bin/bash", "-c", script}, options);
  }

  /// A run of the shell agent with `script` (`PRELUDE` first).
  CapturedOutput sandbox(const std::string& script) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.working_directory = workspace_;
    return run_in_terminal(
        harness(),
        {kiv_.string(), "--config", config_file().string(), "--agent", "shell", "--", "-c", PRELUDE + script}, options);
  }

  /// Whether the host's `git status` in `directory` (below the workspace) runs a monitor the
  /// sandbox planted, as the user's editor would run it.
  bool host_status_runs_the_monitor(const std::filesystem::path& directory = {}) {
    std::filesystem::remove(workspace_ / "monitor-ran");
    (void)shell("git status --porcelain > /dev/null 2>&1; true", workspace_ / directory);
    return std::filesystem::exists(workspace_ / "monitor-ran");
  }

  /// As the owner of the test user's repository, which git refuses to work in otherwise.
  void git_as_owner(const std::filesystem::path& directory, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-c", "safe.directory=*", "-c", "protocol.file.allow=always"});
    git(directory, arguments);
  }

  std::filesystem::path runtime_dir() const { return home_->path() / "run/kiv"; }
};

TEST_F(GitCensusTest, RepositoriesSlippedPastTheCensusAreSetAsideAndNamedAndRunNothingOnTheHost) {
  // Made before the run: what the sandbox renames into place keeps its old birth.
  std::filesystem::create_directories(workspace_ / "old-directory");
  write_text(workspace_ / "old-file", "");
  write_text(workspace_ / "src/lib/code.c", "int main(void) { return 0; }\n");
  git_as_owner(workspace_, {"add", "src"});
  git_as_owner(workspace_, {"commit", "-q", "-m", "add src"});
  give_to_test_user(harness(), workspace_);

  const std::string script = R"(
repository made-a && cp -R made-a/.git/. old-directory/ && rm -rf made-a && mkdir x && mv old-directory x/.git
repository made-b && mkdir -p .hidden && mv made-b/.git .hidden/gd && rm -rf made-b &&
  printf 'gitdir: %s/.hidden/gd\n' "$W" > old-file && mkdir y && mv old-file y/.git
repository a/b/c/d/e/f
mkdir padding && (cd padding && seq 1 20001 | xargs touch) && repository padding-after/sub
commit add x y a/b/c/d/e/f padding-after/sub && commit commit -q -m 'add submodules' && echo COMMITTED
for i in $(seq 1 1000); do [ -e .hidden/gd/config.kiv-quarantined-1 ] && echo GD-SET-ASIDE && break; sleep 0.01; done
git init -q --bare /tmp/bare && cp -R /tmp/bare/HEAD /tmp/bare/objects /tmp/bare/refs src/ &&
  printf '[core]\n\trepositoryformatversion = 0\n\tbare = false\n\tworktree = ..\n\tfsmonitor = %s/monitor\n' "$W" > src/config &&
  echo SRC-IS-A-GIT-DIRECTORY
mkdir .git/rebase-merge && echo refs/heads/main > .git/rebase-merge/head-name &&
  printf 'pick 0000000 nothing\nexec touch "%s/rebase-ran"\n' "$W" > .git/rebase-merge/git-rebase-todo && echo REBASING
)";
  auto run = sandbox(script);
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_EQ(run.status.code, 0) << output;
  // The repository y's .git file leads to is set aside while the container runs, once the
  // commit makes y a gitlink; after the run it is moved out of git's way with the file, which
  // would lead nowhere then, without a word more.
  for (const char* done : {"COMMITTED", "GD-SET-ASIDE", "SRC-IS-A-GIT-DIRECTORY", "REBASING"})
    ASSERT_THAT(output, HasSubstr(done)) << output;

  for (const char* planted : {"x/.git", "a/b/c/d/e/f/.git", "padding-after/sub/.git"}) {
    EXPECT_THAT(output, HasSubstr(repository_appeared_warning(workspace_ / planted))) << planted;
    EXPECT_FALSE(std::filesystem::exists(workspace_ / planted)) << planted;
    EXPECT_TRUE(std::filesystem::exists(moved_aside(workspace_ / planted) / "HEAD")) << planted;
  }
  EXPECT_THAT(output, HasSubstr(repository_set_aside_while_running(workspace_ / ".hidden/gd")));
  EXPECT_THAT(output, Not(HasSubstr((workspace_ / "y/.git").string())));
  EXPECT_TRUE(std::filesystem::is_regular_file(moved_aside(workspace_ / "y/.git")));
  EXPECT_TRUE(std::filesystem::exists(moved_aside(workspace_ / ".hidden/gd") / "config.kiv-quarantined-1"));
  EXPECT_THAT(output, Not(HasSubstr((workspace_ / ".hidden/gd").string() + " became a git directory")));
  EXPECT_THAT(output, HasSubstr("warning: " + (workspace_ / "src").string() +
                                " became a git directory during the run (the sandbox's doing or another program's); "
                                "kiv renamed what appeared there ("));
  EXPECT_THAT(output,
              HasSubstr("warning: the rebase or sequencer state " + (workspace_ / ".git/rebase-merge").string() +
                        " appeared in a git directory of the workspace during the run (the sandbox's or another "
                        "program's); kiv renamed it to rebase-merge.kiv-quarantined-1, so `--continue` does not "
                        "run what it holds, among it: exec touch \"" +
                        workspace_.string() + "/rebase-ran\"\n"));
  EXPECT_THAT(output, Not(HasSubstr("kiv looked for git repositories")));
  EXPECT_TRUE(std::filesystem::exists(workspace_ / "src/lib/code.c"));
  EXPECT_FALSE(std::filesystem::exists(workspace_ / ".git/rebase-merge"));

  EXPECT_FALSE(host_status_runs_the_monitor());
  EXPECT_FALSE(host_status_runs_the_monitor("src/lib"));
  // What the host's git would have run.
  undo_set_aside(workspace_ / "x/.git");
  EXPECT_TRUE(host_status_runs_the_monitor());
}

TEST_F(GitCensusTest, AKilledRunsPlantIsSetAsideByARunStartedRightAfterAndAnUnreadableRecordIsSaid) {
  write_text(workspace_ / "plant.sh", PRELUDE + "repository sub && touch planted && sleep 120\n");
  give_to_test_user(harness(), workspace_);
  // A record no run can read, of a run long gone, written once the first run settled what it
  // found.
  const std::string broken = git_census_record_prefix(workspace_) + std::to_string(ended_process_id());

  // The next run starts within a few milliseconds of the kill: the killed run's container is
  // still on its way out.
  auto runs = shell(
      "$KIV --agent shell -- -c 'bash plant.sh' </dev/tty >/dev/null 2>&1 & kiv=$!\n"
      "while [ ! -e planted ]; do sleep 0.005; done\n"
      "printf kiv-git-census > '" +
      (runtime_dir() / broken).string() +
      "'\n"
      "kill -KILL $kiv\n"
      "$KIV --agent shell -- -c true; echo \"next-exit=$?\"\n");
  const std::string output = terminal_text(runs.stdout_text);
  ASSERT_THAT(output, HasSubstr("next-exit=0")) << output;
  EXPECT_THAT(output, HasSubstr("warning: kiv could not read what the killed run "));
  EXPECT_THAT(output, HasSubstr(repository_appeared_warning(workspace_ / "sub/.git"))) << output;
  EXPECT_FALSE(std::filesystem::exists(runtime_dir() / broken));
  EXPECT_FALSE(host_status_runs_the_monitor());
}

TEST_F(GitCensusTest, AClonedRepositoryTheUserMadeAfterAKilledRunIsLeftAlone) {
  auto killed = shell(
      "$KIV --agent shell -- -c 'touch started; sleep 120' </dev/tty >/dev/null 2>&1 & kiv=$!\n"
      "while [ ! -e started ]; do sleep 0.01; done\n"
      "kill -KILL $kiv; echo killed=$kiv\n");
  const std::string said = terminal_text(killed.stdout_text);
  const std::size_t at = said.find("killed=");
  ASSERT_NE(at, std::string::npos) << said;
  const std::string pid = said.substr(at + 7, said.find_first_not_of("0123456789", at + 7) - at - 7);
  // The warden that outlived kiv looked after the run; it removes the container's files last.
  ASSERT_TRUE(wait_for_condition([&] { return !std::filesystem::exists(runtime_dir() / ("kiv-container-" + pid)); }));
  const std::filesystem::path library = home_->path() / "library";
  make_repository(library);
  git_as_owner(workspace_, {"clone", "-q", library.string(), (workspace_ / "cloned").string()});
  give_to_test_user(harness(), home_->path());

  auto next = sandbox("true");
  const std::string output = terminal_text(next.stdout_text);
  ASSERT_EQ(next.status.code, 0) << output;
  EXPECT_THAT(output, Not(HasSubstr("cloned"))) << output;
  EXPECT_TRUE(std::filesystem::exists(workspace_ / "cloned/.git/config"));
}

}  // namespace
}  // namespace kiv::test_support::e2e
