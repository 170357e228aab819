// While the sandbox runs, every place the host's git enters through a gitlink stays out of the
// sandbox's reach, however the index is written and whenever the repository appears there.
// Driven through the watcher that owns the gitlink watch, on real repositories and real git.

#include "git_protection/gitlink_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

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
#include "util/file_io.h"
#include "util/temporary_file.h"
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
  void start(InotifyCalls calls = InotifyCalls::real(), GitMetadataWatcherOptions options = {}) {
    CanonicalPaths paths;
    auto protection =
        protect_git_metadata(query_git_repository(work_), {GitMount{work_, work_.string(), MountMode::rw, "workspace"}},
                             paths, found_git_directories(before()));
    ASSERT_TRUE(protection.has_value());
    watch_ = protection->watch;
    const GitCensus census = before();
    auto work_tree = open_directory_at(AT_FDCWD, work_.c_str());
    ASSERT_TRUE(work_tree.has_value());
    SandboxStop stop;
    stop.processes = [this]() -> Result<void> {
      if (on_stop_) on_stop_();
      ++stops_;
      return {};
    };
    stop.container = []() -> Result<void> { return {}; };
    watcher_ = std::make_unique<GitMetadataWatcher>(watch_, stop, calls,
                                                    WorkTreeIndex{work_, std::move(*work_tree), work_ / ".git", work_},
                                                    known_git_entries(census), census.taken, std::move(options));
  }

  GitCensus before() const { return take_git_census_since(GitCensusRoots{work_, std::nullopt, std::nullopt}, nullptr); }

  /// A repository at `directory` whose configuration runs a monitor that leaves "monitor-ran"
  /// in the workspace when git runs it.
  void make_planted_repository(const fs::path& directory) {
    make_repository(directory);
    write_text(work_ / "monitor", "#!/bin/sh\ntouch \"" + work_.string() + "/monitor-ran\"\n", 0755);
    std::ofstream(directory / ".git/config", std::ios::app)
        << "[core]\n\tfsmonitor = " << (work_ / "monitor").string() << "\n";
  }

  /// The workspace's index with the gitlink `path` added, made by git in a copy: the index itself
  /// is not written.
  std::string index_with_gitlink(const std::string& path) {
    const fs::path scratch = root_ / "scratch-index";
    fs::copy_file(work_ / ".git/index", scratch, fs::copy_options::overwrite_existing);
    CaptureOptions options;
    options.environment =
        std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + root_.string(), "GIT_DIR=" + (work_ / ".git").string(),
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
  /// Runs where the sandbox's processes are stopped, on the thread that stops them.
  std::function<void()> on_stop_;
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
       "sub/.git",
       {"update-index", "--split-index"}},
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
    void* mapped =
        mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, index.get(), 0);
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

TEST_F(GitlinkWatchTest, AGitlinkGitNeverWritesStopsTheSandboxAndTheIndexIsReplacedByItsRepair) {
  for (const std::string path : {".", "./", "", "vendor/../", "a/.git/b"}) {
    SCOPED_TRACE("gitlink \"" + path + "\"");
    fs::remove_all(work_);
    make_repository(work_);
    stops_ = 0;
    const std::string index = test_support::index_of(2, {{path}});
    std::vector<IndexRepairRecord> repairs;
    std::string printed = test_support::capture_stderr([&] {
      start();
      write_text(work_ / ".git/index.new", index);
      fs::rename(work_ / ".git/index.new", work_ / ".git/index");
      ASSERT_TRUE(wait_for_condition([&] { return fs::exists(work_ / ".git/index.kiv-quarantined-1"); }));
      watcher_->stop();
      repairs = watcher_->index_repairs();
      stop_watching();
    });
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(read_text(work_ / ".git/index.kiv-quarantined-1"), index);
    // In its place, the index written again without the refused entry.
    EXPECT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{});
    // Said once, after the run, with what became of the staging.
    EXPECT_EQ(printed, "");
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_EQ(repairs.front().git_directory, work_ / ".git");
    EXPECT_EQ(repairs.front().work_tree, work_);
    EXPECT_EQ(repairs.front().set_aside_name, "index.kiv-quarantined-1");
    EXPECT_TRUE(repairs.front().sandbox_stopped);
    EXPECT_TRUE(repairs.front().repair.has_value());
    EXPECT_EQ(repairs.front().refused, std::vector<std::string>{path});
    auto status = run_captured({"git", "-C", work_.string(), "status", "--porcelain"});
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->status.success()) << status->stderr_text;
  }
}

TEST_F(GitlinkWatchTest, TheIndexIsNeverMissingWhileTheWatchRefusesOneAndTheRepairKeepsOnlyWhatWasFollowed) {
  write_text(work_ / "staged.txt", "staged\n");
  git(work_, {"add", "staged.txt"});
  add_gitlink("users/sub");
  make_planted_repository(work_ / "a/b/c/d/e/f/g/h/i/j/k/deep");
  // The sandbox's index: the user's staging, a gitlink at "." and one to the repository 11
  // levels down.
  const std::string hostile =
      test_support::index_with_gitlinks(work_, root_ / "scratch-index", {".", "a/b/c/d/e/f/g/h/i/j/k/deep"});
  ASSERT_FALSE(hostile.empty());

  start();
  std::atomic<bool> reading = true;
  std::atomic<int> missing = 0;
  std::atomic<int> reads = 0;
  std::thread reader([&] {
    while (reading) {
      UniqueFd opened(open((work_ / ".git/index").c_str(), O_RDONLY | O_CLOEXEC));
      if (!opened) ++missing;
      ++reads;
    }
  });
  write_text(work_ / ".git/index.new", hostile);
  fs::rename(work_ / ".git/index.new", work_ / ".git/index");
  const bool replaced = wait_for_condition([&] {
    return fs::exists(work_ / ".git/index.kiv-quarantined-1") &&
           read_text(work_ / ".git/index.kiv-quarantined-1") == hostile;
  });
  reading = false;
  reader.join();
  ASSERT_TRUE(replaced);
  watcher_->stop();
  const std::vector<IndexRepairRecord> repairs = watcher_->index_repairs();
  stop_watching();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(stops_, 1);
  // The user's gitlink stays; the one the watch never followed is left out and noted.
  EXPECT_EQ(test_support::gitlinks_git_lists(work_), std::vector<std::string>{"users/sub"});
  auto staged = run_captured({"git", "-C", work_.string(), "diff", "--cached", "--name-only"});
  ASSERT_TRUE(staged.has_value());
  EXPECT_THAT(staged->stdout_text, HasSubstr("staged.txt\n"));
  ASSERT_EQ(repairs.size(), 1u);
  EXPECT_EQ(repairs.front().left_out, std::vector<std::string>{"a/b/c/d/e/f/g/h/i/j/k/deep"});
  EXPECT_EQ(repairs.front().kept, std::vector<std::string>{"users/sub"});
  EXPECT_FALSE(host_status_runs_the_monitor());
}

/// Whether the index file at `index` names the gitlink `gitlink`, as kiv reads it; false when
/// there is none or it does not read.
bool index_names_gitlink(const fs::path& index, const std::string& gitlink) {
  auto content = read_file(index);
  if (!content) return false;
  auto gitlinks = parse_index_gitlinks(*content, {}, ObjectFormat::sha1);
  return gitlinks && std::find(gitlinks->paths.begin(), gitlinks->paths.end(), gitlink) != gitlinks->paths.end();
}

/// The index each synchronisation to disk looks at, and whether it then still named ".".
std::mutex index_at_sync_mutex;
fs::path index_at_sync;
std::vector<bool> refused_index_at_sync;

int sync_noting_the_index(int) {
  std::lock_guard lock(index_at_sync_mutex);
  refused_index_at_sync.push_back(index_names_gitlink(index_at_sync, "."));
  return 0;
}

TEST_F(GitlinkWatchTest, TheRefusedIndexIsReplacedBeforeTheWatchDoesAnythingSlowAndAHostReaderNeverSeesItThen) {
  write_text(work_ / "staged.txt", "staged\n");
  git(work_, {"add", "staged.txt"});
  make_planted_repository(work_ / "a/b/c/d/e/f/g/h/i/j/k/deep");
  const std::string hostile =
      test_support::index_with_gitlinks(work_, root_ / "scratch-index", {".", "a/b/c/d/e/f/g/h/i/j/k/deep"});
  ASSERT_FALSE(hostile.empty());
  const fs::path index = work_ / ".git/index";
  {
    std::lock_guard lock(index_at_sync_mutex);
    index_at_sync = index;
    refused_index_at_sync.clear();
  }
  ScopedSyncCall noting(sync_noting_the_index);

  // Stopping the sandbox's processes is the slow step (it looks through every process of the
  // machine): here it lasts until a host reader has read the index 50 times meanwhile.
  std::atomic<bool> stopping = false;
  std::atomic<int> reads_while_stopping = 0;
  std::atomic<int> refused_reads_while_stopping = 0;
  std::atomic<int> missing = 0;
  std::optional<bool> refused_in_place_at_stop;
  on_stop_ = [&] {
    refused_in_place_at_stop = index_names_gitlink(index, ".");
    stopping = true;
    EXPECT_TRUE(wait_for_condition([&] { return reads_while_stopping >= 50; }));
  };
  start();
  std::atomic<bool> reading = true;
  std::thread reader([&] {
    while (reading) {
      // A read counts for the stop when it began after the stop did.
      const bool during_stop = stopping;
      auto content = read_file(index);
      if (!content) {
        ++missing;
        continue;
      }
      if (!during_stop) continue;
      auto gitlinks = parse_index_gitlinks(*content, {}, ObjectFormat::sha1);
      if (!gitlinks || std::find(gitlinks->paths.begin(), gitlinks->paths.end(), ".") != gitlinks->paths.end()) {
        ++refused_reads_while_stopping;
      }
      ++reads_while_stopping;
    }
  });
  write_text(work_ / ".git/index.new", hostile);
  fs::rename(work_ / ".git/index.new", index);
  const bool stopped = wait_for_condition([&] { return stops_ == 1; });
  reading = false;
  reader.join();
  ASSERT_TRUE(stopped);
  stop_watching();

  // The exchange came first: when the stop began, the repair was in place, and no read begun
  // during the stop found the refused gitlink.
  ASSERT_TRUE(refused_in_place_at_stop.has_value());
  EXPECT_FALSE(*refused_in_place_at_stop);
  EXPECT_GE(reads_while_stopping, 50);
  EXPECT_EQ(refused_reads_while_stopping, 0);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(read_text(work_ / ".git/index.kiv-quarantined-1"), hostile);
  // Nothing waited for the disk with the refused index in place.
  std::lock_guard lock(index_at_sync_mutex);
  EXPECT_THAT(refused_index_at_sync, ::testing::Each(false));
  EXPECT_FALSE(host_status_runs_the_monitor());
}

/// The gitlink watch alone, driven by the test as its owner would drive it: its inotify events
/// read by hand after each step.
class DrivenGitlinkWatch {
 public:
  DrivenGitlinkWatch(const fs::path& work, GitlinkBounds bounds = {}, IndexReader reader = {}) {
    inotify_ = UniqueFd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    CanonicalPaths paths;
    auto protection = protect_git_metadata(query_git_repository(work),
                                           {GitMount{work, work.string(), MountMode::rw, "workspace"}}, paths);
    EXPECT_TRUE(protection.has_value());
    protection_ = protection->watch;
    const GitCensus census = take_git_census_since(GitCensusRoots{work, std::nullopt, std::nullopt}, nullptr);
    auto work_tree = open_directory_at(AT_FDCWD, work.c_str());
    GitlinkWatch::Owner owner;
    owner.stop_sandbox = [this] { ++stops; };
    owner.add_watch = [this](int fd) { return add(fd, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR); };
    owner.add_file_watch = [this](int fd) { return add(fd, IN_OPEN | IN_MODIFY | IN_CLOSE_WRITE); };
    owner.remove_watch = [this](int watch) { inotify_rm_watch(inotify_.get(), watch); };
    owner.watch_set_aside = [](const GitMetadataWatch::Directory&, const GitMetadataWatch::Directory*) {};
    owner.set_aside_done = [](const GitMetadataWatch::Directory&, const GitMetadataWatch::Directory*) {};
    owner.warn = [this](const std::string& line) { warnings.push_back(line); };
    owner.read_index = std::move(reader);
    watch_.emplace(WorkTreeIndex{work, std::move(*work_tree), work / ".git", work}, *protection_,
                   known_git_entries(census), census.taken, std::move(owner), bounds, known_pointer_digests(census));
    watch_->look_before_run();
  }

  GitlinkWatch& watch() { return *watch_; }

  /// Reads the events that arrived; whether one concerned the watch.
  bool events() {
    bool concerned = false;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t got = read(inotify_.get(), buffer, sizeof buffer);
      if (got <= 0) return concerned;
      for (ssize_t at = 0; at < got;) {
        inotify_event event{};
        std::memcpy(&event, buffer + at, sizeof event);
        const std::string name = event.len == 0 ? "" : std::string(buffer + at + sizeof event);
        at += static_cast<ssize_t>(sizeof event + event.len);
        if ((event.mask & IN_IGNORED) != 0) continue;
        const bool opened_only = (event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) == 0;
        if (watch_->concerns(event.wd, name, opened_only)) concerned = true;
      }
    }
  }

  int stops = 0;
  std::vector<std::string> warnings;

 private:
  int add(int fd, std::uint32_t mask) {
    return inotify_add_watch(inotify_.get(), ("/proc/self/fd/" + std::to_string(fd)).c_str(), mask);
  }

  UniqueFd inotify_;
  std::shared_ptr<const GitMetadataWatch> protection_;
  std::optional<GitlinkWatch> watch_;
};

TEST_F(GitlinkWatchTest, AnIndexIsLookedAtOnAClockOnlyWhileSomeoneHasItOpenForWriting) {
  DrivenGitlinkWatch driven(work_);
  // Nothing can change it without an event: nothing to look at on a clock.
  EXPECT_FALSE(driven.watch().next_look().has_value());
  // Read by someone (the host's git, or the watch itself): still nothing.
  { std::ifstream(work_ / ".git/index").get(); }
  EXPECT_FALSE(driven.events());
  driven.watch().look();
  EXPECT_FALSE(driven.watch().next_look().has_value());
  {
    // Open for writing: a store through a mapping would tell nobody, so it is looked at on a clock.
    UniqueFd writer(open((work_ / ".git/index").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    EXPECT_TRUE(driven.events());
    driven.watch().look();
    EXPECT_TRUE(driven.watch().next_look().has_value());
  }
  // Its writer gone, it is read once more and the clock stops.
  EXPECT_TRUE(driven.events());
  driven.watch().look();
  driven.watch().look();
  EXPECT_FALSE(driven.watch().next_look().has_value());
  EXPECT_EQ(driven.stops, 0);
}

TEST_F(GitlinkWatchTest, WhatTheUserHadIsFollowedWhateverItsSizeAndOnlyWhatAppearedCountsAgainstTheBounds) {
  // The user's own superproject: three gitlinked repositories, more than the bound below.
  for (const std::string name : {"a", "b", "c"}) {
    make_repository(work_ / name);
    add_gitlink(name);
  }
  // The user's own: the root and three more; one more may appear.
  GitlinkBounds bounds;
  bounds.before = {4, 3};
  bounds.allowed = {5, 20000};
  DrivenGitlinkWatch driven(work_, bounds);
  EXPECT_EQ(driven.stops, 0);
  EXPECT_TRUE(driven.warnings.empty());
  // One more is within the bound; a second is past it.
  make_repository(work_ / "d");
  add_gitlink("d");
  driven.events();
  driven.watch().look();
  EXPECT_EQ(driven.stops, 0);
  make_repository(work_ / "e");
  add_gitlink("e");
  driven.events();
  driven.watch().look();
  EXPECT_EQ(driven.stops, 1);
  ASSERT_FALSE(driven.warnings.empty());
  EXPECT_THAT(driven.warnings.back(),
              HasSubstr("warning: the git index " + (work_ / ".git/index").string() +
                        " leads git into more than 5 repositories through gitlinks (1 more than before the run); kiv "
                        "stopped the sandbox"));
}

TEST_F(GitlinkWatchTest, AnIndexPastItsBoundInBytesOrTimeStopsTheSandboxUnread) {
  struct Case {
    const char* description;
    std::function<void(const fs::path& git_directory)> make;
    GitlinkBounds bounds;
    IndexReader reader;
    std::string said;
  };
  GitlinkBounds small;
  small.index_bytes = [](const FileKey&) -> std::uint64_t { return 4096; };
  GitlinkBounds quick;
  quick.look_time = std::chrono::milliseconds(50);
  // A read that takes as long as it is given, as a huge index would.
  IndexReader slow = [](int fd, std::string_view name, const IndexReadLimits& limits,
                        std::optional<ObjectFormat> format) -> Result<IndexGitlinks> {
    std::error_code error;
    const fs::path read = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    if (limits.deadline && read.filename() == ".git" && read.parent_path().filename() == "sub") {
      while (std::chrono::steady_clock::now() <= *limits.deadline) std::this_thread::yield();
      return std::unexpected(Error("kiv could not read it in the time it has for it", ETIMEDOUT));
    }
    return read_index_gitlinks(fd, name, limits, format);
  };
  const std::vector<Case> cases = {
      {"a sparse index of a repository made during the run",
       [](const fs::path& git_directory) {
         UniqueFd index(open((git_directory / "index").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
         ASSERT_EQ(ftruncate(index.get(), 1LL << 30), 0);
       },
       small,
       {},
       "the git index is 1073741824 bytes, more than the 4096 bytes kiv reads of it"},
      {"an index that takes longer to read than a look may", [](const fs::path&) {}, quick, slow,
       "kiv could not read it in the time it has for it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    fs::remove_all(work_);
    make_repository(work_);
    DrivenGitlinkWatch driven(work_, c.bounds, c.reader);
    make_repository(work_ / "sub");
    c.make(work_ / "sub/.git");
    add_gitlink("sub");
    driven.events();
    driven.watch().look();
    EXPECT_GE(driven.stops, 1);
    EXPECT_THAT(
        driven.warnings,
        ::testing::Contains(HasSubstr("kiv stopped the sandbox: the git index " + (work_ / "sub/.git/index").string() +
                                      " is beyond what kiv reads while the sandbox runs (" + c.said)));
  }
}

TEST_F(GitlinkWatchTest, AKnownDotGitFileThatNowLeadsElsewhereIsNoLongerTheUsers) {
  // The user's submodule, its git directory kept elsewhere in the workspace.
  fs::create_directories(work_ / ".stash");
  git(work_, {"init", "-q", "--separate-git-dir", (work_ / ".stash/own.git").string(), (work_ / "own").string()});
  add_gitlink("own");
  DrivenGitlinkWatch driven(work_);
  EXPECT_TRUE(driven.warnings.empty());
  // Written over in place, as only a mount that failed would let the sandbox, to lead to a
  // repository of its own: the same file, leading elsewhere.
  make_planted_repository(work_ / "planted");
  const fs::path planted_git = work_ / ".stash/planted.git";
  fs::rename(work_ / "planted/.git", planted_git);
  {
    std::ofstream over(work_ / "own/.git", std::ios::in | std::ios::out | std::ios::trunc);
    over << "gitdir: ../.stash/planted.git\n";
  }
  driven.events();
  driven.watch().look(GitlinkWatch::Reading::all);
  EXPECT_TRUE(fs::exists(planted_git / "config.kiv-quarantined-1"));
  EXPECT_THAT(driven.warnings, ::testing::Contains(HasSubstr(planted_git.string() + " appeared in the workspace")));
  EXPECT_FALSE(host_status_runs_the_monitor());
}

TEST_F(GitlinkWatchTest, AnIndexNeitherKivNorGitCanReadStopsTheSandbox) {
  std::string printed = test_support::capture_stderr([&] {
    start();
    write_text(work_ / ".git/index", std::string("DIRC\0\0\0\x09\0\0\0\0", 12) + std::string(20, '\0'));
    ASSERT_TRUE(wait_for_condition([&] { return stops_ > 0; }));
    stop_watching();
  });
  EXPECT_EQ(stops_, 1);
  EXPECT_THAT(printed,
              HasSubstr("warning: neither kiv nor git can read the git index " + (work_ / ".git/index").string()));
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

TEST_F(GitlinkWatchTest, APlaceInotifyCannotWatchIsLookedAtEveryPollIntervalAndSaidOnce) {
  std::atomic<bool> refuse = false;
  const InotifyCalls calls{InotifyCalls::real().init, [&refuse](int fd, const char* path, std::uint32_t mask) {
                             if (refuse) {
                               errno = ENOSPC;
                               return -1;
                             }
                             return inotify_add_watch(fd, path, mask);
                           }};
  std::mutex mutex;
  std::vector<std::string> warnings;
  GitMetadataWatcherOptions options;
  options.warnings = [&](const std::string& line) {
    std::lock_guard lock(mutex);
    warnings.push_back(line);
  };
  auto said = [&](const std::string& part) {
    std::lock_guard lock(mutex);
    return std::count_if(warnings.begin(), warnings.end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
  };
  start(calls, std::move(options));
  // The user's watches are used up once the sandbox runs: the way to a new gitlink place, and
  // the index written anew, cannot be watched.
  refuse = true;
  fs::create_directories(work_ / "a/b/sub");
  add_gitlink("a/b/sub");
  ASSERT_TRUE(wait_for_condition([&] { return said("kiv cannot watch " + (work_ / "a/b/sub").string() + " ") == 1; }));
  make_planted_repository(work_ / "elsewhere");
  fs::rename(work_ / "elsewhere/.git", work_ / "a/b/sub/.git");
  ASSERT_TRUE(wait_for_condition([&] { return fs::exists(work_ / "a/b/sub/.git/config.kiv-quarantined-1"); }));
  EXPECT_FALSE(host_status_runs_the_monitor());
  add_gitlink("other");
  stop_watching();
  const std::string limit = " (the limit fs.inotify.max_user_watches is reached); ";
  for (const char* directory : {"", "/a", "/a/b", "/a/b/sub"}) {
    EXPECT_EQ(said("warning: kiv cannot watch " + work_.string() + directory +
                   " for what the host's git would follow there" + limit + "it looks at it every 10 ms instead"),
              1)
        << directory;
  }
  EXPECT_EQ(said("warning: kiv cannot watch " + (work_ / ".git/index").string() + " for writes" + limit +
                 "it looks at its status every 10 ms and reads it every 100 ms instead"),
            1);
  // The repository set aside there is watched no better: the sandbox is stopped.
  const fs::path set_aside = work_ / "a/b/sub/.git";
  EXPECT_EQ(
      said("warning: kiv cannot watch " + set_aside.string() + " and " + (set_aside / "hooks").string() +
           " for the sandbox's changes" + limit + "it looks at them every 10 ms instead; kiv stopped the sandbox"),
      1);
  EXPECT_EQ(stops_, 1);
}

}  // namespace
}  // namespace kiv
