#include "run/git_metadata_guard.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/test_support.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::make_repository;
using test_support::write_text;
using ::testing::HasSubstr;

/// A workspace, a private runtime directory, and records of runs in it.
class SettleKilledRunsTest : public ::testing::Test {
 protected:
  SettleKilledRunsTest() : root_(fs::canonical(temp_.path())), work_(root_ / "work"), runtime_(root_ / "run") {
    make_repository(work_);
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
  }

  /// Writes the census of `roots` taken now as the record of the run `process_id`.
  fs::path record(const GitCensusRoots& roots, pid_t process_id) const {
    const fs::path path =
        runtime_ / (git_census_record_prefix(roots.workspace) + std::to_string(static_cast<long>(process_id)));
    write_text(path, git_census_record(take_git_census(roots)), 0600);
    return path;
  }

  test_support::TempDir temp_;
  fs::path root_;
  fs::path work_;
  fs::path runtime_;
};

TEST_F(SettleKilledRunsTest, AKilledRunsRecordIsFinishedAndGoesWhileALiveRunsAndAnotherWorkspacesStay) {
  const pid_t gone = test_support::ended_process_id();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt}, gone);
  const fs::path live = record(GitCensusRoots{work_, std::nullopt}, 1);
  make_repository(root_ / "other");
  const fs::path other = record(GitCensusRoots{root_ / "other", std::nullopt}, gone);
  // What the killed run's sandbox created, and what the other workspace's did.
  make_repository(work_ / "planted");
  make_repository(root_ / "other/planted");

  const std::string printed =
      test_support::capture_stderr([&] { settle_killed_runs(runtime_, work_ / "planted/..", 4242); });
  EXPECT_THAT(printed, HasSubstr("warning: the sandbox created the git repository " +
                                 (work_ / "planted/.git").string() + "; kiv renamed its config"));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("other")));
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(work_ / "planted/.git/config.kiv-quarantined"));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(root_ / "other/planted/.git/config"));
}

TEST_F(SettleKilledRunsTest, AKilledRunsRecordWaitsWhileItsContainerIsStillBeingRemoved) {
  const pid_t gone = test_support::ended_process_id();
  const fs::path killed = record(GitCensusRoots{work_, std::nullopt}, gone);
  make_repository(work_ / "planted");
  const fs::path container_files = runtime_ / ("kiv-container-" + std::to_string(static_cast<long>(gone)));
  fs::create_directory(container_files);

  EXPECT_EQ(test_support::capture_stderr([&] { settle_killed_runs(runtime_, work_, 4242); }), "");
  EXPECT_TRUE(fs::exists(killed));
  EXPECT_TRUE(fs::exists(work_ / "planted/.git/config"));

  fs::remove(container_files);
  EXPECT_THAT(test_support::capture_stderr([&] { settle_killed_runs(runtime_, work_, 4242); }),
              HasSubstr((work_ / "planted/.git").string() + "; kiv renamed its config"));
  EXPECT_FALSE(fs::exists(killed));
}

TEST_F(SettleKilledRunsTest, ARecordThatCannotBeReadGoesWithoutAWord) {
  const fs::path broken = runtime_ / (git_census_record_prefix(work_) +
                                      std::to_string(static_cast<long>(test_support::ended_process_id())));
  write_text(broken, "not a record", 0600);
  EXPECT_EQ(test_support::capture_stderr([&] { settle_killed_runs(runtime_, work_, 4242); }), "");
  EXPECT_FALSE(fs::exists(broken));
}

}  // namespace
}  // namespace kiv
