/*
 * Runs the watcher of a repository's git directory against real repositories and checks that a
 * planted entry is renamed, what is printed, and how often the sandbox is stopped. The fixture
 * builds a protected workspace, hands its watch to a watcher, and replaces the sandbox's stop with
 * counters. Most of the work happens on the watcher's own threads, so the tests poll for an effect
 * on disk before the next step and call stop() before comparing exact counts and text. Further
 * tests drive the stopper, the rename of one entry and the replay of a killed run's record without
 * a watcher.
 */
#include "git_protection/git_metadata_watcher.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git_protection/git_metadata_guard.h"
#include "support/git_repo.h"
#include "support/test_support.h"
#include "support/wait_for.h"
#include "util/directory_fd.h"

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
  // The root is made canonical so that paths built from it match the ones printed in warnings,
  // even when the temporary directory is reached through a link.
  GitMetadataWatcherTest() : root_(fs::canonical(temp_.path())), work_(root_ / "work") {
    // The repository has to exist before the query below, which plans the protection from what it
    // finds there.
    make_repository(work_);
    CanonicalPaths paths;
    auto protection = protect_git_metadata(query_git_repository(work_),
                                           {GitMount{work_, work_.string(), MountMode::rw, "workspace"}}, paths);
    // EXPECT and not ASSERT, because a constructor cannot return early the way ASSERT needs. When
    // protection fails, watch_ stays null and the failure is already recorded.
    EXPECT_TRUE(protection.has_value());
    if (protection) watch_ = protection->watch;
  }

  // Both functions report success, so after one round the stopper has no reason to try again. They
  // capture the fixture, so whatever holds the result must end before the fixture does.
  SandboxStop counting_stop() {
    SandboxStop stop;
    stop.processes = [this]() -> Result<void> {
      ++stops_;
      return {};
    };
    stop.container = [this]() -> Result<void> {
      ++container_stops_;
      return {};
    };
    return stop;
  }

  /// The warning about `name` planted in the workspace's git directory, moved aside as the
  /// `n`th.
  std::string moved_line(const std::string& name, int n) const {
    // The number counts per name, not per run: the second commondir gives
    // ".git/commondir.kiv-quarantined-2". The closing words about the stop are expected on later
    // entries too, even when those cause no further stop.
    return "warning: the sandbox created " + (work_ / ".git" / name).string() +
           ", which would make git take its hooks or configuration from elsewhere; kiv moved it to " +
           (work_ / ".git" / name).string() + ".kiv-quarantined-" + std::to_string(n) + "; kiv stopped the sandbox\n";
  }

  /// A watcher that also follows the workspace's index, as a run starts one: what the census
  /// found before it is the user's.
  std::unique_ptr<GitMetadataWatcher> index_watcher(InotifyCalls calls = InotifyCalls::real(),
                                                    GitMetadataWatcherOptions options = {}) {
    // Taken before the watcher exists: an entry in this census counts as the user's, and a
    // repository made after it counts as one that appeared during the run.
    const GitCensus before = take_git_census_since(GitCensusRoots{work_, std::nullopt, std::nullopt}, nullptr);
    auto work_tree = open_directory_at(AT_FDCWD, work_.c_str());
    EXPECT_TRUE(work_tree.has_value());
    return std::make_unique<GitMetadataWatcher>(watch_, counting_stop(), calls,
                                                WorkTreeIndex{work_, std::move(*work_tree), work_ / ".git", work_},
                                                known_git_entries(before), before.taken, std::move(options));
  }

  // The order of these three fields matters: root_ is computed from temp_ and work_ from root_,
  // and members are initialised in the order they are declared.
  test_support::TempDir temp_;
  fs::path root_;
  fs::path work_;
  std::shared_ptr<const GitMetadataWatch> watch_;
  // Atomic because the stop functions run on other threads while the test reads the counts.
  std::atomic<int> stops_ = 0;
  std::atomic<int> container_stops_ = 0;
};

// Each case makes a redirecting name appear in a different way, by write, rename, link or
// directory, and expects the same outcome. A second plain file under the same name then shows that
// moving goes on after the stop.
TEST_F(GitMetadataWatcherTest, ARedirectingEntryIsMovedAsideAsItAppearsAndTheSandboxIsStoppedOnce) {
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
         // Prepared outside the git directory and renamed in, so the name arrives complete and no
         // write to it ever happens inside the watched directory.
         write_text(elsewhere / "prepared", "[core]\n\tfsmonitor = true\n");
         fs::rename(elsewhere / "prepared", git_dir / "config.worktree");
       }},
      {"commondir as a link", "commondir",
       [](const fs::path& git_dir, const fs::path& elsewhere) {
         // The link itself has to be moved. Following it would touch the directory elsewhere,
         // whose config is compared at the end of the case.
         fs::create_directory_symlink(elsewhere, git_dir / "commondir");
       }},
      {"commondir as a directory", "commondir",
       [](const fs::path& git_dir, const fs::path&) { fs::create_directory(git_dir / "commondir"); }},
  };
  const fs::path elsewhere = root_ / "elsewhere";
  write_text(elsewhere / "config", "[core]\n\tfsmonitor = true\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The cases share one fixture, so the counts start again from zero for each.
    stops_ = 0;
    container_stops_ = 0;
    // The watcher lives entirely inside the capture. A failed ASSERT in here leaves only the
    // lambda, so the checks after it still run.
    std::string printed = test_support::capture_stderr([&] {
      GitMetadataWatcher watcher(watch_, counting_stop());
      EXPECT_FALSE(watcher.polling());
      c.plant(work_ / ".git", elsewhere);
      // symlink_status looks at the entry itself, so the wait does not depend on what a link
      // points to.
      ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(fs::symlink_status(work_ / ".git" / c.name)); }));
      // A second one, once the sandbox has been stopped, is moved aside too and stops nothing.
      write_text(work_ / ".git" / c.name, "again\n");
      ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git" / c.name); }));
      watcher.stop();
    });
    EXPECT_EQ(stops_, 1);
    EXPECT_EQ(container_stops_, 1);
    // The first entry takes number 1 and keeps it, so the second entry under the same name gets
    // number 2.
    EXPECT_EQ(printed, moved_line(c.name, 1) + moved_line(c.name, 2));
    EXPECT_TRUE(fs::exists(fs::symlink_status(work_ / ".git" / (c.name + ".kiv-quarantined-1"))));
    EXPECT_EQ(read_text(work_ / ".git" / (c.name + ".kiv-quarantined-2")), "again\n");
    EXPECT_EQ(read_text(elsewhere / "config"), "[core]\n\tfsmonitor = true\n");
    // Three of the cases use the name commondir: without this removal the next one would start at
    // number 3 and its expected text would not match. The first moved entry may be a directory,
    // hence remove_all.
    for (int n : {1, 2}) fs::remove_all(work_ / ".git" / (c.name + ".kiv-quarantined-" + std::to_string(n)));
  }
}

TEST_F(GitMetadataWatcherTest, OtherNamesAreLeftAloneAndNothingIsStopped) {
  std::string printed = test_support::capture_stderr([&] {
    GitMetadataWatcher watcher(watch_, counting_stop());
    write_text(work_ / ".git/COMMIT_EDITMSG", "message\n");
    // A protected name with a suffix, which shows that the name must match whole and not just at
    // its start.
    write_text(work_ / ".git/commondir.lock", "");
    // What the watcher sees after these is seen after them: once "commondir" is gone, the
    // names before it were looked at.
    write_text(work_ / ".git/commondir", "x\n");
    ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git/commondir"); }));
    watcher.stop();
  });
  EXPECT_TRUE(fs::exists(work_ / ".git/COMMIT_EDITMSG"));
  EXPECT_TRUE(fs::exists(work_ / ".git/commondir.lock"));
  // The commondir written last accounts for this one stop. That the other names were ignored is
  // shown by their files still being in place, since a second entry would not raise the count.
  EXPECT_EQ(stops_, 1);
  EXPECT_THAT(printed, ::testing::Not(::testing::HasSubstr("COMMIT_EDITMSG")));
}

// A failed stop of the processes is repeated when the next entry appears, and a successful one is
// not. The container's stop is asked for once, whatever it returns.
TEST_F(GitMetadataWatcherTest, ProcessesThatCannotBeStoppedAreTriedAgainWithTheNextEntryAndPodmanIsAskedOnce) {
  std::atomic<int> attempts = 0;
  std::atomic<int> podman_stops = 0;
  std::string printed = test_support::capture_stderr([&] {
    SandboxStop stop;
    stop.processes = [&attempts]() -> Result<void> {
      // Only the first try fails: the first entry leaves the processes running, the second stops
      // them, and the third must cause no try.
      if (++attempts == 1) return fail("the container's init is gone");
      return {};
    };
    stop.container = [&podman_stops]() -> Result<void> {
      ++podman_stops;
      return fail("no such container");
    };
    GitMetadataWatcher watcher(watch_, stop);
    // The stop is tried beside the move: each entry waits for the try it caused.
    int tries = 1;
    for (const char* name : {"config.worktree", "commondir", "config.worktree"}) {
      write_text(work_ / ".git" / name, "");
      ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git" / name); }));
      // The first entry waits for 1 attempt and the second for 2. The third also asks for 2, which
      // is already reached, because no third attempt is expected.
      ASSERT_TRUE(wait_for_condition([&] { return attempts >= std::min(tries, 2); }));
      ++tries;
    }
    watcher.stop();
  });
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(podman_stops, 1);
  // The processes were stopped with the second entry, so podman's failure is not news.
  EXPECT_EQ(printed, moved_line("config.worktree", 1) + moved_line("commondir", 1) + moved_line("config.worktree", 2));
}

// Each case replaces one of the two inotify calls with a failing one and keeps the other real.
TEST_F(GitMetadataWatcherTest, WithoutInotifyItLooksItselfAndSaysWhichLimitWasReached) {
  struct Case {
    const char* description;
    InotifyCalls calls;
    std::string said;
  };
  const InotifyCalls real = InotifyCalls::real();
  const std::vector<Case> cases = {
      {"no instance left",
       {[](int) {
          // The error number decides which limit the warning names: EMFILE stands for the
          // instances here, and ENOSPC for the watches in the next case.
          errno = EMFILE;
          return -1;
        },
        real.add_watch},
       "warning: kiv cannot watch the git directories of the workspace for the sandbox's changes (the limit "
       "fs.inotify.max_user_instances is reached); it looks at them every 10 ms instead\n"},
      // Only what has no watch is looked at: the directory is named.
      {"no watch left",
       {real.init,
        [](int, const char*, std::uint32_t) {
          errno = ENOSPC;
          return -1;
        }},
       "warning: kiv cannot watch " + (work_ / ".git").string() +
           " for the sandbox's changes (the limit fs.inotify.max_user_watches is reached); it looks at it every 10 ms "
           "instead\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    stops_ = 0;
    std::string printed = test_support::capture_stderr([&] {
      GitMetadataWatcher watcher(watch_, counting_stop(), c.calls);
      // Read straight after construction, so the fallback must already be decided by the time the
      // constructor returns.
      EXPECT_TRUE(watcher.polling());
      write_text(work_ / ".git/commondir", "../elsewhere\n");
      ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / ".git/commondir"); }));
      watcher.stop();
    });
    // Said before the sandbox runs, that stops nothing: the plant does.
    EXPECT_EQ(stops_, 1);
    // The exact text also fixes the order: the warning about the limit comes first, then the move.
    EXPECT_EQ(printed, c.said + moved_line("commondir", 1));
    fs::remove(work_ / ".git/commondir.kiv-quarantined-1");
  }
}

TEST_F(GitMetadataWatcherTest, ASubmoduleCommittedDuringTheRunIsSetAsideAtOnceAndWatched) {
  // The user's own submodule, in the index before the run, is left alone.
  make_repository(work_ / "own");
  // 160000 is the mode git gives a submodule's entry. The commit id is made up, since the entry
  // only has to name the path.
  test_support::git(work_,
                    {"update-index", "--add", "--cacheinfo", "160000,1111111111111111111111111111111111111111,own"});
  const std::string own_config = read_text(work_ / "own/.git/config");
  std::string printed = test_support::capture_stderr([&] {
    // Made after the user's submodule is in the index and before the other repository exists. That
    // order is the only thing that tells the two apart.
    auto watcher = index_watcher();
    make_repository(work_ / "sub");
    write_text(work_ / "sub/.git/hooks/post-checkout", "#!/bin/sh\n", 0755);
    test_support::git(work_,
                      {"update-index", "--add", "--cacheinfo", "160000,2222222222222222222222222222222222222222,sub"});
    // The config goes first, then the hooks: both are waited for, or what is planted next
    // could be moved with the hooks.
    ASSERT_TRUE(wait_for_condition([&] {
      return fs::exists(work_ / "sub/.git/config.kiv-quarantined-1") &&
             fs::exists(work_ / "sub/.git/hooks.kiv-quarantined-1/post-checkout");
    }));
    EXPECT_FALSE(fs::exists(work_ / "sub/.git/config"));
    // Setting a new repository aside does not stop the sandbox. Only an entry planted there
    // afterwards does.
    EXPECT_EQ(stops_, 0);
    // What comes back there is a planted redirect.
    write_text(work_ / "sub/.git/hooks/pre-commit", "#!/bin/sh\n", 0755);
    ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / "sub/.git/hooks/pre-commit"); }));
    write_text(work_ / "sub/.git/config", "[core]\n\tfsmonitor = true\n");
    ASSERT_TRUE(wait_for_condition([&] { return !fs::exists(work_ / "sub/.git/config"); }));
    watcher->stop();
  });
  // Two entries came back, a hook and a config, and together they caused one stop.
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(read_text(work_ / "own/.git/config"), own_config);
  EXPECT_THAT(printed, ::testing::HasSubstr("warning: the git repository " + (work_ / "sub/.git").string() +
                                            " appeared in the workspace during the run (the sandbox's or another "
                                            "program's); kiv renamed its config to config.kiv-quarantined-1 and "
                                            "moved its hooks into hooks.kiv-quarantined-1, so git runs nothing from "
                                            "it, and moves it out of git's way once the run has ended\n"));
  // Number 1 is the config the repository arrived with, so the one written after it was set aside
  // becomes number 2.
  EXPECT_EQ(read_text(work_ / "sub/.git/config.kiv-quarantined-2"), "[core]\n\tfsmonitor = true\n");
  EXPECT_TRUE(fs::exists(work_ / "sub/.git/hooks/pre-commit.kiv-quarantined-1"));
}

// The read is held on a condition variable while an entry is planted. The entry must be gone while
// the reader is still held.
TEST_F(GitMetadataWatcherTest, APlantedNameIsMovedWhileTheGitlinkWatchIsStuckReadingAnIndex) {
  // The gitlink watch's read of the index hangs until the test lets it go, as a huge or
  // slow index would keep it: the watch of planted names does not wait for it.
  std::mutex mutex;
  std::condition_variable let_go;
  // Guarded by the mutex and switched on only after the watcher is built, so the reads made during
  // its setup go through.
  bool hang = false;
  bool released = false;
  std::atomic<bool> hanging = false;
  GitMetadataWatcherOptions options;
  options.read_index = [&](int fd, std::string_view name, const IndexReadLimits& limits,
                          std::optional<ObjectFormat> format) -> Result<IndexGitlinks> {
    std::unique_lock lock(mutex);
    if (hang) {
      // Set before waiting, so the test can tell that the reader has really arrived and plants
      // nothing too early.
      hanging = true;
      let_go.wait(lock, [&] { return released; });
    }
    // Unlocked before the real read, so that release() never has to wait for an index to be read.
    lock.unlock();
    return read_index_gitlinks(fd, name, limits, format);
  };
  auto release = [&] {
    std::lock_guard lock(mutex);
    released = true;
    let_go.notify_all();
  };
  std::string printed = test_support::capture_stderr([&] {
    auto watcher = index_watcher(InotifyCalls::real(), std::move(options));
    // Let go before the watcher is dropped, whatever fails.
    struct LetGo {
      // Declared after the watcher and therefore destroyed before it. If an ASSERT returns early,
      // the reader is freed before the watcher's destructor runs; a second release after the
      // explicit one changes nothing.
      std::function<void()> release;
      ~LetGo() { release(); }
    } let_go_at_the_end{release};
    {
      std::lock_guard lock(mutex);
      hang = true;
    }
    write_text(work_ / "added", "added\n");
    // Adding a file makes git write the index anew, which is what sends the gitlink watch into the
    // held read.
    test_support::git(work_, {"add", "added"});
    ASSERT_TRUE(wait_for_condition([&] { return hanging.load(); }));
    write_text(work_ / ".git/commondir", "../elsewhere\n");
    // Kept in variables and checked after the release, so a failure here cannot skip letting the
    // reader go.
    const bool moved = wait_for_condition([&] { return !fs::exists(work_ / ".git/commondir"); });
    // Has to be taken before release(), which would make it false. Only the test's own thread
    // writes released, so it is read here without the lock.
    const bool still_hanging = hanging.load() && !released;
    release();
    watcher->stop();
    EXPECT_TRUE(moved);
    EXPECT_TRUE(still_hanging);
  });
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(printed, moved_line("commondir", 1));
}

TEST_F(GitMetadataWatcherTest, AThreadItCannotStartBeforeTheSandboxRefusesTheRun) {
  // In the order the watcher starts them: the two that stop the sandbox, the watch of planted
  // names, the gitlink watch.
  const std::string reason = "(" + os_error_text(EAGAIN) + ")";
  const std::vector<std::string> refusals = {
      "it could not start the threads that stop the sandbox " + reason,
      "it could not start the threads that stop the sandbox " + reason,
      "it could not start the thread that watches them " + reason,
      "it could not start the thread that watches the gitlinks " + reason,
  };
  // One pass more than there are refusals: in the last one no thread is refused, and setup must
  // succeed with exactly four threads started.
  for (std::size_t refused = 0; refused <= refusals.size(); ++refused) {
    SCOPED_TRACE(refused);
    std::size_t started = 0;
    GitMetadataWatcherOptions options;
    options.warnings = [](const std::string&) {};
    options.start_thread = [&](std::function<void()> work) -> Result<std::thread> {
      // The refused start is counted too. With refused at 2, calls 0 and 1 get real threads, call
      // 2 gets EAGAIN, and refusals[2] is expected.
      if (started++ == refused) return std::unexpected(Error(os_error_text(EAGAIN), EAGAIN));
      return start_thread(std::move(work));
    };
    auto watcher = index_watcher(InotifyCalls::real(), std::move(options));
    if (refused == refusals.size()) {
      EXPECT_EQ(watcher->setup_failure(), std::nullopt);
      EXPECT_EQ(started, refusals.size());
    } else {
      ASSERT_TRUE(watcher->setup_failure().has_value());
      EXPECT_EQ(watcher->setup_failure()->display(), refusals[refused]);
    }
    // Also called after a failed setup, when some of the threads may already be running.
    watcher->stop();
  }
  // The guard the warden builds tells it too: the warden refuses its brief, and kiv starts no
  // container.
  GitMetadataWatcherOptions options;
  options.warnings = [](const std::string&) {};
  // Refuses every thread, so the guard is expected to report the failure of the first one,
  // refusals[0].
  options.start_thread = [](std::function<void()>) -> Result<std::thread> {
    return std::unexpected(Error(os_error_text(EAGAIN), EAGAIN));
  };
  auto work_tree = open_directory_at(AT_FDCWD, work_.c_str());
  ASSERT_TRUE(work_tree.has_value());
  GitMetadataGuard guard(
      watch_, WorkTreeIndex{work_, std::move(*work_tree), work_ / ".git", work_}, counting_stop(), root_ / "run", 4242,
      take_git_census_since(GitCensusRoots{work_, std::nullopt, std::nullopt}, nullptr), false, std::move(options));
  ASSERT_TRUE(guard.setup_failure().has_value());
  EXPECT_EQ(guard.setup_failure()->display(), refusals[0]);
}

// Three stoppers in turn: one started and asked, one started and never asked, and one whose
// threads are refused.
TEST(SandboxStopperTest, ItsThreadsStartedAheadCarryOutTheStopAndARefusedOneIsSaid) {
  std::atomic<int> processes = 0;
  std::atomic<int> podman = 0;
  SandboxStop stop;
  stop.processes = [&]() -> Result<void> {
    ++processes;
    return {};
  };
  stop.container = [&]() -> Result<void> {
    ++podman;
    return {};
  };
  {
    SandboxStopper stopper(stop);
    std::size_t started = 0;
    ASSERT_TRUE(stopper
                    .start([&](std::function<void()> work) {
                      ++started;
                      return start_thread(std::move(work));
                    })
                    .has_value());
    // One thread for the processes and one for the container.
    EXPECT_EQ(started, 2u);
    // No thread is started from here on: the stop is carried out by those started ahead.
    stopper.stop_soon();
    ASSERT_TRUE(wait_for_condition([&] { return processes == 1 && podman == 1; }));
    EXPECT_EQ(stopper.finish(), std::nullopt);
  }
  {
    // Started ahead and never asked: they end with the stopper.
    SandboxStopper stopper(stop);
    ASSERT_TRUE(stopper.start().has_value());
  }
  // Still 1 from the first stopper: ending one that was never asked must not carry out a stop.
  EXPECT_EQ(processes, 1);
  EXPECT_EQ(podman, 1);
  SandboxStopper stopper(stop);
  auto started = stopper.start([](std::function<void()>) -> Result<std::thread> {
    return std::unexpected(Error(os_error_text(EAGAIN), EAGAIN));
  });
  ASSERT_FALSE(started.has_value());
  // The stopper passes the error on as it is. The words about which threads failed, expected in
  // the test of the watcher, are added above it.
  EXPECT_EQ(started.error().display(), os_error_text(EAGAIN));
}

TEST(SandboxStopperTest, AStopSoonLeavesTheCallerAtOnceAndIsCarriedOutBeforeTheEnd) {
  // Finding the processes hangs until the test lets it go, as a look through every process of
  // a busy machine is slow: the caller, the watch that moves planted names, goes on meanwhile.
  std::mutex mutex;
  std::condition_variable let_go;
  bool released = false;
  std::atomic<int> tries = 0;
  std::atomic<int> podman_stops = 0;
  SandboxStop stop;
  stop.processes = [&]() -> Result<void> {
    // Counted before the wait, so the test can see that a try is under way while it is still held.
    ++tries;
    std::unique_lock lock(mutex);
    let_go.wait(lock, [&] { return released; });
    return {};
  };
  stop.container = [&]() -> Result<void> {
    ++podman_stops;
    return {};
  };
  SandboxStopper stopper(stop);
  // start() was not called on this stopper, so asking must also work without threads made ahead.
  stopper.stop_soon();
  stopper.stop_soon();
  EXPECT_TRUE(stopper.asked());
  ASSERT_TRUE(wait_for_condition([&] { return tries.load() == 1; }));
  // The try has begun but cannot return before released is set, so the processes cannot count as
  // stopped yet.
  EXPECT_FALSE(stopper.processes_stopped());
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  let_go.notify_all();
  // finish() waits for the try under way, so the release has to come before it.
  EXPECT_EQ(stopper.finish(), std::nullopt);
  EXPECT_TRUE(stopper.processes_stopped());
  // The second ask, made while the first was under way, found the processes stopped.
  EXPECT_EQ(tries.load(), 1);
  EXPECT_EQ(podman_stops.load(), 1);
}

TEST(MovePlantedAside, TakesTheFirstFreeNameAndNeverReplacesOne) {
  test_support::TempDir temp;
  auto directory = open_directory_at(AT_FDCWD, temp.path().c_str());
  ASSERT_TRUE(directory.has_value());
  // Occupies number 1, so the move below must skip to 2 and leave this file's content alone.
  write_text(temp.path() / "commondir.kiv-quarantined-1", "taken\n");
  fs::create_directories(temp.path() / "commondir/deep");
  EXPECT_EQ(move_planted_aside(directory->get(), "commondir").value(), "commondir.kiv-quarantined-2");
  EXPECT_TRUE(fs::exists(temp.path() / "commondir.kiv-quarantined-2/deep"));
  EXPECT_EQ(read_text(temp.path() / "commondir.kiv-quarantined-1"), "taken\n");
  // The name was moved away just before. Finding nothing there is a success holding no name, not
  // an error.
  EXPECT_EQ(move_planted_aside(directory->get(), "commondir").value(), std::nullopt);
  // Names a sandbox took in advance only push the name further.
  for (int n = 1; n <= 20; ++n) write_text(temp.path() / ("config.worktree.kiv-quarantined-" + std::to_string(n)), "");
  // The link has to be renamed as a link, without touching its target. With numbers 1 to 20 taken,
  // the search must go on past them; the test checks the returned name and not its number.
  fs::create_symlink("/etc/passwd", temp.path() / "config.worktree");
  auto moved = move_planted_aside(directory->get(), "config.worktree");
  // Two layers are checked: that the move did not fail, and that there was something to move. Both
  // must hold before the double dereference below.
  ASSERT_TRUE(moved.has_value() && moved->has_value());
  EXPECT_TRUE(fs::is_symlink(temp.path() / **moved));
}

TEST(RecordedRedirects, AKilledRunsPlantedEntriesAreMovedAsideWhereTheDirectoryIsStillTheOneHeld) {
  test_support::TempDir temp;
  const fs::path work = fs::canonical(temp.path()) / "work";
  make_repository(work);
  CanonicalPaths paths;
  auto protection = protect_git_metadata(query_git_repository(work),
                                         {GitMount{work, work.string(), MountMode::rw, "workspace"}}, paths);
  ASSERT_TRUE(protection.has_value());
  // Written before anything is planted, so the entry has to be found by looking into the recorded
  // directory and cannot come from the record.
  const std::string record = git_redirect_record(*protection->watch);
  write_text(work / ".git/commondir", "../elsewhere\n");
  Warnings warnings = move_recorded_redirects_aside(record);
  EXPECT_FALSE(fs::exists(work / ".git/commondir"));
  EXPECT_EQ(read_text(work / ".git/commondir.kiv-quarantined-1"), "../elsewhere\n");
  ASSERT_EQ(warnings.lines.size(), 1u);
  // The same text the running watcher prints, but without the newline, since each warning is an
  // element of its own here.
  EXPECT_EQ(warnings.lines[0], "warning: the sandbox created " + (work / ".git/commondir").string() +
                                   ", which would make git take its hooks or configuration from elsewhere; kiv moved "
                                   "it to " +
                                   (work / ".git/commondir.kiv-quarantined-1").string() + "; kiv stopped the sandbox");
  // Another directory at the same path is not the one the run held.
  fs::rename(work / ".git", work / "git.old");
  fs::create_directories(work / ".git");
  write_text(work / ".git/commondir", "mine\n");
  EXPECT_TRUE(move_recorded_redirects_aside(record).empty());
  EXPECT_EQ(read_text(work / ".git/commondir"), "mine\n");
  // A record that does not parse gives one warning and no move, so the caller learns that nothing
  // was looked at.
  EXPECT_EQ(move_recorded_redirects_aside("1 2 commondir").lines,
            std::vector<std::string>{"warning: the record of a killed run's git directories does not read; kiv "
                                     "could not look there"});
}

}  // namespace
}  // namespace kiv
