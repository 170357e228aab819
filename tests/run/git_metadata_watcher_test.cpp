#include "run/git_metadata_watcher.h"

#include <atomic>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/test_support.h"
#include "support/wait_for.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::make_repository;
using test_support::read_text;
using test_support::wait_for_condition;
using test_support::write_text;

/// A repository's protected git directory as a run holds it, and a stand-in for stopping the
/// sandbox that counts how often it was asked.
class GitMetadataWatcherTest : public ::testing::Test {
 protected:
  GitMetadataWatcherTest() : root_(fs::canonical(temp_.path())), work_(root_ / "work") {
    make_repository(work_);
    CanonicalPaths paths;
    auto protection = protect_git_metadata(query_git_repository(work_),
                                           {PlanMount{work_, work_.string(), MountMode::rw, "workspace"}}, paths);
    EXPECT_TRUE(protection.has_value());
    if (protection) watch_ = protection->watch;
  }

  GitMetadataWatcher::StopSandbox counting_stop() {
    return [this]() -> Result<void> {
      ++stops_;
      return {};
    };
  }

  test_support::TempDir temp_;
  fs::path root_;
  fs::path work_;
  std::shared_ptr<const GitMetadataWatch> watch_;
  std::atomic<int> stops_ = 0;
};

TEST_F(GitMetadataWatcherTest, ARedirectingFileIsRemovedAsItAppearsAndTheSandboxIsStoppedOnce) {
  struct Case {
    const char* description;
    std::string name;
    std::function<void(const fs::path& git_dir, const fs::path& elsewhere)> plant;
  };
  const std::vector<Case> cases = {
      {"commondir written", "commondir",
       [](const fs::path& git_dir, const fs::path& elsewhere) {
         write_text(git_dir / "commondir", elsewhere.string() + "\n");
       }},
      {"config.worktree moved in", "config.worktree",
       [](const fs::path& git_dir, const fs::path& elsewhere) {
         write_text(elsewhere / "prepared", "[core]\n\tfsmonitor = true\n");
         fs::rename(elsewhere / "prepared", git_dir / "config.worktree");
       }},
      {"commondir as a link", "commondir",
       [](const fs::path& git_dir, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, git_dir / "commondir");
       }},
      {"commondir as a directory", "commondir",
       [](const fs::path& git_dir, const fs::path&) { fs::create_directory(git_dir / "commondir"); }},
  };
  const fs::path elsewhere = root_ / "elsewhere";
  write_text(elsewhere / "config", "[core]\n\tfsmonitor = true\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    stops_ = 0;
    std::string printed = test_support::capture_stderr([&] {
      GitMetadataWatcher watcher(watch_, counting_stop());
      c.plant(work_ / ".git", elsewhere);
      ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(fs::symlink_status(work_ / ".git" / c.name)); }));
      // A second one, once the sandbox has been stopped, is removed too and stops nothing.
      write_text(work_ / ".git" / c.name, "again\n");
      ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git" / c.name); }));
      watcher.stop();
    });
    EXPECT_EQ(stops_, 1);
    const std::string line = "warning: the sandbox created " + (work_ / ".git" / c.name).string() +
                             ", which would make git take its hooks or configuration from elsewhere; kiv removed it "
                             "and stopped the sandbox\n";
    EXPECT_EQ(printed, line + line);
    EXPECT_EQ(read_text(elsewhere / "config"), "[core]\n\tfsmonitor = true\n");
  }
}

TEST_F(GitMetadataWatcherTest, OtherNamesAreLeftAloneAndNothingIsStopped) {
  std::string printed = test_support::capture_stderr([&] {
    GitMetadataWatcher watcher(watch_, counting_stop());
    write_text(work_ / ".git/COMMIT_EDITMSG", "message\n");
    write_text(work_ / ".git/commondir.lock", "");
    // What the watcher sees after these is seen after them: once "commondir" is gone, the
    // names before it were looked at.
    write_text(work_ / ".git/commondir", "x\n");
    ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git/commondir"); }));
    watcher.stop();
  });
  EXPECT_TRUE(fs::exists(work_ / ".git/COMMIT_EDITMSG"));
  EXPECT_TRUE(fs::exists(work_ / ".git/commondir.lock"));
  EXPECT_EQ(stops_, 1);
  EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("COMMIT_EDITMSG")));
}

TEST_F(GitMetadataWatcherTest, ASandboxThatCannotBeStoppedIsSaidToBeRunningOnAndStoppedWithTheNextFile) {
  std::atomic<int> attempts = 0;
  std::string printed = test_support::capture_stderr([&] {
    GitMetadataWatcher watcher(watch_, [&attempts]() -> Result<void> {
      if (++attempts == 1) return fail("no such container");
      return {};
    });
    for (const char* name : {"config.worktree", "commondir", "config.worktree"}) {
      write_text(work_ / ".git" / name, "");
      ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git" / name); }));
    }
    watcher.stop();
  });
  EXPECT_EQ(attempts, 2);
  const std::string planted = "warning: the sandbox created " + work_.string() + "/.git/";
  const std::string removed = ", which would make git take its hooks or configuration from elsewhere; kiv removed it";
  EXPECT_EQ(printed, planted + "config.worktree" + removed +
                         "\nwarning: kiv could not stop the sandbox: no such container\n" + planted + "commondir" +
                         removed + " and stopped the sandbox\n" + planted + "config.worktree" + removed +
                         " and stopped the sandbox\n");
}

}  // namespace
}  // namespace kiv
