// While the sandbox runs, every place the host's git enters through a gitlink stays out of the
// sandbox's reach, however the index is written and whenever the repository appears there.
// Driven through the watcher that owns the gitlink watch, on real repositories and real git.

#include "git_protection/gitlink_watch.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_protection/git_metadata_guard.h"
#include "git_protection/git_metadata_watcher.h"
#include "process/child_process.h"
#include "support/git_repo.h"
#include "support/hand_made_index.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/directory_fd.h"
#include "util/unique_fd.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using test_support::git;
using test_support::make_repository;
using test_support::read_text;
using test_support::wait_for_condition;
using test_support::write_text;
using ::testing::HasSubstr;

constexpr const char* SOME_COMMIT = "2222222222222222222222222222222222222222";

// Public: the cases of a table act on the fixture.
class GitlinkWatchTest : public ::testing::Test {
 public:
  GitlinkWatchTest() : root_(fs::canonical(temp_.path())), work_(root_ / "work") { make_repository(work_); }

  /// Starts the watcher as a run does: the plan's protection of the workspace's git
  /// directories, the census before the run, and the repository's index followed.
  void start(InotifyCalls calls = InotifyCalls::real()) {
    CanonicalPaths paths;
    auto protection = protect_git_metadata(query_git_repository(work_),
                                           {GitMount{work_, work_.string(), MountMode::rw, "workspace"}}, paths,
                                           found_git_directories(before()));
    ASSERT_TRUE(protection.has_value());
    watch_ = protection->watch;
    const GitCensus census = before();
    auto work_tree = open_directory_at(AT_FDCWD, work_.c_str());
    ASSERT_TRUE(work_tree.has_value());
    SandboxStop stop;
    stop.processes = [this]() -> Result<void> {
      ++stops_;
      return {};
    };
    stop.container = []() -> Result<void> { return {}; };
    watcher_ = std::make_unique<GitMetadataWatcher>(
        watch_, stop, calls, WorkTreeIndex{work_, std::move(*work_tree), work_ / ".git", work_},
        known_git_entries(census), census.taken);
  }

  GitCensus before() const { return take_git_census_since(GitCensusRoots{work_, std::nullopt, std::nullopt}, nullptr); }

  /// A repository at `directory` whose configuration runs a monitor that leaves "monitor-ran"
  /// in the workspace when git runs it.
  void make_planted_repository(const fs::path& directory) {
    make_repository(directory);
    write_text(work_ / "monitor", "#!/bin/sh\ntouch \"" + work_.string() + "/monitor-ran\"\n", 0755);
    std::ofstream(directory / ".git/config", std::ios::app) << "[core]\n\tfsmonitor = " << (work_ / "monitor").string()
                                                            << "\n";
  }

  /// The workspace's index with the gitlink `path` added, made by git in a copy: the index itself
  /// is not written.
  std::string index_with_gitlink(const std::string& path) {
    const fs::path scratch = root_ / "scratch-index";
    fs::copy_file(work_ / ".git/index", scratch, fs::copy_options::overwrite_existing);
    CaptureOptions options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + root_.string(),
                                                   "GIT_DIR=" + (work_ / ".git").string(),
                                                   "GIT_INDEX_FILE=" + scratch.string()};
    auto made = run_captured(
        {"git", "update-index", "--add", "--cacheinfo", std::string("160000,") + SOME_COMMIT + "," + path}, options);
    EXPECT_TRUE(made && made->status.success());
    return read_text(scratch);
  }

  void add_gitlink(const std::string& path) {
    git(work_, {"update-index", "--add", "--cacheinfo", std::string("160000,") + SOME_COMMIT + "," + path});
  }

  /// Whether the host's `git status` in the workspace runs what the planted repositories name.
  bool host_status_runs_the_monitor() {
    fs::remove(work_ / "monitor-ran");
    (void)run_captured({"git", "-C", work_.string(), "status", "--porcelain"});
    return fs::exists(work_ / "monitor-ran");
  }

  std::string stop_watching() {
    watcher_->stop();
    watcher_.reset();
    return {};
  }

  test_support::TempDir temp_;
  fs::path root_;
  fs::path work_;
  std::shared_ptr<const GitMetadataWatch> watch_;
  std::unique_ptr<GitMetadataWatcher> watcher_;
  std::atomic<int> stops_ = 0;
};

TEST_F(GitlinkWatchTest, ARepositoryAddedAsASubmoduleIsSetAsideHoweverTheIndexOrTheRepositoryArrives) {
  struct Case {
    const char* description;
    /// What the sandbox does while the watch runs.
    std::function<void(GitlinkWatchTest&)> act;
    /// The git directory that must end up set aside, below the workspace.
    std::string set_aside;
    /// Before the run: how the user's repository keeps its index.
    std::vector<std::string> user_setting = {};
  };
  const std::vector<Case> cases = {
      {"the index renamed in by git",
       [](GitlinkWatchTest& t) {
         t.make_planted_repository(t.work_ / "sub");
         t.add_gitlink("sub");
       },
       "sub/.git"},
      {"the index written in place",
       [](GitlinkWatchTest& t) {
         t.make_planted_repository(t.work_ / "sub");
         // One write over the old bytes, as `cat new > .git/index` does.
         write_text(t.work_ / ".git/index", t.index_with_gitlink("sub"));
       },
       "sub/.git"},
      {"a split index",
       [](GitlinkWatchTest& t) {
         t.make_planted_repository(t.work_ / "sub");
         t.add_gitlink("sub");
       },
       "sub/.git", {"update-index", "--split-index"}},
      {"the gitlink first, the repository renamed into it a moment later",
       [](GitlinkWatchTest& t) {
         fs::create_directories(t.work_ / "sub");
         t.make_planted_repository(t.work_ / "elsewhere");
         t.add_gitlink("sub");
         fs::rename(t.work_ / "elsewhere/.git", t.work_ / "sub/.git");
       },
       "sub/.git"},
      {"a parent renamed into place",
       [](GitlinkWatchTest& t) {
         t.make_planted_repository(t.work_ / "tmp/b/sub");
         t.add_gitlink("a/b/sub");
         fs::rename(t.work_ / "tmp", t.work_ / "a");
       },
       "a/b/sub/.git"},
      {"a .git file leading to a repository elsewhere in the workspace",
       [](GitlinkWatchTest& t) {
         t.make_planted_repository(t.work_ / "hidden");
         fs::create_directories(t.work_ / "sub");
         write_text(t.work_ / "sub/.git", "gitdir: ../hidden/.git\n");
         t.add_gitlink("sub");
       },
       "hidden/.git"},
      {"a .git link leading to a repository elsewhere in the workspace",
       [](GitlinkWatchTest& t) {
         t.make_planted_repository(t.work_ / "hidden");
         fs::create_directories(t.work_ / "sub");
         fs::create_directory_symlink("../hidden/.git", t.work_ / "sub/.git");
         t.add_gitlink("sub");
       },
       "hidden/.git"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    fs::remove_all(work_);
    make_repository(work_);
    if (!c.user_setting.empty()) git(work_, c.user_setting);
    stops_ = 0;
    std::string printed = test_support::capture_stderr([&] {
      start();
      c.act(*this);
      ASSERT_TRUE(wait_for_condition([&] { return fs::exists(work_ / c.set_aside / "config.kiv-quarantined-1"); }));
      EXPECT_FALSE(host_status_runs_the_monitor());
      stop_watching();
    });
    EXPECT_FALSE(fs::exists(work_ / c.set_aside / "config"));
    EXPECT_EQ(stops_, 0);
    EXPECT_THAT(printed, HasSubstr("warning: the git repository " + (work_ / c.set_aside).string() +
                                   " appeared in the workspace during the run"));
  }
}

TEST_F(GitlinkWatchTest, AnIndexChangedThroughASharedMappingIsReadAgain) {
  // A file entry at "sub" that a store into the mapped index turns into a gitlink: no write
  // call, so inotify tells nothing; only the index's change time moves.
  git(work_, {"update-index", "--add", "--cacheinfo", std::string("100644,") + SOME_COMMIT + ",sub"});
  std::string printed = test_support::capture_stderr([&] {
    start();
    make_planted_repository(work_ / "sub");
    UniqueFd index(open((work_ / ".git/index").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(index);
    struct stat status {};
    ASSERT_EQ(fstat(index.get(), &status), 0);
    void* mapped = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                        index.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // The first entry's mode, after the 12-byte header and 24 bytes of its status: 0160000.
    auto* bytes = static_cast<unsigned char*>(mapped);
    bytes[12 + 24 + 2] = 0xe0;
    bytes[12 + 24 + 3] = 0x00;
    ASSERT_TRUE(wait_for_condition([&] { return fs::exists(work_ / "sub/.git/config.kiv-quarantined-1"); }));
    munmap(mapped, static_cast<std::size_t>(status.st_size));
    EXPECT_FALSE(host_status_runs_the_monitor());
    stop_watching();
  });
  EXPECT_THAT(printed, HasSubstr("appeared in the workspace during the run"));
}

TEST_F(GitlinkWatchTest, TheUsersOwnRepositoriesAreFollowedAndLeftAsTheyAre) {
  // A clone of the user's, and a submodule of the user's with a repository of its own inside.
  make_repository(work_ / "vendor/lib");
  git(work_ / "vendor/lib", {"remote", "add", "origin", "https://example.invalid/lib.git"});
  make_repository(work_ / "own");
  add_gitlink("own");
  const std::string lib_config = read_text(work_ / "vendor/lib/.git/config");
  std::string printed = test_support::capture_stderr([&] {
    start();
    // The sandbox names the user's clone as a submodule: nothing of it is touched.
    add_gitlink("vendor/lib");
    // Through the user's submodule's own index, a repository it makes is entered too.
    make_planted_repository(work_ / "own/deep");
    git(work_ / "own", {"update-index", "--add", "--cacheinfo", std::string("160000,") + SOME_COMMIT + ",deep"});
    ASSERT_TRUE(wait_for_condition([&] { return fs::exists(work_ / "own/deep/.git/config.kiv-quarantined-1"); }));
    stop_watching();
  });
  EXPECT_EQ(read_text(work_ / "vendor/lib/.git/config"), lib_config);
  EXPECT_TRUE(fs::exists(work_ / "vendor/lib/.git/hooks"));
  EXPECT_TRUE(fs::exists(work_ / "own/.git/config"));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr("vendor/lib")));
  EXPECT_THAT(printed, ::testing::Not(HasSubstr((work_ / "own/.git").string() + " ")));
  EXPECT_EQ(stops_, 0);
  EXPECT_FALSE(host_status_runs_the_monitor());
}

TEST_F(GitlinkWatchTest, AGitlinkGitNeverWritesStopsTheSandboxAndTheIndexIsMovedAside) {
  for (const std::string path : {".", "./", "", "vendor/../", "a/.git/b"}) {
    SCOPED_TRACE("gitlink \"" + path + "\"");
    fs::remove_all(work_);
    make_repository(work_);
    stops_ = 0;
    const std::string index = test_support::index_of(2, {{path}});
    std::string printed = test_support::capture_stderr([&] {
      start();
      write_text(work_ / ".git/index.new", index);
      fs::rename(work_ / ".git/index.new", work_ / ".git/index");
      ASSERT_TRUE(wait_for_condition([&] { return fs::exists(work_ / ".git/index.kiv-quarantined-1"); }));
      stop_watching();
    });
    EXPECT_EQ(stops_, 1);
    EXPECT_FALSE(fs::exists(work_ / ".git/index"));
    EXPECT_EQ(read_text(work_ / ".git/index.kiv-quarantined-1"), index);
    EXPECT_THAT(printed, HasSubstr("warning: the git index " + (work_ / ".git/index").string() +
                                   " names a submodule at \"" + path +
                                   "\", a path git itself never writes and that would make git enter it without end; "
                                   "kiv stopped the sandbox and moved the index to " +
                                   (work_ / ".git/index.kiv-quarantined-1").string() +
                                   ": run `git reset` (or `git read-tree HEAD`) there to rebuild it\n"));
    auto status = run_captured({"git", "-C", work_.string(), "status", "--porcelain"});
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->status.success()) << status->stderr_text;
  }
}

TEST_F(GitlinkWatchTest, AnIndexNeitherKivNorGitCanReadStopsTheSandbox) {
  std::string printed = test_support::capture_stderr([&] {
    start();
    write_text(work_ / ".git/index", std::string("DIRC\0\0\0\x09\0\0\0\0", 12) + std::string(20, '\0'));
    ASSERT_TRUE(wait_for_condition([&] { return stops_ > 0; }));
    stop_watching();
  });
  EXPECT_EQ(stops_, 1);
  EXPECT_THAT(printed, HasSubstr("warning: neither kiv nor git can read the git index " +
                                 (work_ / ".git/index").string()));
}

TEST_F(GitlinkWatchTest, WithoutInotifyTheGitlinksAreLookedAtEveryPollInterval) {
  InotifyCalls no_instance{[](int) {
                             errno = EMFILE;
                             return -1;
                           },
                           InotifyCalls::real().add_watch};
  fs::create_directories(work_ / "sub");
  add_gitlink("sub");
  (void)test_support::capture_stderr([&] {
    start(no_instance);
    EXPECT_TRUE(watcher_->polling());
    make_planted_repository(work_ / "elsewhere");
    fs::rename(work_ / "elsewhere/.git", work_ / "sub/.git");
    ASSERT_TRUE(wait_for_condition([&] { return fs::exists(work_ / "sub/.git/config.kiv-quarantined-1"); }));
    stop_watching();
  });
  EXPECT_FALSE(host_status_runs_the_monitor());
}

}  // namespace
}  // namespace kiv
