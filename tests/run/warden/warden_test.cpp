// The warden is kiv itself under its hidden entry: these tests start the real program, tell it
// what to watch as a run does, and plant what would redirect the host's git, with kiv alive
// and after its death.

#include "run/warden/warden.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_protection/git_metadata_guard.h"
#include "git_protection/git_metadata_mounts.h"
#include "podman/container_watch.h"
#include "process/child_process.h"
#include "support/fake_podman.h"
#include "support/git_repo.h"
#include "support/wait_for.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::wait_for_condition;
using test_support::write_text;
using ::testing::HasSubstr;

/// A run's world: a repository as the workspace, its protected git directories as a plan
/// holds them, the census before the run, and a fake podman whose "rm" waits for the file "go".
class WardenTest : public test_support::FakePodmanTest {
 protected:
  void SetUp() override {
    work_ = fs::canonical(temp_.path()) / "work";
    test_support::make_repository(work_);
    install_script(
        "[[ $1 == rm ]] && { touch \"$(dirname \"$0\")/rm-called\"; while [[ ! -e \"$(dirname \"$0\")/go\" ]]; "
        "do sleep 0.01; done; }\nexit 0\n");
    CanonicalPaths paths;
    auto protection = protect_git_metadata(query_git_repository(work_),
                                           {GitMount{work_, work_.string(), MountMode::rw, "workspace"}}, paths);
    ASSERT_TRUE(protection.has_value());
    watch_ = protection->watch;
    census_ = take_workspace_census(work_, runtime(), {});
  }

  fs::path runtime() const { return temp_ / "run" / "kiv"; }

  /// kiv's runtime directory, private as kiv makes it.
  void make_runtime() const {
    fs::create_directories(runtime());
    fs::permissions(runtime(), fs::perms::owner_all);
  }
  fs::path podman_program() const { return fs::path(host().program); }
  fs::path files(pid_t owner) const { return container_files_directory(runtime(), static_cast<std::uint32_t>(owner)); }

  /// The brief a run `owner` gives for this world, and its descriptors.
  WardenBrief brief(pid_t owner, std::vector<int>& descriptors) const {
    WardenBrief told;
    told.podman = podman_program().string();
    told.container = "kiv-test";
    told.runtime_directory = runtime();
    told.process_id = static_cast<std::uint32_t>(owner);
    told.workspace = work_;
    told.common = watch_->common;
    for (const GitMetadataWatch::Directory& directory : watch_->directories) {
      told.directories.push_back({directory.path, directory.absent, static_cast<bool>(directory.fd)});
      if (directory.fd) descriptors.push_back(directory.fd.get());
    }
    return told;
  }

  /// The warning about `name` planted in the workspace's git directory and moved aside.
  std::string moved(const std::string& name) const {
    return "warning: the sandbox created " + (work_ / ".git" / name).string() +
           ", which would make git take its hooks or configuration from elsewhere; kiv moved it to " +
           (work_ / ".git" / name).string() + ".kiv-quarantined-1";
  }

  fs::path work_;
  std::shared_ptr<const GitMetadataWatch> watch_;
  RecordedGitCensus census_;
};

TEST_F(WardenTest, WhileKivLivesItsWarningsArePrintedAndItLooksAfterTheRunWhenTold) {
  make_runtime();
  std::string printed = test_support::capture_stderr([&] {
    auto warden = Warden::start(KIV_BINARY, files(getpid()));
    ASSERT_TRUE(warden.has_value()) << warden.error().display();
    std::vector<int> descriptors;
    bool lost = false;
    ASSERT_TRUE(
        (*warden)->brief(brief(getpid(), descriptors), descriptors, census_.record.pieces(), [&lost] { lost = true; }));
    write_text(work_ / ".git/commondir", "../elsewhere\n");
    ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git/commondir"); }));
    test_support::make_repository(work_ / "made");
    (*warden)->container_ended();
    const Warnings look = (*warden)->after_run();
    ASSERT_EQ(look.lines.size(), 1u);
    EXPECT_THAT(look.lines.front(), HasSubstr((work_ / "made/.git").string() + " appeared in the workspace"));
    EXPECT_FALSE((*warden)->lost());
    EXPECT_FALSE(lost);
  });
  // Passed on while the sandbox ran, before the look's own.
  EXPECT_THAT(printed, HasSubstr(moved("commondir")));
  EXPECT_TRUE(fs::exists(work_ / "made/.git.kiv-quarantined-1/config"));
}

TEST_F(WardenTest, AfterKivDiesItGoesOnWatchingThenLooksRemovesTheContainerAndKeepsItsWarnings) {
  make_runtime();
  // "kiv": a process that starts the warden, tells it what to watch and waits to be killed.
  int ready[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  const pid_t owner = fork();
  if (owner == 0) {
    close(ready[0]);
    pid_t warden_pid = -1;
    auto warden = Warden::start(KIV_BINARY, files(getpid()));
    if (warden) {
      std::vector<int> descriptors;
      if ((*warden)->brief(brief(getpid(), descriptors), descriptors, census_.record.pieces(), {})) {
        warden_pid = (*warden)->pid();
      }
    }
    (void)!write(ready[1], &warden_pid, sizeof warden_pid);
    for (;;) pause();
  }
  close(ready[1]);
  pid_t warden_pid = -1;
  ASSERT_EQ(read(ready[0], &warden_pid, sizeof warden_pid), static_cast<ssize_t>(sizeof warden_pid));
  close(ready[0]);
  ASSERT_GT(warden_pid, 0);
  const UniqueFd warden_end = open_pidfd(warden_pid);
  ASSERT_TRUE(warden_end);
  ASSERT_EQ(kill(owner, SIGKILL), 0);
  ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
  // The warden removes the container (podman waits here) before it looks after the run: a
  // name planted now meets the same watch.
  ASSERT_TRUE(wait_for_condition([&] { return fs::exists(podman_program().parent_path() / "rm-called"); }));
  write_text(work_ / ".git/commondir", "../elsewhere\n");
  ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git/commondir"); }));
  test_support::make_repository(work_ / "made");
  write_text(podman_program().parent_path() / "go", "");
  pollfd ended{warden_end.get(), POLLIN, 0};
  ASSERT_EQ(poll(&ended, 1, static_cast<int>(test_support::CONDITION_LIMIT.count())), 1);
  const std::string kept = read_text(runtime() / ("kiv-run-warnings." + std::to_string(owner)));
  EXPECT_THAT(kept, HasSubstr(moved("commondir")));
  EXPECT_THAT(kept, HasSubstr((work_ / "made/.git").string() + " appeared in the workspace"));
  EXPECT_TRUE(fs::exists(work_ / "made/.git.kiv-quarantined-1/config"));
  EXPECT_THAT(calls(), ::testing::Contains(HasSubstr("rm --force --ignore --time 3 kiv-test")));
  // What the run left is gone but the warnings kept for the next run (and the census kept
  // for the next run's look).
  for (const auto& entry : fs::directory_iterator(runtime())) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("kiv-git-census-cache")) continue;
    EXPECT_EQ(name, "kiv-run-warnings." + std::to_string(owner)) << entry.path();
  }
}

}  // namespace
}  // namespace kiv
