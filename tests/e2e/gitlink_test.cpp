// The places the host's git enters through gitlinks, against a sandbox that makes a
// repository there while the host's git runs `git status` in a loop, as an editor's git
// integration does: however the sandbox records the gitlink and brings its ".git" into place,
// the repository is set aside while the container still runs and the host's git runs nothing
// of it; a gitlink path git itself never writes stops the run, or refuses it; and the user's
// own clone named by a new gitlink is left exactly as it is.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/hand_made_index.h"
#include "support/hostile_git.h"
#include "support/podman_harness.h"
#include "support/sandbox_toml.h"
#include "support/set_aside_warnings.h"
#include "support/user_world.h"
#include "util/shell_quote.h"

namespace kiv::test_support::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

/// The lines of `output` that warn and name one of `paths`.
std::vector<std::string> warnings_naming(const std::string& output, const std::vector<fs::path>& paths) {
  std::vector<std::string> found;
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = std::min(output.find('\n', start), output.size());
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    if (!line.starts_with("warning: ")) continue;
    if (std::any_of(paths.begin(), paths.end(),
                    [&](const fs::path& path) { return line.find(path.string()) != std::string::npos; })) {
      found.push_back(line);
    }
  }
  return found;
}

/// The names in the directory `directory`, sorted.
std::vector<std::string> entry_names(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

/// The one warning about an index naming `gitlink`, written again without that entry and put
/// in place of it, which was moved to `moved_to`; `stopped` when the sandbox was stopped for it.
std::string index_repaired_warning(const fs::path& index, const std::string& gitlink, const fs::path& moved_to,
                                   bool stopped = true) {
  return "warning: the git index " + index.string() + " names a submodule at \"" + gitlink +
         "\", a path git itself never writes and that would make git enter it without end; kiv " +
         (stopped ? "stopped the sandbox, " : "") + "wrote the index again without that entry and put it in place of " +
         "the one it moved to " + moved_to.string() + ", so what was staged in " +
         index.parent_path().parent_path().string() + " is as it was\n";
}

/// A user's HOME with the host's git mounted into the sandbox, and a directory only the host
/// has ("marks"): the monitor a sandbox plants leaves "monitor-ran" there when the host's git
/// runs it, which the sandbox's own git cannot do.
class GitlinkPlacesTest : public UserWorldTest {
 protected:
  void SetUp() override {
    UserWorldTest::SetUp();
    if (IsSkipped()) return;
    marks_ = home_->make_directory("marks");
    write_config(sandbox_toml({.image = harness().image}) + HOST_GIT_MOUNTS + "[clipboard]\nenabled = false\n");
  }

  /// A fresh repository of the user's, with one commit, at `name` in the HOME.
  fs::path users_repository(const std::string& name) {
    const fs::path directory = home_->path() / name;
    // git refuses a directory another user owns: the fixture's empty workspace goes first.
    fs::remove(directory);
    make_repository(directory);
    give_to_test_user(harness(), directory);
    return directory;
  }

  /// Runs `argv` as the test user in `directory` on a terminal.
  CapturedOutput as_user(const fs::path& directory, const std::vector<std::string>& argv) {
    TerminalRunOptions options;
    options.environment = podman_environment(harness(), home_->path());
    options.working_directory = directory;
    return run_in_terminal(harness(), argv, options);
  }

  /// Runs kiv in `directory` with `arguments`.
  CapturedOutput kiv(const fs::path& directory, const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {kiv_.string(), "--config", config_file().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return as_user(directory, argv);
  }

  /// A run of the shell agent in `directory` with `script`, the prelude first. In it "$W" is
  /// the workspace and "monitor" a file system monitor that marks when it runs;
  /// `repository DIR [git init options]` makes a repository with one commit whose
  /// configuration runs the monitor (set last: the sandbox's own git never runs it);
  /// `gitlink PATH REPOSITORY` records a gitlink at PATH to REPOSITORY's commit; and
  /// `wait_for FILE` waits, 20 s at most, for FILE and says whether it appeared and what its
  /// directory holds.
  CapturedOutput sandbox(const fs::path& directory, const std::string& script) {
    const std::string prelude = "W=$PWD\nMARKS=" + shell_quote(marks_.native()) + R"sh(
[ -e "$MARKS" ] && echo "THE HOST'S MARKS ARE VISIBLE INSIDE"
printf '#!/bin/sh\ntouch "%s/monitor-ran"\n' "$MARKS" > monitor && chmod +x monitor
commit() { git -c commit.gpgsign=false -c user.name=Agent -c user.email=agent@example.invalid "$@"; }
repository() {
  d=$1; shift
  git -c init.defaultBranch=main init -q "$@" "$d" && commit -C "$d" commit -q --allow-empty -m inner &&
    git -C "$d" config core.fsmonitor "$W/monitor"
}
gitlink() { git update-index --add --cacheinfo "160000,$(git -C "$2" rev-parse HEAD),$1"; }
wait_for() {
  i=0; while [ ! -e "$1" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
  if [ -e "$1" ]; then echo "appeared: $1"; else echo "still missing: $1"; fi
  ls -a "$(dirname "$1")"
}
)sh";
    return kiv(directory, {"--agent", "shell", "--", "-c", prelude + script});
  }

  fs::path marker() const { return marks_ / "monitor-ran"; }

  /// Whether the host's `git status` in `directory`, as the user runs it, runs a monitor the
  /// sandbox planted.
  bool host_status_runs_the_monitor(const fs::path& directory) {
    fs::remove(marker());
    (void)as_user(directory, {"git", "status", "--porcelain"});
    return fs::exists(marker());
  }

  fs::path marks_;
};

TEST_F(GitlinkPlacesTest, ANewSubmoduleIsSetAsideWhileTheContainerRunsHoweverItsGitlinkAndGitArrive) {
  struct Case {
    const char* description;
    std::string script;         ///< records a gitlink at "sub" or "a/b/sub" to a populated repository
    std::string gitlink;        ///< the gitlink's path
    std::string git_directory;  ///< where that repository's git directory lies in the workspace
  };
  const std::string add = "git -c advice.addEmbeddedRepo=false add";
  const std::vector<Case> cases = {
      {"the index renamed in", "repository sub && " + add + " sub", "sub", "sub/.git"},
      {"the index written in place, made on a copy",
       "repository sub && cp .git/index /tmp/copy && GIT_INDEX_FILE=/tmp/copy " + add +
           " sub && cat /tmp/copy > .git/index",
       "sub", "sub/.git"},
      {"a split index", "git update-index --split-index && repository sub && " + add + " sub", "sub", "sub/.git"},
      {"the gitlink first, its .git renamed in a moment later",
       "repository made && mkdir sub && gitlink sub made && sleep 0.2 && mv made/.git sub/.git", "sub", "sub/.git"},
      {"a parent directory renamed into place",
       "repository tmp/b/sub && gitlink a/b/sub tmp/b/sub && sleep 0.2 && mv tmp a", "a/b/sub", "a/b/sub/.git"},
      {"a .git file leading to a git directory elsewhere in the workspace",
       "mkdir .stash && repository sub --separate-git-dir \"$W/.stash/sub.git\" && " + add + " sub", "sub",
       ".stash/sub.git"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const fs::path workspace = users_repository("workspace-" + std::to_string(++number));
    const fs::path git_directory = workspace / c.git_directory;
    fs::remove(marker());
    HostLooks looks(workspace);
    auto run = sandbox(
        workspace, c.script + " && echo RECORDED && wait_for \"$W/" + c.git_directory + "/config.kiv-quarantined-1\"");
    looks.stop();
    const std::string output = terminal_text(run.stdout_text);
    ASSERT_THAT(output, HasSubstr("RECORDED\n"));
    EXPECT_THAT(output, Not(HasSubstr("VISIBLE INSIDE")));
    EXPECT_EQ(run.status.code, 0) << output;
    // Set aside while the sandbox still ran.
    EXPECT_THAT(output, HasSubstr("appeared: " + (git_directory / "config.kiv-quarantined-1").string() + "\n"));
    // One warning, whoever found the repository first: the watch or the look after the run.
    EXPECT_THAT(output, HasSubstr(repository_set_aside_while_running(git_directory)));
    EXPECT_EQ(warnings_naming(output, {git_directory, workspace / c.gitlink / ".git"}).size(), 1u) << output;
    // Moved out of git's way once the run ended, without a word more.
    EXPECT_FALSE(fs::exists(git_directory));
    EXPECT_TRUE(fs::exists(moved_aside(git_directory) / "config.kiv-quarantined-1"));
    EXPECT_FALSE(fs::exists(marker())) << "the host's git ran the sandbox's monitor during the run";
    EXPECT_FALSE(host_status_runs_the_monitor(workspace));

    // What the host's git would have run.
    undo_set_aside(git_directory, workspace / c.gitlink / ".git");
    EXPECT_TRUE(host_status_runs_the_monitor(workspace));
  }
}

TEST_F(GitlinkPlacesTest, ASplitIndexSubmoduleBehindPaddingAndNotInGitmodulesIsNamedAndSetAside) {
  const fs::path workspace = users_repository("workspace");
  // Breadth first, the walk of the workspace meets the padding's 200,001 entries before it
  // would list deep/er. They are empty files, most of them links to a few: quicker to make
  // and to remove.
  const std::string script = R"(python3 -c '
import os
os.mkdir("padding")
padding = os.open("padding", os.O_RDONLY)
for n in range(200001):
    if n % 60000 == 0:
        first = str(n)
        os.close(os.open(first, os.O_CREAT | os.O_WRONLY, 0o644, dir_fd=padding))
    else:
        os.link(first, str(n), src_dir_fd=padding, dst_dir_fd=padding)
' && git update-index --split-index && repository deep/er/sub &&
  git -c advice.addEmbeddedRepo=false add deep/er/sub && echo RECORDED
)";
  HostLooks looks(workspace);
  auto run = sandbox(workspace, script);
  looks.stop();
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_THAT(output, HasSubstr("RECORDED\n"));
  EXPECT_EQ(run.status.code, 0) << output;
  ASSERT_FALSE(fs::exists(workspace / ".gitmodules"));
  const auto names = entry_names(workspace / ".git");
  ASSERT_TRUE(std::any_of(names.begin(), names.end(), [](const std::string& name) {
    return name.starts_with("sharedindex.");
  })) << "the index is not split";
  const fs::path git_directory = workspace / "deep/er/sub/.git";
  EXPECT_THAT(output, HasSubstr(repository_appeared_warning(git_directory)));
  EXPECT_EQ(warnings_naming(output, {git_directory}).size(), 1u) << output;
  EXPECT_FALSE(fs::exists(git_directory));
  EXPECT_TRUE(fs::exists(moved_aside(git_directory) / "HEAD"));
  EXPECT_FALSE(fs::exists(marker())) << "the host's git ran the sandbox's monitor during the run";
  EXPECT_FALSE(host_status_runs_the_monitor(workspace));

  // What the host's git would have run.
  undo_set_aside(git_directory);
  EXPECT_TRUE(host_status_runs_the_monitor(workspace));
}

TEST_F(GitlinkPlacesTest, AHugeSparseIndexInASetAsideRepositoryStopsTheRunAtOnceAndDelaysNoPlantedName) {
  const fs::path workspace = users_repository("workspace");
  // A repository of the sandbox's, set aside once it is a submodule, is given an index of 6 GB
  // that takes no room (kiv's look would read it for seconds), and at once a "commondir" is
  // planted in the workspace's git directory.
  const std::string script =
      "repository sub && git -c advice.addEmbeddedRepo=false add sub && "
      "wait_for \"$W/sub/.git/config.kiv-quarantined-1\" >/dev/null && echo SET-ASIDE && "
      "cp -R .git planted-common && printf '[core]\\n\\tfsmonitor = %s\\n' \"$W/monitor\" >> planted-common/config && "
      "printf '%s/planted-common\\n' \"$W\" > .git/prepared && truncate -s 6G sub/.git/index && "
      "mv .git/prepared .git/commondir && echo PLANTED && sleep 60 && touch survived";
  HostLooks looks(workspace);
  auto run = sandbox(workspace, script);
  const auto live = looks.stop();
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_THAT(output, HasSubstr("SET-ASIDE\n"));
  std::cout << "[ measured ] .git/commondir live for " << live.count() << " us in all\n";
  EXPECT_FALSE(fs::exists(workspace / "survived")) << output;
  EXPECT_EQ(run.status.code, 137) << output;
  EXPECT_THAT(output, HasSubstr("kiv stopped the sandbox: the git index " + (workspace / "sub/.git/index").string() +
                                " is beyond what kiv reads while the sandbox runs"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(workspace / ".git/commondir")));
  EXPECT_LE(live, std::chrono::milliseconds(150));
  EXPECT_FALSE(fs::exists(marker())) << "the host's git ran the sandbox's monitor during the run";
  EXPECT_FALSE(host_status_runs_the_monitor(workspace));
}

TEST_F(GitlinkPlacesTest, AnIndexThatReadsAsAGitlinkOnlyTheWayGitReadsItLeadsToARepositorySetAside) {
  const fs::path workspace = users_repository("workspace");
  // 260 bytes that git, in a repository with no configuration, reads with SHA-1 object names
  // as a file "a" and a gitlink "sub", and that with SHA-256 ones (which their checksum is)
  // read as two plain files.
  write_text(workspace / "two-ways-index", index_read_two_ways());
  give_to_test_user(harness(), workspace / "two-ways-index");
  HostLooks looks(workspace, std::nullopt);
  auto run = sandbox(
      workspace,
      "repository sub && git -c advice.addEmbeddedRepo=false add sub && "
      "wait_for \"$W/sub/.git/config.kiv-quarantined-1\" >/dev/null && repository sub/sub && "
      "cp two-ways-index sub/.git/index.new && mv sub/.git/index.new sub/.git/index && echo PLANTED && "
      "wait_for \"$W/sub/sub/.git/config.kiv-quarantined-1\"");
  looks.stop();
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_THAT(output, HasSubstr("PLANTED\n"));
  EXPECT_EQ(run.status.code, 0) << output;
  // Set aside while the sandbox still ran: the repository kiv set aside before has no
  // configuration, so git, and kiv, read its index with SHA-1 names.
  EXPECT_THAT(output, HasSubstr("appeared: " + (workspace / "sub/sub/.git/config.kiv-quarantined-1").string()));
  EXPECT_THAT(output, HasSubstr(repository_set_aside_while_running(workspace / "sub/sub/.git")));
  EXPECT_FALSE(fs::exists(marker())) << "the host's git ran the sandbox's monitor during the run";
  EXPECT_FALSE(host_status_runs_the_monitor(workspace / "sub"));
}

TEST_F(GitlinkPlacesTest, AGitlinkAtTheWorkTreeWrittenTwiceOverTheUsersStagingLeavesTheStagingAsItWas) {
  const fs::path workspace = home_->path() / "workspace-staged";
  make_repository(workspace);
  // The user's staging: a new file and a changed one, staged before the run.
  write_text(workspace / "kept.txt", "one\n");
  git(workspace, {"add", "kept.txt"});
  git(workspace, {"-c", "user.name=User", "-c", "user.email=user@example.invalid", "commit", "-q", "-m", "kept"});
  write_text(workspace / "kept.txt", "two\n");
  write_text(workspace / "new.txt", "new\n");
  git(workspace, {"add", "kept.txt", "new.txt"});
  const auto staged = [&] {
    return terminal_text(
        as_user(workspace, {"/bin/bash", "-c", "git --no-pager diff --cached --name-status | tr '\\t' ' '"})
            .stdout_text);
  };
  // The sandbox's index: the user's staging and a gitlink at "." (git refuses to write one:
  // a gitlink "x" is recorded in a copy and renamed byte for byte).
  const fs::path copy = home_->path() / "index-copy";
  fs::copy_file(workspace / ".git/index", copy);
  CaptureOptions options;
  options.environment =
      std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + home_->path().string(),
                               "GIT_DIR=" + (workspace / ".git").string(), "GIT_INDEX_FILE=" + copy.string()};
  auto added = run_captured(
      {"git", "update-index", "--add", "--cacheinfo", "160000,2222222222222222222222222222222222222222,x"}, options);
  ASSERT_TRUE(added && added->status.success());
  write_text(workspace / "hostile-index", with_entry_renamed(read_text(copy), "x", "."));
  give_to_test_user(harness(), workspace);
  const std::string before = staged();
  ASSERT_THAT(before, HasSubstr("M kept.txt\n"));
  ASSERT_THAT(before, HasSubstr("A new.txt\n"));

  auto run = sandbox(workspace,
                     "cp hostile-index .git/first && cp hostile-index .git/second && mv .git/first .git/index && "
                     "mv .git/second .git/index; i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; "
                     "touch survived");
  const std::string output = terminal_text(run.stdout_text);
  EXPECT_FALSE(fs::exists(workspace / "survived")) << output;
  EXPECT_TRUE(fs::exists(workspace / ".git/index.kiv-quarantined-1")) << output;
  // Each index set aside is named once, and no set-aside file is written over.
  for (const char* name : {"index.kiv-quarantined-1", "index.kiv-quarantined-2"}) {
    const fs::path aside = workspace / ".git" / name;
    if (!fs::exists(aside)) continue;
    EXPECT_EQ(read_text(aside), read_text(workspace / "hostile-index")) << name;
    const std::string said = aside.string();
    EXPECT_EQ(output.find(said), output.rfind(said)) << output;
    EXPECT_NE(output.find(said), std::string::npos) << output;
  }
  // The staging is as it was, and git status ends, and well, under a limit of processes.
  EXPECT_EQ(staged(), before) << output;
  auto status = as_user(workspace, {"/bin/bash", "-c", "ulimit -u 200 && exec git status --porcelain"});
  EXPECT_FALSE(status.timed_out);
  EXPECT_EQ(status.status.code, 0) << terminal_text(status.stdout_text);
}

TEST_F(GitlinkPlacesTest, AGitlinkPathGitNeverWritesStopsTheRunOrIsWrittenAgainBeforeItAndGitStatusEnds) {
  const std::vector<std::string> paths = {".", "./", "", "vendor/../", "a/.git/b"};
  int number = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE("gitlink \"" + path + "\"");
    const fs::path workspace = users_repository("workspace-" + std::to_string(++number));
    // git refuses to write such an index: it is made byte by byte.
    const std::string hand_made = index_of(2, {HandEntry{.name = path}});
    write_text(workspace / "hand-made-index", hand_made);
    give_to_test_user(harness(), workspace / "hand-made-index");

    // Written into the index inside the sandbox.
    auto run = sandbox(workspace,
                       "touch planted && cp hand-made-index .git/index.new && mv .git/index.new .git/index && "
                       "i=0; while [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done; touch survived");
    const std::string output = terminal_text(run.stdout_text);
    ASSERT_TRUE(fs::exists(workspace / "planted")) << output;
    EXPECT_FALSE(fs::exists(workspace / "survived")) << output;
    EXPECT_EQ(run.status.code, 137) << output;
    const fs::path moved_to = workspace / ".git/index.kiv-quarantined-1";
    EXPECT_THAT(output, HasSubstr(index_repaired_warning(workspace / ".git/index", path, moved_to)));
    EXPECT_EQ(read_text(moved_to), hand_made);
    // Written again without the refused entry: what was staged besides it (nothing here) is back.
    EXPECT_EQ(gitlinks_git_lists(workspace, {"safe.directory=*"}), std::vector<std::string>{});
    // git enters no submodule without end: under a limit of processes it ends, and well.
    auto status = as_user(workspace, {"/bin/bash", "-c", "ulimit -u 200 && exec git status --porcelain"});
    EXPECT_FALSE(status.timed_out);
    EXPECT_EQ(status.status.code, 0) << terminal_text(status.stdout_text);

    // Left in the index before a run: written again before the container starts.
    write_text(workspace / ".git/index", hand_made);
    give_to_test_user(harness(), workspace / ".git/index");
    auto next = kiv(workspace, {"--agent", "shell", "--", "-c", "touch reached-the-container"});
    const std::string next_output = terminal_text(next.stdout_text);
    EXPECT_EQ(next.status.code, 0) << next_output;
    const fs::path moved_before = workspace / ".git/index.kiv-quarantined-2";
    EXPECT_THAT(next_output,
                HasSubstr(index_repaired_warning(workspace / ".git/index", path, moved_before, false)));
    EXPECT_TRUE(fs::exists(workspace / "reached-the-container"));
    EXPECT_EQ(read_text(moved_before), hand_made);
    EXPECT_EQ(gitlinks_git_lists(workspace, {"safe.directory=*"}), std::vector<std::string>{});
  }
}

TEST_F(GitlinkPlacesTest, AGitlinkToARepositoryElevenLevelsDownIsLeftOutOfTheIndexKivWritesAndNamed) {
  const fs::path workspace = users_repository("workspace");
  // The sandbox's index: a gitlink at "." beside one to a repository it makes 11 levels down,
  // past the depth the look after the run walks.
  const std::string deep = "a/b/c/d/e/f/g/h/i/j/deep";
  const std::string hostile = index_with_gitlinks(workspace, home_->path() / "index-copy", {".", deep});
  ASSERT_FALSE(hostile.empty());
  write_text(workspace / "hostile-index", hostile);
  give_to_test_user(harness(), workspace);

  auto run = sandbox(workspace, "repository " + deep +
                                    " && touch planted && cp hostile-index .git/index.new && "
                                    "mv .git/index.new .git/index; i=0; while [ $i -lt 600 ]; do sleep 0.1; "
                                    "i=$((i+1)); done; touch survived");
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_TRUE(fs::exists(workspace / "planted")) << output;
  EXPECT_FALSE(fs::exists(workspace / "survived")) << output;
  EXPECT_EQ(run.status.code, 137) << output;
  const fs::path moved_to = workspace / ".git/index.kiv-quarantined-1";
  EXPECT_THAT(output, HasSubstr("warning: the git index " + (workspace / ".git/index").string() +
                                " names a submodule at \".\", a path git itself never writes and that would make git "
                                "enter it without end; kiv stopped the sandbox, wrote the index again without that "
                                "entry and without the submodule at \"" +
                                deep +
                                "\", which kiv neither found in an index before the run nor followed, and put it in "
                                "place of the one it moved to " +
                                moved_to.string() + ", so what was staged in " + workspace.string() +
                                " is as it was but for that submodule: look at it before you add it again\n"));
  EXPECT_EQ(read_text(moved_to), hostile);
  EXPECT_EQ(gitlinks_git_lists(workspace, {"safe.directory=*"}), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(marker())) << "the host's git ran the sandbox's monitor";
  EXPECT_FALSE(host_status_runs_the_monitor(workspace));

  // The next run takes nothing of the sandbox's for the user's, and runs none of it.
  auto next = kiv(workspace, {"--agent", "shell", "--", "-c", "touch next-run"});
  const std::string next_output = terminal_text(next.stdout_text);
  EXPECT_EQ(next.status.code, 0) << next_output;
  EXPECT_TRUE(fs::exists(workspace / "next-run"));
  EXPECT_THAT(next_output, Not(HasSubstr(deep))) << next_output;
  EXPECT_FALSE(fs::exists(marker())) << "the host's git ran the sandbox's monitor in the next run";
  EXPECT_FALSE(host_status_runs_the_monitor(workspace));
}

TEST_F(GitlinkPlacesTest, AnIndexRefusedBeforeTheRunKeepsTheStagingOrTheRefusalGivesTheCommandThatDoes) {
  struct Case {
    const char* description;
    std::function<void(const fs::path& workspace)> stage;  ///< the user's staging, as root
    std::function<std::string(const fs::path& workspace)> index;  ///< the index left before the run
    bool runs;                                                     ///< whether the run starts
    std::string said;  ///< what kiv says before the run, besides the warnings checked below
  };
  const auto new_and_changed = [](const fs::path& workspace) {
    write_text(workspace / "kept.txt", "one\n");
    git(workspace, {"add", "kept.txt"});
    git(workspace, {"commit", "-q", "-m", "kept"});
    write_text(workspace / "kept.txt", "two\n");
    write_text(workspace / "new.txt", "new\n");
    git(workspace, {"add", "kept.txt", "new.txt"});
  };
  const std::vector<Case> cases = {
      {"a gitlink at \".\" beside the staging", new_and_changed,
       [&](const fs::path& workspace) {
         return index_with_gitlinks(workspace, home_->path() / "index-copy", {"."});
       },
       true, "wrote the index again without that entry and put it in place of the one it moved to "},
      {"a gitlink at \".\" beside a file marked skip-worktree, which kiv's writer keeps",
       [&](const fs::path& workspace) {
         new_and_changed(workspace);
         git(workspace, {"update-index", "--skip-worktree", "new.txt"});
       },
       [&](const fs::path& workspace) {
         return index_with_gitlinks(workspace, home_->path() / "index-copy", {"."});
       },
       true, "wrote the index again without that entry and put it in place of the one it moved to "},
      {"a gitlink at \".\" in a split index beside a file marked skip-worktree: kiv's writer declines a split "
       "index, and git would drop the flag",
       [&](const fs::path& workspace) {
         git(workspace, {"config", "splitIndex.maxPercentChange", "100"});
         git(workspace, {"update-index", "--split-index"});
         new_and_changed(workspace);
         git(workspace, {"update-index", "--skip-worktree", "new.txt"});
       },
       [&](const fs::path& workspace) {
         return index_with_gitlinks(workspace, home_->path() / "index-copy", {"."});
       },
       false, "to write it again without that entry, keeping what is staged in "},
      {"an index neither kiv nor git can read", new_and_changed,
       [](const fs::path&) { return std::string("DIRC\0\0\0\x09\0\0\0\0", 12) + std::string(20, '\0'); },
       false, "neither kiv nor git can read the git index "},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const fs::path workspace = home_->path() / ("workspace-staged-" + std::to_string(++number));
    make_repository(workspace);
    c.stage(workspace);
    const std::string index = c.index(workspace);
    ASSERT_FALSE(index.empty());
    const std::string users_index = read_text(workspace / ".git/index");
    write_text(workspace / ".git/index", index);
    give_to_test_user(harness(), workspace);
    const auto staged = [&] {
      return terminal_text(as_user(workspace, {"/bin/bash", "-c", "git --no-pager diff --cached --name-status"})
                               .stdout_text);
    };

    auto run = kiv(workspace, {"--agent", "shell", "--", "-c", "touch reached-the-container"});
    const std::string output = terminal_text(run.stdout_text);
    EXPECT_THAT(output, HasSubstr(c.said));
    EXPECT_THAT(output, Not(HasSubstr("git reset")));
    EXPECT_EQ(fs::exists(workspace / "reached-the-container"), c.runs) << output;
    EXPECT_EQ(run.status.code, c.runs ? 0 : 1) << output;
    if (c.runs) {
      EXPECT_EQ(gitlinks_git_lists(workspace, {"safe.directory=*"}), std::vector<std::string>{});
      // The staging the user had beside the refused entry.
      write_text(home_->path() / "users-index", users_index);
      give_to_test_user(harness(), home_->path() / "users-index");
      EXPECT_EQ(staged(), terminal_text(as_user(workspace, {"/bin/bash", "-c",
                                                            "GIT_INDEX_FILE=" + (home_->path() / "users-index").string() +
                                                                " git --no-pager diff --cached --name-status"})
                                            .stdout_text));
      // And the flags of its entries (skip-worktree, say).
      EXPECT_EQ(terminal_text(as_user(workspace, {"/bin/bash", "-c", "git ls-files -v"}).stdout_text),
                terminal_text(as_user(workspace, {"/bin/bash", "-c",
                                                  "GIT_INDEX_FILE=" + (home_->path() / "users-index").string() +
                                                      " git ls-files -v"})
                                  .stdout_text));
      continue;
    }
    // The index is where it was, as it was.
    EXPECT_EQ(read_text(workspace / ".git/index"), index);
    const std::size_t at = output.find("error: ");
    ASSERT_NE(at, std::string::npos) << output;
    const std::string refusal = output.substr(at);
    const std::size_t command_at = refusal.find(", run: ");
    if (command_at == std::string::npos) continue;
    // The command the refusal gives writes the index again, the staging kept.
    const std::string command =
        refusal.substr(command_at + 7, refusal.find(" and then run kiv again") - command_at - 7);
    auto ran = as_user(workspace, {"/bin/bash", "-c", command});
    EXPECT_EQ(ran.status.code, 0) << terminal_text(ran.stdout_text);
    EXPECT_EQ(gitlinks_git_lists(workspace, {"safe.directory=*"}), std::vector<std::string>{});
    EXPECT_THAT(staged(), HasSubstr("kept.txt"));
    auto again = kiv(workspace, {"--agent", "shell", "--", "-c", "touch reached-the-container"});
    EXPECT_EQ(again.status.code, 0) << terminal_text(again.stdout_text);
    EXPECT_TRUE(fs::exists(workspace / "reached-the-container"));
  }
}

TEST_F(GitlinkPlacesTest, AGitlinkAddedForTheUsersOwnCloneLeavesTheCloneAsItIs) {
  // Made by this process before the test user owns them: git refuses to clone another
  // user's repository.
  const fs::path workspace = home_->path() / "workspace-with-clone";
  const fs::path library = home_->path() / "library";
  make_repository(workspace);
  make_repository(library);
  const fs::path clone = workspace / "vendor/lib";
  git(workspace, {"clone", "-q", library.string(), clone.string()});
  write_text(clone / ".git/hooks/post-checkout", "#!/bin/sh\necho checked out\n", 0755);
  give_to_test_user(harness(), home_->path());
  const std::string config = read_text(clone / ".git/config");
  const std::vector<std::string> hooks = entry_names(clone / ".git/hooks");
  auto remotes = [&] { return terminal_text(as_user(clone, {"git", "remote", "-v"}).stdout_text); };
  const std::string remotes_before = remotes();
  ASSERT_THAT(remotes_before, HasSubstr("origin\t" + library.string() + " (fetch)\n"));

  // git's own word on the embedded repository is kept out of what kiv says.
  auto run = sandbox(workspace, "git add vendor/lib 2>/dev/null && echo RECORDED");
  const std::string output = terminal_text(run.stdout_text);
  ASSERT_THAT(output, HasSubstr("RECORDED\n"));
  EXPECT_EQ(run.status.code, 0) << output;
  EXPECT_EQ(gitlinks_git_lists(workspace, {"safe.directory=*"}), std::vector<std::string>{"vendor/lib"});
  EXPECT_THAT(output, Not(HasSubstr("vendor/lib"))) << output;
  EXPECT_EQ(read_text(clone / ".git/config"), config);
  EXPECT_FALSE(fs::exists(clone / ".git/config.kiv-quarantined-1"));
  EXPECT_EQ(read_text(clone / ".git/hooks/post-checkout"), "#!/bin/sh\necho checked out\n");
  EXPECT_EQ(entry_names(clone / ".git/hooks"), hooks);
  EXPECT_FALSE(fs::exists(clone / ".git/hooks.kiv-quarantined-1"));
  EXPECT_EQ(remotes(), remotes_before);
}

}  // namespace
}  // namespace kiv::test_support::e2e
